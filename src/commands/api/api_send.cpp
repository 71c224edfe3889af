/*
 * Validates and sends one HTTP request for the interface and lets it be cancelled by an id the
 * interface chose. `reserve_api_request` puts a one-shot sender in the shared registry
 * `state.api_requests` under that id and hands back an `ApiReservation` holding the receiver.
 * `send_api_request` takes that receiver and races the request pipeline against it under `||`, so
 * whichever finishes first wins and the other is abandoned. Afterwards `unregister_finished` drops
 * the entry only when its receiver has closed, so a newer request under the same id keeps its
 * entry. `cancel_api_request` fires the sender from any thread and erases the entry.
 */
#include "commands/api/api_send.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>

#include "commands/api/api_client.hpp"
#include "commands/api/api_request_parts.hpp"
#include "platform/one_shot.hpp"
#include "state/app_state.hpp"
#include "url/url.hpp"
#include "util/random.hpp"
#include "util/white_space.hpp"

namespace commands {

namespace net = boost::asio;

namespace {

// Full Unicode upper-casing: a few non-ASCII letters map onto ASCII ones ("ı" → "I").
// Plain ASCII (every method a window sends) upper-cases to ASCII without ICU.
std::string to_upper(std::string_view s) {
  // ASCII fast path: each byte below 0x80 means no ICU call; for example " get" trimmed to "get"
  // becomes "GET".
  if (std::all_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x80; })) {
    std::string ascii(s);
    for (char& c : ascii) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return ascii;
  }
  std::string out;
  // The root locale keeps the mapping independent of the user's locale settings.
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// Runs `job` on the blocking pool. Unlike `run_blocking`, the wait can be abandoned:
// under cancellation it ends at once and the job's result is dropped when it comes.
template <class R>
net::awaitable<util::Result<R>> abandonable(platform::Runtime& runtime, std::function<R()> job) {
  auto [tx, rx] = platform::OneShot<util::Result<R>>::make();
  auto sender = std::make_shared<typename platform::OneShot<util::Result<R>>::Sender>(std::move(tx));
  // The helper lives on the request's own worker thread, which its answer wakes.
  auto here = co_await net::this_coro::executor;
  runtime.spawn(here, "api blocking work", [&runtime, job = std::move(job), sender]() -> net::awaitable<void> {
    auto done = co_await runtime.run_blocking(job);
    if (done) {
      sender->send(std::move(*done));
    } else {
      sender->send(util::err(std::move(done).error()));
    }
  });
  auto value = co_await rx.receive();
  if (!value) co_return util::err("请求失败：the worker went away");
  co_return std::move(*value);
}

// Bounds the timeout to 1..120 seconds: the default 0 becomes 1 s and 500 becomes 120 s, returned
// in milliseconds.
std::chrono::milliseconds clamp_deadline(std::uint64_t seconds) {
  return std::chrono::seconds(std::clamp<std::uint64_t>(seconds, 1, 120));
}

net::awaitable<std::optional<util::Result<ApiResponseOutput>>> pipeline(platform::Runtime& runtime,
                                                                        ApiRequestInput input);

}  // namespace

net::awaitable<util::Result<ApiResponseOutput>> send_api_request_inner(platform::Runtime& runtime,
                                                                       ApiRequestInput input) {
  Exchange ex;
  // The method is trimmed and upper-cased before the token check, so " post " is accepted as
  // "POST".
  ex.method = to_upper(util::trim_white_space(input.method));
  if (!is_http_token(ex.method)) co_return util::err("无效的 HTTP 方法");

  auto target = url::Url::parse(util::trim_white_space(input.url));
  if (!target) co_return util::err("请输入有效的请求地址");
  if (target->scheme() != "http" && target->scheme() != "https") co_return util::err("仅支持 HTTP 和 HTTPS 地址");
  std::vector<url::FormPair> query;
  for (const auto& row : input.query) {
    // Only enabled rows with a non-empty key are added; an empty value is kept as "key=".
    if (row.enabled && !row.key.empty()) query.emplace_back(row.key, row.value);
  }
  target->append_query_pairs(query);
  ex.url = target->href();

  std::shared_ptr<ApiClient> client;
  // An absent `proxy_mode` decodes to the empty string, which is read as "none".
  if (input.proxy_mode.empty() || input.proxy_mode == "none") {
    client = direct_api_client();
  } else if (input.proxy_mode == "custom") {
    std::string_view proxy_text = util::trim_white_space(input.proxy_url);
    if (proxy_text.empty()) co_return util::err("请填写代理地址");
    auto proxy = url::Url::parse(proxy_text);
    if (!proxy) co_return util::err("请输入有效的代理地址");
    if (proxy->scheme() != "http" && proxy->scheme() != "https") co_return util::err("代理地址仅支持 HTTP 和 HTTPS");
    auto built = proxy_api_client(proxy->href());
    if (!built) co_return util::err(std::move(built).error());
    client = std::move(*built);
  } else {
    co_return util::err("不支持的代理模式");
  }
  ex.deadline = clamp_deadline(input.timeout_seconds);

  RequestParts parts;
  // Headers, cookies, authentication and body are added in this order; the first step that fails
  // ends the request before anything is sent.
  if (auto s = add_header_rows(input, parts); !s) co_return util::err(s.error());
  if (auto s = add_cookies(input, parts); !s) co_return util::err(s.error());
  if (auto s = add_authentication(input, parts); !s) co_return util::err(s.error());
  auto simple = add_simple_body(input, parts);
  if (!simple) co_return util::err(simple.error());
  // A false value means the body was not a simple one and must be built from the form rows as
  // multipart.
  if (!*simple) {
    // The rows are moved into shared ownership so the copyable job can outlive this frame when the
    // wait is abandoned.
    auto rows = std::make_shared<std::vector<ApiFormEntry>>(std::move(input.form));
    // Jobs are named rather than built inside the co_await expression: g++ 12 destroys
    // temporaries there twice.
    std::function<util::Result<MultipartBody>()> build = [rows, boundary = util::random_hex128()] {
      return build_multipart(*rows, boundary);
    };
    auto multipart = co_await abandonable<util::Result<MultipartBody>>(runtime, std::move(build));
    if (!multipart) co_return util::err(multipart.error());
    if (!*multipart) co_return util::err(multipart->error());
    parts.headers.emplace_back("Content-Type", (*multipart)->content_type);
    parts.body = std::move((*multipart)->bytes);
  }
  // An error recorded during the earlier steps is reported only after the multipart body has been
  // built.
  if (parts.deferred_error) co_return util::err(*parts.deferred_error);
  ex.headers = std::move(parts.headers);
  ex.body = std::move(parts.body);

  // The exchange runs on this task's thread; abandoning this coroutine cancels it.
  auto answer = co_await client->send(std::move(ex));
  co_return answer;
}

namespace {

// co_spawn (inside `||`) wants a value type it can default-construct.
net::awaitable<std::optional<util::Result<ApiResponseOutput>>> pipeline(platform::Runtime& runtime,
                                                                        ApiRequestInput input) {
  co_return co_await send_api_request_inner(runtime, std::move(input));
}

}  // namespace

namespace {

bool valid_request_id(const std::string& request_id) {
  // Ids from 1 to 100 bytes are accepted; the empty id and a 101-byte id are refused.
  return !request_id.empty() && request_id.size() <= kMaxApiRequestIdBytes;
}

// Removes the registration of `request_id` once its receiver is gone: a newer request
// that took over the id keeps running with its own entry.
void unregister_finished(state::AppState& state, const std::string& request_id) {
  auto running = state.api_requests.lock_or_panic("API request registry lock poisoned");
  auto it = running->find(request_id);
  // An entry whose receiver is still open belongs to a newer request that replaced ours, and is
  // left in place.
  if (it != running->end() && it->second.receiver_closed()) running->erase(it);
}

}  // namespace

ApiReservation::ApiReservation(state::AppState& state, std::string request_id, Receiver cancel)
    : state_(&state), request_id_(std::move(request_id)), cancel_(std::move(cancel)) {}

// The source is left with a null `state_` and no receiver, so its destructor does nothing.
ApiReservation::ApiReservation(ApiReservation&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)),
      request_id_(std::move(other.request_id_)),
      cancel_(std::exchange(other.cancel_, std::nullopt)) {}

ApiReservation::~ApiReservation() {
  // A taken or moved-from reservation has nothing to unregister.
  if (!state_) return;
  // The receiver is dropped first so that `unregister_finished` sees this entry's receiver closed
  // and erases it.
  cancel_.reset();
  unregister_finished(*state_, request_id_);
}

std::optional<ApiReservation::Receiver> ApiReservation::take() {
  state_ = nullptr;
  return std::exchange(cancel_, std::nullopt);
}

ApiReservation reserve_api_request(state::AppState& state, const std::string& request_id) {
  if (!valid_request_id(request_id)) return {};
  auto [tx, rx] = platform::OneShot<std::monostate>::make();
  auto running = state.api_requests.lock_or_panic("API request registry lock poisoned");
  auto [it, fresh] = running->try_emplace(request_id, std::move(tx));
  // The id is already registered: the earlier request is signalled to cancel and its sender
  // replaced by ours.
  if (!fresh) {
    it->second.send(std::monostate{});
    it->second = std::move(tx);
  }
  return ApiReservation(state, request_id, std::move(rx));
}

net::awaitable<util::Result<ApiResponseOutput>> send_api_request(state::AppState& state, platform::Runtime& runtime,
                                                                 ApiRequestInput input, std::string request_id,
                                                                 ApiReservation reservation) {
  using namespace net::experimental::awaitable_operators;
  auto cancel = reservation.take();
  if (!valid_request_id(request_id) || !cancel) co_return util::err("无效的请求标识");

  std::optional<util::Result<ApiResponseOutput>> result;
  {
    // The receiver is moved out so it is destroyed at the end of this block, which closes it
    // before unregistering.
    auto rx = std::move(*cancel);
    cancel.reset();
    auto raced = co_await (pipeline(runtime, std::move(input)) || rx.receive());
    // Index 1 means the cancel signal won; `result` stays empty and the call reports cancellation.
    if (raced.index() == 0) result = std::move(std::get<0>(raced));
  }  // Our receiver is gone from here on, which marks our registration as finished.

  // If a newer request took over this id, its open receiver keeps its entry alive here.
  unregister_finished(state, request_id);
  if (!result) co_return util::err("请求已取消");
  co_return std::move(*result);
}

void cancel_api_request(state::AppState& state, const std::string& request_id) {
  auto running = state.api_requests.lock_or_panic("API request registry lock poisoned");
  auto it = running->find(request_id);
  // An unknown id is ignored; the cancelled request's own unregistering then finds nothing or a
  // newer entry.
  if (it == running->end()) return;
  it->second.send(std::monostate{});
  running->erase(it);
}

}  // namespace commands
