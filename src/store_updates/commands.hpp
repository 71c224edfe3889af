#pragma once
// The settings view's update and feedback commands: the three app-store update
// commands (this platform has no app store, so they answer "unsupported") and
// send_feedback, which posts to the account server.

#include <string>
#include <string_view>

#include "lib/dispatcher.hpp"

namespace store_updates {

inline constexpr std::string_view kStorePageFailed = "无法打开 Microsoft Store，请在商店中搜索 Kavo Velto";

// {code: "unsupported", hresult: null}: the store commands' error on this platform.
util::Json unsupported();

// `text` without white space (Unicode White_Space) at either end.
std::string trim(std::string_view text);

// The feedback body: {app_version, contact (trimmed; null when empty), diagnostics,
// message}, keys sorted.
util::Json feedback_body(const std::string& message, const std::string& contact, const util::Json& diagnostics);

// check_store_updates, install_store_updates, open_store_page, send_feedback.
void register_commands(lib::Dispatcher& dispatcher);

}  // namespace store_updates
