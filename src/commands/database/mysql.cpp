#include "commands/database/mysql.hpp"

#include <errmsg.h>

#include <algorithm>
#include <charconv>

#include "commands/database/mysql_connection.hpp"
#include "commands/database/mysql_values.hpp"
#include "commands/database/sql_gate.hpp"
#include "commands/database/sql_text.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace commands {
namespace {

constexpr std::string_view kNeedDatabase = "请先指定数据库名，MySQL 需要它才能列出表和字段";
constexpr std::string_view kTableListSql = "SHOW FULL TABLES";
// How long a row estimate may run on the server before it gives up: the user is
// waiting for the confirmation. MariaDB and MySQL name the limit differently; each
// ignores the other's.
constexpr std::string_view kEstimateLimitSql[] = {"SET SESSION max_statement_time = 15",
                                                  "SET SESSION max_execution_time = 15000"};
constexpr std::chrono::seconds kEstimateReadTimeout{20};
constexpr unsigned kMariadbStatementTimeout = 1969;
constexpr unsigned kMysqlStatementTimeout = 3024;

util::Err<std::string> error_of(MYSQL* conn) { return util::err(mysql_error_message(conn)); }

bool run(MYSQL* conn, std::string_view sql) { return mysql_real_query(conn, sql.data(), sql.size()) == 0; }

// Character sets in which a statement with bytes from 0x80 up reads as the gate reads
// it: every byte below 0x80 is the ASCII character and every byte from 0x80 up belongs
// to a name. In big5, cp932, gbk, sjis and gb18030 the second byte of a character may
// be 0x5C, so the server sees a character where the gate sees a backslash; single-byte
// sets may take a byte from 0x80 up for a blank. In every set a client may use, a text
// of ASCII bytes alone reads the same.
constexpr std::string_view kGateCharsets[] = {"utf8mb4", "utf8mb3", "utf8"};

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// How this session reads `sql`'s quotes, from its sql_mode and the character set it
// reads statements in. Fails when either cannot be read, when the mode changes the
// reading of the text beyond quotes (MariaDB's ORACLE and MSSQL modes), or when the
// character set may read the statement's bytes otherwise than the gate; the gate
// follows none of these.
util::Result<QuoteRules> session_quote_rules(MYSQL* conn, std::string_view sql) {
  constexpr std::string_view kFailed = "无法确认 MySQL 会话的 sql_mode 如何读取这条语句，为保护数据库不执行";
  if (!run(conn, "SELECT @@SESSION.sql_mode, @@SESSION.character_set_client")) {
    return util::err(std::string(kFailed) + "：" + mysql_error_message(conn));
  }
  MysqlRes result(mysql_store_result(conn));
  MYSQL_ROW row = result ? mysql_fetch_row(result.get()) : nullptr;
  if (!row || mysql_num_fields(result.get()) != 2 || !row[0] || !row[1]) return util::err(std::string(kFailed));
  const std::string charset = util::ascii_lower(std::string_view(row[1], mysql_fetch_lengths(result.get())[1]));
  if (!is_ascii(sql) &&
      std::find(std::begin(kGateCharsets), std::end(kGateCharsets), charset) == std::end(kGateCharsets)) {
    return util::err(std::string(kFailed) + "：character_set_client = " + charset);
  }
  QuoteRules rules{.backslash_escapes = true, .double_quotes_name = false};
  std::string_view modes(row[0], mysql_fetch_lengths(result.get())[0]);
  while (!modes.empty()) {
    const std::size_t comma = modes.find(',');
    const std::string mode = util::ascii_lower(modes.substr(0, comma));
    if (mode == "no_backslash_escapes") rules.backslash_escapes = false;
    if (mode == "ansi_quotes") rules.double_quotes_name = true;
    if (mode == "oracle" || mode == "mssql") {
      return util::err(std::string(kFailed) + "：" + std::string(modes.substr(0, comma)));
    }
    modes.remove_prefix(comma == std::string_view::npos ? modes.size() : comma + 1);
  }
  return rules;
}

// SHOW, DESCRIBE, DESC and EXPLAIN answer names in binary columns on some servers.
bool is_introspection(const std::string& sql) {
  auto statement = stripped_statement(SqlEngine::MySql, sql);
  if (!statement) return false;
  auto target = statement_target(*statement);
  if (!target) return false;
  return target->verb == "show" || target->verb == "describe" || target->verb == "desc" || target->verb == "explain";
}

// Reads and drops the rest of the current result and every further one, as the
// protocol wants before the connection is used again or closed cleanly.
util::Status drain(MYSQL* conn, MYSQL_RES* current) {
  if (current) {
    while (mysql_fetch_row(current)) {
    }
    if (mysql_errno(conn) != 0) return error_of(conn);
  }
  while (true) {
    int more = mysql_next_result(conn);
    if (more < 0) return {};
    if (more > 0) return error_of(conn);
    MysqlRes next(mysql_use_result(conn));
    if (next) {
      while (mysql_fetch_row(next.get())) {
      }
    }
    if (mysql_errno(conn) != 0) return error_of(conn);
  }
}

using database_queries::FinishOnExit;

// The second connection of a cancel, which sends KILL QUERY for the query's connection.
class KillSession final : public database_queries::MysqlKillSession {
 public:
  explicit KillSession(MysqlConn conn) : conn_(std::move(conn)) {}
  Answer kill_query(std::uint32_t connection_id) override {
    if (run(conn_.get(), "KILL QUERY " + std::to_string(connection_id))) return {};
    MysqlClientError e = mysql_client_error(conn_.get());
    if (e.code == kMysqlUnknownThread) return {Outcome::kConnectionGone, {}};
    return {Outcome::kFailed, std::move(e.text)};
  }

 private:
  MysqlConn conn_;
};

database_queries::Mysql cancel_target(MysqlOptions options, MYSQL* conn) {
  options.read_timeout = options.write_timeout = kMysqlKillTimeout;
  database_queries::Mysql target;
  target.connection_id = static_cast<std::uint32_t>(mysql_thread_id(conn));
  target.open_kill_session =
      [options = std::move(options)]() -> util::Result<std::unique_ptr<database_queries::MysqlKillSession>> {
    auto conn = mysql_open(options);
    if (!conn) return util::err(std::move(conn).error().text);
    return std::unique_ptr<database_queries::MysqlKillSession>(new KillSession(std::move(*conn)));
  };
  return target;
}

util::Result<DatabaseQueryOutput> read_first_result(MYSQL* conn, bool is_write, bool introspection) {
  const unsigned n = mysql_field_count(conn);
  if (n == 0) {
    // Taken before draining: looking for a further result resets the count.
    std::optional<std::uint64_t> affected;
    if (is_write) affected = static_cast<std::uint64_t>(mysql_affected_rows(conn));
    auto drained = drain(conn, nullptr);
    if (!drained) return util::err(std::move(drained).error());
    return RowCollector().finish({}, affected);
  }
  // Rows stream one at a time: the server's result is never held whole.
  MysqlRes result(mysql_use_result(conn));
  if (!result) return error_of(conn);
  const MYSQL_FIELD* fields = mysql_fetch_fields(result.get());
  std::vector<std::string> names;
  std::vector<MysqlValueRule> rules;
  for (unsigned c = 0; c < n; ++c) {
    names.push_back(util::lossy_utf8(std::string_view(fields[c].name, fields[c].name_length)));
    rules.push_back(mysql_value_rule(fields[c].type, fields[c].charsetnr, introspection));
  }
  RowCollector collector;
  while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
    // The first row past a limit sets its flag and every later one would be refused
    // the same way: drain reads and drops the rest without looking at it.
    if (!collector.begin_row()) break;
    const unsigned long* lengths = mysql_fetch_lengths(result.get());
    for (unsigned c = 0; c < n; ++c) {
      std::optional<std::string_view> value;
      if (row[c]) value = std::string_view(row[c], lengths[c]);
      collector.add_cell(mysql_cell(rules[c], value, collector.budget()));
    }
    collector.end_row();
  }
  if (mysql_errno(conn) != 0) return error_of(conn);
  auto drained = drain(conn, result.get());
  if (!drained) return util::err(std::move(drained).error());
  return std::move(collector).finish(std::move(names), is_write ? std::optional<std::uint64_t>(0) : std::nullopt);
}

util::Status require_database(const MysqlConfig& config) {
  if (util::trim_white_space(config.database).empty()) return util::err(std::string(kNeedDatabase));
  return {};
}

}  // namespace

util::Result<DatabaseQueryOutput> mysql_query_registered(const MysqlConfig& config, const std::string& sql,
                                                         bool confirmed, database_queries::Registration* registration) {
  auto classified = gate(SqlEngine::MySql, sql, confirmed);
  if (!classified) return util::err(std::move(classified).error());
  if (registration && registration->is_cancelled()) return util::err(std::string(database_queries::kCancelled));
  const bool is_read = classified->kind == SqlKind::Read;
  const bool introspection = is_introspection(sql);

  auto options = mysql_options(config);
  if (!options) return util::err(std::move(options).error());
  auto opened = is_read ? mysql_read_only_connection(*options) : mysql_connection(*options);
  if (!opened) return util::err(std::move(opened).error());
  MysqlConn conn = std::move(*opened);
  FinishOnExit finish_first(registration);

  // The gate read the text as a server with default settings would; this session may
  // read quotes otherwise, and must read the same statement.
  auto rules = session_quote_rules(conn.get(), sql);
  if (!rules) return util::err(std::move(rules).error());
  if (auto again = gate_in_session(SqlEngine::MySql, *rules, sql, confirmed, *classified); !again) {
    return util::err(std::move(again).error());
  }

  if (registration) {
    if (auto st = registration->activate(cancel_target(*options, conn.get())); !st) {
      return util::err(std::move(st).error());
    }
  }
  if (!run(conn.get(), util::trim_white_space(sql))) return error_of(conn.get());
  auto output = read_first_result(conn.get(), !is_read, introspection);
  // KILL QUERY does not always fail the statement: MariaDB stops BENCHMARK() or SLEEP()
  // and answers their result. A read that was cancelled answers as cancelled (it changed
  // nothing); a write keeps its result because it happened.
  if (output && is_read && registration && registration->is_cancelled()) {
    return util::err(std::string(database_queries::kCancelled));
  }
  return output;
}

util::Result<std::string> test_mysql(const MysqlConfig& config) {
  auto options = mysql_options(config);
  if (!options) return util::err(std::move(options).error());
  std::string version;
  {
    auto conn = mysql_connection(*options);
    if (!conn) return util::err(std::move(conn).error());
    const unsigned long v = mysql_get_server_version(conn->get());
    version =
        "MySQL " + std::to_string(v / 10000) + "." + std::to_string(v / 100 % 100) + "." + std::to_string(v % 100);
  }
  if (!options->database) return version;
  auto tables = mysql_query_registered(config, std::string(kTableListSql), false, nullptr);
  if (!tables) return util::err(std::move(tables).error());
  return version + " · " + std::to_string(tables->rows.size()) + (tables->truncated ? "+" : "") + " 张表";
}

util::Result<std::vector<std::string>> mysql_tables(const MysqlConfig& config) {
  if (auto st = require_database(config); !st) return util::err(std::move(st).error());
  auto output = mysql_query_registered(config, std::string(kTableListSql), false, nullptr);
  if (!output) return util::err(std::move(output).error());
  return names_from_first_cells(output->rows);
}

util::Result<std::vector<DatabaseColumn>> mysql_columns(const MysqlConfig& config, const std::string& table) {
  if (table.empty() || table.size() > 128 || table.find_first_of(std::string_view("`\0", 2)) != std::string::npos) {
    return util::err("表名无效");
  }
  if (auto st = require_database(config); !st) return util::err(std::move(st).error());
  auto output = mysql_query_registered(config, "DESCRIBE `" + table + "`", false, nullptr);
  if (!output) return util::err(std::move(output).error());
  return columns_from_describe_rows(output->rows);
}

util::Result<WriteCount> mysql_write_count(const MysqlConfig& config, const std::string& sql) {
  // A note needs no connection, so the settings are only checked for a count.
  auto count = [&](const CountStatementFor& statement_for) -> util::Result<std::optional<std::uint64_t>> {
    auto options = mysql_options(config);
    if (!options) return util::err(std::move(options).error());
    options->read_timeout = kEstimateReadTimeout;
    auto conn = mysql_read_only_connection(*options);
    if (!conn) return util::err(std::move(conn).error());
    // Counted as this session reads the statement, or not at all.
    auto rules = session_quote_rules(conn->get(), sql);
    auto count_sql = rules ? statement_for(*rules) : std::nullopt;
    if (!count_sql) return std::optional<std::uint64_t>();
    for (std::string_view limit : kEstimateLimitSql) (void)run(conn->get(), limit);
    std::string_view statement = util::trim_white_space(*count_sql);
    while (statement.ends_with(';')) statement.remove_suffix(1);
    statement = util::trim_white_space(statement);
    if (!run(conn->get(), statement)) {
      MysqlClientError e = mysql_client_error(conn->get());
      // Out of time (on the server or waiting for it): no estimate, not a failure.
      if (e.code == kMariadbStatementTimeout || e.code == kMysqlStatementTimeout || e.code == CR_SERVER_LOST) {
        return std::optional<std::uint64_t>();
      }
      return util::err(mysql_error_message(e));
    }
    std::optional<std::int64_t> value;
    bool failed = false;
    int results = 0;
    do {
      ++results;
      MysqlRes result(mysql_use_result(conn->get()));
      while (MYSQL_ROW row = result ? mysql_fetch_row(result.get()) : nullptr) {
        if (value || mysql_num_fields(result.get()) < 1 || !row[0]) continue;
        const unsigned long length = mysql_fetch_lengths(result.get())[0];
        std::int64_t n = 0;
        auto [end, ec] = std::from_chars(row[0], row[0] + length, n);
        if (ec == std::errc() && end == row[0] + length) value = n;
      }
      failed = failed || mysql_errno(conn->get()) != 0;
    } while (!failed && mysql_next_result(conn->get()) == 0);
    failed = failed || mysql_errno(conn->get()) != 0;
    if (failed || results != 1 || !value || *value < 0) return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*value));
  };
  return write_count_in_session(SqlEngine::MySql, sql, count);
}

}  // namespace commands
