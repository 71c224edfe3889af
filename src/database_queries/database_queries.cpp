#include "database_queries/database_queries.hpp"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>

namespace database_queries {

struct PostgresCancel {
  explicit PostgresCancel(PGcancel* t) : token(t) {}
  ~PostgresCancel() { PQfreeCancel(token); }
  PostgresCancel(const PostgresCancel&) = delete;
  PostgresCancel& operator=(const PostgresCancel&) = delete;
  PGcancel* token;
};

std::shared_ptr<PostgresCancel> adopt_postgres_cancel(pg_cancel* token) {
  return std::make_shared<PostgresCancel>(token);
}

namespace {

// SQLite calls this every 1000 virtual-machine instructions; non-zero stops the statement.
int stop_when_cancelled(void* flag) {
  return static_cast<std::atomic<bool>*>(flag)->load(std::memory_order_acquire) ? 1 : 0;
}

util::Status cancel_postgres(Control& control, std::shared_ptr<PostgresCancel> token) {
  control.mark_cancelled();
  if (!token || !token->token) return {};
  // libpq 15 sends the cancel request in plain text even for a TLS connection (TLS
  // cancel arrived in libpq 17); the request carries only the process id and a
  // one-time key, never the credentials.
  char error[256] = {};
  if (PQcancel(token->token, error, sizeof error) == 0) return util::err(std::string(error));
  return {};
}

util::Status cancel_mysql(Control& control, Mysql target) {
  // Marked before the first KILL: a statement KILL QUERY ends without an error (MariaDB's
  // BENCHMARK()) is then still answered as cancelled.
  control.mark_cancelled();
  auto finished = [&]() -> util::Result<bool> {
    auto lock = control.target.lock();
    if (!lock) return util::err(std::string(kStateUnavailable));
    return std::holds_alternative<Finished>(**lock);
  };
  auto session = target.open_kill_session
                     ? target.open_kill_session()
                     : util::Result<std::unique_ptr<MysqlKillSession>>(util::err("no MySQL client"));
  if (!session) {
    auto done = finished();
    if (!done) return util::err(std::move(done).error());
    if (*done) return {};
    return util::err(std::move(session).error());
  }
  while (true) {
    {
      auto lock = control.target.lock();
      if (!lock) return util::err(std::string(kStateUnavailable));
      if (!std::holds_alternative<Mysql>(**lock)) return {};
      // The driver's finish waits for a KILL in flight, so a KILL never reaches a
      // connection that has moved on to another statement of ours.
      auto answer = (*session)->kill_query(target.connection_id);
      if (answer.outcome == MysqlKillSession::Outcome::kConnectionGone) return {};
      if (answer.outcome == MysqlKillSession::Outcome::kFailed) return util::err(std::move(answer.error));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

Registration::Registration(std::shared_ptr<QueryMap> map, std::string id, std::shared_ptr<Control> control)
    : map_(std::move(map)), request_id_(std::move(id)), control_(std::move(control)) {}

Registration::Registration(Registration&& other) noexcept
    : map_(std::move(other.map_)), request_id_(std::move(other.request_id_)), control_(std::move(other.control_)) {}

util::Result<Registration> Registration::pending(std::shared_ptr<QueryMap> map, std::string request_id) {
  if (request_id.empty() || request_id.size() > kMaxRequestIdBytes) {
    return util::err(std::string(kInvalidRequestId));
  }
  auto control = std::make_shared<Control>();
  {
    auto lock = map->lock();
    if (!lock) return util::err(std::string(kStateUnavailable));
    if (!(*lock)->try_emplace(request_id, control).second) return util::err(std::string(kDuplicateRequestId));
  }
  return Registration(std::move(map), std::move(request_id), std::move(control));
}

Registration::~Registration() {
  if (!control_) return;  // moved from
  finish();
  if (auto lock = map_->lock()) {
    auto it = (*lock)->find(request_id_);
    if (it != (*lock)->end() && it->second == control_) (*lock)->erase(it);
  }
}

util::Status Registration::activate(Target target) {
  auto lock = control_->target.lock();
  if (!lock) return util::err(std::string(kStateUnavailable));
  if (control_->is_cancelled()) return util::err(std::string(kCancelled));
  **lock = std::move(target);
  return {};
}

util::Status Registration::activate_sqlite(sqlite3* connection) {
  sqlite3_progress_handler(connection, 1000, &stop_when_cancelled, control_->cancelled.get());
  return activate(Sqlite{connection});
}

void Registration::finish(Control& control) {
  if (auto lock = control.target.lock()) **lock = Finished{};
}

util::Result<std::shared_ptr<Control>> find(QueryMap& map, std::string_view request_id) {
  auto lock = map.lock();
  if (!lock) return util::err(std::string(kStateUnavailable));
  auto it = (*lock)->find(std::string(request_id));
  return it == (*lock)->end() ? nullptr : it->second;
}

util::Status cancel_control(Control& control) {
  std::variant<std::monostate, std::shared_ptr<PostgresCancel>, Mysql> deferred;
  {
    auto lock = control.target.lock();
    if (!lock) return util::err(std::string(kStateUnavailable));
    Target& target = **lock;
    if (std::holds_alternative<Pending>(target)) {
      control.mark_cancelled();
    } else if (auto* sqlite = std::get_if<Sqlite>(&target)) {
      control.mark_cancelled();
      sqlite3_interrupt(sqlite->connection);
    } else if (auto* pg = std::get_if<Postgres>(&target)) {
      deferred = pg->token;
    } else if (auto* mysql = std::get_if<Mysql>(&target)) {
      deferred = *mysql;
    }
  }
  // The network work runs without the target lock held (MySQL retakes it per KILL).
  if (auto* token = std::get_if<std::shared_ptr<PostgresCancel>>(&deferred)) {
    return cancel_postgres(control, std::move(*token));
  }
  if (auto* mysql = std::get_if<Mysql>(&deferred)) return cancel_mysql(control, std::move(*mysql));
  return {};
}

}  // namespace database_queries
