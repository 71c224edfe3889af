/*
 * Runs an HTTP account and sync server on a loopback port for tests, driven by one io_context on a
 * background thread. Each connection gets its own coroutine, which reads one request, records it
 * as a Seen, takes a Reply from the per-route scripts or from the built-in account, config and
 * sync behaviour, and writes it with Connection: close. Test-thread calls and I/O-thread
 * coroutines share the scripts, the seen log, the holds and the account state under one mutex.
 * Held requests park on timers that release() cancels. Replies can be delayed, trickled, stalled,
 * endless or dropped to exercise client error paths.
 */
#include "support/account_server.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <cstdio>
#include <deque>
#include <list>
#include <set>
#include <thread>

#include "util/time.hpp"

namespace test_support {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using net::ip::tcp;
using util::Json;
// Every await yields a tuple with the error code first instead of throwing, so each step checks it
// and returns quietly when the peer goes away.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

Reply Reply::json(unsigned status, const Json& body) {
  Reply r;
  r.status = status;
  r.body = body.dump();
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

Reply Reply::text(unsigned status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "text/plain");
  return r;
}

// Sets only a Location header; the body stays empty, so answer sends Content-Length: 0.
Reply Reply::redirect(unsigned status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// Keys are stored lowercased by serve, so callers must pass a lowercase name such as
// "authorization".
std::optional<std::string> Seen::header(const std::string& name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

Json Seen::json() const {
  // Parses without throwing; a body that is not JSON, including an empty one, comes back as JSON
  // null.
  Json v = Json::parse(body, nullptr, false);
  return v.is_discarded() ? Json(nullptr) : v;
}

namespace {

// GET /accounts/config returns this for any user with no stored config; it is never saved.
Json default_config() {
  return Json{{"installed_tools", {"markdown", "api"}},
              {"preferences", {{"markdown_focus_mode", false}, {"markdown_typewriter_mode", false}}}};
}

}  // namespace

// Owns the io_context, its thread and all server state; every field marked as guarded is reached
// from both test threads and the I/O thread.
struct AccountServer::Impl {
  net::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // A route's last queued reply is not popped by decide, so it keeps answering.
  std::map<std::string, std::deque<Reply>> scripts;  // "METHOD path". Guarded by mu.
  std::vector<Seen> seen;                            // Guarded by mu.
  bool released = false;                             // Guarded by mu.
  // Points at timers that live in the frames of suspended wait_for_release coroutines; a list, so
  // each coroutine can erase its own iterator while others are added.
  std::list<net::steady_timer*> held;                // I/O thread only.

  struct Phone {
    std::string code;
    std::int64_t user_id;
  };
  struct Email {
    std::string password;
    std::string salt;
    std::string auth_key;
    std::int64_t user_id;
  };
  std::map<std::string, Phone> phones;                          // Guarded by mu.
  std::map<std::string, Email> emails;                          // Guarded by mu.
  std::map<std::string, std::int64_t> tokens;                   // Guarded by mu.
  std::map<std::int64_t, Json> configs;                         // Guarded by mu.
  std::map<std::int64_t, std::map<std::string, Json>> records;  // user → "tool/record". Guarded by mu.
  std::set<std::string> held_routes;                            // "METHOD path". Guarded by mu.
  std::set<std::string> held_arrivals;                          // "METHOD path". Guarded by mu.
  std::size_t max_request_bytes = kMaxRequestBytes;             // Guarded by mu.
  std::uint64_t clock = 0;                                      // µs since the epoch. Guarded by mu.
  std::uint64_t next_token = 0;                                 // Guarded by mu.
  // The first signup gets 1001, since signup pre-increments.
  std::int64_t next_user = 1000;                                // Guarded by mu.

  // The first token issued to user 1001 is "tok-1-1001"; the counter keeps tokens distinct even
  // for the same user.
  std::string new_token(std::int64_t user_id) {
    std::string t = "tok-" + std::to_string(++next_token) + "-" + std::to_string(user_id);
    tokens[t] = user_id;
    return t;
  }

  // The server's clock: wall time to the microsecond in the "Z" form (the client writes
  // "+00:00"), never the same twice, so every push and pull gets a moment of its own.
  std::string tick() {
    using namespace std::chrono;
    auto now = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    // Takes the larger of wall time and last stamp plus one: with clock at 1000 and now at 999 the
    // stamp becomes 1001, so stamps strictly increase even if the wall clock steps back.
    clock = std::max<std::uint64_t>(clock + 1, static_cast<std::uint64_t>(now));
    return util::rfc3339(system_clock::time_point(microseconds(clock)), util::UtcSuffix::kZ);
  }

  // Whether stamp `a` is later than `b`, as moments (unreadable stamps are earliest).
  static bool later(const std::string& a, const std::string& b) {
    auto ta = util::parse_rfc3339(a);
    auto tb = util::parse_rfc3339(b);
    // If a cannot be parsed the result is false; if only b cannot be parsed it is true, so a
    // missing client stamp loses to any readable stored one.
    return ta && (!tb || *ta > *tb);
  }

  std::optional<std::int64_t> bearer(const Seen& s) {
    auto h = s.header("authorization");
    // The token is everything after the seven-character "Bearer " prefix; an unknown or revoked
    // token yields no user.
    if (!h || !h->starts_with("Bearer ")) return std::nullopt;
    auto it = tokens.find(h->substr(7));
    if (it == tokens.end()) return std::nullopt;
    return it->second;
  }

  static std::string str(const Json& body, const char* key) {
    // A non-object body, a missing key or a non-string value all give an empty string, which the
    // lookups below treat as just another key.
    if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return {};
    return body[key].get<std::string>();
  }

  // The server's own behaviour. REQUIRES: mu held.
  Reply stateful(const Seen& s) {
    Json body = s.json();
    const std::string route = s.method + " " + s.target;
    auto unauthorized = Reply::json(401, Json{{"detail", "unauthorized"}});
    auto auth = [&](std::int64_t user) {
      return Reply::json(200, Json{{"token", new_token(user)}, {"user_id", user}});
    };

    // Always reports the code as sent; the code to accept is set separately with add_phone.
    if (route == "POST /accounts/send_code") return Reply::json(200, Json{{"sent", true}, {"retry_after", 60}});
    if (route == "POST /accounts/verify") {
      auto it = phones.find(str(body, "phone"));
      if (it == phones.end() || it->second.code != str(body, "code")) return unauthorized;
      return auth(it->second.user_id);
    }
    if (route == "POST /accounts/review-login") {
      auto it = emails.find(str(body, "email"));
      if (it == emails.end() || it->second.password != str(body, "password")) return unauthorized;
      return auth(it->second.user_id);
    }
    if (route == "POST /accounts/salt") {
      auto it = emails.find(str(body, "email"));
      // Accounts made by add_email have an empty salt, so they get 404 here.
      if (it == emails.end() || it->second.salt.empty()) return Reply::json(404, Json{{"detail", "no such user"}});
      return Reply::json(200, Json{{"salt", it->second.salt}});
    }
    if (route == "POST /accounts/login") {
      auto it = emails.find(str(body, "email"));
      // An empty stored auth_key always fails, so password-only accounts cannot log in this way.
      if (it == emails.end() || it->second.auth_key.empty() || it->second.auth_key != str(body, "auth_key")) {
        return unauthorized;
      }
      return auth(it->second.user_id);
    }
    if (route == "POST /accounts/signup") {
      std::string email = str(body, "email");
      // A duplicate email is refused with 409; a new account stores no password.
      if (emails.count(email)) return Reply::json(409, Json{{"detail", "exists"}});
      std::int64_t user = ++next_user;
      emails[email] = Email{"", str(body, "salt"), str(body, "auth_key"), user};
      return auth(user);
    }
    if (route == "POST /feedback") return Reply::json(201, Json::object());

    // Every route below needs a live bearer token; the ones above answer without one.
    auto user = bearer(s);
    if (!user) return unauthorized;
    if (route == "GET /accounts/me") return Reply::json(200, Json{{"user_id", *user}});
    if (route == "GET /accounts/config") {
      auto it = configs.find(*user);
      return Reply::json(200, Json{{"config", it == configs.end() ? default_config() : it->second}});
    }
    if (route == "PUT /accounts/config") {
      // Stores the whole request body as sent, replacing any earlier config.
      configs[*user] = body;
      return Reply::json(200, Json{{"ok", true}});
    }
    if (route == "POST /accounts/logout") {
      // The header is present here because bearer succeeded; only the presented token is removed,
      // and the user's other tokens stay valid.
      tokens.erase(s.header("authorization")->substr(7));
      return Reply::json(200, Json{{"ok", true}});
    }
    if (route == "POST /sync/push") {
      // Last writer wins by time: a push whose record changed on this device before the
      // stored version reached the server is refused as a conflict.
      Json results = Json::array();
      // One stamp for the whole push: every accepted record and every result, conflicts included,
      // carries the same updated_at.
      std::string now = tick();
      // A record may be tens of megabytes: it is moved into the store, never copied.
      Json pushed = body.contains("records") ? std::move(body["records"]) : Json::array();
      for (auto& item : pushed) {
        const std::string record_id = str(item, "record_id");
        std::string key = str(item, "tool_id") + "/" + record_id;
        auto& mine = records[*user];
        auto it = mine.find(key);
        std::string status = "updated";
        // Stored at 10:00:05 with client_updated_at 10:00:03 gives a conflict and leaves the
        // stored record alone; a push without client_updated_at conflicts with any stored record
        // whose stamp parses.
        if (it != mine.end() && later(it->second["updated_at"].get<std::string>(), str(item, "client_updated_at"))) {
          status = "conflict";
        } else {
          // The stored copy drops client_updated_at and takes the server stamp, so later pushes
          // are compared against server time.
          Json stored = std::move(item);
          stored["updated_at"] = now;
          stored.erase("client_updated_at");
          mine[key] = std::move(stored);
        }
        results.push_back(Json{{"record_id", record_id}, {"status", status}, {"updated_at", now}});
      }
      return Reply::json(200, Json{{"server_time", now}, {"results", results}});
    }
    if (route == "POST /sync/pull") {
      std::string since = str(body, "since");
      Json out = Json::array();
      // Records come back in tool/record key order; an empty since returns all of them, otherwise
      // only those stamped strictly after it.
      for (const auto& [key, rec] : records[*user]) {
        if (since.empty() || later(rec["updated_at"].get<std::string>(), since)) out.push_back(rec);
      }
      return Reply::json(200, Json{{"server_time", tick()}, {"records", out}});
    }
    return Reply::json(404, Json{{"detail", "not found"}});
  }

  Reply decide(const Seen& s) {
    std::lock_guard lock(mu);
    // Scripts are keyed by path without the query string, while stateful matches on the full
    // target.
    std::string path = s.target.substr(0, s.target.find('?'));
    auto it = scripts.find(s.method + " " + path);
    if (it != scripts.end() && !it->second.empty()) {
      Reply r = it->second.front();
      // The last scripted reply is never popped, so it answers every later request on that route
      // until clear_scripts.
      if (it->second.size() > 1) it->second.pop_front();
      return r;
    }
    // Only built-in replies take their hold flag from hold(); scripted replies keep whatever hold
    // they were given.
    Reply r = stateful(s);
    r.hold = held_routes.count(s.method + " " + path) > 0;
    return r;
  }

  // Built outside the coroutine: GCC 12 cannot keep a braced JSON temporary across a
  // suspension.
  static Reply too_large() { return Reply::json(413, Json{{"detail", "too large"}}); }

  void note_seen(Seen s) {
    {
      std::lock_guard lock(mu);
      // Appended under mu so seen() and wait_for read a consistent list; the notify after
      // unlocking wakes wait_for to recount.
      seen.push_back(std::move(s));
    }
    cv.notify_all();
  }

  net::awaitable<void> wait_for_release() {
    // Expires only at the far end of time, so the coroutine waits until release() cancels it; the
    // cancel error is ignored.
    net::steady_timer t(io, net::steady_timer::time_point::max());
    auto pos = held.insert(held.end(), &t);
    co_await t.async_wait(kTuple);
    held.erase(pos);
  }

  net::awaitable<void> wait(std::chrono::milliseconds d) {
    net::steady_timer t(io, d);
    co_await t.async_wait(kTuple);
  }

  net::awaitable<void> serve(tcp::socket sock) {
    boost::beast::flat_buffer buffer;
    bhttp::request_parser<bhttp::string_body> parser;
    // No parser limit: the check below compares Content-Length with max_request_bytes instead, so
    // an oversize request can still get a 413.
    parser.body_limit(boost::none);
    auto header_read = co_await bhttp::async_read_header(sock, buffer, parser, kTuple);
    if (std::get<0>(header_read)) co_return;
    // Copied under mu because a test thread may change it while requests are being served.
    std::size_t max_request = 0;
    {
      std::lock_guard lock(mu);
      max_request = max_request_bytes;
    }
    if (parser.content_length() && *parser.content_length() > max_request) {
      // Read the body away, so the client sees the answer rather than a reset.
      std::uint64_t left = *parser.content_length() - std::min<std::uint64_t>(buffer.size(), *parser.content_length());
      std::vector<char> sink(1 << 16);
      while (left > 0) {
        auto got = co_await sock.async_read_some(
            net::buffer(sink.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, sink.size()))), kTuple);
        if (std::get<0>(got)) co_return;
        left -= std::get<1>(got);
      }
      co_await answer(sock, too_large());
      co_return;
    }
    auto [ec, n] = co_await bhttp::async_read(sock, buffer, parser, kTuple);
    if (ec) co_return;
    const auto& req = parser.get();
    Seen s;
    s.method = std::string(req.method_string());
    s.target = std::string(req.target());
    for (const auto& field : req) {
      std::string name(field.name_string());
      // Names are lowercased so tests can look headers up however the client spelled them; a
      // repeated header keeps its last value.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      s.headers[name] = std::string(field.value());
    }
    s.body = std::move(parser.get().body());
    bool arrival_held = false;
    {
      std::lock_guard lock(mu);
      // Checked against released so a request that arrives after release() is not held.
      arrival_held = !released && held_arrivals.count(s.method + " " + s.target.substr(0, s.target.find('?'))) > 0;
    }
    // A held request is seen on arrival; any other once the server has acted on it.
    if (arrival_held) {
      note_seen(s);
      co_await wait_for_release();
    }
    // A held arrival is decided only after release, so state changes made while it waited shape
    // its reply.
    Reply reply = decide(s);
    if (!arrival_held) note_seen(std::move(s));

    bool must_hold = false;
    {
      std::lock_guard lock(mu);
      // Rechecked after decide so a release that came in the meantime lets this reply go at once.
      must_hold = reply.hold && !released;
    }
    if (must_hold) co_await wait_for_release();
    if (reply.head_delay.count() > 0) co_await wait(reply.head_delay);
    // Closes before writing anything, so the client sees the connection drop with no status line.
    if (reply.close_without_answer) {
      boost::system::error_code ignored;
      sock.close(ignored);
      co_return;
    }
    co_await answer(sock, std::move(reply));
  }

  net::awaitable<void> answer(tcp::socket& sock, Reply reply) {
    // A phrase of our own: the client must never show the server's.
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Stand-In\r\n";
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    // An endless body gets no Content-Length, since it has no end.
    if (!reply.endless) head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    auto [wec, wn] = co_await net::async_write(sock, net::buffer(head), kTuple);
    if (wec) co_return;
    // The head goes out before the stall, so the client has the status while it waits for the
    // body.
    if (reply.body_stall.count() > 0) co_await wait(reply.body_stall);
    if (reply.endless) {
      // Writes 64 KiB pieces of the one character until a write fails, so this reply ends only
      // when the client closes.
      std::string piece(1 << 16, *reply.endless);
      for (;;) {
        auto wrote = co_await net::async_write(sock, net::buffer(piece), kTuple);
        if (std::get<0>(wrote)) co_return;
      }
    }
    if (reply.trickle_bytes > 0) {
      // With a 10-byte body and trickle_bytes 4 this writes 4, 4 and 2 bytes, waiting
      // trickle_every before the second and third writes.
      for (std::size_t at = 0; at < reply.body.size(); at += reply.trickle_bytes) {
        if (at > 0) co_await wait(reply.trickle_every);
        std::size_t len = std::min(reply.trickle_bytes, reply.body.size() - at);
        auto wrote = co_await net::async_write(sock, net::buffer(reply.body.data() + at, len), kTuple);
        if (std::get<0>(wrote)) co_return;
      }
    } else {
      co_await net::async_write(sock, net::buffer(reply.body), kTuple);
    }
    boost::system::error_code ignored;
    // Half-closes to mark the end of the answer while still reading.
    sock.shutdown(tcp::socket::shutdown_send, ignored);
    // Drain until the client closes, so it never sees a reset before our answer.
    char sink[1024];
    for (;;) {
      auto [rec, rn] = co_await sock.async_read_some(net::buffer(sink), kTuple);
      if (rec) break;
    }
  }

  net::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      // Each connection gets its own detached coroutine and serves one request; an accept error,
      // as when the io_context stops, ends the loop.
      net::co_spawn(io, serve(std::move(sock)), net::detached);
    }
  }
};

AccountServer::AccountServer() : impl_(std::make_unique<Impl>()) {
  // Port 0 lets the OS choose a free loopback port, which is read back into port_ after listen.
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // The accept coroutine is spawned before the thread starts, so run() has work and does not
  // return at once.
  net::co_spawn(impl_->io, impl_->accept_loop(), net::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

AccountServer::~AccountServer() {
  // Stops the loop and joins; coroutines still parked on held timers or open sockets are not
  // resumed.
  impl_->io.stop();
  impl_->thread.join();
}

std::string AccountServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void AccountServer::script(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[method + " " + path].push_back(std::move(reply));
}

void AccountServer::clear_scripts() {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.clear();
}

void AccountServer::hold(const std::string& method, const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->held_routes.insert(method + " " + path);
}

void AccountServer::hold_arrival(const std::string& method, const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->held_arrivals.insert(method + " " + path);
}

void AccountServer::set_max_request_bytes(std::size_t bytes) {
  std::lock_guard lock(impl_->mu);
  impl_->max_request_bytes = bytes;
}

void AccountServer::release() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->released = true;
  }
  // Timers are touched only on the I/O thread, so the cancel is posted there; requests that check
  // released after the flag is set never wait.
  net::post(impl_->io, [impl = impl_.get()] {
    for (auto* t : impl->held) t->cancel();
  });
}

std::vector<Seen> AccountServer::seen() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

std::vector<Seen> AccountServer::seen(const std::string& method, const std::string& path) const {
  std::vector<Seen> out;
  // Filters a locked snapshot; the path must equal the full target, query string included.
  for (auto& s : seen()) {
    if (s.method == method && s.target == path) out.push_back(std::move(s));
  }
  return out;
}

bool AccountServer::wait_for(const std::string& method, const std::string& path, std::size_t n) const {
  std::unique_lock lock(impl_->mu);
  // Gives up after 20 seconds and returns false; note_seen wakes it on each new request.
  return impl_->cv.wait_for(lock, std::chrono::seconds(20), [&] {
    std::size_t count = 0;
    for (const auto& s : impl_->seen) count += (s.method == method && s.target == path);
    return count >= n;
  });
}

void AccountServer::add_phone(const std::string& phone, const std::string& code, std::int64_t user_id) {
  std::lock_guard lock(impl_->mu);
  impl_->phones[phone] = Impl::Phone{code, user_id};
}

void AccountServer::add_email(const std::string& email, const std::string& password, std::int64_t user_id) {
  std::lock_guard lock(impl_->mu);
  // With an empty salt and auth_key, this account logs in only by password through review-login.
  impl_->emails[email] = Impl::Email{password, "", "", user_id};
}

std::string AccountServer::issue_token(std::int64_t user_id) {
  std::lock_guard lock(impl_->mu);
  return impl_->new_token(user_id);
}

void AccountServer::revoke_tokens() {
  std::lock_guard lock(impl_->mu);
  // Clears every user's tokens, including those from issue_token, so later authenticated requests
  // get 401.
  impl_->tokens.clear();
}

void AccountServer::set_config(std::int64_t user_id, Json config) {
  std::lock_guard lock(impl_->mu);
  impl_->configs[user_id] = std::move(config);
}

std::optional<Json> AccountServer::config(std::int64_t user_id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->configs.find(user_id);
  if (it == impl_->configs.end()) return std::nullopt;
  return it->second;
}

}  // namespace test_support

namespace test_support {

Json AccountServer::sync_records(std::int64_t user_id) const {
  std::lock_guard lock(impl_->mu);
  Json out = Json::array();
  auto it = impl_->records.find(user_id);
  if (it == impl_->records.end()) return out;
  // Returned in tool/record key order; an unknown user yields an empty array.
  for (const auto& [key, rec] : it->second) out.push_back(rec);
  return out;
}

void AccountServer::put_sync_record(std::int64_t user_id, Json record) {
  std::lock_guard lock(impl_->mu);
  // A missing tool_id or record_id becomes an empty part of the key; the record is stored as
  // given, with no server stamp added.
  std::string key = record.value("tool_id", std::string()) + "/" + record.value("record_id", std::string());
  impl_->records[user_id][key] = std::move(record);
}

std::string AccountServer::now() {
  std::lock_guard lock(impl_->mu);
  // Advances the same clock as push and pull, so this stamp differs from any they hand out.
  return impl_->tick();
}

}  // namespace test_support
