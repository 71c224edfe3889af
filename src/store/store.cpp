#include "store/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

namespace store {
namespace {

// The connection is only ever used under the store mutex, so SQLite's own
// per-connection mutex is left off.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kBusyTimeoutMs = 5000;

constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS records(\n"
    "  tool_id TEXT, record_id TEXT, data_json TEXT,\n"
    "  updated_at TEXT, synced INTEGER, deleted INTEGER,\n"
    "  PRIMARY KEY(tool_id, record_id));\n"
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT);\n"
    "CREATE TABLE IF NOT EXISTS other_account_records(\n"
    "  account TEXT, tool_id TEXT, record_id TEXT, data_json TEXT,\n"
    "  updated_at TEXT, synced INTEGER, deleted INTEGER,\n"
    "  PRIMARY KEY(account, tool_id, record_id));\n"
    "CREATE TABLE IF NOT EXISTS other_account_meta(\n"
    "  account TEXT, key TEXT, value TEXT,\n"
    "  PRIMARY KEY(account, key));";

// The meta key naming the sync account whose records "records" holds.
constexpr std::string_view kRecordsAccount = "records_account";

// Moving one account's records and watermarks out of "records" and "meta", and another's
// back in. Legacy "markdown" drafts belong to the machine, not to an account: they stay.
struct AccountStatement {
  std::string_view sql;
  bool binds_account;  // one "?", the account
};
constexpr AccountStatement kSetAside[] = {
    {"INSERT OR REPLACE INTO other_account_records(account,tool_id,record_id,data_json,updated_at,synced,deleted,\n"
     "  server_updated_at,pushed_nonce)\n"
     "  SELECT ?,tool_id,record_id,data_json,updated_at,synced,deleted,server_updated_at,pushed_nonce FROM records\n"
     "  WHERE tool_id IS NOT 'markdown'",
     true},
    {"DELETE FROM records WHERE tool_id IS NOT 'markdown'", false},
    {"INSERT OR REPLACE INTO other_account_meta(account,key,value)\n"
     "  SELECT ?,key,value FROM meta WHERE key IN ('last_sync','last_push')",
     true},
    {"DELETE FROM meta WHERE key IN ('last_sync','last_push')", false},
};
constexpr AccountStatement kBringBack[] = {
    {"INSERT OR REPLACE INTO records(tool_id,record_id,data_json,updated_at,synced,deleted,server_updated_at,\n"
     "  pushed_nonce)\n"
     "  SELECT tool_id,record_id,data_json,updated_at,synced,deleted,server_updated_at,pushed_nonce\n"
     "  FROM other_account_records WHERE account=?",
     true},
    {"DELETE FROM other_account_records WHERE account=?", true},
    {"INSERT OR REPLACE INTO meta(key,value) SELECT key,value FROM other_account_meta WHERE account=?", true},
    {"DELETE FROM other_account_meta WHERE account=?", true},
};

// Columns that stores written by earlier versions lack; added on open, NULL in old rows.
//   server_updated_at: the server's stamp of the version this row last matched (pulled,
//     or accepted from a push). Whether a pulled entry is newer is decided between
//     server stamps only: a local clock set apart from the server's would otherwise
//     keep or drop the wrong version.
//   pushed_nonce: the nonce of the sealed copy last sent for this row, so that the
//     copy coming back in a pull is known as this device's own.
struct AddedColumn {
  const char* table;
  const char* column;
};
constexpr AddedColumn kAddedColumns[] = {
    {"records", "server_updated_at"},
    {"records", "pushed_nonce"},
    {"other_account_records", "server_updated_at"},
    {"other_account_records", "pushed_nonce"},
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %HH escapes the way SQLite does: an escape without two hex digits stays as
// it is, and an escaped NUL ends the text.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    int hi = -1, lo = -1;
    if (text[i] == '%' && i + 2 < text.size() && (hi = hex_digit(text[i + 1])) >= 0 &&
        (lo = hex_digit(text[i + 2])) >= 0) {
      char octet = static_cast<char>(hi * 16 + lo);
      if (octet == '\0') break;
      out += octet;
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Whether SQLite's VFS of that name keeps the database in a file at the URI's path:
// every Unix VFS does ("unix", "unix-dotfile", "unix-excl", "unix-none", ...); they
// differ only in how they lock it.
bool file_backed_vfs(std::string_view name) { return name == "unix" || name.starts_with("unix-"); }

// The file a "file:" URI names when opening it may create one, by SQLite's reading of
// URIs: an authority of "" or "localhost", the path up to "?" or "#", and in the query
// no "mode" but "rwc" (read-only and in-memory opens create nothing) and no VFS but a
// file-backed one. Empty when no file should be made beforehand.
std::string uri_file_to_create(std::string_view uri) {
  uri.remove_prefix(5);  // "file:"
  std::string_view rest = uri.substr(0, uri.find('#'));
  std::string_view path = rest.substr(0, rest.find('?'));
  std::string_view query = path.size() < rest.size() ? rest.substr(path.size() + 1) : std::string_view();
  if (path.starts_with("//")) {
    path.remove_prefix(2);
    std::string_view authority = path.substr(0, path.find('/'));
    if (!authority.empty() && authority != "localhost") return "";
    path.remove_prefix(authority.size());
  }
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    std::string key = percent_decode(pair.substr(0, pair.find('=')));
    std::string value = pair.find('=') == std::string_view::npos ? "" : percent_decode(pair.substr(pair.find('=') + 1));
    if (key == "mode" && value != "rwc") return "";
    if (key == "vfs" && !file_backed_vfs(value)) return "";
  }
  std::string file = percent_decode(path);
  return file == ":memory:" ? "" : file;
}

// SQLite creates a new database file with mode 0644 (less the umask), but this one
// holds the session token and the user's records. Creating the empty file first, with
// 0600, lets SQLite adopt it as a new database that was never readable by others, not
// even between its creation and make_private. O_EXCL leaves an existing file alone.
void create_private_file(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.find('\0') != std::string::npos) return;
  std::string file = path;
  if (path.starts_with("file:")) file = uri_file_to_create(path);  // SQLite's test is case-sensitive too
  if (file.empty()) return;
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // Any failure (it exists, no such directory) is SQLite's to report or accept.
  if (fd >= 0) ::close(fd);
}

// The store holds the session's records and account meta, so its file is the owner's
// alone whatever it had before: an existing file opened again, or the mode a "file:" URI
// asks for ("modeof=" copies another file's, world-writable or not). SQLite gives the
// journal, WAL and shared-memory files it makes later the database file's mode; those
// left over from an earlier run are made private too. Best effort: a file this user
// cannot change the mode of is SQLite's to open or refuse.
void make_private(sqlite3* db) {
  const char* name = sqlite3_db_filename(db, "main");
  if (name == nullptr || *name == '\0') return;  // in memory, or a temporary database
  const std::string file = name;
  ::chmod(file.c_str(), 0600);
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    const std::string companion = file + suffix;
    ::chmod(companion.c_str(), 0600);  // ENOENT when there is none
  }
}

util::Status bind_one(sqlite::Statement& stmt, int index, std::string_view value) {
  return stmt.bind_text(index, value);
}
// A text that SQLite reads where it lies (no copy of its own): only for run(), whose
// statement is gone before its arguments are.
struct InPlace {
  std::string_view text;
};
util::Status bind_one(sqlite::Statement& stmt, int index, InPlace value) {
  return stmt.bind_text_in_place(index, value.text);
}
util::Status bind_one(sqlite::Statement& stmt, int index, bool value) { return stmt.bind_int64(index, value ? 1 : 0); }

// Prepares `sql` and binds `args` to its parameters in order.
template <class... Args>
util::Result<sqlite::Statement> prepare_bound(sqlite3* db, std::string_view sql, const Args&... args) {
  auto stmt = sqlite::Statement::prepare(db, sql);
  if (!stmt) return stmt;
  util::Status st;
  int index = 1;
  [[maybe_unused]] auto bind = [&](const auto& value) {
    if (st) st = bind_one(*stmt, index++, value);
  };
  (bind(args), ...);
  if (!st) return util::err(std::move(st).error());
  return stmt;
}

template <class... Args>
util::Status run(sqlite3* db, std::string_view sql, const Args&... args) {
  auto stmt = prepare_bound(db, sql, args...);
  if (!stmt) return util::err(std::move(stmt).error());
  auto step = stmt->step();
  if (!step) return util::err(std::move(step).error());
  return {};
}

const char* type_name(sqlite::ColumnType type) {
  switch (type) {
    case sqlite::ColumnType::kInteger:
      return "INTEGER";
    case sqlite::ColumnType::kFloat:
      return "REAL";
    case sqlite::ColumnType::kText:
      return "TEXT";
    case sqlite::ColumnType::kBlob:
      return "BLOB";
    case sqlite::ColumnType::kNull:
      return "NULL";
  }
  return "?";
}

std::string column_label(const sqlite::Statement& stmt, int col) {
  return "column " + std::to_string(col) + " (" + stmt.column_name(col) + ")";
}

util::Result<std::string> read_text(const sqlite::Statement& stmt, int col) {
  auto type = stmt.column_type(col);
  if (type != sqlite::ColumnType::kText) {
    return util::err(column_label(stmt, col) + " holds " + type_name(type) + ", expected TEXT");
  }
  return stmt.column_text(col);
}

util::Result<bool> read_flag(const sqlite::Statement& stmt, int col) {
  auto type = stmt.column_type(col);
  if (type != sqlite::ColumnType::kInteger) {
    return util::err(column_label(stmt, col) + " holds " + type_name(type) + ", expected INTEGER");
  }
  std::int64_t value = stmt.column_int64(col);
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return util::err(column_label(stmt, col) + " holds " + std::to_string(value) + ", out of 32-bit range");
  }
  return value != 0;
}

util::Result<std::vector<LocalRecord>> collect_records(util::Result<sqlite::Statement> stmt) {
  if (!stmt) return util::err(std::move(stmt).error());
  std::vector<LocalRecord> records;
  for (;;) {
    auto step = stmt->step();
    if (!step) return util::err(std::move(step).error());
    if (*step == sqlite::Step::kDone) return records;
    auto record = Store::row_to_record(*stmt);
    if (!record) return util::err(std::move(record).error());
    records.push_back(std::move(*record));
  }
}

// Adds the columns an older store lacks; its rows keep their values, the new columns
// read as NULL.
util::Status add_missing_columns(sqlite3* db) {
  for (const auto& added : kAddedColumns) {
    auto stmt = prepare_bound(db, "SELECT COUNT(*) FROM pragma_table_info(?) WHERE name=?", std::string_view(added.table),
                              std::string_view(added.column));
    if (!stmt) return util::err(std::move(stmt).error());
    auto step = stmt->step();
    if (!step) return util::err(std::move(step).error());
    if (*step == sqlite::Step::kRow && stmt->column_int64(0) > 0) continue;
    std::string sql = std::string("ALTER TABLE ") + added.table + " ADD COLUMN " + added.column + " TEXT";
    if (auto st = sqlite::exec(db, sql.c_str()); !st) return st;
  }
  return {};
}

std::optional<std::string> read_optional_text(const sqlite::Statement& stmt, int col) {
  if (stmt.column_type(col) != sqlite::ColumnType::kText) return std::nullopt;
  return stmt.column_text(col);
}

template <std::size_t N>
util::Status run_for_account(sqlite3* db, const AccountStatement (&statements)[N], std::string_view account) {
  for (const auto& statement : statements) {
    auto st = statement.binds_account ? run(db, statement.sql, account) : run(db, statement.sql);
    if (!st) return st;
  }
  return {};
}

}  // namespace

util::Result<Store> Store::open(const std::string& path) {
  create_private_file(path);
  auto db = sqlite::open(path, kOpenFlags);
  if (!db) return util::err(std::move(db).error());
  make_private(db->get());
  sqlite3_extended_result_codes(db->get(), 1);
  sqlite3_busy_timeout(db->get(), kBusyTimeoutMs);
  if (auto st = sqlite::exec(db->get(), kSchema); !st) return util::err(std::move(st).error());
  if (auto st = add_missing_columns(db->get()); !st) return util::err(std::move(st).error());
  Store store(std::move(*db));
  auto account = store.get_meta(kRecordsAccount);
  if (!account) return util::err(std::move(account).error());
  if (*account) store.records_account_ = std::move(**account);
  return store;
}

util::Status Store::use_account(std::string_view account) {
  if (account == records_account_) return {};
  auto tx = begin();
  if (!tx) return util::err(std::move(tx).error());
  // An unclaimed store's rows (written before any account unlocked it) stay where they
  // are and become `account`'s.
  if (!records_account_.empty()) {
    if (auto st = run_for_account(db_.get(), kSetAside, records_account_); !st) return st;  // rolled back
  }
  if (auto st = run_for_account(db_.get(), kBringBack, account); !st) return st;
  if (auto st = set_meta(kRecordsAccount, account); !st) return st;
  if (auto st = tx->commit(); !st) return st;
  records_account_ = std::string(account);
  return {};
}

util::Result<LocalRecord> Store::row_to_record(const sqlite::Statement& stmt) {
  LocalRecord record;
  std::string* texts[] = {&record.tool_id, &record.record_id, &record.data_json, &record.updated_at};
  for (int col = 0; col < 4; ++col) {
    auto text = read_text(stmt, col);
    if (!text) return util::err(std::move(text).error());
    *texts[col] = std::move(*text);
  }
  auto synced = read_flag(stmt, 4);
  if (!synced) return util::err(std::move(synced).error());
  auto deleted = read_flag(stmt, 5);
  if (!deleted) return util::err(std::move(deleted).error());
  record.synced = *synced;
  record.deleted = *deleted;
  return record;
}

util::Result<std::optional<LocalRecord>> Store::get_record(std::string_view tool_id, std::string_view record_id) {
  auto stmt = prepare_bound(db_.get(),
                            "SELECT tool_id,record_id,data_json,updated_at,synced,deleted FROM records\n"
                            "             WHERE tool_id=? AND record_id=?",
                            tool_id, record_id);
  if (!stmt) return util::err(std::move(stmt).error());
  auto step = stmt->step();
  if (!step) return util::err(std::move(step).error());
  if (*step == sqlite::Step::kDone) return std::optional<LocalRecord>();
  auto record = row_to_record(*stmt);
  if (!record) return util::err(std::move(record).error());
  return std::optional<LocalRecord>(std::move(*record));
}

util::Result<std::vector<LocalRecord>> Store::list_records(std::string_view tool_id) {
  return collect_records(prepare_bound(
      db_.get(), "SELECT tool_id,record_id,data_json,updated_at,synced,deleted FROM records WHERE tool_id=?", tool_id));
}

util::Result<std::vector<LocalRecord>> Store::unsynced() {
  return collect_records(prepare_bound(
      db_.get(), "SELECT tool_id,record_id,data_json,updated_at,synced,deleted FROM records WHERE synced=0"));
}

util::Status Store::upsert_record(std::string_view tool_id, std::string_view record_id, std::string_view data_json,
                                  std::string_view updated_at, bool synced, bool deleted) {
  return run(db_.get(),
             "INSERT OR REPLACE INTO records(tool_id,record_id,data_json,updated_at,synced,deleted)\n"
             "             VALUES (?,?,?,?,?,?)",
             tool_id, record_id, data_json, updated_at, synced, deleted);
}

util::Status Store::delete_record_soft(std::string_view tool_id, std::string_view record_id,
                                       std::string_view updated_at) {
  return run(db_.get(), "UPDATE records SET deleted=1, updated_at=?, synced=0 WHERE tool_id=? AND record_id=?",
             updated_at, tool_id, record_id);
}

util::Status Store::mark_synced(std::string_view tool_id, std::string_view record_id) {
  return run(db_.get(), "UPDATE records SET synced=1 WHERE tool_id=? AND record_id=?", tool_id, record_id);
}

util::Status Store::save_local_edit(std::string_view tool_id, std::string_view record_id, std::string_view data_json,
                                    std::string_view updated_at) {
  return run(db_.get(),
             "INSERT INTO records(tool_id,record_id,data_json,updated_at,synced,deleted) VALUES (?,?,?,?,0,0)\n"
             "  ON CONFLICT(tool_id,record_id) DO UPDATE SET\n"
             "  data_json=excluded.data_json, updated_at=excluded.updated_at, synced=0, deleted=0",
             tool_id, record_id, data_json, updated_at);
}

util::Result<std::optional<SyncedRow>> Store::get_synced_row(std::string_view tool_id, std::string_view record_id) {
  auto stmt = prepare_bound(db_.get(),
                            "SELECT tool_id,record_id,data_json,updated_at,synced,deleted,server_updated_at,pushed_nonce\n"
                            "  FROM records WHERE tool_id=? AND record_id=?",
                            tool_id, record_id);
  if (!stmt) return util::err(std::move(stmt).error());
  auto step = stmt->step();
  if (!step) return util::err(std::move(step).error());
  if (*step == sqlite::Step::kDone) return std::optional<SyncedRow>();
  auto record = row_to_record(*stmt);
  if (!record) return util::err(std::move(record).error());
  SyncedRow row{std::move(*record), {read_optional_text(*stmt, 6), read_optional_text(*stmt, 7)}};
  return std::optional<SyncedRow>(std::move(row));
}

util::Result<std::vector<PendingPush>> Store::pending_pushes() {
  auto stmt = prepare_bound(db_.get(),
                            "SELECT tool_id,record_id,length(CAST(data_json AS BLOB)) FROM records\n"
                            "  WHERE synced=0 AND deleted=0 AND tool_id IS NOT 'markdown'");
  if (!stmt) return util::err(std::move(stmt).error());
  std::vector<PendingPush> out;
  for (;;) {
    auto step = stmt->step();
    if (!step) return util::err(std::move(step).error());
    if (*step == sqlite::Step::kDone) return out;
    auto tool = read_text(*stmt, 0);
    if (!tool) return util::err(std::move(tool).error());
    auto record = read_text(*stmt, 1);
    if (!record) return util::err(std::move(record).error());
    out.push_back({std::move(*tool), std::move(*record), static_cast<std::size_t>(stmt->column_int64(2))});
  }
}

util::Status Store::set_pushed_nonce(std::string_view tool_id, std::string_view record_id, std::string_view nonce) {
  return run(db_.get(), "UPDATE records SET pushed_nonce=? WHERE tool_id=? AND record_id=?", nonce, tool_id,
             record_id);
}

util::Status Store::finish_push(std::string_view tool_id, std::string_view record_id, std::string_view nonce,
                                std::string_view updated_at, std::string_view server_updated_at) {
  return run(db_.get(),
             "UPDATE records SET server_updated_at=?, synced=CASE WHEN updated_at=? THEN 1 ELSE synced END\n"
             "  WHERE tool_id=? AND record_id=? AND pushed_nonce=?",
             server_updated_at, updated_at, tool_id, record_id, nonce);
}

util::Status Store::set_server_updated_at(std::string_view tool_id, std::string_view record_id,
                                          std::string_view server_updated_at) {
  return run(db_.get(), "UPDATE records SET server_updated_at=? WHERE tool_id=? AND record_id=?", server_updated_at,
             tool_id, record_id);
}

util::Status Store::write_pulled(const LocalRecord& record, std::string_view server_updated_at) {
  return run(db_.get(),
             "INSERT OR REPLACE INTO records(tool_id,record_id,data_json,updated_at,synced,deleted,server_updated_at)\n"
             "  VALUES (?,?,?,?,?,?,?)",
             std::string_view(record.tool_id), std::string_view(record.record_id), InPlace{record.data_json},
             std::string_view(record.updated_at), record.synced, record.deleted, server_updated_at);
}

util::Status Store::mark_synced_if_unchanged(std::string_view tool_id, std::string_view record_id,
                                             std::string_view updated_at) {
  return run(db_.get(), "UPDATE records SET synced=1 WHERE tool_id=? AND record_id=? AND updated_at=?", tool_id,
             record_id, updated_at);
}

util::Status Store::delete_records_for_tool(std::string_view tool_id) {
  return run(db_.get(), "DELETE FROM records WHERE tool_id=?", tool_id);
}

util::Result<std::optional<std::string>> Store::get_meta(std::string_view key) {
  auto stmt = prepare_bound(db_.get(), "SELECT value FROM meta WHERE key=?", key);
  if (!stmt) return util::err(std::move(stmt).error());
  auto step = stmt->step();
  if (!step) return util::err(std::move(step).error());
  if (*step == sqlite::Step::kDone) return std::optional<std::string>();
  auto value = read_text(*stmt, 0);
  if (!value) return util::err(std::move(value).error());
  return std::optional<std::string>(std::move(*value));
}

util::Status Store::set_meta(std::string_view key, std::string_view value) {
  return run(db_.get(), "INSERT OR REPLACE INTO meta(key,value) VALUES (?,?)", key, value);
}

util::Status Store::delete_meta(std::string_view key) { return run(db_.get(), "DELETE FROM meta WHERE key=?", key); }

util::Result<Transaction> Store::begin() { return Transaction::begin(db_.get()); }

}  // namespace store
