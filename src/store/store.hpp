#pragma once
// The application's one local SQLite database: table "records" holds the per-tool
// JSON records that sync exchanges with the account server, table "meta" small
// key/value texts (session, cached configuration, sync watermarks).
//
// Records and the sync watermarks ("last_sync", "last_push") belong to one sync account.
// "records" and those two meta keys always hold the current account's (meta
// "records_account" names it; see use_account), so every reader sees only that
// account's; the other accounts' wait in "other_account_records" and
// "other_account_meta" until their account unlocks again. Legacy "markdown" drafts are
// nobody's and stay in "records".
//
// Each operation runs one statement, prepared afresh. Errors are SQLite's own
// description of the failure, to be passed on unchanged. A missing row is never an
// error: lookups answer std::nullopt, updates and deletions do nothing.
//
// Not thread-safe: the connection is opened without SQLite's own mutex, so every
// caller holds the application's store mutex for one operation or one transaction.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.hpp"
#include "util/result.hpp"

namespace store {

// One row of "records".
struct LocalRecord {
  std::string tool_id;
  std::string record_id;
  std::string data_json;   // a JSON document kept as plain text
  std::string updated_at;  // UTC RFC 3339, compared as a plain string
  bool synced = false;     // false while the local version still has to be pushed
  bool deleted = false;    // a soft-deleted row (tombstone)

  bool operator==(const LocalRecord&) const = default;
};

// What sync keeps beside a row of "records".
struct SyncState {
  // The server's stamp of the version the row last matched, as the server wrote it
  // in this program's form; none before the row first met the server.
  std::optional<std::string> server_updated_at;
  // The nonce (hex) of the sealed copy last pushed for the row.
  std::optional<std::string> pushed_nonce;
};

struct SyncedRow {
  LocalRecord record;
  SyncState sync;
};

// A live unsynced row waiting to be pushed, with the size of its data_json in bytes.
struct PendingPush {
  std::string tool_id;
  std::string record_id;
  std::size_t bytes = 0;
};

// Groups store operations into one deferred transaction; rolled back on
// destruction unless commit() was called.
using Transaction = sqlite::Transaction;

class Store {
 public:
  // Opens (creating when missing) the database at `path`, which may also be a
  // "file:" URI or ":memory:", and makes sure both tables exist (adding the sync
  // columns an older store lacks). A new plain file is left readable by its owner
  // only, whatever the URI asks for ("modeof="); an existing file keeps its mode.
  static util::Result<Store> open(const std::string& path);

  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) noexcept = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  util::Result<std::optional<LocalRecord>> get_record(std::string_view tool_id, std::string_view record_id);
  // Every row of the tool, tombstones included, in no defined order.
  util::Result<std::vector<LocalRecord>> list_records(std::string_view tool_id);
  // Every row of every tool whose synced flag is 0, tombstones included.
  util::Result<std::vector<LocalRecord>> unsynced();
  // Inserts the row, or replaces the row with the same (tool_id, record_id) whole.
  util::Status upsert_record(std::string_view tool_id, std::string_view record_id, std::string_view data_json,
                             std::string_view updated_at, bool synced, bool deleted);
  // Marks the row deleted and unsynced with a new time stamp; data_json is kept.
  util::Status delete_record_soft(std::string_view tool_id, std::string_view record_id, std::string_view updated_at);
  util::Status mark_synced(std::string_view tool_id, std::string_view record_id);
  // Marks the row synced only while its updated_at is still `updated_at`: a row saved
  // again since it was read for a push keeps waiting for the next one.
  util::Status mark_synced_if_unchanged(std::string_view tool_id, std::string_view record_id,
                                        std::string_view updated_at);
  // A local save: writes the row unsynced and live, keeping what sync knows of it (the
  // server stamp it last matched), so that the next pull can tell an edit made here
  // from one made on another device.
  util::Status save_local_edit(std::string_view tool_id, std::string_view record_id, std::string_view data_json,
                               std::string_view updated_at);
  util::Result<std::optional<SyncedRow>> get_synced_row(std::string_view tool_id, std::string_view record_id);
  // The live unsynced rows, "markdown" excluded, in no defined order.
  util::Result<std::vector<PendingPush>> pending_pushes();
  util::Status set_pushed_nonce(std::string_view tool_id, std::string_view record_id, std::string_view nonce);
  // The server accepted the copy sealed with `nonce`: while that is still the row's last
  // pushed copy, the row takes `server_updated_at`, and is marked synced unless it was
  // saved again since (its updated_at is no longer `updated_at`).
  util::Status finish_push(std::string_view tool_id, std::string_view record_id, std::string_view nonce,
                           std::string_view updated_at, std::string_view server_updated_at);
  util::Status set_server_updated_at(std::string_view tool_id, std::string_view record_id,
                                     std::string_view server_updated_at);
  // Replaces the row whole with a pulled version stamped `server_updated_at` by the server.
  util::Status write_pulled(const LocalRecord& record, std::string_view server_updated_at);
  // Removes every row of the tool for good, tombstones included.
  util::Status delete_records_for_tool(std::string_view tool_id);

  // The sync account (its user id as decimal text) whose records "records" holds;
  // empty while no account has claimed the store.
  const std::string& records_account() const { return records_account_; }
  // Makes `account` the current one, in one transaction: the current account's records
  // and watermarks are set aside and `account`'s brought back. The rows of an unclaimed
  // store become `account`'s. Nothing changes when it fails (the store's text).
  // REQUIRES: !account.empty(); no transaction of this store is active.
  util::Status use_account(std::string_view account);

  util::Result<std::optional<std::string>> get_meta(std::string_view key);
  util::Status set_meta(std::string_view key, std::string_view value);
  util::Status delete_meta(std::string_view key);

  // Starts a deferred transaction on the store's connection. Operations called on
  // this store until the transaction is committed or dropped belong to it.
  // REQUIRES: no other transaction of this store is active; the store outlives it.
  util::Result<Transaction> begin();

  // Reads the current row of a statement selecting the six record columns in
  // declaration order. The four texts must be TEXT and the flags INTEGER values
  // within 32 bits (non-zero is true); any other value fails the read.
  static util::Result<LocalRecord> row_to_record(const sqlite::Statement& stmt);

 private:
  explicit Store(sqlite::Db db) : db_(std::move(db)) {}

  sqlite::Db db_;
  // Read at open, changed only by use_account (the one writer of "records_account").
  std::string records_account_;
};

}  // namespace store
