#pragma once
// A whole application on a headless shell, for driving the API commands as the
// interface does.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <utility>

#include "app/app.hpp"
#include "commands/api/api_test_peers.hpp"
#include "platform/headless_shell.hpp"

namespace api_test {

struct Answer {
  lib::Outcome outcome;
  util::Json value;
};

class ApiApp {
 public:
  ApiApp() {
    // Requests to the local peers go direct, whatever proxy the machine sets.
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY", "no_proxy",
                             "NO_PROXY"}) {
      ::unsetenv(name);
    }
    shell_.set_data_dir(dir_.path() / "data");
    EXPECT_TRUE(app_.setup().ok());
  }
  ~ApiApp() { app_.runtime().shutdown(); }

  // Starts a command; the future settles with its answer.
  std::future<Answer> start(const std::string& command, util::Json args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    bool handled = app_.dispatch(lib::Invocation{command, std::move(args), "tool-api",
                                                 [promise](lib::Outcome outcome, util::Json value) {
                                                   promise->set_value(Answer{outcome, std::move(value)});
                                                 }});
    EXPECT_TRUE(handled) << command;
    return future;
  }

  Answer call(const std::string& command, util::Json args) {
    auto future = start(command, std::move(args));
    if (future.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
      ADD_FAILURE() << command << " did not answer";
      return Answer{lib::Outcome::kError, util::Json("no answer")};
    }
    return future.get();
  }

  // send_api_request with a fresh request id.
  Answer send(const util::Json& input, std::string id = util::random_hex128()) {
    return call("send_api_request", util::Json{{"input", input}, {"requestId", std::move(id)}});
  }

  state::AppState& state() { return app_.state(); }
  const std::filesystem::path& dir() const { return dir_.path(); }
  platform::HeadlessShell& shell() { return shell_; }

 private:
  TempDir dir_;
  platform::HeadlessShell shell_;
  app::App app_{shell_};
};

// A request as the interface sends it: all 15 keys, nothing enabled.
inline util::Json request(std::string method, std::string url) {
  return util::Json{{"method", std::move(method)},
                    {"url", std::move(url)},
                    {"query", util::Json::array()},
                    {"headers", util::Json::array()},
                    {"cookies", util::Json::array()},
                    {"proxy_mode", ""},
                    {"proxy_url", ""},
                    {"auth_type", ""},
                    {"auth_token", ""},
                    {"auth_username", ""},
                    {"auth_password", ""},
                    {"body_type", ""},
                    {"body", ""},
                    {"form", util::Json::array()},
                    {"timeout_seconds", 30}};
}

inline util::Json row(std::string key, std::string value, bool enabled = true) {
  return util::Json{{"key", std::move(key)}, {"value", std::move(value)}, {"enabled", enabled}};
}

inline util::Json form_row(std::string key, std::string value, std::string type) {
  return util::Json{{"key", std::move(key)}, {"value", std::move(value)}, {"enabled", true}, {"value_type", std::move(type)}};
}

// The echo route's record of the request, from a successful answer.
inline util::Json echoed(const Answer& a) {
  EXPECT_EQ(a.outcome, lib::Outcome::kOk) << a.value.dump();
  if (a.outcome != lib::Outcome::kOk) return util::Json::object();
  return util::Json::parse(a.value["body"].get<std::string>());
}

// Every value of a request header (name compared without case) in arrival order.
inline std::vector<std::string> header_values(const util::Json& echo, std::string name) {
  std::vector<std::string> out;
  for (const auto& h : echo["headers"]) {
    std::string n = h[0];
    if (n.size() == name.size() && strncasecmp(n.c_str(), name.c_str(), n.size()) == 0) out.push_back(h[1]);
  }
  return out;
}

inline std::string error_text(const Answer& a) {
  EXPECT_EQ(a.outcome, lib::Outcome::kError) << a.value.dump();
  return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
}

}  // namespace api_test
