#pragma once
// A real application on the headless shell, in its own temporary data directory, and a
// way to call commands the way a window does while the test thread serves as the main
// thread.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "app/app.hpp"
#include "platform/headless_shell.hpp"
#include "util/random.hpp"

namespace kavo_test {

struct Answer {
  lib::Outcome outcome;
  util::Json value;
};

class HeadlessApp {
 public:
  HeadlessApp() : dir_(std::filesystem::temp_directory_path() / ("kavo-app-" + util::random_hex128())) {
    std::filesystem::create_directories(dir_);
    shell_.set_data_dir(dir_);
    ::setenv("KAVO_DB_PATH", (dir_ / "kavo-velto.db").c_str(), 1);
    app_ = std::make_unique<app::App>(shell_, 2);
    if (auto ok = app_->setup(); !ok) throw std::runtime_error(ok.error());
  }
  ~HeadlessApp() {
    app_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  platform::HeadlessShell& shell() { return shell_; }
  app::App& app() { return *app_; }

  // Starts a call; `done` turns true once it answered. The answer lands in `*out`.
  void start(const std::string& window, const std::string& cmd, util::Json args, std::shared_ptr<Answer> out,
             std::shared_ptr<std::atomic<bool>> done) {
    shell_.post_main([this, window, cmd, args = std::move(args), out, done]() mutable {
      bool found = app_->dispatch(lib::Invocation{cmd, std::move(args), window, [out, done](lib::Outcome o, util::Json v) {
                                                    *out = Answer{o, std::move(v)};
                                                    done->store(true);
                                                  }});
      if (!found) {
        *out = Answer{lib::Outcome::kRejected, util::Json(lib::not_found_text(cmd))};
        done->store(true);
      }
    });
  }

  // Serves the main queue on this thread until every flag is set.
  void pump_until(const std::vector<std::shared_ptr<std::atomic<bool>>>& flags) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      shell_.drain_main();
      bool all = true;
      for (const auto& f : flags) all = all && f->load();
      if (all) return;
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("call did not answer");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  Answer call(const std::string& window, const std::string& cmd, util::Json args = util::Json::object()) {
    auto out = std::make_shared<Answer>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    start(window, cmd, std::move(args), out, done);
    pump_until({done});
    shell_.drain_main();  // work the command posted without waiting for it
    return *out;
  }

 private:
  std::filesystem::path dir_;
  platform::HeadlessShell shell_;
  std::unique_ptr<app::App> app_;
};

}  // namespace kavo_test
