#pragma once
// The account state that the interface shows, and the per-user configuration cache
// kept in the meta table of the local store. JSON forms keep their keys in the order
// of the fields below; `pending` is written with its keys sorted.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/record.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace account {

// Where the bearer token of the signed-in account is kept: a secret, so it lives in
// the keychain rather than in the store.
inline constexpr std::string_view kTokenService = "com.kavovelto.account";
inline constexpr std::string_view kTokenAccount = "token";

inline constexpr std::string_view kFocusMode = "markdown_focus_mode";
inline constexpr std::string_view kTypewriterMode = "markdown_typewriter_mode";

struct Preferences {
  bool markdown_focus_mode = false;
  bool markdown_typewriter_mode = false;

  static constexpr std::string_view kRecordName = "Preferences";
  static constexpr record::Unknown kUnknown = record::Unknown::kRefuse;
  template <class F>
  static void fields(F& f, Preferences& r) {
    f.defaulted(kFocusMode, r.markdown_focus_mode);
    f.defaulted(kTypewriterMode, r.markdown_typewriter_mode);
  }
  util::Json to_json() const;
  bool operator==(const Preferences&) const = default;
};

struct Config {
  std::vector<std::string> installed_tools{"markdown", "api"};
  Preferences preferences;

  static constexpr std::string_view kRecordName = "Config";
  static constexpr record::Unknown kUnknown = record::Unknown::kRefuse;
  template <class F>
  static void fields(F& f, Config& r) {
    f.defaulted("installed_tools", r.installed_tools);
    f.defaulted("preferences", r.preferences);
  }
  util::Json to_json() const;
  bool operator==(const Config&) const = default;
};

// One user's cache: the configuration and the preference changes the server has not
// yet accepted (preference name → the JSON value that was set).
struct Cache {
  Config config;
  std::map<std::string, util::Json> pending;

  static constexpr std::string_view kRecordName = "Cache";
  template <class F>
  static void fields(F& f, Cache& r) {
    f.required("config", r.config);
    f.required("pending", r.pending);
  }
  util::Json to_json() const;
};

struct Snapshot {
  std::string status;  // guest, syncing, authenticated, offline, expired, signed_out_offline
  Config config;
  bool pending = false;
  std::optional<std::int64_t> user_id;
  bool packaged = false;

  util::Json to_json() const;
  bool operator==(const Snapshot&) const = default;
};

}  // namespace account
