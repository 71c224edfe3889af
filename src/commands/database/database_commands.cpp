#include "commands/database/database_commands.hpp"

#include "commands/database/mysql.hpp"
#include "commands/database/mysql_options.hpp"
#include "commands/database/postgres.hpp"
#include "commands/database/sql_gate.hpp"
#include "commands/database/sqlite_files.hpp"
#include "commands/database/tool_files.hpp"
#include "state/app_state.hpp"

namespace commands {
namespace {

using lib::Context;
using lib::Reply;
namespace net = boost::asio;

// The answer of a blocking task that returned a Result: its value as JSON or its text.
template <class T, class ToJson>
Reply reply_of(util::Result<util::Result<T>> outcome, ToJson to_json_fn) {
  if (!outcome) return lib::text_error(std::move(outcome).error());
  if (!*outcome) return lib::text_error(std::move(*outcome).error());
  return to_json_fn(std::move(**outcome));
}

auto as_json = [](auto value) { return util::Json(std::move(value)); };
// Takes the value as reply_of hands it over (moved), so a query's kept values move into
// the answer.
auto via_to_json = [](auto&& value) { return to_json(std::forward<decltype(value)>(value)); };

Reply null_or_error(const util::Status& status) {
  if (!status) return lib::text_error(status.error());
  return util::Json(nullptr);
}

// The load and save commands of one of the tool's four files.
void register_file_commands(lib::Dispatcher& d, DatabaseFile file, std::string_view load, std::string_view save,
                            std::string_view argument) {
  d.sync(load, {}, [file](Context& ctx) -> Reply {
    auto value = load_database_file(ctx.shell, file);
    if (!value) return lib::text_error(std::move(value).error());
    return std::move(*value);
  });
  d.sync(save, {argument}, [file](Context& ctx, util::Json value) -> Reply {
    return null_or_error(save_database_file(ctx.shell, file, value));
  });
}

// An optional registration in the running-query map, made when the query is dispatched
// so that a cancel sent right behind it finds it, and a bad or duplicate id fails before
// any blocking work. A requestId that is not a string is left to the argument check.
using QueryReservation = util::Result<std::optional<database_queries::Registration>>;

QueryReservation reserve_query(Context& ctx, const util::Json& args) {
  auto id = args.is_object() ? args.find("requestId") : args.end();
  if (id == args.end() || !id->is_string()) return std::optional<database_queries::Registration>();
  auto reserved = database_queries::Registration::pending(ctx.state.database_queries, id->get<std::string>());
  if (!reserved) return util::err(std::move(reserved).error());
  return std::optional<database_queries::Registration>(std::move(*reserved));
}

}  // namespace

// Blocking work captures the command's arguments by reference: run_blocking is awaited
// in the same frame, and GCC 12 mishandles non-trivial temporaries inside co_await.
void register_database_commands(lib::Dispatcher& d) {
  d.sync("database_classify_sql", {"engine", "sql"}, [](Context&, std::string engine, std::string sql) -> Reply {
    auto answer = database_classify_sql(engine, sql);
    if (!answer) return lib::text_error(std::move(answer).error());
    return std::move(*answer);
  });

  d.async("cancel_database_query", {"requestId"}, [](Context ctx, std::string request_id) -> net::awaitable<Reply> {
    auto control = database_queries::find(*ctx.state.database_queries, request_id);
    if (!control) co_return lib::text_error(std::move(control).error());
    if (!*control) co_return util::Json();
    database_queries::Control& target = **control;
    auto done = co_await ctx.runtime.run_blocking([&target] { return database_queries::cancel_control(target); });
    if (!done) co_return lib::text_error(std::move(done).error());
    if (!*done) co_return lib::text_error(std::string(done->error()));
    co_return util::Json();
  });

  d.async("database_test_postgres", {"config"}, [](Context ctx, PostgresConfig config) -> net::awaitable<Reply> {
    auto outcome = co_await ctx.runtime.run_blocking([&config] { return test_postgres(config); });
    if (!outcome) co_return lib::text_error("连接测试没有完成：" + outcome.error());
    co_return reply_of(std::move(outcome), as_json);
  });

  d.async("database_postgres_tables", {"config"}, [](Context ctx, PostgresConfig config) -> net::awaitable<Reply> {
    auto outcome = co_await ctx.runtime.run_blocking([&config] { return postgres_tables(config); });
    co_return reply_of(std::move(outcome), as_json);
  });

  d.async("database_postgres_columns", {"config", "table"},
          [](Context ctx, PostgresConfig config, std::string table) -> net::awaitable<Reply> {
            auto outcome =
                co_await ctx.runtime.run_blocking([&config, &table] { return postgres_columns(config, table); });
            co_return reply_of(std::move(outcome), via_to_json);
          });

  d.async_reserving("database_postgres_query", {"config", "sql", "confirmed", "requestId"},
          reserve_query,
          [](Context ctx, QueryReservation registration, PostgresConfig config, std::string sql, bool confirmed,
             std::optional<std::string> /*request_id*/) -> net::awaitable<Reply> {
            // The registration is dropped (and its id freed) when this frame ends.
            if (!registration) co_return lib::text_error(std::move(registration).error());
            database_queries::Registration* r = *registration ? &**registration : nullptr;
            auto outcome = co_await ctx.runtime.run_blocking(
                [&config, &sql, confirmed, r] { return postgres_query_registered(config, sql, confirmed, r); });
            co_return reply_of(std::move(outcome), via_to_json);
          });

  d.async("database_postgres_write_count", {"config", "sql"},
          [](Context ctx, PostgresConfig config, std::string sql) -> net::awaitable<Reply> {
            auto outcome =
                co_await ctx.runtime.run_blocking([&config, &sql] { return postgres_write_count(config, sql); });
            co_return reply_of(std::move(outcome), via_to_json);
          });

  d.async("database_test_mysql", {"config"}, [](Context ctx, MysqlConfig config) -> net::awaitable<Reply> {
    // Settings are checked before any blocking work starts.
    if (auto options = mysql_options(config); !options) co_return lib::text_error(std::move(options).error());
    auto outcome = co_await ctx.runtime.run_blocking([&config] { return test_mysql(config); });
    if (!outcome) co_return lib::text_error("连接测试没有完成：" + outcome.error());
    co_return reply_of(std::move(outcome), as_json);
  });

  d.async("database_mysql_tables", {"config"}, [](Context ctx, MysqlConfig config) -> net::awaitable<Reply> {
    auto outcome = co_await ctx.runtime.run_blocking([&config] { return mysql_tables(config); });
    co_return reply_of(std::move(outcome), as_json);
  });

  d.async("database_mysql_columns", {"config", "table"},
          [](Context ctx, MysqlConfig config, std::string table) -> net::awaitable<Reply> {
            auto outcome =
                co_await ctx.runtime.run_blocking([&config, &table] { return mysql_columns(config, table); });
            co_return reply_of(std::move(outcome), via_to_json);
          });

  d.async_reserving("database_mysql_query", {"config", "sql", "confirmed", "requestId"},
          reserve_query,
          [](Context ctx, QueryReservation registration, MysqlConfig config, std::string sql, bool confirmed,
             std::optional<std::string> /*request_id*/) -> net::awaitable<Reply> {
            if (!registration) co_return lib::text_error(std::move(registration).error());
            database_queries::Registration* r = *registration ? &**registration : nullptr;
            auto outcome = co_await ctx.runtime.run_blocking(
                [&config, &sql, confirmed, r] { return mysql_query_registered(config, sql, confirmed, r); });
            co_return reply_of(std::move(outcome), via_to_json);
          });

  d.async("database_mysql_write_count", {"config", "sql"},
          [](Context ctx, MysqlConfig config, std::string sql) -> net::awaitable<Reply> {
            auto outcome =
                co_await ctx.runtime.run_blocking([&config, &sql] { return mysql_write_count(config, sql); });
            co_return reply_of(std::move(outcome), via_to_json);
          });

  // SQLite files. A lock held by another process makes a statement wait up to 5 s and a
  // scan may take long, so every one of them runs on the blocking pool: the window's
  // thread never waits for a database file.
  d.async("database_test_sqlite", {"path"}, [](Context ctx, std::string path) -> net::awaitable<Reply> {
    auto outcome = co_await ctx.runtime.run_blocking([&path] { return test_sqlite(path); });
    co_return reply_of(std::move(outcome), as_json);
  });

  d.async("database_tables", {"path"}, [](Context ctx, std::string path) -> net::awaitable<Reply> {
    auto outcome = co_await ctx.runtime.run_blocking([&path] { return sqlite_tables(path); });
    co_return reply_of(std::move(outcome), as_json);
  });

  d.async("database_columns", {"path", "table"},
          [](Context ctx, std::string path, std::string table) -> net::awaitable<Reply> {
            auto outcome = co_await ctx.runtime.run_blocking([&path, &table] { return sqlite_columns(path, table); });
            co_return reply_of(std::move(outcome), via_to_json);
          });

  d.async_reserving("database_query", {"path", "sql", "confirmed", "requestId"},
          reserve_query,
          [](Context ctx, QueryReservation registration, std::string path, std::string sql, bool confirmed,
             std::optional<std::string> /*request_id*/) -> net::awaitable<Reply> {
            if (!registration) co_return lib::text_error(std::move(registration).error());
            database_queries::Registration* r = *registration ? &**registration : nullptr;
            auto outcome = co_await ctx.runtime.run_blocking(
                [&path, &sql, confirmed, r] { return sqlite_query_registered(path, sql, confirmed, r); });
            co_return reply_of(std::move(outcome), via_to_json);
          });

  d.async("database_write_count", {"path", "sql"},
          [](Context ctx, std::string path, std::string sql) -> net::awaitable<Reply> {
            auto outcome = co_await ctx.runtime.run_blocking([&path, &sql] { return sqlite_write_count(path, sql); });
            co_return reply_of(std::move(outcome), via_to_json);
          });

  // The tool's files and passwords: quick local work, answered in place and in order.
  register_file_commands(d, DatabaseFile::kConnections, "load_database_connections", "save_database_connections",
                         "payload");
  register_file_commands(d, DatabaseFile::kTabs, "load_database_tabs", "save_database_tabs", "tabs");
  register_file_commands(d, DatabaseFile::kHidden, "load_database_hidden", "save_database_hidden", "hidden");
  register_file_commands(d, DatabaseFile::kHistory, "load_database_history", "save_database_history", "history");

  d.sync("get_database_password", {"connectionId"}, [](Context& ctx, std::string connection_id) -> Reply {
    auto secret = get_database_password(*ctx.state.keychain, connection_id);
    if (!secret) return lib::text_error(std::move(secret).error());
    return *secret ? util::Json(std::move(**secret)) : util::Json(nullptr);
  });
  d.sync("set_database_password", {"connectionId", "password"},
         [](Context& ctx, std::string connection_id, std::string password) -> Reply {
           return null_or_error(set_database_password(*ctx.state.keychain, connection_id, password));
         });
  d.sync("delete_database_password", {"connectionId"}, [](Context& ctx, std::string connection_id) -> Reply {
    return null_or_error(delete_database_password(*ctx.state.keychain, connection_id));
  });
}

}  // namespace commands
