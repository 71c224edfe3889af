// Every reader of JSON text keeps key order and its duplicate rule, and costs time linear
// in the text: objects with hundreds of thousands of keys and arrays of a million items
// read within a small multiple of a plain unordered parse of the same text, measured in
// the same run.

#include "util/json_builder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "record/document.hpp"
#include "record/record.hpp"
#include "util/json.hpp"
#include "webui/bridge.hpp"

namespace {

using util::Json;

std::string flat_object(std::size_t keys, std::string_view prefix = "", std::string_view suffix = "") {
  std::string text(prefix);
  text += '{';
  for (std::size_t i = 0; i < keys; ++i) {
    if (i) text += ',';
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i % 10);
  }
  text += '}';
  text += suffix;
  return text;
}

std::string long_array(std::size_t items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items; ++i) {
    if (i) text += ',';
    text += std::to_string(i % 100);
  }
  text += ']';
  return text;
}

double seconds_of(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The best of a few alternating runs of each side, so that a busy machine weighs on both.
double best_ratio(const std::function<void()>& ours, const std::function<void()>& plain) {
  double best_ours = 1e9, best_plain = 1e9;
  for (int round = 0; round < 3; ++round) {
    best_ours = std::min(best_ours, seconds_of(ours));
    best_plain = std::min(best_plain, seconds_of(plain));
  }
  return best_ours / best_plain;
}

// Quadratic reading was hundreds of times slower than a plain parse at 10,000 keys and
// would take minutes at 200,000; linear reading stays within a small factor.
constexpr double kMaxRatio = 12.0;

TEST(JsonReaders, LinearInKeysAndItems) {
  struct Reader {
    std::string_view name;
    std::function<Json(const std::string&)> read;  // the document read, as the reader answers it
    std::string_view prefix, suffix;               // what wraps the document for this reader
  };
  const Reader kReaders[] = {
      {"parse_strict", [](const std::string& t) { return *record::parse_strict(t); }, "", ""},
      {"parse_document", [](const std::string& t) { return *record::parse_document(t); }, "", ""},
      {"util::parse_bounded", [](const std::string& t) { return util::parse_bounded(t, util::kMaxJsonDepth).value; },
       "", ""},
      {"parse_own_text", [](const std::string& t) { return util::parse_own_text(t); }, "", ""},
      {"webui::parse_call", [](const std::string& t) { return webui::parse_call(t)->args; },
       R"({"id":1,"cmd":"c","args":)", "}"},
  };
  struct Case {
    std::string_view name;
    std::function<std::string()> make;
    std::size_t size;
    bool object;
  };
  const Case kCases[] = {
      {"10,000 keys", [] { return flat_object(10000); }, 10000, true},
      {"200,000 keys", [] { return flat_object(200000); }, 200000, true},
      {"1,000,000 items", [] { return long_array(1000000); }, 1000000, false},
  };
  for (const auto& c : kCases) {
    const std::string doc = c.make();
    for (const auto& r : kReaders) {
      if (!c.object && r.name == "webui::parse_call") continue;  // its arguments are an object
      SCOPED_TRACE(std::string(r.name) + ", " + std::string(c.name));
      const std::string text = std::string(r.prefix) + doc + std::string(r.suffix);
      Json got = r.read(text);
      ASSERT_EQ(got.size(), c.size);
      if (c.object) {
        EXPECT_EQ(got.begin().key(), "k0");
        EXPECT_EQ(got.items().begin().key(), "k0");
        EXPECT_EQ((--got.end()).key(), "k" + std::to_string(c.size - 1));
      }
      const double ratio = best_ratio([&] { r.read(text); }, [&] { EXPECT_FALSE(nlohmann::json::parse(text).empty()); });
      EXPECT_LE(ratio, kMaxRatio);
    }
  }
}

TEST(JsonReaders, DuplicatesInABigObject) {
  constexpr std::size_t kKeys = 200000;
  struct Case {
    std::string_view where;
    std::size_t first;  // the member named again, and where its second mention goes
    std::size_t again_at;
  };
  const Case kCases[] = {{"start", 0, 1}, {"middle", kKeys / 2, kKeys / 2 + 7}, {"end", kKeys - 1, kKeys}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.where);
    std::string text = "{";
    for (std::size_t i = 0; i <= kKeys; ++i) {
      if (i) text += ',';
      // The member at `again_at` names `first` again, with a value no other member has.
      if (i == c.again_at) {
        text += "\"k" + std::to_string(c.first) + "\":-1";
      } else {
        text += "\"k" + std::to_string(i < c.again_at ? i : i - 1) + "\":" + std::to_string(i % 10);
      }
    }
    text += '}';
    const std::string dup = "k" + std::to_string(c.first);
    EXPECT_EQ(record::parse_strict(text).error(), "duplicate field `" + dup + "`");
    // The lenient readers keep the key's first place and its last value.
    auto lenient = record::parse_document(text);
    ASSERT_TRUE(lenient) << lenient.error();
    for (const Json& doc : {*lenient, util::parse_bounded(text, util::kMaxJsonDepth).value,
                            util::parse_own_text(text)}) {
      ASSERT_EQ(doc.size(), kKeys);
      auto it = doc.begin();
      std::advance(it, static_cast<std::ptrdiff_t>(c.first));
      EXPECT_EQ(it.key(), dup);
      EXPECT_EQ(*it, -1);
    }
  }
  // Small objects (no index yet) and an object that grows its index after a duplicate.
  EXPECT_EQ(record::parse_strict(R"({"a":1,"b":{"a":2},"a":3})").error(), "duplicate field `a`");
  EXPECT_EQ(record::parse_strict(R"({"b":{"a":1,"a":2}})").error(), "duplicate field `a`");
  EXPECT_EQ(*record::parse_document(R"({"a":1,"b":[{"a":2}],"a":3})"), (Json{{"a", 3}, {"b", Json::array({{{"a", 2}}})}}));
}

TEST(JsonReaders, SortedCopiesOfBigObjects) {
  // The API tool's JSON body and the stored documents are written back with sorted keys.
  const std::string text = flat_object(200000);
  const Json doc = *record::parse_document(text);
  const double ratio = best_ratio([&] { EXPECT_EQ(Json(util::sorted(doc)).size(), doc.size()); },
                                  [&] { EXPECT_EQ(nlohmann::json::parse(text).size(), doc.size()); });
  EXPECT_LE(ratio, kMaxRatio);
  const Json back(util::sorted(doc));
  ASSERT_EQ(back.size(), doc.size());
  EXPECT_EQ(back.begin().key(), "k0");
  EXPECT_EQ(std::next(back.begin()).key(), "k1");
  EXPECT_EQ(std::next(back.begin(), 2).key(), "k10");
}

}  // namespace
