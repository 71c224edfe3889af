#pragma once
// Running Database tool queries that the interface may stop. A query sent with a
// request id registers a Control in the shared map before its blocking work starts,
// attaches its engine's cancel handle once connected (activate), and marks itself
// Finished before its connection closes; dropping the Registration removes the id.
// `cancel_control` stops the query through whatever handle is attached.
//
// Locks: the map's mutex is held only for lookups, inserts and removals; a Control's
// target mutex only for the decisions below (and, for MySQL, during each KILL QUERY).
// The two are never held together. A broken lock answers kStateUnavailable.
//
// Thread-safe.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "util/guarded.hpp"
#include "util/result.hpp"

struct pg_cancel;
struct sqlite3;

namespace database_queries {

inline constexpr std::string_view kCancelled = "查询已取消";
inline constexpr std::string_view kInvalidRequestId = "查询请求标识无效";
inline constexpr std::string_view kDuplicateRequestId = "查询请求标识重复";
inline constexpr std::string_view kStateUnavailable = "查询取消状态不可用";
inline constexpr std::size_t kMaxRequestIdBytes = 100;

// Registered, no engine handle yet.
struct Pending {};
// The query ended; nothing is left to cancel.
struct Finished {};

// The SQLite connection of the query. Only interrupted under the target lock, and the
// driver marks the query Finished (under the same lock) before it closes the connection,
// so the pointer is never used after the close.
struct Sqlite {
  sqlite3* connection = nullptr;
};

// libpq's cancel token of the query's connection (server address, process id, secret).
struct PostgresCancel;
struct Postgres {
  std::shared_ptr<PostgresCancel> token;
};

// The second connection a MySQL cancel opens with the query connection's options.
class MysqlKillSession {
 public:
  enum class Outcome { kSent, kConnectionGone, kFailed };
  struct Answer {
    Outcome outcome = Outcome::kSent;
    std::string error;  // for kFailed: the client's text
  };
  virtual ~MysqlKillSession() = default;
  // Sends "KILL QUERY {id}"; kConnectionGone for the server's error 1094.
  virtual Answer kill_query(std::uint32_t connection_id) = 0;
};
struct Mysql {
  // Opens the second connection (the client's normal connect); an error is its text.
  std::function<util::Result<std::unique_ptr<MysqlKillSession>>()> open_kill_session;
  std::uint32_t connection_id = 0;
};

using Target = std::variant<Pending, Sqlite, Mysql, Postgres, Finished>;

class Control {
 public:
  // Release/acquire, read without a lock by drivers and the SQLite progress callback.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  util::Guarded<Target> target;

  bool is_cancelled() const { return cancelled->load(std::memory_order_acquire); }
  void mark_cancelled() { cancelled->store(true, std::memory_order_release); }
};

using QueryMap = util::Guarded<std::map<std::string, std::shared_ptr<Control>>>;

// Owned by the query command while its query runs. Move-only; dropping it finishes the
// control and removes the id from the map.
class Registration {
 public:
  // Errors: kInvalidRequestId (empty or over 100 bytes), kStateUnavailable,
  // kDuplicateRequestId (the running query keeps its id).
  static util::Result<Registration> pending(std::shared_ptr<QueryMap> map, std::string request_id);

  Registration(Registration&& other) noexcept;
  Registration& operator=(Registration&&) = delete;
  ~Registration();

  // Attaches the engine's handle. Errors: kStateUnavailable; kCancelled when a cancel
  // came first (the handle is dropped).
  util::Status activate(Target target);
  // Installs a progress callback that stops the statement once cancelled, then
  // activates with the Sqlite target.
  util::Status activate_sqlite(sqlite3* connection);

  // Replaces the target by Finished, releasing the handle. Call before the connection
  // closes. Idempotent.
  void finish() { finish(*control_); }
  static void finish(Control& control);

  bool is_cancelled() const { return control_->is_cancelled(); }
  const std::shared_ptr<Control>& control() const { return control_; }
  const std::string& request_id() const { return request_id_; }

 private:
  Registration(std::shared_ptr<QueryMap> map, std::string id, std::shared_ptr<Control> control);

  std::shared_ptr<QueryMap> map_;
  std::string request_id_;
  std::shared_ptr<Control> control_;
};

// Marks a query's registration (when there is one) finished when the scope ends. A
// driver declares it after its connection, so the engine handle leaves the registry
// before the connection closes.
class FinishOnExit {
 public:
  explicit FinishOnExit(Registration* registration) : registration_(registration) {}
  ~FinishOnExit() {
    if (registration_) registration_->finish();
  }
  FinishOnExit(const FinishOnExit&) = delete;
  FinishOnExit& operator=(const FinishOnExit&) = delete;

 private:
  Registration* registration_;
};

// The control registered under `request_id`, or nullptr. Error: kStateUnavailable.
util::Result<std::shared_ptr<Control>> find(QueryMap& map, std::string_view request_id);

// Stops the query through its target. Blocking (network round trips; for MySQL until
// the query has ended): run it on the blocking pool. Errors: kStateUnavailable, or the
// client's text when the cancel request itself failed (the query then keeps running).
util::Status cancel_control(Control& control);

// Wraps a libpq cancel token (takes ownership).
std::shared_ptr<PostgresCancel> adopt_postgres_cancel(pg_cancel* token);

}  // namespace database_queries
