// kavo-account-server: the stand-in account server as a process, for end-to-end runs
// of kavo-invoke and the page tests. Prints its base URL on the first line of standard
// output and serves until standard input ends.
//
//   kavo-account-server [--phone PHONE CODE USER_ID]... [--email EMAIL PASSWORD USER_ID]...
//
// Each line on standard input that is a JSON object is a control request, answered with
// one JSON line on standard output (other lines are ignored):
//   {"cmd":"script","method":"POST","path":"/feedback","status":500,"body":{...}}
//       replies so from now on ("body" JSON or text; "delay_ms", "close": true and
//       "hold": true as in test_support::Reply); answers {"ok":true}
//   {"cmd":"clear_scripts"} / {"cmd":"release"} / {"cmd":"revoke_tokens"}
//   {"cmd":"seen","method":"POST","path":"/feedback"}
//       answers {"ok":true,"seen":[{"method","target","headers","body"}...]} (both
//       keys optional: without them every request so far)
//   {"cmd":"config","user_id":7} answers {"ok":true,"config":...} (null when none)

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "support/account_server.hpp"
#include "util/json.hpp"

namespace {

using util::Json;

Json seen_json(const test_support::Seen& s) {
  Json body = s.json();
  return Json{{"method", s.method},
              {"target", s.target},
              {"headers", s.headers},
              {"body", body.is_null() && !s.body.empty() ? Json(s.body) : body}};
}

Json control(test_support::AccountServer& server, const Json& request) {
  std::string cmd = request.value("cmd", std::string());
  if (cmd == "script") {
    test_support::Reply reply;
    reply.status = request.value("status", 200u);
    if (auto body = request.find("body"); body != request.end()) {
      reply = body->is_string() ? test_support::Reply::text(reply.status, body->get<std::string>())
                                : test_support::Reply::json(reply.status, *body);
    }
    reply.head_delay = std::chrono::milliseconds(request.value("delay_ms", 0));
    reply.close_without_answer = request.value("close", false);
    reply.hold = request.value("hold", false);
    server.script(request.value("method", std::string("GET")), request.value("path", std::string("/")), reply);
    return Json{{"ok", true}};
  }
  if (cmd == "clear_scripts") {
    server.clear_scripts();
    return Json{{"ok", true}};
  }
  if (cmd == "release") {
    server.release();
    return Json{{"ok", true}};
  }
  if (cmd == "revoke_tokens") {
    server.revoke_tokens();
    return Json{{"ok", true}};
  }
  if (cmd == "seen") {
    Json out = Json::array();
    auto list = request.contains("method")
                    ? server.seen(request.value("method", std::string()), request.value("path", std::string()))
                    : server.seen();
    for (const auto& s : list) out.push_back(seen_json(s));
    return Json{{"ok", true}, {"seen", out}};
  }
  if (cmd == "config") {
    auto config = server.config(request.value("user_id", std::int64_t{0}));
    return Json{{"ok", true}, {"config", config ? *config : Json(nullptr)}};
  }
  return Json{{"ok", false}, {"error", "unknown control request: " + cmd}};
}

}  // namespace

int main(int argc, char** argv) {
  test_support::AccountServer server;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--phone" || arg == "--email") && i + 3 < argc) {
      std::string who = argv[i + 1], secret = argv[i + 2];
      std::int64_t user = std::strtoll(argv[i + 3], nullptr, 10);
      if (arg == "--phone") {
        server.add_phone(who, secret, user);
      } else {
        server.add_email(who, secret, user);
      }
      i += 3;
    } else {
      std::cerr << "usage: kavo-account-server [--phone PHONE CODE USER_ID]... [--email EMAIL PASSWORD USER_ID]...\n";
      return 64;
    }
  }
  std::cout << server.base_url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    Json request = Json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object()) continue;
    Json answer;
    try {
      answer = control(server, request);
    } catch (const std::exception& e) {
      answer = Json{{"ok", false}, {"error", e.what()}};
    }
    std::cout << util::dump_compact(answer) << std::endl;
  }
  return 0;
}
