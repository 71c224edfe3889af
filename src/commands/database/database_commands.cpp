#include "commands/database/database_commands.hpp"

#include "commands/database/mysql.hpp"
#include "commands/database/mysql_options.hpp"
#include "commands/database/postgres.hpp"
#include "commands/database/sql_gate.hpp"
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
auto via_to_json = [](const auto& value) { return to_json(value); };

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

  d.async("database_postgres_query", {"config", "sql", "confirmed", "requestId"},
          [](Context ctx, PostgresConfig config, std::string sql, bool confirmed,
             std::optional<std::string> request_id) -> net::awaitable<Reply> {
            // The id is reserved before any blocking work, so a duplicate fails at once;
            // the registration is dropped (and its id freed) when this frame ends.
            std::optional<database_queries::Registration> registration;
            if (request_id) {
              auto reserved = database_queries::Registration::pending(ctx.state.database_queries, *request_id);
              if (!reserved) co_return lib::text_error(std::move(reserved).error());
              registration.emplace(std::move(*reserved));
            }
            database_queries::Registration* r = registration ? &*registration : nullptr;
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

  d.async("database_mysql_query", {"config", "sql", "confirmed", "requestId"},
          [](Context ctx, MysqlConfig config, std::string sql, bool confirmed,
             std::optional<std::string> request_id) -> net::awaitable<Reply> {
            std::optional<database_queries::Registration> registration;
            if (request_id) {
              auto reserved = database_queries::Registration::pending(ctx.state.database_queries, *request_id);
              if (!reserved) co_return lib::text_error(std::move(reserved).error());
              registration.emplace(std::move(*reserved));
            }
            database_queries::Registration* r = registration ? &*registration : nullptr;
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
}

}  // namespace commands
