/*
 * Tests the JSON tool's saved document through a whole test application, calling commands as the
 * "tool-json" window does. save_json_tool_document writes the mode and text into
 * json-tool/document.json under the data folder, and load_json_tool_document reads them back.
 * save_json_tool_document_part stages numbered pieces that a later save with "parts" joins in
 * front of the text it carries. The cases check a size bound on the written file, counting its
 * JSON frame and escapes; refusals for an unknown mode or another window; and the 0600 file mode.
 * They also check that every refused save and every damaged file leaves the old file byte for
 * byte, with no temporary file left beside it.
 */
#include "commands/json_tool/json_tool_document.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <vector>

#include "support/test_app.hpp"

namespace {

using util::Json;

using test_support::read_file;

// A failed answer may carry a JSON string or some other value; a string gives its raw text so it
// compares equal to the error constants, and anything else is dumped.
std::string error_text(const test_support::Answer& a) { return a.value.is_string() ? a.value.get<std::string>() : a.value.dump(); }

// Callers add "parts" to this object when the save closes a run of staged parts.
Json save_args(std::string mode, std::string text) { return Json{{"mode", std::move(mode)}, {"text", std::move(text)}}; }

// A document of many lines with text beyond ASCII and characters JSON escapes.
std::string big_document(std::size_t bytes) {
  // Rows are appended until the text reaches the requested size, so the result is at least that
  // long and overshoots by less than one row plus the closing bytes.
  std::string text = "{\"rows\": [\n";
  for (int i = 0; text.size() < bytes; ++i) {
    // Each row holds a multi-byte UTF-8 character and backslash-escaped quotes, which are escaped
    // a second time when the text is written inside the document file.
    text += "  {\"id\": " + std::to_string(i) + ", \"name\": \"行 \\\"" + std::to_string(i) + "\\\"\"},\n";
  }
  // The closing tab and newline are further characters that JSON must escape, so the round trip
  // has to restore them exactly.
  return text + "  {}\n]}\t\n";
}

TEST(JsonToolDocument, KeepsABigDocumentAndItsModeAcrossOpenings) {
  test_support::TestApp app(test_support::memory_keychain(), {.windows = {"tool-json"}});
  const auto file = app.data_dir() / "json-tool" / "document.json";

  // Before any save, loading answers null rather than an error.
  EXPECT_EQ(app.call("tool-json", "load_json_tool_document").value, nullptr) << "nothing kept yet";

  // 3 << 20 is 3,145,728 bytes, so the saved text is at least that long.
  const std::string text = big_document(3 << 20);
  auto saved = app.call("tool-json", "save_json_tool_document", save_args("yaml", text));
  ASSERT_TRUE(saved.ok()) << saved.value;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the permission bits are compared: read and write for the owner, nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto loaded = app.call("tool-json", "load_json_tool_document");
  ASSERT_TRUE(loaded.ok()) << loaded.value;
  EXPECT_EQ(loaded.value.at("mode"), "yaml");
  EXPECT_EQ(loaded.value.at("text").get<std::string>(), text);

  // A later, smaller document replaces it whole; the folder holds no temporary file.
  ASSERT_TRUE(app.call("tool-json", "save_json_tool_document", save_args("auto", "[1]")).ok());
  // The exact bytes show the file's shape: two-space indent, mode before text, and no trailing
  // newline. The next test derives its frame size from this same shape.
  EXPECT_EQ(read_file(file), "{\n  \"mode\": \"auto\",\n  \"text\": \"[1]\"\n}");
  std::size_t entries = 0;
  // Each directory entry adds one; a count of one means the save renamed its temporary file away
  // instead of leaving it in the folder.
  for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) entries += (void(e), 1);
  EXPECT_EQ(entries, 1u);
}

TEST(JsonToolDocument, RefusesWhatItCannotKeepAndLeavesTheOldFile) {
  test_support::TestApp app(test_support::memory_keychain(), {.windows = {"tool-json", "tool-api"}});
  const auto file = app.data_dir() / "json-tool" / "document.json";
  // Seeds a known file so each refused save below can be compared against it.
  ASSERT_TRUE(app.call("tool-json", "save_json_tool_document", save_args("json", "{\"kept\": true}")).ok());
  const std::string before = read_file(file);

  const std::size_t cap = commands::kMaxJsonToolDocumentBytes;
  // The file around the text: {\n  "mode": "json",\n  "text": "…"\n}
  const std::size_t frame = std::string("{\n  \"mode\": \"json\",\n  \"text\": \"\"\n}").size();
  struct Case {
    const char* name;
    const char* window;
    Json args;
    std::string error;
  };
  // Cap / 2 newlines are each written as the two characters \n, giving a file of about cap + frame
  // bytes even though the text is half the bound.
  const Case kCases[] = {
      {"one byte past the bound", "tool-json", save_args("json", std::string(cap - frame + 1, 'a')),
       std::string(commands::kJsonToolDocumentTooLarge)},
      // Escaping makes the file bigger than the text: a text under the bound is refused.
      {"escaped past the bound", "tool-json", save_args("json", std::string(cap / 2, '\n')),
       std::string(commands::kJsonToolDocumentTooLarge)},
      {"text over the bound", "tool-json", save_args("json", std::string(cap + 1, 'b')),
       std::string(commands::kJsonToolDocumentTooLarge)},
      {"unknown mode", "tool-json", save_args("xml", "<a/>"), std::string(commands::kJsonToolBadMode)},
      {"another window", "tool-api", save_args("json", "{}"), std::string(commands::kJsonToolWrongWindow)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto answer = app.call(c.window, "save_json_tool_document", c.args);
    EXPECT_FALSE(answer.ok());
    EXPECT_EQ(error_text(answer), c.error);
    EXPECT_EQ(read_file(file), before) << "the old file stays";
  }
  // Loading is also refused to any window but "tool-json".
  EXPECT_EQ(error_text(app.call("tool-api", "load_json_tool_document")), commands::kJsonToolWrongWindow);

  // Exactly at the bound is kept.
  auto at_bound = app.call("tool-json", "save_json_tool_document", save_args("json", std::string(cap - frame, 'c')));
  EXPECT_TRUE(at_bound.ok()) << at_bound.value;
  // Cap − frame letters give a file of exactly cap bytes, so the bound is inclusive.
  EXPECT_EQ(std::filesystem::file_size(file), cap);
}

TEST(JsonToolDocument, ADamagedFileIsReportedNotReplacedByNothing) {
  test_support::TestApp app(test_support::memory_keychain(), {.windows = {"tool-json"}});
  const auto file = app.data_dir() / "json-tool" / "document.json";
  std::filesystem::create_directories(file.parent_path());
  // Each content is broken in a different way: not JSON, an array instead of an object, no "text"
  // key, and an unknown mode.
  for (const char* content : {"{oops", "[\"text\"]", "{\"mode\": \"json\"}", "{\"mode\": \"csv\", \"text\": \"\"}"}) {
    SCOPED_TRACE(content);
    { std::ofstream(file, std::ios::trunc) << content; }
    auto answer = app.call("tool-json", "load_json_tool_document");
    EXPECT_FALSE(answer.ok());
    // rfind with position 0 checks for a prefix: the message starts with the damaged-file constant
    // and may go on with detail.
    EXPECT_EQ(error_text(answer).rfind(commands::kJsonToolDocumentDamaged, 0), 0u) << error_text(answer);
    // A failed load leaves the broken file in place rather than overwriting it.
    EXPECT_EQ(read_file(file), content);
  }
}

Json part_args(std::uint32_t index, std::string text) { return Json{{"index", index}, {"text", std::move(text)}}; }

TEST(JsonToolDocument, ADocumentSentInPartsIsKeptAsIfSentWhole) {
  test_support::TestApp app(test_support::memory_keychain(), {.windows = {"tool-json"}});
  const auto file = app.data_dir() / "json-tool" / "document.json";
  const std::string text = big_document(3 << 20);
  // The single-call file is kept as the reference, then replaced by a small one, so the final
  // comparison can only pass if the parted save rewrites it in full.
  ASSERT_TRUE(app.call("tool-json", "save_json_tool_document", save_args("json", text)).ok());
  const std::string whole = read_file(file);
  ASSERT_TRUE(app.call("tool-json", "save_json_tool_document", save_args("auto", "[]")).ok());

  // A save cut short (the page closed) is forgotten when the next one starts with part 0.
  ASSERT_TRUE(app.call("tool-json", "save_json_tool_document_part", part_args(0, "abandoned")).ok());
  // The cuts split the text into three pieces: the first two go as parts 0 and 1, and the third is
  // the save's own text.
  const std::size_t cut1 = text.size() / 3, cut2 = 2 * text.size() / 3;
  ASSERT_TRUE(app.call("tool-json", "save_json_tool_document_part", part_args(0, text.substr(0, cut1))).ok());
  ASSERT_TRUE(app.call("tool-json", "save_json_tool_document_part", part_args(1, text.substr(cut1, cut2 - cut1))).ok());
  auto args = save_args("json", text.substr(cut2));
  // Two parts were staged before this call, indexes 0 and 1.
  args["parts"] = 2;
  auto saved = app.call("tool-json", "save_json_tool_document", args);
  ASSERT_TRUE(saved.ok()) << saved.value;
  EXPECT_EQ(read_file(file), whole) << "the same file as one call writes";
}

TEST(JsonToolDocument, PartsOutOfOrderOrPastTheBoundSaveNothing) {
  test_support::TestApp app(test_support::memory_keychain(), {.windows = {"tool-json", "tool-api"}});
  const auto file = app.data_dir() / "json-tool" / "document.json";
  ASSERT_TRUE(app.call("tool-json", "save_json_tool_document", save_args("json", "{\"kept\": true}")).ok());
  const std::string before = read_file(file);
  const std::size_t cap = commands::kMaxJsonToolDocumentBytes;
  const std::string incomplete(commands::kJsonToolPartsIncomplete), too_large(commands::kJsonToolDocumentTooLarge);

  struct Call {
    const char* window;
    Json args;          // a part's, or the save's (with "mode")
    std::string error;  // empty: accepted
  };
  // Each save carries the text "]" and claims the given number of staged parts.
  auto save = [](std::uint32_t parts) {
    auto a = save_args("json", "]");
    a["parts"] = parts;
    return a;
  };
  struct Case {
    const char* name;
    std::vector<Call> calls;
  };
  // "parts past the bound": (cap − 10) + 11 staged bytes is cap + 1, so the second part is refused
  // before any framing is added. "the last part past the bound": a part of exactly cap bytes is
  // accepted, but the save's "]" plus the frame pushes the file over the bound.
  const Case kCases[] = {
      {"a part skipped",
       {{"tool-json", part_args(0, "["), ""},
        {"tool-json", part_args(2, "1"), incomplete},
        {"tool-json", save(2), incomplete}}},
      {"fewer parts than the save says", {{"tool-json", part_args(0, "["), ""}, {"tool-json", save(2), incomplete}}},
      {"a save of parts without any", {{"tool-json", save(1), incomplete}}},
      {"parts past the bound",
       {{"tool-json", part_args(0, std::string(cap - 10, 'a')), ""},
        {"tool-json", part_args(1, std::string(11, 'b')), too_large},
        {"tool-json", save(2), incomplete}}},
      {"the last part past the bound",
       {{"tool-json", part_args(0, std::string(cap, 'a')), ""}, {"tool-json", save(1), too_large}}},
      {"a part from another window",
       {{"tool-api", part_args(0, "["), std::string(commands::kJsonToolWrongWindow)},
        {"tool-json", save(1), incomplete}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const auto& call : c.calls) {
      // Only a save's arguments carry "mode", and that key picks which command is called.
      const bool is_save = call.args.contains("mode");
      auto answer =
          app.call(call.window, is_save ? "save_json_tool_document" : "save_json_tool_document_part", call.args);
      if (call.error.empty()) {
        EXPECT_TRUE(answer.ok()) << answer.value;
      } else {
        EXPECT_FALSE(answer.ok());
        EXPECT_EQ(error_text(answer), call.error);
      }
    }
    EXPECT_EQ(read_file(file), before) << "the old file stays";
  }
}

}  // namespace
