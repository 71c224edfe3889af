// The sync bodies written and read without a JSON value of the sealed data: the push body
// is the JSON library's own text, and a pull answer whose ciphertexts were taken out
// reads as the answer did.

#include "http/sync_body.hpp"

#include <gtest/gtest.h>

#include "http/client.hpp"
#include "record/record.hpp"
#include "util/hex.hpp"
#include "util/random.hpp"

namespace {

using util::Json;

TEST(PushBody, IsTheTextTheJsonLibraryWritesForTheSameItems) {
  struct Item {
    std::string tool_id, record_id, nonce, stamp;
    std::size_t sealed_bytes;
  };
  const std::vector<std::vector<Item>> kBodies = {
      {},
      {{"api", "r1", std::string(48, 'a'), "2024-01-01T00:00:00+00:00", 16}},
      {{"api", "quote\"and\\slash", "00", "", 0},
       {"db", "控制\n\t\x01", "ff", "z", 1},
       {"t", "not utf-8 \xff\xfe", "n", "s", 3}},
  };
  for (const auto& items : kBodies) {
    http::PushBody body;
    Json expected = Json::array();
    for (const auto& item : items) {
      std::vector<std::uint8_t> sealed(item.sealed_bytes);
      util::random_bytes(sealed.data(), sealed.size());
      http::PushItem written{item.tool_id, item.record_id, "ignored", item.nonce, item.stamp};
      body.add(written, sealed);
      written.ciphertext = util::to_hex(sealed.data(), sealed.size());
      expected.push_back(written.to_json());
    }
    EXPECT_EQ(body.items(), items.size());
    EXPECT_EQ(body.take(), util::dump_compact(Json{{"records", expected}}));
    EXPECT_EQ(body.items(), 0u);
  }
}

// The answer as the client reads it: ciphertexts taken out first, then put back as hex.
util::Result<http::PullResp> read_taken(std::string text, std::size_t& taken_count) {
  auto taken = http::take_pulled_ciphertexts(text);
  auto answer = record::decode_text<http::PullResp>(text);
  taken_count = 0;
  if (!answer) return answer;
  EXPECT_TRUE(taken.empty() || taken.size() == answer->records.size()) << text;
  for (std::size_t i = 0; i < taken.size() && i < answer->records.size(); ++i) {
    if (!taken[i]) continue;
    ++taken_count;
    EXPECT_EQ(answer->records[i].ciphertext, "");
    answer->records[i].ciphertext = util::to_hex(taken[i]->data(), taken[i]->size());
  }
  return answer;
}

std::string summary(const util::Result<http::PullResp>& r) {
  if (!r) return "error";
  Json out{{"server_time", r->server_time}, {"records", Json::array()}};
  for (const auto& e : r->records) {
    out["records"].push_back(Json{{"tool_id", e.tool_id},
                                  {"record_id", e.record_id},
                                  {"ciphertext", e.ciphertext},
                                  {"nonce", e.nonce},
                                  {"updated_at", e.updated_at},
                                  {"deleted_at", e.deleted_at ? Json(*e.deleted_at) : Json(nullptr)}});
  }
  return out.dump();
}

TEST(PullAnswer, TakingTheCiphertextsOutChangesNothingTheDecoderReads) {
  const std::string e1 = R"({"tool_id":"a","record_id":"1","ciphertext":"00ff","nonce":"11","updated_at":"u"})";
  const std::string e2 =
      R"({ "deleted_at" : null , "ciphertext" : "abcd" , "tool_id":"a","record_id":"2","nonce":"11","updated_at":"u"})";
  struct Case {
    std::string text;
    std::size_t taken;  // ciphertexts taken out
  };
  const Case kCases[] = {
      {R"({"server_time":"t","records":[)" + e1 + "," + e2 + "]}", 2},
      {" \n{ \"records\" : [ " + e1 + " ] , \"extra\": {\"records\":[1,\"]\"]}, \"server_time\":\"t\" }\t", 1},
      {R"({"server_time":"t","records":[]})", 0},
      // Shapes where an escaped or repeated key could change which value counts.
      {R"({"server_time":"t","rec\u006frds":[)" + e1 + "]}", 0},
      {R"({"server_time":"t","records":[],"records":[)" + e1 + "]}", 0},
      {R"({"server_time":"t","records":[{"ciphertext":"00","ciphertext":"11","tool_id":"a","record_id":"1","nonce":"11","updated_at":"u"}]})",
       0},
      {R"({"server_time":"t","records":[{"cipher\u0074ext":"00","tool_id":"a","record_id":"1","nonce":"11","updated_at":"u","ciphertext":"22"}]})",
       0},
      // Ciphertexts that are not whole bytes of hex stay for the engine to refuse.
      {R"({"server_time":"t","records":[{"tool_id":"a","record_id":"1","ciphertext":"0g","nonce":"11","updated_at":"u"},)" +
           e1 + "]}",
       1},
      {R"({"server_time":"t","records":[{"tool_id":"a","record_id":"1","ciphertext":"abc","nonce":"11","updated_at":"u"}]})",
       0},
      {R"({"server_time":"t","records":[{"tool_id":"a","record_id":"1","ciphertext":"\u0030\u0030","nonce":"11","updated_at":"u"}]})",
       0},
      // Answers that do not decode still do not.
      {R"({"server_time":"t","records":[)" + e1 + "]", 0},
      {R"({"server_time":"t","records":[)" + e1 + "]} x", 0},
      {R"({"server_time":"t","records":[)" + e1 + ",]}", 0},
      {R"({"server_time":"t","records":{"a":)" + e1 + "}}", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    std::size_t taken = 0;
    const auto read = read_taken(c.text, taken);
    EXPECT_EQ(summary(read), summary(record::decode_text<http::PullResp>(c.text)));
    EXPECT_EQ(taken, c.taken);
  }
}

}  // namespace
