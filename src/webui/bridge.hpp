#pragma once
// The page ↔ native protocol, independent of the web view.
//
// Page → native: {"id", "cmd", "args"} (args an object; absent means {}).
// Native → page, one of:
//   {"kind":"reply","id","ok":true,"value"} / {"kind":"reply","id","ok":false,"error"}
//   {"kind":"event","event","payload"}
//   {"kind":"channel","channel","message"}
// Errors travel as values, so object errors (SSH, store updates) arrive intact.
// A channel argument is {"$channel": ID} with an ID the page chose.

#include <optional>
#include <string>
#include <string_view>

#include "lib/dispatcher.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace webui {

struct BridgeCall {
  util::Json id;  // a string or an integer, echoed in the reply
  std::string cmd;
  util::Json args;
  std::optional<std::string> refusal;  // answer this instead of running the call
};

// An error for a message that cannot be answered (not JSON, no id, unknown keys). A
// message nested too deeply is answerable: it comes back with a refusal and no arguments.
util::Result<BridgeCall> parse_call(std::string_view text);

util::Json reply_message(const util::Json& id, lib::Outcome outcome, util::Json value);
// util::dump_compact(reply_message(id, outcome, V)) for a value V already written as
// compact JSON text, without reading it back.
std::string reply_message_text(const util::Json& id, lib::Outcome outcome, std::string_view value_text);
util::Json event_message(std::string_view event, const util::Json& payload);
util::Json channel_message(std::string_view channel, const util::Json& message);
// util::dump_compact(channel_message(channel, M)) for a message M already written as
// compact JSON text, without reading it back.
std::string channel_message_text(std::string_view channel, std::string_view message_text);
// The script that hands a message (compact JSON text) to the page as a "kavo:message"
// event whose detail is that text.
std::string message_script(std::string_view message_text);
// message_script(reply_message_text(id, outcome, value_text)), written in one pass.
std::string reply_message_script(const util::Json& id, lib::Outcome outcome, std::string_view value_text);
// message_script(channel_message_text(channel, message_text)), written in one pass.
std::string channel_message_script(std::string_view channel, std::string_view message_text);
// Appends `text` as a JavaScript string literal, quotes included, in ASCII: what
// util::Json(text).dump(-1, ' ', true) writes, so U+2028 and U+2029 are escaped too.
// Bytes that are not UTF-8 become U+FFFD.
void append_js_string(std::string& out, std::string_view text);

// The channel id an argument names, or "" when it names none.
std::string channel_id(const util::Json& arg);

enum class Navigation { kAllow, kOpenExternally, kBlock };
// Pages stay on the app origin (and about:blank); https links leave through the
// opener; everything else goes nowhere.
Navigation decide_navigation(std::string_view uri);
bool is_app_uri(std::string_view uri);

}  // namespace webui
