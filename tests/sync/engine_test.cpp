/*
 * Exercises the sync Engine's three steps against a real Store opened in a temporary directory:
 * prepare_push seals unsynced rows into a batch, finalize_push marks rows synced from the server's
 * results, and apply_pull opens pulled entries and merges them into the store. Each entry the
 * tests pull is sealed with the same crypto::encrypt the program uses, so a pull can be tested
 * without a server. Rows are written with upsert_record(tool, id, data, updated_at, synced,
 * deleted), and the expected LocalRecord values use the same field order.
 */
#include "sync/engine.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.hpp"
#include "util/hex.hpp"
#include "util/random.hpp"

namespace {

using record_sync::Engine;

// Gives a 32-byte key with every byte equal to fill; key_of(1) and key_of(2) differ, so an entry
// sealed under the second one cannot be opened with key_.
crypto::RecordKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> raw{};
  raw.fill(fill);
  return crypto::RecordKey(raw);
}

class EngineTest : public testing::Test {
 protected:
  // Each test gets its own database file inside dir_, so every test starts from an empty store.
  store::Store open() {
    auto s = store::Store::open((dir_.path() / "kavo-velto.db").string());
    EXPECT_TRUE(s) << s.error();
    return std::move(s).value();
  }

  // A pull entry sealed under `key`.
  static http::PullRecord entry(const std::string& tool, const std::string& id, std::string_view text,
                                const std::string& updated_at, const crypto::RecordKey& key,
                                std::optional<std::string> deleted_at = std::nullopt) {
    // The sealed blob is the 24-byte nonce followed by the ciphertext, and the two are split at
    // that offset below.
    auto blob = crypto::encrypt({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, key);
    http::PullRecord r;
    r.tool_id = tool;
    r.record_id = id;
    // Hex doubles the length, so a nonce is always 48 characters, which is the size the push test
    // expects of its own items.
    r.nonce = util::to_hex(blob.data(), 24);
    r.ciphertext = util::to_hex(blob.data() + 24, blob.size() - 24);
    r.updated_at = updated_at;
    r.deleted_at = std::move(deleted_at);
    return r;
  }

  // Members are initialised in declaration order, so dir_ must stay above store_: open() needs the
  // directory to exist already.
  test_support::TempDir dir_;
  store::Store store_ = open();
  crypto::RecordKey key_ = key_of(1);
};

// Of the four rows only "a" qualifies: "b" is already synced, markdown is never pushed, and "gone"
// is a deletion.
TEST_F(EngineTest, PushSealsEveryUnsyncedRowButMarkdown) {
  ASSERT_TRUE(store_.upsert_record("api", "a", R"({"x":1})", "2024-01-01T00:00:00+00:00", false, false));
  ASSERT_TRUE(store_.upsert_record("api", "b", R"({"x":2})", "2024-01-01T00:00:00+00:00", true, false));
  ASSERT_TRUE(store_.upsert_record("markdown", "m", "{}", "2024-01-01T00:00:00+00:00", false, false));
  ASSERT_TRUE(store_.upsert_record("db", "gone", R"("last")", "2024-01-02T00:00:00Z", false, true));

  // The deletion stays here: a push item cannot carry it.
  auto batch = Engine(store_, key_).prepare_push();
  ASSERT_TRUE(batch) << batch.error();
  ASSERT_EQ(batch->items.size(), 1u);
  ASSERT_EQ(batch->records.size(), 1u);
  EXPECT_EQ(batch->records[0].record_id, "a");
  // The sealed copies are in the body only, in the order of the items.
  const util::Json body = util::Json::parse(batch->body.take());
  ASSERT_EQ(body.at("records").size(), 1u);
  const std::string kData[] = {R"({"x":1})"};
  for (std::size_t i = 0; i < 1; ++i) {
    const auto& item = batch->items[i];
    const auto& row = batch->records[i];
    const auto& sent = body["records"][i];
    SCOPED_TRACE(row.record_id);
    EXPECT_NE(row.tool_id, "markdown");
    EXPECT_EQ(item.tool_id, row.tool_id);
    EXPECT_EQ(item.record_id, row.record_id);
    EXPECT_EQ(item.client_updated_at, row.updated_at);
    EXPECT_EQ(item.nonce.size(), 48u);
    // The sent object holds exactly these five keys; the ciphertext appears only here and not in
    // the item.
    EXPECT_EQ(sent, (util::Json{{"tool_id", item.tool_id},
                                {"record_id", item.record_id},
                                {"ciphertext", sent["ciphertext"]},
                                {"nonce", item.nonce},
                                {"client_updated_at", item.client_updated_at}}));
    const std::string ciphertext = sent["ciphertext"];
    // Both halves must be lowercase hex only.
    EXPECT_EQ((item.nonce + ciphertext).find_first_not_of("0123456789abcdef"), std::string::npos);
    // Joining nonce and ciphertext rebuilds the blob layout that entry() splits, so decrypting it
    // with key_ must give back the saved JSON.
    auto blob = *util::from_hex(item.nonce + ciphertext);
    auto opened = crypto::decrypt(blob, key_);
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(opened->begin(), opened->end()), kData[i]);
  }
}

// The results are matched to records by index. Result 0 says updated, so record 0 becomes synced.
// Result 1 is a conflict. Result 2 says updated, but its row was saved again after the batch was
// built. Record 3 has no result at all.
TEST_F(EngineTest, FinalizeMarksByPositionAndOnlyRowsThatDidNotChange) {
  for (const char* id : {"1", "2", "3", "4"}) {
    ASSERT_TRUE(store_.upsert_record("api", id, "{}", "2024-01-01T00:00:00+00:00", false, false));
  }
  auto batch = Engine(store_, key_).prepare_push();
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->records.size(), 4u);
  // Saved again while the push was on its way.
  const std::string changed = batch->records[2].record_id;
  ASSERT_TRUE(store_.upsert_record("api", changed, R"({"new":1})", "2024-01-01T00:00:01+00:00", false, false));

  http::PushResp answer;
  answer.server_time = "2024-01-05T00:00:00Z";
  answer.results = {{"someone-else", "updated", "t"},  // matched by position, not id
                    {batch->records[1].record_id, "conflict", "t"},
                    {changed, "updated", "t"}};  // the fourth record has no result
  // Two of the three results say updated, and the count is expected to be 2 even though only one
  // row ends up synced.
  EXPECT_EQ(Engine(store_, key_).finalize_push(*batch, answer), 2u);

  auto synced = [&](const std::string& id) { return (*store_.get_record("api", id))->synced; };
  EXPECT_TRUE(synced(batch->records[0].record_id));
  EXPECT_FALSE(synced(batch->records[1].record_id));
  EXPECT_FALSE(synced(changed));
  EXPECT_EQ((*store_.get_record("api", changed))->data_json, R"({"new":1})");
  EXPECT_FALSE(synced(batch->records[3].record_id));
  // last_push takes the server's time exactly as sent.
  EXPECT_EQ(*store_.get_meta("last_push"), "2024-01-05T00:00:00Z");

  // More results than records: the extra ones are ignored.
  answer.results.assign(9, {"x", "updated", "t"});
  // With an empty batch every result has no record to match, so records 1 to 3 stay unsynced.
  Engine(store_, key_).finalize_push({}, answer);
  EXPECT_EQ(store_.unsynced()->size(), 3u);
}

// Local rows are unsynced edits, and a pulled entry replaces one only if its time is strictly
// later once both stamps are parsed. A tie, such as 08:00+08:00 against 00:00+00:00, keeps the
// local row.
TEST_F(EngineTest, PullKeepsTheLaterVersionByTimeNotByText) {
  const auto other = key_of(2);
  struct Local {
    const char* id;
    const char* updated_at;
  };
  // Local rows (unsynced edits), and what each pulled entry should leave.
  const Local kLocal[] = {
      {"equal", "2024-01-01T00:00:00+00:00"},
      {"older-by-text", "2024-01-01T00:00:00.5+00:00"},
      {"newer-by-text", "2024-01-01T23:59:59.999+00:00"},
      {"same-moment-elsewhere", "2024-01-01T00:00:00+00:00"},
      {"unreadable-local", "yesterday"},
  };
  // Every local row holds the text "local", so a pulled "pulled" value shows which side won.
  for (const auto& l : kLocal) ASSERT_TRUE(store_.upsert_record("api", l.id, "local", l.updated_at, false, false));

  http::PullResp answer;
  answer.server_time = "2024-02-01T00:00:00.000001Z";
  answer.records = {
      entry("api", "equal", "pulled", "2024-01-01T00:00:00Z", key_),
      // As text "…00Z" sorts after "…00.5+00:00"; in time it is earlier.
      entry("api", "older-by-text", "pulled", "2024-01-01T00:00:00Z", key_),
      entry("api", "newer-by-text", "pulled", "2024-01-02T00:00:00+00:00", key_),
      entry("api", "same-moment-elsewhere", "pulled", "2024-01-01T08:00:00+08:00", key_),
      entry("api", "unreadable-local", "pulled", "2024-01-01T00:00:00Z", key_),
      entry("api", "new", R"({"b":1})", "2024-01-03T00:00:00.250Z", key_),
      entry("api", "deleted-empty", "{}", "2024-01-03T00:00:00Z", key_, ""),
      entry("api", "not-utf8", "\xff\xfe", "2024-01-03T00:00:00Z", key_),
      entry("markdown", "m", "{}", "2024-01-03T00:00:00Z", key_),
      entry("api", "foreign-key", "{}", "2024-01-03T00:00:00Z", other),
      entry("api", "bad-time", "{}", "soon", key_),
  };
  http::PullRecord odd = entry("api", "odd-nonce", "{}", "2024-01-03T00:00:00Z", key_);
  // Dropping one digit leaves 47 hex digits, which cannot be decoded.
  odd.nonce.pop_back();
  answer.records.push_back(odd);
  http::PullRecord bad_digit = entry("api", "bad-digit", "{}", "2024-01-03T00:00:00Z", key_);
  // 'g' is not a hex digit.
  bad_digit.ciphertext[0] = 'g';
  answer.records.push_back(bad_digit);

  // Six entries are written: newer-by-text, unreadable-local, new, deleted-empty, not-utf8 and
  // bad-time. The other local rows win on time, and the markdown, foreign-key, odd-nonce and
  // bad-digit entries are skipped.
  EXPECT_EQ(Engine(store_, key_).apply_pull(answer), 6u);
  // The microseconds in the server time are kept as received.
  EXPECT_EQ(*store_.get_meta("last_sync"), "2024-02-01T00:00:00.000001Z");

  struct Want {
    const char* id;
    std::optional<store::LocalRecord> row;
  };
  const Want kWant[] = {
      {"equal", store::LocalRecord{"api", "equal", "local", "2024-01-01T00:00:00+00:00", false, false}},
      {"older-by-text",
       store::LocalRecord{"api", "older-by-text", "local", "2024-01-01T00:00:00.5+00:00", false, false}},
      {"newer-by-text", store::LocalRecord{"api", "newer-by-text", "pulled", "2024-01-02T00:00:00+00:00", true, false}},
      {"same-moment-elsewhere",
       store::LocalRecord{"api", "same-moment-elsewhere", "local", "2024-01-01T00:00:00+00:00", false, false}},
      {"unreadable-local",
       store::LocalRecord{"api", "unreadable-local", "pulled", "2024-01-01T00:00:00+00:00", true, false}},
      // Written in the program's own form, whatever form the server used.
      {"new", store::LocalRecord{"api", "new", R"({"b":1})", "2024-01-03T00:00:00.250+00:00", true, false}},
      {"deleted-empty", store::LocalRecord{"api", "deleted-empty", "{}", "2024-01-03T00:00:00+00:00", true, true}},
      {"not-utf8", store::LocalRecord{"api", "not-utf8", "", "2024-01-03T00:00:00+00:00", true, false}},
      {"foreign-key", std::nullopt},
      // A record this device does not have arrives whatever its stamp, kept as received.
      {"bad-time", store::LocalRecord{"api", "bad-time", "{}", "soon", true, false}},
      {"odd-nonce", std::nullopt},
      {"bad-digit", std::nullopt},
  };
  for (const auto& w : kWant) {
    SCOPED_TRACE(w.id);
    // get_record yields an error or an optional row, and nullopt means no row was ever written.
    auto row = store_.get_record("api", w.id);
    ASSERT_TRUE(row) << row.error();
    EXPECT_EQ(*row, w.row);
  }
  // The markdown entry decrypts, but no row appears for it.
  EXPECT_FALSE(*store_.get_record("markdown", "m"));
}

}  // namespace
