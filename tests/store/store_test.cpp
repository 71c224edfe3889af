/*
 * Tests the record and meta store, each test on its own file in a fresh temporary directory.
 * Records are keyed by tool and record id and carry JSON data, an update stamp and synced and
 * deleted flags, and meta is a key-value table; reopening the file stands in for a restart. The
 * tests cover upserts and soft deletes, which rows count as unsynced, transactions, how stored
 * values of the wrong type read, per-account ownership of records and sync watermarks, file modes
 * for plain paths and SQLite URIs, migration of older schemas and the server-stamp bookkeeping of
 * sync. raw_exec writes through a second connection so a test can plant rows and schemas the store
 * never makes itself.
 */
#include "store/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/temp_dir.hpp"

namespace store {
namespace {

namespace fs = std::filesystem;

class StoreTest : public testing::Test {
 protected:
  void SetUp() override {
    // An empty path means the temporary directory was not made; stop before building file paths
    // from it.
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    // open_store can be called again on this path to reopen the same file as after a restart.
    path_ = (dir_ / "kavo-velto.db").string();
  }

  Store open_store() {
    auto store = Store::open(path_);
    EXPECT_TRUE(store.ok()) << store.error();
    return std::move(store).value();
  }

  // A second connection, for writing values the store itself never writes.
  void raw_exec(const std::string& sql) {
    // Opened without the create flag, so the file must already exist; tests make it first with
    // open_store or an empty ofstream.
    auto db = sqlite::open(path_, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db.ok()) << db.error();
    auto st = sqlite::exec(db->get(), sql.c_str());
    ASSERT_TRUE(st.ok()) << st.error();
  }

  // Listings promise no order, so they are compared after sorting by tool and record id.
  static std::vector<LocalRecord> sorted(std::vector<LocalRecord> records) {
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
      return std::tie(a.tool_id, a.record_id) < std::tie(b.tool_id, b.record_id);
    });
    return records;
  }

  test_support::TempDir tmp_;
  fs::path dir_;
  std::string path_;
};

TEST_F(StoreTest, FreshPathIsEmptyAndReopenKeepsRows) {
  {
    Store store = open_store();
    EXPECT_TRUE(store.list_records("api")->empty());
    EXPECT_TRUE(store.unsynced()->empty());
    EXPECT_EQ(*store.get_meta("token"), std::nullopt);
    // The arguments after the ids are data, update stamp, synced and deleted.
    ASSERT_TRUE(store.upsert_record("api", "r1", "{\"a\":1}", "2024-01-01T00:00:00Z", false, false));
    ASSERT_TRUE(store.set_meta("token", "secret"));
  }
  Store store = open_store();
  auto rec = store.get_record("api", "r1");
  ASSERT_TRUE(rec.ok()) << rec.error();
  EXPECT_EQ(*rec, (LocalRecord{"api", "r1", "{\"a\":1}", "2024-01-01T00:00:00Z", false, false}));
  EXPECT_EQ(*store.get_meta("token"), "secret");
}

TEST_F(StoreTest, UpsertReplacesWholeRowPerToolAndId) {
  Store store = open_store();
  ASSERT_TRUE(store.upsert_record("api", "r1", "old", "t1", false, false));
  ASSERT_TRUE(store.upsert_record("db", "r1", "other tool", "t1", false, false));
  // The third upsert replaces every column of the api row, both flags included, while the db row
  // with the same record id is a separate key and stays.
  ASSERT_TRUE(store.upsert_record("api", "r1", "new", "t2", true, true));

  EXPECT_EQ(**store.get_record("api", "r1"), (LocalRecord{"api", "r1", "new", "t2", true, true}));
  EXPECT_EQ(**store.get_record("db", "r1"), (LocalRecord{"db", "r1", "other tool", "t1", false, false}));
  EXPECT_EQ(store.list_records("api")->size(), 1u);
  EXPECT_EQ(*store.get_record("api", "missing"), std::nullopt);
}

TEST_F(StoreTest, SoftDeleteKeepsDataAndMarksUnsynced) {
  Store store = open_store();
  ASSERT_TRUE(store.upsert_record("api", "r1", "{\"x\":2}", "t1", true, false));
  // Soft-deleting an unknown id succeeds and creates no row.
  ASSERT_TRUE(store.delete_record_soft("api", "unknown", "t9"));
  // The tombstone keeps the data, takes the new stamp, sets deleted and clears synced, so the
  // delete still has to be pushed.
  ASSERT_TRUE(store.delete_record_soft("api", "r1", "t2"));

  EXPECT_EQ(**store.get_record("api", "r1"), (LocalRecord{"api", "r1", "{\"x\":2}", "t2", false, true}));
  ASSERT_EQ(store.list_records("api")->size(), 1u);
  EXPECT_EQ(*store.get_record("api", "unknown"), std::nullopt);

  ASSERT_TRUE(store.mark_synced("api", "r1"));
  // Marking an unknown id synced succeeds and creates nothing.
  ASSERT_TRUE(store.mark_synced("api", "unknown"));
  EXPECT_EQ(**store.get_record("api", "r1"), (LocalRecord{"api", "r1", "{\"x\":2}", "t2", true, true}));
}

TEST_F(StoreTest, ListingsIncludeTombstonesAndUnsyncedSpansTools) {
  Store store = open_store();
  const LocalRecord rows[] = {
      {"api", "a1", "1", "t", false, false},    {"api", "a2", "2", "t", true, false},
      {"api", "a3", "3", "t", false, true},     {"markdown", "m1", "4", "t", false, false},
      {"markdown", "m2", "5", "t", true, true},
  };
  for (const auto& r : rows) {
    ASSERT_TRUE(store.upsert_record(r.tool_id, r.record_id, r.data_json, r.updated_at, r.synced, r.deleted));
  }
  auto api = store.list_records("api");
  ASSERT_TRUE(api.ok()) << api.error();
  // Tombstones such as a3 are listed along with live rows.
  EXPECT_EQ(sorted(*api), (std::vector<LocalRecord>{rows[0], rows[1], rows[2]}));

  auto pending = store.unsynced();
  ASSERT_TRUE(pending.ok()) << pending.error();
  // Unsynced spans all tools and ignores the deleted flag: a1, a3 and m1 have synced false, while
  // a2 and m2 are left out whether deleted or not.
  EXPECT_EQ(sorted(*pending), (std::vector<LocalRecord>{rows[0], rows[2], rows[3]}));
}

TEST_F(StoreTest, DeleteRecordsForToolLeavesOtherTools) {
  Store store = open_store();
  ASSERT_TRUE(store.upsert_record("markdown", "m1", "{}", "t", false, false));
  ASSERT_TRUE(store.upsert_record("markdown", "m2", "{}", "t", true, true));
  ASSERT_TRUE(store.upsert_record("api", "m1", "{}", "t", false, false));
  ASSERT_TRUE(store.delete_records_for_tool("markdown"));
  EXPECT_TRUE(store.list_records("markdown")->empty());
  EXPECT_EQ(store.list_records("api")->size(), 1u);
  // Clearing a tool with no rows is not an error.
  EXPECT_TRUE(store.delete_records_for_tool("nothing-here"));
}

TEST_F(StoreTest, MetaGetSetDelete) {
  Store store = open_store();
  EXPECT_EQ(*store.get_meta("last_sync"), std::nullopt);
  ASSERT_TRUE(store.set_meta("last_sync", "a"));
  ASSERT_TRUE(store.set_meta("last_sync", "b"));
  // An empty value is stored and read back as empty text, distinct from a key that is absent.
  ASSERT_TRUE(store.set_meta("account_config:7", ""));
  EXPECT_EQ(*store.get_meta("last_sync"), "b");
  EXPECT_EQ(*store.get_meta("account_config:7"), "");
  ASSERT_TRUE(store.delete_meta("last_sync"));
  // Deleting a key that was never set is not an error.
  ASSERT_TRUE(store.delete_meta("never-set"));
  EXPECT_EQ(*store.get_meta("last_sync"), std::nullopt);
  EXPECT_EQ(*store.get_meta("account_config:7"), "");
}

// Values only another writer can leave in the file: every read of such a row
// must succeed with the documented meaning or fail, never guess.
TEST_F(StoreTest, RowReadingRules) {
  // ok says whether reads of the row must succeed; synced and deleted are the flags expected when
  // they do.
  struct Case {
    const char* update;
    bool ok;
    bool synced = false;
    bool deleted = false;
  };
  // Any nonzero integer reads as true, as 2 and -1 show, and text that looks like an integer is
  // turned into one on write by the column's affinity; NULL, a blob, other text, a real and
  // 4294967296, which is 2^32, all make the read fail with a message instead of being guessed at.
  const Case kCases[] = {
      {"UPDATE records SET synced=2, deleted=-1", true, true, true},
      {"UPDATE records SET synced='0', deleted='7'", true, false, true},  // column affinity
      {"UPDATE records SET data_json=NULL", false},
      {"UPDATE records SET updated_at=x'00'", false},
      {"UPDATE records SET synced=NULL", false},
      {"UPDATE records SET deleted='yes'", false},
      {"UPDATE records SET synced=1.5", false},
      {"UPDATE records SET deleted=4294967296", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.update);
    {
      // A fresh row for each case, written and closed before the second connection changes it.
      Store store = open_store();
      ASSERT_TRUE(store.upsert_record("api", "r1", "{}", "t", false, false));
    }
    raw_exec(c.update);
    Store store = open_store();
    auto got = store.get_record("api", "r1");
    auto listed = store.list_records("api");
    // get_record and list_records read the same row and must agree, both succeeding or both
    // failing.
    ASSERT_EQ(got.ok(), c.ok);
    ASSERT_EQ(listed.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ((*got)->synced, c.synced);
      EXPECT_EQ((*got)->deleted, c.deleted);
    } else {
      EXPECT_FALSE(got.error().empty());
    }
    // Empties the table so the next case starts from its own upsert.
    raw_exec("DELETE FROM records");
  }
}

TEST_F(StoreTest, TransactionCommitsOrRollsBack) {
  Store store = open_store();
  {
    // The transaction is dropped without commit, so both writes in this block must vanish.
    auto txn = store.begin();
    ASSERT_TRUE(txn.ok()) << txn.error();
    ASSERT_TRUE(store.set_meta("token", "dropped"));
    ASSERT_TRUE(store.set_meta("phone", "dropped"));
  }
  EXPECT_EQ(*store.get_meta("token"), std::nullopt);
  EXPECT_EQ(*store.get_meta("phone"), std::nullopt);

  {
    auto txn = store.begin();
    ASSERT_TRUE(txn.ok()) << txn.error();
    ASSERT_TRUE(store.set_meta("token", "kept"));
    auto nested = store.begin();
    // No nesting: begin fails while a transaction is already open.
    EXPECT_FALSE(nested.ok());
    // An explicit rollback succeeds and leaves the transaction inactive, with the write undone
    // below.
    EXPECT_TRUE(txn->rollback());
    EXPECT_FALSE(txn->active());
  }
  EXPECT_EQ(*store.get_meta("token"), std::nullopt);

  {
    auto txn = store.begin();
    ASSERT_TRUE(txn.ok()) << txn.error();
    ASSERT_TRUE(store.set_meta("token", "kept"));
    ASSERT_TRUE(store.upsert_record("api", "r1", "{}", "t", false, false));
    // Moving the transaction moves the open transaction with it; committing through the moved-to
    // object works, and a second commit fails because nothing is open any more.
    auto moved = std::move(*txn);
    ASSERT_TRUE(moved.commit());
    EXPECT_FALSE(moved.commit().ok());
  }
  Store reopened = open_store();
  EXPECT_EQ(*reopened.get_meta("token"), "kept");
  EXPECT_EQ(reopened.list_records("api")->size(), 1u);
}

TEST_F(StoreTest, RecordsAndWatermarksBelongToOneAccountAtATime) {
  // A store as it was before accounts were told apart: rows, watermarks, no owner.
  std::ofstream(path_).close();
  raw_exec(
      "CREATE TABLE records(tool_id TEXT, record_id TEXT, data_json TEXT, updated_at TEXT, synced INTEGER,"
      " deleted INTEGER, PRIMARY KEY(tool_id, record_id));"
      "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT);"
      "INSERT INTO records VALUES ('api','early','{}','t0',0,0), ('markdown','draft','{}','t0',0,0);"
      "INSERT INTO meta VALUES ('last_sync','s0'), ('last_push','p0'), ('token','t');");
  const LocalRecord early{"api", "early", "{}", "t0", false, false};
  const LocalRecord draft{"markdown", "draft", "{}", "t0", false, false};
  auto watermarks = [](Store& s) { return std::pair(*s.get_meta("last_sync"), *s.get_meta("last_push")); };
  using Marks = std::pair<std::optional<std::string>, std::optional<std::string>>;

  Store store = open_store();
  // A store with no owner recorded reports an empty account.
  EXPECT_EQ(store.records_account(), "");
  // The first account claims what is there.
  ASSERT_TRUE(store.use_account("7"));
  EXPECT_EQ(*store.list_records("api"), std::vector<LocalRecord>{early});
  EXPECT_EQ(watermarks(store), Marks("s0", "p0"));

  // Another account starts empty; drafts and the other meta keys are nobody's.
  ASSERT_TRUE(store.use_account("9"));
  EXPECT_TRUE(store.list_records("api")->empty());
  EXPECT_EQ(*store.unsynced(), std::vector<LocalRecord>{draft});
  EXPECT_EQ(watermarks(store), Marks());
  EXPECT_EQ(*store.get_meta("token"), "t");
  // Same key as 7's row, but 7's row was set aside, so this writes a separate row for 9.
  ASSERT_TRUE(store.upsert_record("api", "early", "nine's", "t9", true, true));
  ASSERT_TRUE(store.set_meta("last_sync", "s9"));

  // The owner survives a restart; each account gets its own rows and marks back whole.
  store = open_store();
  EXPECT_EQ(store.records_account(), "9");
  ASSERT_TRUE(store.use_account("7"));
  EXPECT_EQ(*store.list_records("api"), std::vector<LocalRecord>{early});
  EXPECT_EQ(watermarks(store), Marks("s0", "p0"));
  ASSERT_TRUE(store.use_account("9"));
  EXPECT_EQ(*store.list_records("api"), (std::vector<LocalRecord>{{"api", "early", "nine's", "t9", true, true}}));
  // Account 9 never set last_push, so it stays absent and does not inherit 7's value.
  EXPECT_EQ(watermarks(store), Marks("s9", std::nullopt));
  EXPECT_EQ(*store.list_records("markdown"), std::vector<LocalRecord>{draft});

  // A switch that fails half-way changes nothing.
  raw_exec("CREATE TRIGGER full BEFORE INSERT ON other_account_meta BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  auto failed = store.use_account("7");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("disk full"), std::string::npos) << failed.error();
  EXPECT_EQ(store.records_account(), "9");
  EXPECT_EQ(store.list_records("api")->size(), 1u);
  EXPECT_EQ(watermarks(store), Marks("s9", std::nullopt));
  // A reopen confirms the owner stored in the file is still 9.
  EXPECT_EQ(open_store().records_account(), "9");
}

// An existing store file used to keep whatever mode it had; it holds the account's
// records and session meta, so opening it now makes it the owner's alone, and the
// journal files SQLite left beside it too, whatever the path or URI asks for.
TEST_F(StoreTest, StoreFileIsPrivateWhateverItsModeWas) {
  { Store store = open_store(); }
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The store's own file is created with mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string dir = dir_.string();
  // A world-writable file for a modeof parameter to copy the mode of.
  std::ofstream(dir_ / "world.txt").close();
  ASSERT_EQ(::chmod((dir_ / "world.txt").c_str(), 0666), 0);
  struct Case {
    std::string open_as;
    fs::path file;
  };
  // Each case opens a file that already exists with mode 0666: a plain path, a URI whose modeof
  // names the world-writable file, and a URI with mode=rw, which only opens existing files.
  const Case kCases[] = {
      {dir + "/shared.db", dir_ / "shared.db"},
      {"file:" + dir + "/u13.db?modeof=" + dir + "/world.txt", dir_ / "u13.db"},
      {"file:" + dir + "/rw.db?mode=rw", dir_ / "rw.db"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.open_as);
    std::ofstream(c.file).close();
    ASSERT_EQ(::chmod(c.file.c_str(), 0666), 0);
    // Leftovers of an earlier run that stopped mid-write, made with the old mode.
    for (const char* suffix : {"-journal", "-wal"}) {
      const fs::path companion = c.file.string() + suffix;
      std::ofstream(companion).close();
      ASSERT_EQ(::chmod(companion.c_str(), 0644), 0);
    }
    auto store = Store::open(c.open_as);
    ASSERT_TRUE(store.ok()) << store.error();
    for (const std::string suffix : {"", "-journal", "-wal"}) {
      const fs::path file = c.file.string() + suffix;
      if (!fs::exists(file)) continue;  // SQLite took a leftover journal up and removed it
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      // The database and every companion still present must end up 0600.
      EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
  }
}

// A "file:" URI names its file in SQLite's own syntax; the new file is private all the same.
TEST_F(StoreTest, NewFileNamedByUriIsPrivate) {
  // opens says whether Store::open must succeed; file is where the database is expected on disk.
  struct Case {
    std::string uri;
    fs::path file;
    bool opens;
  };
  const std::string dir = dir_.string();
  // A file whose mode SQLite would copy to the new database ("modeof=").
  std::ofstream(dir_ / "world.txt").close();
  ASSERT_EQ(::chmod((dir_ / "world.txt").c_str(), 0666), 0);
  // The cases cover a localhost authority, percent escapes in the path, a dropped fragment, a %00
  // that ends the name so the file is cut.db, modes that may not create and so fail on a missing
  // file, each file-backed VFS, a query written with percent escapes, and an unknown VFS, which
  // must fail.
  const Case kCases[] = {
      {"file:" + dir + "/plain.db", dir_ / "plain.db", true},
      {"file:" + dir + "/u13.db?modeof=" + dir + "/world.txt", dir_ / "u13.db", true},
      {"file:" + dir + "/u14.db?mode=rwc&modeof=" + dir + "/world.txt", dir_ / "u14.db", true},
      {"file://localhost" + dir + "/with%20space%3f.db?mode=rwc&cache=private", dir_ / "with space?.db", true},
      {"file://" + dir + "/fragment.db#part", dir_ / "fragment.db", true},
      {"file:" + dir + "/cut.db%00.ignored?mode=rwc", dir_ / "cut.db", true},
      {"file:" + dir + "/read-only.db?mode=ro", dir_ / "read-only.db", false},
      {"file:" + dir + "/existing-only.db?mode=rw", dir_ / "existing-only.db", false},
      // The file-backed VFSes of this platform each create the file at the same path.
      {"file:" + dir + "/dotfile.db?vfs=unix-dotfile", dir_ / "dotfile.db", true},
      {"file:" + dir + "/excl.db?vfs=unix-excl&mode=rwc", dir_ / "excl.db", true},
      {"file:" + dir + "/none.db?vfs=unix-none", dir_ / "none.db", true},
      {"file:" + dir + "/unix.db?vfs=unix", dir_ / "unix.db", true},
      {"file:" + dir + "/encoded.db?vf%73=unix-%64otfile", dir_ / "encoded.db", true},
      {"file:" + dir + "/no-such-vfs.db?vfs=nonesuch", dir_ / "no-such-vfs.db", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.uri);
    auto store = Store::open(c.uri);
    EXPECT_EQ(store.ok(), c.opens) << (store.ok() ? "" : store.error());
    if (!c.opens) {
      // An open that fails must not leave a file behind.
      EXPECT_FALSE(fs::exists(c.file)) << "an open that may not create makes no file";
      continue;
    }
    struct stat st {};
    ASSERT_EQ(::stat(c.file.c_str(), &st), 0);
    // Every created file is 0600, even when modeof names a world-writable file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// A store written before sync kept server stamps: its rows read as before, and the new
// columns start empty, in "records" and in the other accounts' rows alike.
TEST_F(StoreTest, AnOlderStoreGainsTheSyncColumnsAndKeepsItsRows) {
  std::ofstream(path_).close();
  // An older schema with no sync columns, one row for account 8 set aside and 7 recorded as owner.
  raw_exec(
      "CREATE TABLE records(tool_id TEXT, record_id TEXT, data_json TEXT, updated_at TEXT, synced INTEGER,"
      " deleted INTEGER, PRIMARY KEY(tool_id, record_id));"
      "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT);"
      "CREATE TABLE other_account_records(account TEXT, tool_id TEXT, record_id TEXT, data_json TEXT,"
      " updated_at TEXT, synced INTEGER, deleted INTEGER, PRIMARY KEY(account, tool_id, record_id));"
      "INSERT INTO records VALUES('api','r','{}','2024-01-01T00:00:00+00:00',1,0);"
      "INSERT INTO other_account_records VALUES('8','api','o','[]','2024-01-02T00:00:00+00:00',0,0);"
      "INSERT INTO meta VALUES('records_account','7');");
  // Round 0 meets the old columns; round 1 reopens a store that already has the new ones and must
  // read the same row.
  for (int round = 0; round < 2; ++round) {  // the second open finds the columns there
    SCOPED_TRACE(round);
    Store store = open_store();
    auto row = store.get_synced_row("api", "r");
    // The read must succeed and find the row, so both the result and the optional inside it are
    // checked.
    ASSERT_TRUE(row && *row) << (row ? "" : row.error());
    EXPECT_EQ((*row)->record, (LocalRecord{"api", "r", "{}", "2024-01-01T00:00:00+00:00", true, false}));
    // Rows written before the migration have no server stamp and no pushed nonce.
    EXPECT_EQ((*row)->sync.server_updated_at, std::nullopt);
    EXPECT_EQ((*row)->sync.pushed_nonce, std::nullopt);
  }
  Store store = open_store();
  // Switching to 8 brings its set-aside row back with its original values, through the migrated
  // table.
  ASSERT_TRUE(store.use_account("8"));
  EXPECT_EQ(*store.list_records("api"),
            std::vector<LocalRecord>{(LocalRecord{"api", "o", "[]", "2024-01-02T00:00:00+00:00", false, false})});
  ASSERT_TRUE(store.use_account("7"));
  EXPECT_EQ(store.list_records("api")->size(), 1u);
}

// A local save keeps what sync knows of the row; a pulled version replaces it whole.
TEST_F(StoreTest, LocalSavesKeepTheServerStamp) {
  Store store = open_store();
  ASSERT_TRUE(store.write_pulled(LocalRecord{"api", "r", "1", "2024-01-01T00:00:00+00:00", true, false},
                                 "2024-01-01T00:00:00+00:00"));
  ASSERT_TRUE(store.set_pushed_nonce("api", "r", "ab"));
  // A local edit replaces data and stamp and clears synced but keeps the server stamp and pushed
  // nonce, even with a stamp older than the pulled one.
  ASSERT_TRUE(store.save_local_edit("api", "r", "2", "2023-12-31T00:00:00+00:00"));
  auto row = **store.get_synced_row("api", "r");
  EXPECT_EQ(row.record, (LocalRecord{"api", "r", "2", "2023-12-31T00:00:00+00:00", false, false}));
  EXPECT_EQ(row.sync.server_updated_at, "2024-01-01T00:00:00+00:00");
  EXPECT_EQ(row.sync.pushed_nonce, "ab");
  // Accepted copies: only the last one pushed moves the stamp, and marks the row synced
  // only while it is unchanged.
  ASSERT_TRUE(store.finish_push("api", "r", "cd", "2023-12-31T00:00:00+00:00", "2024-02-01T00:00:00+00:00"));
  EXPECT_EQ((**store.get_synced_row("api", "r")).sync.server_updated_at, "2024-01-01T00:00:00+00:00");
  // The nonce matches, so the server stamp moves, but the pushed stamp differs from the row's
  // current one, so the row stays unsynced.
  ASSERT_TRUE(store.finish_push("api", "r", "ab", "1999-01-01T00:00:00+00:00", "2024-02-01T00:00:00+00:00"));
  row = **store.get_synced_row("api", "r");
  EXPECT_EQ(row.sync.server_updated_at, "2024-02-01T00:00:00+00:00");
  EXPECT_FALSE(row.record.synced);
  // Now the pushed stamp equals the row's, so the row is marked synced.
  ASSERT_TRUE(store.finish_push("api", "r", "ab", "2023-12-31T00:00:00+00:00", "2024-02-02T00:00:00+00:00"));
  EXPECT_TRUE((**store.get_synced_row("api", "r")).record.synced);
  // A pulled version replaces the whole row: its deleted flag is taken and the pushed nonce is
  // cleared.
  ASSERT_TRUE(store.write_pulled(LocalRecord{"api", "r", "3", "2024-03-01T00:00:00+00:00", true, true},
                                 "2024-03-01T00:00:00+00:00"));
  row = **store.get_synced_row("api", "r");
  EXPECT_EQ(row.sync.pushed_nonce, std::nullopt);
  EXPECT_TRUE(row.record.deleted);
}

TEST_F(StoreTest, OpenPathForms) {
  // ":memory:" opens a database with no file behind it.
  auto memory = Store::open(":memory:");
  ASSERT_TRUE(memory.ok()) << memory.error();
  ASSERT_TRUE(memory->set_meta("k", "v"));
  EXPECT_EQ(*memory->get_meta("k"), "v");

  // mode=rwc lets the URI create the file at path_.
  auto uri = Store::open("file:" + path_ + "?mode=rwc");
  ASSERT_TRUE(uri.ok()) << uri.error();
  EXPECT_TRUE(fs::exists(path_));

  std::string with_nul = (dir_ / "a.db").string();
  // A NUL goes before ".db", so a name cut at the NUL would be the file "a"; the open must fail
  // instead of creating that.
  with_nul.insert(with_nul.size() - 3, 1, '\0');
  auto nul = Store::open(with_nul);
  EXPECT_FALSE(nul.ok());
  EXPECT_FALSE(fs::exists(dir_ / "a"));  // not the truncated name either

  auto no_dir = Store::open((dir_ / "missing" / "x.db").string());
  ASSERT_FALSE(no_dir.ok());
  // A missing directory gives SQLite's own message.
  EXPECT_EQ(no_dir.error(), "unable to open database file");

  std::ofstream(dir_ / "junk.db") << "this is not an SQLite database, just long enough text";
  auto junk = Store::open((dir_ / "junk.db").string());
  ASSERT_FALSE(junk.ok());
  // A file whose contents are not a database is refused with SQLite's own message.
  EXPECT_EQ(junk.error(), "file is not a database");
}

}  // namespace
}  // namespace store
