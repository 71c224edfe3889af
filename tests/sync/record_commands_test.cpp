/*
 * Drives the record commands through the Harness's call dispatch and checks the results directly
 * in h.state->store. The test saves records with and without ids, then lists, deletes and saves
 * again, all in one sequence whose steps depend on one another.
 */
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "account/harness.hpp"
#include "util/time.hpp"

namespace {

using account_test::Harness;
using util::Json;

// A null id leaves out recordId, so the command generates one; an empty string is still sent as an
// id.
Json save(const std::string& tool, const char* id, const std::string& data) {
  Json args{{"toolId", tool}, {"dataJson", data}};
  if (id) args["recordId"] = id;
  return args;
}

TEST(RecordCommands, SaveListAndDelete) {
  Harness h;
  // The refusal happens before any write, so no markdown row exists afterwards.
  auto refused = h.call("save_record", save("markdown", "x", "{}"));
  EXPECT_EQ(refused.outcome, lib::Outcome::kError);
  EXPECT_EQ(refused.value, "Markdown documents must be saved as files");
  EXPECT_TRUE(h.state->store.lock_or_panic()->list_records("markdown")->empty());

  // Neither save has a recordId, so each reply must be a newly generated 32-digit lowercase hex
  // id, and the two must differ.
  auto first = h.call("save_record", save("api", nullptr, R"({"z":1,"a":[true,null],"m":{"y":2,"b":"文"}})"));
  auto second = h.call("save_record", save("api", nullptr, "42"));
  ASSERT_TRUE(first.ok() && second.ok());
  for (const auto& id : {first.value, second.value}) {
    ASSERT_TRUE(id.is_string());
    EXPECT_EQ(id.get<std::string>().size(), 32u);
    EXPECT_EQ(id.get<std::string>().find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_NE(first.value, second.value);
  // An explicit empty id is kept as the id, even with data that is not JSON; that record later
  // lists with null data.
  EXPECT_EQ(h.call("save_record", save("api", "", "not json")).value, "");
  EXPECT_EQ(h.call("save_record", save("api", "s", R"("text")")).value, "s");

  auto listed = h.call("list_records", Json{{"toolId", "api"}});
  ASSERT_TRUE(listed.ok()) << listed.value;
  ASSERT_EQ(listed.value.size(), 4u);
  std::map<std::string, Json> by_id;
  for (const auto& item : listed.value) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : item.items()) keys.push_back(k);
    // Each listed item has exactly these three keys.
    EXPECT_EQ(keys, (std::vector<std::string>{"data", "record_id", "updated_at"}));
    // One form, readable as a time.
    const std::string stamp = item["updated_at"];
    EXPECT_TRUE(stamp.ends_with("+00:00") && util::parse_rfc3339(stamp)) << stamp;
    by_id[item["record_id"].get<std::string>()] = item["data"];
  }
  // Generic JSON: keys sorted at every depth.
  EXPECT_EQ(by_id[first.value.get<std::string>()].dump(), R"({"a":[true,null],"m":{"b":"文","y":2},"z":1})");
  EXPECT_EQ(by_id[second.value.get<std::string>()], 42);
  EXPECT_EQ(by_id[""], nullptr);
  EXPECT_EQ(by_id["s"], "text");
  EXPECT_TRUE(h.call("list_records", Json{{"toolId", "nothing"}}).value.empty());

  // Deleting hides the record and leaves it to push; an unknown id is no error.
  EXPECT_EQ(h.call("delete_record", Json{{"toolId", "api"}, {"recordId", "nope"}}).value, nullptr);
  // Marking it synced first shows that a delete clears the synced flag again, so the deletion is
  // pushed.
  ASSERT_TRUE(h.state->store.lock_or_panic()->mark_synced("api", "s"));
  EXPECT_EQ(h.call("delete_record", Json{{"toolId", "api"}, {"recordId", "s"}}).value, nullptr);
  EXPECT_EQ(h.call("list_records", Json{{"toolId", "api"}}).value.size(), 3u);
  auto row = *h.state->store.lock_or_panic()->get_record("api", "s");
  EXPECT_TRUE(row->deleted);
  EXPECT_FALSE(row->synced);
  EXPECT_EQ(row->data_json, R"("text")");
  // Deleting an unknown id leaves no row behind.
  EXPECT_FALSE(*h.state->store.lock_or_panic()->get_record("api", "nope"));

  // Saving again revives it, unsynced.
  ASSERT_TRUE(h.call("save_record", save("api", "s", "[]")).ok());
  row = *h.state->store.lock_or_panic()->get_record("api", "s");
  EXPECT_FALSE(row->deleted);
  EXPECT_FALSE(row->synced);
  EXPECT_EQ(h.call("list_records", Json{{"toolId", "api"}}).value.size(), 4u);
}

}  // namespace
