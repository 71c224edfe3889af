/*
 * Builds the JSON forms of the account records, nesting each record's own to_json so that a
 * snapshot carries its configuration and preferences as objects.
 */
#include "account/records.hpp"

namespace account {

util::Json Preferences::to_json() const {
  return util::Json{{kFocusMode, markdown_focus_mode}, {kTypewriterMode, markdown_typewriter_mode}};
}

util::Json Config::to_json() const {
  return util::Json{{"installed_tools", installed_tools}, {"preferences", preferences.to_json()}};
}

util::Json Cache::to_json() const {
  util::Json waiting = util::Json::object();
  for (const auto& [key, value] : pending) waiting[key] = value;  // std::map: sorted keys
  return util::Json{{"config", config.to_json()}, {"pending", std::move(waiting)}};
}

// An absent user id is written as null, and pending here is the boolean flag rather than the map.
util::Json Snapshot::to_json() const {
  return util::Json{{"status", status},
                    {"config", config.to_json()},
                    {"pending", pending},
                    {"user_id", user_id ? util::Json(*user_id) : util::Json(nullptr)},
                    {"packaged", packaged}};
}

}  // namespace account
