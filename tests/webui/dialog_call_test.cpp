/*
 * Runs the page's dialog and file calls through a headless shell and checks their answers, their
 * refusals and the access they grant. The call helper sends each command to the dialog or the file
 * handler and waits on a promise for its single answer. queue_dialog_answer sets what the next
 * dialog returns, an empty queue answers as a cancelled dialog, and dialog_requests records each
 * dialog opened. A path becomes readable or writable only after an open or save dialog has
 * answered it, so the read and write tests call a dialog before they expect success.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "platform/headless_shell.hpp"
#include "platform/runtime.hpp"
#include "util/base64.hpp"
#include "webui/dialog_call.hpp"
#include "webui/file_calls.hpp"

namespace {

namespace fs = std::filesystem;

// What a handler passed to its respond callback: the outcome and the answered value.
struct Answer {
  lib::Outcome outcome;
  util::Json value;
};

// Sends the command to the handler that owns_dialog_call picks, then blocks on the promise, so a
// handler may answer from another thread. It must respond exactly once, because a second set_value
// on the same promise throws.
Answer call(platform::HeadlessShell& shell, platform::Runtime& runtime, std::string_view command,
            const util::Json& args) {
  std::promise<Answer> promise;
  auto answered = promise.get_future();
  auto respond = [&promise](lib::Outcome o, util::Json v) { promise.set_value({o, std::move(v)}); };
  // The third field names the calling window; the first test sees it come back as the dialog
  // request's window.
  lib::Invocation invocation{std::string(command), args, "tool-api", respond};
  if (webui::owns_dialog_call(command)) {
    webui::handle_dialog_call(shell, runtime, std::move(invocation));
  } else {
    webui::handle_file_call(shell, std::move(invocation));
  }
  // A handler that never answers shows up as a failed expectation here.
  EXPECT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return answered.get();
}

TEST(OpenFilesCall, AnswersTheChosenPathsOrNothingAndRefusesBadArguments) {
  platform::HeadlessShell shell;
  platform::Runtime runtime(2, 2);
  shell.queue_dialog_answer({"/tmp/a.bin", "/tmp/b c.txt"});

  auto chosen = call(shell, runtime, webui::kOpenFilesCall, {{"title", "选择要上传的文件"}});
  EXPECT_EQ(chosen.outcome, lib::Outcome::kOk);
  EXPECT_EQ(chosen.value, util::Json::array({"/tmp/a.bin", "/tmp/b c.txt"}));
  auto asked = shell.dialog_requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].window, "tool-api");
  EXPECT_EQ(asked[0].title, "选择要上传的文件");
  EXPECT_EQ(asked[0].kind, platform::DialogKind::kOpenFiles);

  // No queued answer: the user cancelled.
  auto cancelled = call(shell, runtime, webui::kOpenFilesCall, util::Json::object());
  EXPECT_EQ(cancelled.outcome, lib::Outcome::kOk);
  EXPECT_EQ(cancelled.value, util::Json::array());

  // One file only (the SSH tool's private key), with a file-type choice.
  shell.queue_dialog_answer({"/tmp/notes.md"});
  // With multiple set to false the request becomes a single-file open, and the filter's name and
  // extensions reach the dialog unchanged.
  auto one = call(shell, runtime, webui::kOpenFilesCall,
                  {{"title", "打开"},
                   {"multiple", false},
                   {"filters", {{{"name", "Markdown"}, {"extensions", {"md", "markdown"}}}}}});
  EXPECT_EQ(one.value, util::Json::array({"/tmp/notes.md"}));
  const auto last = shell.dialog_requests().back();
  EXPECT_EQ(last.kind, platform::DialogKind::kOpenFile);
  ASSERT_EQ(last.filters.size(), 1u);
  EXPECT_EQ(last.filters[0].name, "Markdown");
  EXPECT_EQ(last.filters[0].extensions, (std::vector<std::string>{"md", "markdown"}));

  // Each entry breaks one rule: a non-string title, a non-boolean multiple, filters that are not a
  // list, a filter without extensions, an empty extension, and arguments that are an array instead
  // of an object.
  const util::Json bad_args[] = {
      {{"title", 3}},
      {{"multiple", "no"}},
      {{"filters", "json"}},
      {{"filters", {{{"name", "JSON"}}}}},
      {{"filters", {{{"name", "JSON"}, {"extensions", {""}}}}}},
      util::Json::array(),
  };
  for (const auto& bad : bad_args) {
    auto refused = call(shell, runtime, webui::kOpenFilesCall, bad);
    EXPECT_EQ(refused.outcome, lib::Outcome::kRejected) << bad.dump();
  }
  // Three dialogs opened above (chosen, cancelled, one), so none of the six refused calls reached
  // the shell.
  EXPECT_EQ(shell.dialog_requests().size(), 3u) << "a refused call opens no dialog";
  runtime.shutdown();
}

// The save dialog answers one path or null, and the path it answers (which need not exist)
// becomes writable through the file function; other paths stay refused.
TEST(SaveFileCall, AnswersOnePathThatThePageMayThenWrite) {
  platform::HeadlessShell shell;
  platform::Runtime runtime(2, 2);
  // The process id keeps concurrent runs apart, and remove_all clears anything an earlier run with
  // the same id left.
  fs::path dir = fs::temp_directory_path() / ("kavo-save-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path target = dir / "network-capture.json";

  // Unlike an open, a cancelled save answers null.
  auto cancelled = call(shell, runtime, webui::kSaveFileCall, {{"title", "保存抓包记录"}});
  EXPECT_EQ(cancelled.outcome, lib::Outcome::kOk);
  EXPECT_TRUE(cancelled.value.is_null());

  // Well-formed arguments for a path never granted end in kError, not kRejected, which these tests
  // expect only for malformed arguments.
  auto unchosen = call(shell, runtime, webui::kWriteTextFileCall, {{"path", target.string()}, {"text", "{}"}});
  EXPECT_EQ(unchosen.outcome, lib::Outcome::kError) << "a path the user never chose is not writable";
  EXPECT_FALSE(fs::exists(target));

  // The file does not exist yet; the save dialog answering it is what grants the write.
  shell.queue_dialog_answer({target});
  auto chosen = call(shell, runtime, webui::kSaveFileCall,
                     {{"title", "保存抓包记录"},
                      {"suggested_name", "network-capture.json"},
                      {"filters", {{{"name", "JSON"}, {"extensions", {"json"}}}}}});
  EXPECT_EQ(chosen.value, target.string());
  const auto asked = shell.dialog_requests().back();
  EXPECT_EQ(asked.kind, platform::DialogKind::kSave);
  EXPECT_EQ(asked.suggested_name, "network-capture.json");

  auto written =
      call(shell, runtime, webui::kWriteTextFileCall, {{"path", target.string()}, {"text", "{\n  \"版本\": 1\n}"}});
  EXPECT_EQ(written.outcome, lib::Outcome::kOk) << written.value.dump();
  std::ifstream in(target);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(body, "{\n  \"版本\": 1\n}");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // 0044 selects the group and other read bits; at least one of them must be set.
  EXPECT_NE(st.st_mode & 0044, 0u) << "a user's export is not narrowed to 0600";

  EXPECT_EQ(call(shell, runtime, webui::kSaveFileCall, {{"suggested_name", 1}}).outcome, lib::Outcome::kRejected);
  EXPECT_EQ(call(shell, runtime, webui::kWriteTextFileCall, {{"path", target.string()}}).outcome,
            lib::Outcome::kRejected);
  fs::remove_all(dir);
  runtime.shutdown();
}

// A byte pattern that does not repeat every 256 bytes, so a piece taken from the wrong offset
// shows: byte 0 is 0, but byte 256 is (256*131 + 1) & 0xff = 1.
std::string pattern_bytes(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 131 + i / 256) & 0xff);
  return bytes;
}

// A big file is read in pieces: each piece within the file, shorter at its end, empty past
// it, always with the file's size; only for a chosen path, and never more than 4 MiB at once.
TEST(ReadFileRangeCall, ReadsPiecesOfAChosenFileWithinTheLimit) {
  platform::HeadlessShell shell;
  platform::Runtime runtime(2, 2);
  fs::path dir = fs::temp_directory_path() / ("kavo-range-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path file = dir / "big.bin";
  // One full read plus 12345 bytes, so a full-size piece fits at offset 1000 and the file cannot
  // be read in one piece.
  const std::size_t size = webui::kMaxRangeBytes + 12345;
  const std::string bytes = pattern_bytes(size);
  std::ofstream(file, std::ios::binary) << bytes;

  auto unchosen = call(shell, runtime, webui::kReadFileRangeCall, {{"path", file.string()}, {"offset", 0}, {"length", 16}});
  EXPECT_EQ(unchosen.outcome, lib::Outcome::kError) << "a path the user never chose is not readable";
  EXPECT_NE(unchosen.value.get<std::string>().find("forbidden path"), std::string::npos);

  shell.queue_dialog_answer({file});
  // Choosing the file in an open dialog grants reads of it.
  ASSERT_EQ(call(shell, runtime, webui::kOpenFilesCall, {{"title", "选择文件"}}).value, util::Json::array({file.string()}));

  struct Case {
    std::uint64_t offset;
    std::uint64_t length;
    std::size_t expected;  // bytes answered
  };
  // Traced against size: offset size - 10 with length 100 answers the last 10 bytes, offsets at or
  // past the end answer 0, and a zero length answers 0; each answer still reports the whole size.
  const Case cases[] = {
      {0, 100, 100},
      {1000, webui::kMaxRangeBytes, webui::kMaxRangeBytes},
      {size - 10, 100, 10},  // the end of the file
      {size, 10, 0},         // at the end
      {size + 5000, 10, 0},  // past it
      {7, 0, 0},
  };
  for (const auto& c : cases) {
    auto answer = call(shell, runtime, webui::kReadFileRangeCall,
                       {{"path", file.string()}, {"offset", c.offset}, {"length", c.length}});
    ASSERT_EQ(answer.outcome, lib::Outcome::kOk) << answer.value.dump();
    EXPECT_EQ(answer.value["size"], size) << c.offset;
    auto data = util::base64_decode(answer.value["data"].get<std::string>());
    ASSERT_TRUE(data) << c.offset;
    ASSERT_EQ(data->size(), c.expected) << c.offset;
    // Skipped for empty answers, because substr throws when the offset is past the end, as in the
    // size + 5000 case.
    if (c.expected) {
      EXPECT_EQ(std::string(data->begin(), data->end()), bytes.substr(c.offset, c.expected)) << c.offset;
    }
  }

  // One byte over the limit is well-formed, so it fails with kError and a message naming the limit
  // instead of being rejected.
  auto over = call(shell, runtime, webui::kReadFileRangeCall,
                   {{"path", file.string()}, {"offset", 0}, {"length", webui::kMaxRangeBytes + 1}});
  EXPECT_EQ(over.outcome, lib::Outcome::kError);
  EXPECT_NE(over.value.get<std::string>().find("4 MiB"), std::string::npos) << over.value.dump();

  // A missing offset, a negative offset, a length given as text and a fractional offset are each
  // rejected as malformed.
  const util::Json bad_args[] = {
      {{"path", file.string()}, {"length", 10}},
      {{"path", file.string()}, {"offset", -1}, {"length", 10}},
      {{"path", file.string()}, {"offset", 0}, {"length", "10"}},
      {{"path", file.string()}, {"offset", 1.5}, {"length", 10}},
  };
  for (const auto& bad : bad_args) {
    EXPECT_EQ(call(shell, runtime, webui::kReadFileRangeCall, bad).outcome, lib::Outcome::kRejected) << bad.dump();
  }
  fs::remove_all(dir);
  runtime.shutdown();
}

// Bytes that are no text (NUL, 0xff) reach a saved file unchanged.
TEST(WriteFileCall, WritesBase64BytesToTheChosenPathOnly) {
  platform::HeadlessShell shell;
  platform::Runtime runtime(2, 2);
  fs::path dir = fs::temp_directory_path() / ("kavo-write-bytes-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path target = dir / "decoded.bin";
  // Ten bytes: the nine written, starting with NUL, plus the literal's terminating NUL, which the
  // explicit length keeps.
  const std::string bytes("\x00\xff\x10 text\xc3", 10);
  const std::string data = util::base64_encode(bytes);

  // Writing before a save dialog has answered the path fails and creates no file.
  EXPECT_EQ(call(shell, runtime, webui::kWriteFileCall, {{"path", target.string()}, {"data", data}}).outcome,
            lib::Outcome::kError);
  EXPECT_FALSE(fs::exists(target));

  shell.queue_dialog_answer({target});
  ASSERT_EQ(call(shell, runtime, webui::kSaveFileCall, {{"title", "保存"}}).value, target.string());
  auto written = call(shell, runtime, webui::kWriteFileCall, {{"path", target.string()}, {"data", data}});
  ASSERT_EQ(written.outcome, lib::Outcome::kOk) << written.value.dump();
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), bytes);

  // Data that is not valid base64, or no data at all, is rejected as malformed.
  EXPECT_EQ(call(shell, runtime, webui::kWriteFileCall, {{"path", target.string()}, {"data", "not base64!"}}).outcome,
            lib::Outcome::kRejected);
  EXPECT_EQ(call(shell, runtime, webui::kWriteFileCall, {{"path", target.string()}}).outcome, lib::Outcome::kRejected);
  fs::remove_all(dir);
  runtime.shutdown();
}

}  // namespace
