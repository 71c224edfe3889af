#include "commands/database/postgres.hpp"

#include <charconv>
#include <set>

#include "commands/database/postgres_connection.hpp"
#include "commands/database/postgres_values.hpp"
#include "commands/database/sql_gate.hpp"
#include "commands/database/sql_text.hpp"
#include "util/white_space.hpp"

namespace commands {
namespace {

constexpr const char* kVersionSql = "SHOW server_version";
constexpr const char* kTableCountSql =
    "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = current_schema() AND table_type IN "
    "('BASE TABLE', 'VIEW', 'FOREIGN TABLE', 'LOCAL TEMPORARY')";
constexpr const char* kTableListSql =
    "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema() AND table_type IN "
    "('BASE TABLE', 'VIEW', 'FOREIGN TABLE', 'LOCAL TEMPORARY') ORDER BY table_name";
constexpr const char* kColumnsSql =
    "SELECT c.column_name, c.data_type, c.is_nullable = 'YES', EXISTS (SELECT 1 FROM "
    "information_schema.table_constraints tc JOIN information_schema.key_column_usage kcu ON tc.constraint_name = "
    "kcu.constraint_name AND tc.constraint_schema = kcu.constraint_schema WHERE tc.constraint_type = 'PRIMARY KEY' "
    "AND tc.table_schema = c.table_schema AND tc.table_name = c.table_name AND kcu.column_name = c.column_name) FROM "
    "information_schema.columns c WHERE c.table_schema = current_schema() AND c.table_name = $1 ORDER BY "
    "c.ordinal_position";
constexpr const char* kEnumTypesSql =
    "SELECT oid FROM pg_catalog.pg_type WHERE typtype = 'e' AND oid = ANY($1::pg_catalog.oid[])";
constexpr const char* kTargetRelationSql =
    "SELECT c.relrowsecurity, c.relkind FROM pg_catalog.pg_class c WHERE c.oid = pg_catalog.to_regclass($1)";
constexpr const char* kStatementName = "kavo_query";
constexpr const char* kNeedDatabase = "请先指定数据库名，PostgreSQL 需要它才能列出表和字段";
constexpr std::string_view kQuoteRulesUnknown =
    "无法确认 PostgreSQL 会话的 standard_conforming_strings 设置，为保护数据库不执行这条语句";

util::Err<std::string> pg_error(const PGresult* result, const PGconn* conn) {
  return util::err(postgres_error_message(result, conn));
}

// Runs a fixed statement; its error goes through postgres_error_message.
util::Result<PgResult> exec_ok(PGconn* conn, const char* sql, int n_params = 0, const char* const* params = nullptr) {
  PgResult result = postgres_exec(conn, sql, n_params, params);
  if (!postgres_ok(result.get())) return pg_error(result.get(), conn);
  return result;
}

struct ResultShape {
  std::vector<std::string> names;
  std::vector<PostgresValueKind> kinds;
};

// Column names and conversion rules of the prepared statement; user-defined types are
// looked up once to recognise enums.
util::Result<ResultShape> describe(PGconn* conn) {
  PgResult desc(PQdescribePrepared(conn, kStatementName));
  if (!postgres_ok(desc.get())) return pg_error(desc.get(), conn);
  const int n = PQnfields(desc.get());
  std::string oid_list;
  for (int i = 0; i < n; ++i) {
    Oid type = PQftype(desc.get(), i);
    if (!is_builtin_postgres_type(type)) oid_list += (oid_list.empty() ? "" : ",") + std::to_string(type);
  }
  std::set<Oid> enums;
  if (!oid_list.empty()) {
    const std::string array = "{" + oid_list + "}";
    const char* params[] = {array.c_str()};
    auto found = exec_ok(conn, kEnumTypesSql, 1, params);
    if (!found) return util::err(std::move(found).error());
    for (int r = 0; r < PQntuples(found->get()); ++r) {
      enums.insert(static_cast<Oid>(std::stoul(PQgetvalue(found->get(), r, 0))));
    }
  }
  ResultShape shape;
  for (int i = 0; i < n; ++i) {
    shape.names.emplace_back(PQfname(desc.get(), i));
    Oid type = PQftype(desc.get(), i);
    shape.kinds.push_back(postgres_value_kind(type, enums.contains(type)));
  }
  return shape;
}

std::uint64_t affected_rows_of(const PGresult* result) {
  std::string_view text = PQcmdTuples(const_cast<PGresult*>(result));
  std::uint64_t n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

// Executes the prepared statement in single-row binary mode and reads the whole stream.
util::Result<DatabaseQueryOutput> stream(PGconn* conn, ResultShape shape, bool is_write) {
  if (PQsendQueryPrepared(conn, kStatementName, 0, nullptr, nullptr, nullptr, /*resultFormat=*/1) != 1) {
    return pg_error(nullptr, conn);
  }
  PQsetSingleRowMode(conn);
  RowCollector collector;
  std::optional<std::string> error;
  std::uint64_t affected = 0;
  const int n = static_cast<int>(shape.kinds.size());
  while (PgResult result{PQgetResult(conn)}) {
    switch (PQresultStatus(result.get())) {
      case PGRES_SINGLE_TUPLE:
        if (!error && collector.begin_row()) {
          for (int c = 0; c < n; ++c) {
            std::optional<std::string_view> value;
            if (!PQgetisnull(result.get(), 0, c)) {
              value = std::string_view(PQgetvalue(result.get(), 0, c),
                                       static_cast<std::size_t>(PQgetlength(result.get(), 0, c)));
            }
            collector.add_cell(postgres_cell(shape.kinds[static_cast<std::size_t>(c)], value, collector.budget()));
          }
          collector.end_row();
        }
        break;
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
        affected = affected_rows_of(result.get());
        break;
      default:
        // Keep draining: libpq wants every result read before the connection is reused.
        if (!error) error = postgres_error_message(result.get(), conn);
        break;
    }
  }
  if (error) return util::err(std::move(*error));
  return std::move(collector).finish(std::move(shape.names),
                                     is_write ? std::optional<std::uint64_t>(affected) : std::nullopt);
}

bool requires_database(const PostgresConfig& config) { return util::trim_white_space(config.database).empty(); }

// How this session reads backslashes in plain strings, as the server announces it (at
// start-up and whenever the setting changes); nothing when it did not.
std::optional<QuoteRules> session_quote_rules(PGconn* conn) {
  const char* setting = PQparameterStatus(conn, "standard_conforming_strings");
  if (setting == nullptr) return std::nullopt;
  if (std::string_view(setting) == "on") return QuoteRules{.backslash_escapes = false};
  if (std::string_view(setting) == "off") return QuoteRules{.backslash_escapes = true};
  return std::nullopt;
}

// Whether a SELECT COUNT(*) on the target sees the rows an UPDATE or DELETE would
// touch. Not with row security enabled: the count goes by the SELECT policies, the
// write by its own, which may reach further. Not for views and foreign tables either,
// whose rows come from tables the count cannot see the same way. The name is resolved
// by the server as the statement would resolve it; one it cannot find or read is not
// counted.
bool counts_like_it_writes(PGconn* conn, const std::string& table) {
  const char* params[] = {table.c_str()};
  auto found = exec_ok(conn, kTargetRelationSql, 1, params);
  if (!found || PQntuples(found->get()) != 1) return false;
  return std::string_view(PQgetvalue(found->get(), 0, 0)) == "f" &&
         (std::string_view(PQgetvalue(found->get(), 0, 1)) == "r" ||
          std::string_view(PQgetvalue(found->get(), 0, 1)) == "p");
}

}  // namespace

util::Result<DatabaseQueryOutput> postgres_query_registered(const PostgresConfig& config, const std::string& sql,
                                                            bool confirmed,
                                                            database_queries::Registration* registration) {
  auto classified = gate(SqlEngine::Postgres, sql, confirmed);
  if (!classified) return util::err(std::move(classified).error());
  const bool is_read = classified->kind == SqlKind::Read;
  auto cancelled = [&] { return registration && registration->is_cancelled(); };
  if (cancelled()) return util::err(std::string(database_queries::kCancelled));

  auto opened = postgres_connection(config);
  if (!opened) return util::err(std::move(opened).error());
  PgConn conn = std::move(*opened);
  database_queries::FinishOnExit finish_first(registration);

  // The gate read the text as a server with default settings would; this session may
  // read quotes otherwise, and must read the same statement.
  auto rules = session_quote_rules(conn.get());
  if (!rules) return util::err(std::string(kQuoteRulesUnknown));
  if (auto again = gate_in_session(SqlEngine::Postgres, *rules, sql, confirmed, *classified); !again) {
    return util::err(std::move(again).error());
  }

  if (is_read) {
    if (auto begun = exec_ok(conn.get(), "BEGIN READ ONLY"); !begun) return util::err(std::move(begun).error());
  }
  if (registration) {
    auto token = database_queries::adopt_postgres_cancel(PQgetCancel(conn.get()));
    if (auto st = registration->activate(database_queries::Postgres{std::move(token)}); !st) {
      return util::err(std::move(st).error());
    }
  }

  const std::string text(util::trim_white_space(sql));
  PgResult prepared(PQprepare(conn.get(), kStatementName, text.c_str(), 0, nullptr));
  if (!postgres_ok(prepared.get())) return pg_error(prepared.get(), conn.get());
  auto shape = describe(conn.get());
  if (!shape) return util::err(std::move(shape).error());

  // A cancel that landed while the server sat idle between our round trips reached no
  // running statement; do not start one now.
  if (cancelled()) return util::err(std::string(database_queries::kCancelled));
  auto output = stream(conn.get(), std::move(*shape), !is_read);
  if (!output) return output;
  if (is_read) {
    if (auto rolled = exec_ok(conn.get(), "ROLLBACK"); !rolled) return util::err(std::move(rolled).error());
    // Same race at the other end: a read whose cancel raced its last message answers
    // as cancelled (it changed nothing); a write keeps its result because it happened.
    if (cancelled()) return util::err(std::string(database_queries::kCancelled));
  }
  return output;
}

util::Result<std::string> test_postgres(const PostgresConfig& config) {
  auto conn = postgres_connection(config);
  if (!conn) return util::err(std::move(conn).error());
  auto version = exec_ok(conn->get(), kVersionSql);
  if (!version) return util::err(std::move(version).error());
  if (PQntuples(version->get()) < 1) return util::err("SHOW server_version returned no row");
  const std::string text = std::string("PostgreSQL ") + PQgetvalue(version->get(), 0, 0);
  if (requires_database(config)) return text;
  auto count = exec_ok(conn->get(), kTableCountSql);
  if (!count) return util::err(std::move(count).error());
  if (PQntuples(count->get()) < 1) return util::err("table count returned no row");
  return text + " · " + PQgetvalue(count->get(), 0, 0) + " 张表";
}

util::Result<std::vector<std::string>> postgres_tables(const PostgresConfig& config) {
  if (requires_database(config)) return util::err(kNeedDatabase);
  auto output = postgres_query_registered(config, kTableListSql, false, nullptr);
  if (!output) return util::err(std::move(output).error());
  return names_from_first_cells(output->rows);
}

util::Result<std::vector<DatabaseColumn>> postgres_columns(const PostgresConfig& config, const std::string& table) {
  if (table.empty() || table.size() > 128 || table.find('\0') != std::string::npos) return util::err("表名无效");
  if (requires_database(config)) return util::err(kNeedDatabase);
  auto conn = postgres_connection(config);
  if (!conn) return util::err(std::move(conn).error());
  if (auto begun = exec_ok(conn->get(), "BEGIN READ ONLY"); !begun) return util::err(std::move(begun).error());
  const char* params[] = {table.c_str()};
  auto rows = exec_ok(conn->get(), kColumnsSql, 1, params);
  if (!rows) return util::err(std::move(rows).error());
  if (auto rolled = exec_ok(conn->get(), "ROLLBACK"); !rolled) return util::err(std::move(rolled).error());
  std::vector<DatabaseColumn> columns;
  for (int r = 0; r < PQntuples(rows->get()); ++r) {
    auto flag = [&](int c) { return std::string_view(PQgetvalue(rows->get(), r, c)) == "t"; };
    columns.push_back({PQgetvalue(rows->get(), r, 0), PQgetvalue(rows->get(), r, 1), flag(2), flag(3)});
  }
  return columns;
}

util::Result<WriteCount> postgres_write_count(const PostgresConfig& config, const std::string& sql) {
  // A count statement is only asked for when the gate found the target.
  auto classified = classify_statement(SqlEngine::Postgres, sql);
  const std::string table = classified && classified->table ? *classified->table : std::string();
  return write_count_in_session(
      SqlEngine::Postgres, sql,
      [&](const CountStatementFor& statement_for) -> util::Result<std::optional<std::uint64_t>> {
        auto conn = postgres_connection(config);
        if (!conn) return util::err(std::move(conn).error());
        // Counted as this session reads the statement, or not at all.
        auto rules = session_quote_rules(conn->get());
        auto count_sql = rules ? statement_for(*rules) : std::nullopt;
        if (!count_sql) return std::optional<std::uint64_t>();
        if (auto begun = exec_ok(conn->get(), "BEGIN READ ONLY"); !begun) return util::err(std::move(begun).error());
        const std::string limit = "SET LOCAL statement_timeout = " + std::to_string(kWriteCountTimeLimit.count());
        if (auto set = exec_ok(conn->get(), limit.c_str()); !set) return util::err(std::move(set).error());
        if (!counts_like_it_writes(conn->get(), table)) return std::optional<std::uint64_t>();
        // Built from the user's text: extended protocol, read-only transaction.
        PgResult counted = postgres_exec(conn->get(), count_sql->c_str());
        if (!postgres_ok(counted.get())) {
          // Nothing else can cancel this statement: 57014 here is the time limit.
          if (is_query_canceled(counted.get())) return std::optional<std::uint64_t>();
          return pg_error(counted.get(), conn->get());
        }
        if (PQntuples(counted.get()) != 1 || PQnfields(counted.get()) < 1) {
          return util::err("query returned an unexpected number of rows");
        }
        std::string_view text = PQgetvalue(counted.get(), 0, 0);
        std::int64_t n = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (ec != std::errc() || end != text.data() + text.size()) {
          return util::err("error deserializing column 0: not a 64-bit integer");
        }
        if (auto rolled = exec_ok(conn->get(), "ROLLBACK"); !rolled) return util::err(std::move(rolled).error());
        return std::optional<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0)));
      });
}

}  // namespace commands
