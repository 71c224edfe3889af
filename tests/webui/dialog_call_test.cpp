#include <gtest/gtest.h>

#include <future>

#include "platform/headless_shell.hpp"
#include "platform/runtime.hpp"
#include "webui/dialog_call.hpp"

namespace {

struct Answer {
  lib::Outcome outcome;
  util::Json value;
};

Answer call(platform::HeadlessShell& shell, platform::Runtime& runtime, const util::Json& args) {
  std::promise<Answer> promise;
  auto answered = promise.get_future();
  webui::open_files(shell, runtime, "tool-api", args,
                    [&promise](lib::Outcome o, util::Json v) { promise.set_value({o, std::move(v)}); });
  EXPECT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return answered.get();
}

TEST(OpenFilesCall, AnswersTheChosenPathsOrNothingAndRefusesABadTitle) {
  platform::HeadlessShell shell;
  platform::Runtime runtime(2, 2);
  shell.queue_dialog_answer({"/tmp/a.bin", "/tmp/b c.txt"});

  auto chosen = call(shell, runtime, {{"title", "选择要上传的文件"}});
  EXPECT_EQ(chosen.outcome, lib::Outcome::kOk);
  EXPECT_EQ(chosen.value, util::Json::array({"/tmp/a.bin", "/tmp/b c.txt"}));
  auto asked = shell.dialog_requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].window, "tool-api");
  EXPECT_EQ(asked[0].title, "选择要上传的文件");
  EXPECT_EQ(asked[0].kind, platform::DialogKind::kOpenFiles);

  // No queued answer: the user cancelled.
  auto cancelled = call(shell, runtime, util::Json::object());
  EXPECT_EQ(cancelled.outcome, lib::Outcome::kOk);
  EXPECT_EQ(cancelled.value, util::Json::array());

  // One file only (the SSH tool's private key).
  shell.queue_dialog_answer({"/tmp/id_ed25519"});
  auto one = call(shell, runtime, {{"title", "选择私钥"}, {"multiple", false}});
  EXPECT_EQ(one.value, util::Json::array({"/tmp/id_ed25519"}));
  EXPECT_EQ(shell.dialog_requests().back().kind, platform::DialogKind::kOpenFile);

  for (const auto& bad : {util::Json{{"title", 3}}, util::Json{{"multiple", "no"}}}) {
    auto refused = call(shell, runtime, bad);
    EXPECT_EQ(refused.outcome, lib::Outcome::kRejected) << bad.dump();
  }
  EXPECT_EQ(shell.dialog_requests().size(), 3u);
  runtime.shutdown();
}

}  // namespace
