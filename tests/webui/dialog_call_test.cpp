#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "platform/headless_shell.hpp"
#include "platform/runtime.hpp"
#include "webui/dialog_call.hpp"
#include "webui/file_calls.hpp"

namespace {

namespace fs = std::filesystem;

struct Answer {
  lib::Outcome outcome;
  util::Json value;
};

Answer call(platform::HeadlessShell& shell, platform::Runtime& runtime, std::string_view command,
            const util::Json& args) {
  std::promise<Answer> promise;
  auto answered = promise.get_future();
  auto respond = [&promise](lib::Outcome o, util::Json v) { promise.set_value({o, std::move(v)}); };
  lib::Invocation invocation{std::string(command), args, "tool-api", respond};
  if (webui::owns_dialog_call(command)) {
    webui::handle_dialog_call(shell, runtime, std::move(invocation));
  } else {
    webui::handle_file_call(shell, std::move(invocation));
  }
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
  EXPECT_EQ(shell.dialog_requests().size(), 3u) << "a refused call opens no dialog";
  runtime.shutdown();
}

// The save dialog answers one path or null, and the path it answers (which need not exist)
// becomes writable through the file function; other paths stay refused.
TEST(SaveFileCall, AnswersOnePathThatThePageMayThenWrite) {
  platform::HeadlessShell shell;
  platform::Runtime runtime(2, 2);
  fs::path dir = fs::temp_directory_path() / ("kavo-save-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path target = dir / "network-capture.json";

  auto cancelled = call(shell, runtime, webui::kSaveFileCall, {{"title", "保存抓包记录"}});
  EXPECT_EQ(cancelled.outcome, lib::Outcome::kOk);
  EXPECT_TRUE(cancelled.value.is_null());

  auto unchosen = call(shell, runtime, webui::kWriteTextFileCall, {{"path", target.string()}, {"text", "{}"}});
  EXPECT_EQ(unchosen.outcome, lib::Outcome::kError) << "a path the user never chose is not writable";
  EXPECT_FALSE(fs::exists(target));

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
  EXPECT_NE(st.st_mode & 0044, 0u) << "a user's export is not narrowed to 0600";

  EXPECT_EQ(call(shell, runtime, webui::kSaveFileCall, {{"suggested_name", 1}}).outcome, lib::Outcome::kRejected);
  EXPECT_EQ(call(shell, runtime, webui::kWriteTextFileCall, {{"path", target.string()}}).outcome,
            lib::Outcome::kRejected);
  fs::remove_all(dir);
  runtime.shutdown();
}

}  // namespace
