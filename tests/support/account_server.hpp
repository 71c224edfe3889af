#pragma once
// A stand-in for the account server on 127.0.0.1 (port from the kernel), for tests and
// end-to-end runs. It runs its own I/O thread and answers one request per connection.
//
// Stateful by default: phones with codes, e-mail logins, sync sign-ups with salts and
// login proofs, bearer tokens, one configuration per user, and the /sync/ store (last
// writer wins by time; the server stamps in the "Z" form) behave like the real server. A
// scripted reply for a method and path replaces that behaviour, and can delay the
// head, stall after the head, trickle or never end the body, close without answering,
// redirect, or hold the answer until `release()`. A request body over
// kMaxRequestBytes is read to its end and refused with 413, as a server with a body
// limit does.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace test_support {

struct Reply {
  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides the length
  std::chrono::milliseconds head_delay{0};                   // before anything is sent
  std::chrono::milliseconds body_stall{0};                   // between head and body
  bool close_without_answer = false;
  bool hold = false;  // wait for release() before answering
  // The body goes out in pieces of this many bytes, one every `trickle_every` (0: at once).
  std::size_t trickle_bytes = 0;
  std::chrono::milliseconds trickle_every{0};
  // After the head (no length), an endless body of this byte until the client leaves.
  std::optional<char> endless;

  static Reply json(unsigned status, const util::Json& body);
  static Reply text(unsigned status, std::string body);
  static Reply redirect(unsigned status, std::string location);
};

struct Seen {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::optional<std::string> header(const std::string& name) const;
  util::Json json() const;  // null when the body is not JSON
};

class AccountServer {
 public:
  static constexpr std::size_t kMaxRequestBytes = 64 * 1024 * 1024;

  AccountServer();
  ~AccountServer();
  AccountServer(const AccountServer&) = delete;
  AccountServer& operator=(const AccountServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const;

  // Replies to `method path` from now on. Scripting the same pair again queues the
  // reply: each request takes the front one, and the last one stays.
  void script(const std::string& method, const std::string& path, Reply reply);
  void clear_scripts();
  // Holds the server's own answers to `method path` (its state changes at once) until
  // release().
  void hold(const std::string& method, const std::string& path);
  // Holds requests to `method path` before the server looks at them, as a slow link in
  // front of it would: the server changes its state only on release().
  void hold_arrival(const std::string& method, const std::string& path);
  // Lets every held reply and request go (and those that will be held later).
  void release();
  // Refuses request bodies over `bytes` with 413 (kMaxRequestBytes by default).
  void set_max_request_bytes(std::size_t bytes);

  std::vector<Seen> seen() const;
  std::vector<Seen> seen(const std::string& method, const std::string& path) const;
  // Blocks until `n` requests for the pair have arrived (false after 20 s).
  bool wait_for(const std::string& method, const std::string& path, std::size_t n) const;

  // Stateful accounts.
  void add_phone(const std::string& phone, const std::string& code, std::int64_t user_id);
  void add_email(const std::string& email, const std::string& password, std::int64_t user_id);
  std::string issue_token(std::int64_t user_id);
  void revoke_tokens();
  void set_config(std::int64_t user_id, util::Json config);
  std::optional<util::Json> config(std::int64_t user_id) const;
  // The user's stored sync records as the pull sends them (ordered by "tool/record"):
  // tool_id, record_id, ciphertext, nonce, updated_at and any deleted_at.
  util::Json sync_records(std::int64_t user_id) const;
  // Stores (or replaces) one of the user's sync records as given.
  void put_sync_record(std::int64_t user_id, util::Json record);
  // A moment from the server's clock, as its answers write it ("…Z").
  std::string now();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace test_support
