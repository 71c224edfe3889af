#include "http/client.hpp"

#include "http/status.hpp"
#include "http/sync_body.hpp"
#include "http/transport.hpp"
#include "record/document.hpp"
#include "util/secret.hpp"

namespace http {
namespace {

using util::Json;

constexpr std::string_view kDecodeError = "error decoding response body";

const char* method_name(Method m) {
  switch (m) {
    case Method::kGet:
      return "GET";
    case Method::kPost:
      return "POST";
    case Method::kPut:
      return "PUT";
  }
  return "GET";
}

bool is_success(long status) { return status >= 200 && status < 300; }

std::string send_error(const std::string& url) { return "error sending request for url (" + url + ")"; }

// Runs the exchange. Answers the error text of the shared
// pattern, or an answer whose head is 2xx (or one `read_body_of` asked for) and whose
// body arrived whole.
net::awaitable<util::Result<Answer>> exchange([[maybe_unused]] platform::Runtime& runtime, Exchange ex,
                                              std::string prefix) {
  // The request (its body may be big) moves on to the transport; what is needed of it
  // afterwards stays here.
  const std::string url = ex.url;
  const auto read_body_of = ex.read_body_of;
  auto done = co_await perform(std::move(ex));
  if (!done) co_return util::err(send_error(url));
  Answer answer = std::move(*done);
  if (!answer.head) co_return util::err(send_error(url));
  bool wanted = is_success(answer.status) || (read_body_of && read_body_of(answer.status));
  if (!wanted) co_return util::err(prefix + status_text(answer.status));
  if (!answer.complete) co_return util::err("error reading response body: " + answer.failure);
  co_return answer;
}

Exchange post(const Client& c, std::string_view path, std::string body, std::chrono::milliseconds limit) {
  Exchange ex;
  ex.method = "POST";
  ex.url = c.base_url + std::string(path);
  ex.json_body = std::move(body);
  ex.time_limit = limit;
  ex.follow_redirects = true;
  ex.max_body = c.limits.max_answer_bytes;
  return ex;
}

// The operations that move an account's data or wait on its derivation: bounded by
// progress, not by their total time.
Exchange post(const Client& c, std::string_view path, const Json& body, std::chrono::milliseconds limit) {
  return post(c, path, util::dump_compact(body), limit);
}

Exchange post_unhurried(const Client& c, std::string_view path, std::string body) {
  Exchange ex = post(c, path, std::move(body), std::chrono::milliseconds(0));
  ex.stall_limit = c.limits.other;
  return ex;
}

// Requests that carry a password, a code or a login proof may only be redirected to
// https when the server itself is https, so a hostile redirect cannot pull them onto
// a plain connection.
Exchange post_secret(const Client& c, std::string_view path, const Json& body, std::chrono::milliseconds limit) {
  Exchange ex = limit.count() > 0 ? post(c, path, body, limit) : post_unhurried(c, path, util::dump_compact(body));
  ex.https_redirects_only = c.base_url.starts_with("https:");
  return ex;
}

struct TextMember {
  std::string_view name;
  std::string_view text;
};

// A JSON object of text members, written once into wiped storage of its exact size: the
// body of a request that carries a password or a login proof, which then exists only
// there (no value tree, no growing text; libcurl reads it in place).
std::shared_ptr<const util::Secret> secret_object(std::initializer_list<TextMember> members) {
  std::size_t size = 2 + (members.size() > 0 ? members.size() - 1 : 0);  // braces, commas
  for (const auto& m : members) size += util::json_string_size(m.name) + 1 + util::json_string_size(m.text);
  std::string text;
  text.reserve(size);  // never outgrown, so never copied
  text.push_back('{');
  bool first = true;
  for (const auto& m : members) {
    if (!first) text.push_back(',');
    first = false;
    util::append_json_string(text, m.name);
    text.push_back(':');
    util::append_json_string(text, m.text);
  }
  text.push_back('}');
  return std::make_shared<const util::Secret>(std::move(text));  // wipes `text`
}

Exchange post_secret(const Client& c, std::string_view path, std::shared_ptr<const util::Secret> body,
                     std::chrono::milliseconds limit) {
  Exchange ex = post_secret(c, path, Json(nullptr), limit);
  ex.json_body.reset();
  ex.secret_body = std::move(body);
  return ex;
}

template <class T>
net::awaitable<util::Result<T>> decoded(platform::Runtime& runtime, Exchange ex, std::string prefix) {
  auto answer = co_await exchange(runtime, std::move(ex), std::move(prefix));
  if (!answer) co_return util::err(std::move(answer).error());
  auto value = record::decode_text<T>(answer->body);
  if (!value) co_return util::err(std::string(kDecodeError));
  co_return std::move(*value);
}

net::awaitable<util::Result<Json>> account_request_impl([[maybe_unused]] platform::Runtime& runtime, Client c,
                                                        Method method, std::string path, std::optional<Json> body) {
  if (!c.token) co_return util::err(std::string("401"));
  Exchange ex;
  ex.method = method_name(method);
  ex.url = c.base_url + path;
  if (body) ex.json_body = util::dump_compact(*body);
  ex.authorization = "Bearer " + *c.token;
  ex.time_limit = c.limits.account_request;
  ex.follow_redirects = false;
  ex.max_body = c.limits.max_answer_bytes;
  auto done = co_await perform(ex);
  if (!done) co_return util::err(std::string("network"));
  const Answer& answer = *done;
  if (!answer.head) co_return util::err(std::string("network"));
  if (!is_success(answer.status)) co_return util::err(std::to_string(answer.status));
  if (!answer.complete || answer.body.empty()) co_return util::err(std::string("invalid response"));
  auto value = record::parse_document(answer.body);
  if (!value) co_return util::err(std::string("invalid response"));
  co_return std::move(*value);
}

net::awaitable<util::Result<SendCodeResp>> send_code_impl(platform::Runtime& runtime, Client c, std::string phone) {
  Exchange ex = post(c, "/accounts/send_code", Json{{"phone", phone}}, c.limits.send_code);
  ex.read_body_of = [](long status) { return status == 429; };
  auto answer = co_await exchange(runtime, std::move(ex), "send_code failed: ");
  if (!answer) co_return util::err(std::move(answer).error());
  if (answer->status == 429) {
    auto parsed = record::parse_document(answer->body);
    if (!parsed) co_return util::err(std::string(kDecodeError));
    const Json& body = *parsed;
    std::uint64_t wait = 60;
    if (body.is_object()) {
      auto detail = body.find("detail");
      if (detail != body.end() && detail->is_object()) {
        auto retry = detail->find("retry_after");
        if (retry != detail->end() && retry->is_number_unsigned()) wait = retry->get<std::uint64_t>();
      }
    }
    co_return util::err("429 retry_after=" + std::to_string(wait));
  }
  auto value = record::decode_text<SendCodeResp>(answer->body);
  if (!value) co_return util::err(std::string(kDecodeError));
  co_return std::move(*value);
}

net::awaitable<util::Result<std::string>> get_salt_impl(platform::Runtime& runtime, Client c, std::string email) {
  Exchange ex = post_unhurried(c, "/accounts/salt", util::dump_compact(Json{{"email", email}}));
  auto answer = co_await exchange(runtime, std::move(ex), "get_salt failed: ");
  if (!answer) co_return util::err(std::move(answer).error());
  auto parsed = record::parse_document(answer->body);
  if (!parsed) co_return util::err(std::string(kDecodeError));
  const Json& body = *parsed;
  if (body.is_object()) {
    auto salt = body.find("salt");
    if (salt != body.end() && salt->is_string()) co_return salt->get<std::string>();
  }
  co_return util::err(std::string("missing salt"));
}

net::awaitable<util::Status> send_feedback_impl([[maybe_unused]] platform::Runtime& runtime, Client c, Json body) {
  Exchange ex = post(c, "/feedback", body, c.limits.feedback);
  if (c.token) ex.authorization = "Bearer " + *c.token;
  // Success needs nothing of the body: stop at the head.
  ex.head_only = true;
  auto done = co_await perform(ex);
  if (!done || !done->head) co_return util::err(send_error(ex.url));
  long status = done->status;
  if (!is_success(status)) co_return util::err("feedback failed: " + status_text(status));
  co_return util::Status{};
}

Exchange sync_exchange(const Client& c, std::string_view path, std::string body) {
  Exchange ex = post_unhurried(c, path, std::move(body));
  ex.authorization = "Bearer " + c.token.value_or("");
  return ex;
}

// The entries' ciphertexts are decoded out of the answer before it is parsed (see
// take_pulled_ciphertexts), and the answer's text goes before the entries are used.
net::awaitable<util::Result<PullResp>> pull_impl(platform::Runtime& runtime, Client c,
                                                 std::optional<std::string> since) {
  Json request{{"since", since ? Json(*since) : Json(nullptr)}};
  auto answer =
      co_await exchange(runtime, sync_exchange(c, "/sync/pull", util::dump_compact(request)), "pull failed: ");
  if (!answer) co_return util::err(std::move(answer).error());
  auto sealed = take_pulled_ciphertexts(answer->body);
  auto value = record::decode_text<PullResp>(answer->body);
  std::string().swap(answer->body);  // an empty text assigned would keep its storage
  if (!value) co_return util::err(std::string(kDecodeError));
  for (std::size_t i = 0; i < sealed.size() && i < value->records.size(); ++i) {
    if (sealed[i]) value->records[i].sealed = std::move(*sealed[i]);
  }
  co_return std::move(*value);
}

}  // namespace

Json PushItem::to_json() const {
  return Json{{"tool_id", tool_id},
              {"record_id", record_id},
              {"ciphertext", ciphertext},
              {"nonce", nonce},
              {"client_updated_at", client_updated_at}};
}

net::awaitable<util::Result<Json>> Client::account_request(platform::Runtime& runtime, Method method, std::string path,
                                                           std::optional<Json> body) const {
  return account_request_impl(runtime, *this, method, std::move(path), std::move(body));
}

net::awaitable<util::Result<SendCodeResp>> Client::send_code(platform::Runtime& runtime, std::string phone) const {
  return send_code_impl(runtime, *this, std::move(phone));
}

net::awaitable<util::Result<AuthResp>> Client::verify(platform::Runtime& runtime, std::string phone,
                                                      std::string code) const {
  return decoded<AuthResp>(
      runtime, post_secret(*this, "/accounts/verify", Json{{"code", code}, {"phone", phone}}, limits.sign_in),
      "verify failed: ");
}

// The password and the login proof are taken by value and wiped here once the body
// holds them: the body is their only copy from then on.
net::awaitable<util::Result<AuthResp>> Client::review_login(platform::Runtime& runtime, std::string email,
                                                            std::string password) const {
  auto body = secret_object({{"email", email}, {"password", password}});
  util::wipe_string(password);
  return decoded<AuthResp>(runtime, post_secret(*this, "/accounts/review-login", std::move(body), limits.sign_in),
                           "review login failed: ");
}

net::awaitable<util::Result<std::string>> Client::get_salt(platform::Runtime& runtime, std::string email) const {
  return get_salt_impl(runtime, *this, std::move(email));
}

net::awaitable<util::Result<AuthResp>> Client::login(platform::Runtime& runtime, std::string email,
                                                     std::string auth_key) const {
  auto body = secret_object({{"auth_key", auth_key}, {"email", email}});
  util::wipe_string(auth_key);
  return decoded<AuthResp>(runtime, post_secret(*this, "/accounts/login", std::move(body), {}), "login failed: ");
}

net::awaitable<util::Result<AuthResp>> Client::signup(platform::Runtime& runtime, std::string email, std::string salt,
                                                      std::string auth_key) const {
  auto body = secret_object({{"auth_key", auth_key}, {"email", email}, {"salt", salt}});
  util::wipe_string(auth_key);
  return decoded<AuthResp>(runtime, post_secret(*this, "/accounts/signup", std::move(body), {}), "signup failed: ");
}

net::awaitable<util::Result<PushResp>> Client::push(platform::Runtime& runtime, PushBody body) const {
  return decoded<PushResp>(runtime, sync_exchange(*this, "/sync/push", body.take()), "push failed: ");
}

net::awaitable<util::Result<PullResp>> Client::pull(platform::Runtime& runtime,
                                                    std::optional<std::string> since) const {
  return pull_impl(runtime, *this, std::move(since));
}

net::awaitable<util::Status> Client::send_feedback(platform::Runtime& runtime, Json body) const {
  return send_feedback_impl(runtime, *this, std::move(body));
}

}  // namespace http
