#pragma once
// The application as the API window drives it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "commands/api/api_test_peers.hpp"
#include "support/test_app.hpp"
#include "util/random.hpp"

namespace api_test {

using test_support::Answer;

// Requests to the local peers go direct, whatever proxy the machine sets.
inline void clear_proxy_environment() {
  for (const char* name :
       {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    ::unsetenv(name);
  }
}

class ApiApp : public test_support::TestApp {
 public:
  explicit ApiApp(std::shared_ptr<platform::Keychain> keychain)
      : TestApp((clear_proxy_environment(), std::move(keychain))) {}

  // send_api_request from the API window, with a fresh request id.
  Answer send(const util::Json& input, std::string id = util::random_hex128()) {
    return call("tool-api", "send_api_request", util::Json{{"input", input}, {"requestId", std::move(id)}});
  }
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
  return util::Json{
      {"key", std::move(key)}, {"value", std::move(value)}, {"enabled", true}, {"value_type", std::move(type)}};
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
