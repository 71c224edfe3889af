/*
 * Dispatches one command, as the shell would, and blocks the calling thread until its answer
 * callback fires or 60 s pass.
 */
#pragma once
// Calls commands on a dispatcher the way the shell does and waits for the answer.

#include <chrono>
#include <future>
#include <string>

#include "lib/dispatcher.hpp"

namespace test_support {

struct Answer {
  lib::Outcome outcome;
  util::Json value;
  bool handled = true;
};

inline Answer call(lib::Dispatcher& d, const std::string& command, util::Json args = util::Json::object(),
                   const std::string& window = "main") {
  // Shared so the promise stays alive inside the callback even after a timeout has made `call`
  // return.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  bool handled = d.dispatch(lib::Invocation{command, std::move(args), window,
                                            [promise](lib::Outcome o, util::Json v) {
                                              promise->set_value(Answer{o, std::move(v)});
                                            }});
  // An unhandled command answers at once, with `handled` false and no wait.
  if (!handled) return Answer{lib::Outcome::kRejected, util::Json(lib::not_found_text(command)), false};
  // On a timeout the result is `kError` with `handled` still true.
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    return Answer{lib::Outcome::kError, util::Json("no answer within 60 s"), true};
  }
  return future.get();
}

}  // namespace test_support
