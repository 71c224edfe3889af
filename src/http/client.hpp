#pragma once
// The account-server client: a plain value (base URL, bearer token, time limits) that
// is copied freely. The shared instance lives in state::AppState::client behind a
// plain mutex; every operation runs on a copy taken under that lock, so no lock is
// held while a request is under way.
//
// Each operation makes its own libcurl handles (no connection is reused) and runs the
// exchange on the I/O reactor from the calling task. Error texts are part of the
// interface: the sign-in dialog and the account commands look at them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/sync_body.hpp"
#include "platform/runtime.hpp"
#include "record/record.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace http {

namespace net = boost::asio;

// The compiled-in account server (an https origin without a trailing slash).
inline constexpr std::string_view kBaseUrl = "https://account.kavovelto.com";

enum class Method { kGet, kPost, kPut };

// Whole-exchange time limits. The operations without a limit of their own (get_salt,
// login, signup, push, pull) may take as long as their data needs on a slow link; they
// end only when no byte moves for `other`, so that a stalled server cannot hold the
// account gate forever.
struct Limits {
  std::chrono::milliseconds account_request{10'000};
  std::chrono::milliseconds send_code{20'000};
  std::chrono::milliseconds sign_in{15'000};  // verify, review_login
  std::chrono::milliseconds feedback{15'000};
  std::chrono::milliseconds other{30'000};  // no progress: get_salt, login, signup, push, pull
  // The largest answer body read; a longer one fails as unreadable.
  std::size_t max_answer_bytes = 256u * 1024 * 1024;
};

struct AuthResp {
  std::string token;
  std::int64_t user_id = 0;
  static constexpr std::string_view kRecordName = "AuthResp";
  template <class F>
  static void fields(F& f, AuthResp& r) {
    f.required("token", r.token);
    f.required("user_id", r.user_id);
  }
};

struct SendCodeResp {
  bool sent = false;
  std::uint64_t retry_after = 0;
  static constexpr std::string_view kRecordName = "SendCodeResp";
  template <class F>
  static void fields(F& f, SendCodeResp& r) {
    f.required("sent", r.sent);
    f.required("retry_after", r.retry_after);
  }
};

struct PushItem {
  std::string tool_id;
  std::string record_id;
  std::string ciphertext;  // lower-case hex: encrypted data then its 16-byte tag
  std::string nonce;       // 48 lower-case hex digits
  std::string client_updated_at;
  util::Json to_json() const;
};

struct PushResultItem {
  std::string record_id;
  std::string status;
  std::string updated_at;
  static constexpr std::string_view kRecordName = "PushResultItem";
  template <class F>
  static void fields(F& f, PushResultItem& r) {
    f.required("record_id", r.record_id);
    f.required("status", r.status);
    f.required("updated_at", r.updated_at);
  }
};

struct PushResp {
  std::string server_time;
  std::vector<PushResultItem> results;
  static constexpr std::string_view kRecordName = "PushResp";
  template <class F>
  static void fields(F& f, PushResp& r) {
    f.required("server_time", r.server_time);
    f.required("results", r.results);
  }
};

struct PullRecord {
  std::string tool_id;
  std::string record_id;
  std::string ciphertext;
  std::string nonce;
  std::string updated_at;
  std::optional<std::string> deleted_at;  // set: the record is deleted
  // The ciphertext's bytes, when the client decoded them out of the answer (ciphertext
  // is then empty); not part of the answer's fields.
  std::vector<std::uint8_t> sealed;
  static constexpr std::string_view kRecordName = "PullRecord";
  template <class F>
  static void fields(F& f, PullRecord& r) {
    f.required("tool_id", r.tool_id);
    f.required("record_id", r.record_id);
    f.required("ciphertext", r.ciphertext);
    f.required("nonce", r.nonce);
    f.required("updated_at", r.updated_at);
    f.optional("deleted_at", r.deleted_at);
  }
};

struct PullResp {
  std::string server_time;
  std::vector<PullRecord> records;
  static constexpr std::string_view kRecordName = "PullResp";
  template <class F>
  static void fields(F& f, PullResp& r) {
    f.required("server_time", r.server_time);
    f.required("records", r.records);
  }
};

class Client {
 public:
  std::string base_url{kBaseUrl};
  std::optional<std::string> token;
  Limits limits;

  // Any JSON value of a 2xx answer. Errors: "401" (no token; nothing is sent),
  // "network" (no answer head), "invalid response" (2xx body unreadable, empty or not
  // JSON), or the status digits of any other answer (never followed, body unread).
  net::awaitable<util::Result<util::Json>> account_request(platform::Runtime& runtime, Method method, std::string path,
                                                           std::optional<util::Json> body = std::nullopt) const;

  // The operations below fail with "error sending request for url ({url})" when no
  // answer arrives, "error decoding response body" for a 2xx body that does not decode,
  // and "{prefix}{code} {reason}" for any other status.
  net::awaitable<util::Result<SendCodeResp>> send_code(platform::Runtime& runtime, std::string phone) const;
  net::awaitable<util::Result<AuthResp>> verify(platform::Runtime& runtime, std::string phone, std::string code) const;
  net::awaitable<util::Result<AuthResp>> review_login(platform::Runtime& runtime, std::string email,
                                                      std::string password) const;
  net::awaitable<util::Result<std::string>> get_salt(platform::Runtime& runtime, std::string email) const;
  net::awaitable<util::Result<AuthResp>> login(platform::Runtime& runtime, std::string email,
                                               std::string auth_key) const;
  net::awaitable<util::Result<AuthResp>> signup(platform::Runtime& runtime, std::string email, std::string salt,
                                                std::string auth_key) const;
  net::awaitable<util::Result<PushResp>> push(platform::Runtime& runtime, PushBody body) const;
  net::awaitable<util::Result<PullResp>> pull(platform::Runtime& runtime, std::optional<std::string> since) const;
  // `body` is the whole feedback object; any 2xx succeeds without reading the body.
  net::awaitable<util::Status> send_feedback(platform::Runtime& runtime, util::Json body) const;

  void clear_token() { token.reset(); }
};

}  // namespace http
