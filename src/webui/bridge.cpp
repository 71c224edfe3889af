#include "webui/bridge.hpp"

#include <array>
#include <cstring>
#include <cstdint>
#include <utility>

#include "lib/secret_call.hpp"
#include "url/url.hpp"
#include "util/echo.hpp"
#include "webui/assets.hpp"

namespace webui {

util::Result<BridgeCall> parse_call(std::string_view text) {
  util::BoundedJson parsed;
  try {
    // The arguments sit one level below the message.
    parsed = lib::parse_call_message(text, util::kMaxJsonDepth + 1);
  } catch (const std::exception& e) {
    return util::err("bridge message is not JSON: " + util::echo(e.what()));
  }
  util::Json& v = parsed.value;
  if (!v.is_object()) return util::err("bridge message is not an object");
  for (const auto& [key, _] : v.items()) {
    if (key != "id" && key != "cmd" && key != "args") return util::err("bridge message has unknown key " + util::echo(key));
  }
  auto id = v.find("id");
  auto cmd = v.find("cmd");
  if (id == v.end() || !(id->is_string() || id->is_number_integer())) return util::err("bridge message has no id");
  if (cmd == v.end() || !cmd->is_string()) return util::err("bridge message has no cmd");
  BridgeCall call{*id, cmd->get<std::string>(), util::Json::object(), std::nullopt};
  if (parsed.too_deep) {
    call.refusal = lib::too_deep_text(call.cmd);
    return call;
  }
  if (auto args = v.find("args"); args != v.end() && !args->is_null()) {
    if (!args->is_object()) return util::err("bridge message args is not an object");
    call.args = std::move(*args);  // no copy: a password among them is wiped where it is
  }
  return call;
}

util::Json reply_message(const util::Json& id, lib::Outcome outcome, util::Json value) {
  util::Json m = {{"kind", "reply"}, {"id", id}, {"ok", outcome == lib::Outcome::kOk}};
  m[outcome == lib::Outcome::kOk ? "value" : "error"] = std::move(value);
  return m;
}

namespace {

// A reply's text up to its value.
std::string reply_head(const util::Json& id, lib::Outcome outcome) {
  std::string head = R"({"kind":"reply","id":)";
  head += util::dump_compact(id);
  head += outcome == lib::Outcome::kOk ? R"(,"ok":true,"value":)" : R"(,"ok":false,"error":)";
  return head;
}

}  // namespace

std::string reply_message_text(const util::Json& id, lib::Outcome outcome, std::string_view value_text) {
  std::string text = reply_head(id, outcome);
  text.reserve(text.size() + value_text.size() + 1);
  text += value_text;
  text += '}';
  return text;
}

util::Json event_message(std::string_view event, const util::Json& payload) {
  return {{"kind", "event"}, {"event", event}, {"payload", payload}};
}

util::Json channel_message(std::string_view channel, const util::Json& message) {
  return {{"kind", "channel"}, {"channel", channel}, {"message", message}};
}

std::string channel_message_text(std::string_view channel, std::string_view message_text) {
  std::string text = R"({"kind":"channel","channel":)";
  text += util::dump_compact(util::Json(channel));
  text += R"(,"message":)";
  text += message_text;
  text += '}';
  return text;
}

namespace {

constexpr std::string_view kScriptHead = R"(document.dispatchEvent(new CustomEvent("kavo:message", {detail: )";
constexpr std::string_view kScriptTail = "}));";

// Printable ASCII other than the quote and the backslash: copied as it is. Everything a
// message's bulk is made of (terminal output travels as Base64 text) is in here.
constexpr std::array<bool, 256> make_plain_table() {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7f; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}
constexpr std::array<bool, 256> kPlain = make_plain_table();

// Whether any of the eight bytes in `w` is not plain; exact (no false answers either way).
constexpr bool has_special(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u, kHigh = 0x8080808080808080u;
  // A zero byte in v, for each v below: (v - 1) borrows into the high bit only there,
  // or above a zero byte, which is enough to know that there is one.
  const auto has_zero = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  const bool control = ((w - 0x20 * kOnes) & ~w & kHigh) != 0;  // a byte below 0x20
  const bool high = ((w | (w + kOnes)) & kHigh) != 0;            // 0x7f or above
  return control || high || has_zero(w ^ ('"' * kOnes)) || has_zero(w ^ ('\\' * kOnes));
}

// Where the run of plain bytes that starts at `i` ends: eight bytes at a time through
// the bulk of a message, then byte by byte to the exact end.
std::size_t plain_run_end(std::string_view text, std::size_t i) {
  while (text.size() - i >= 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    if (has_special(w)) break;
    i += 8;
  }
  while (i < text.size() && kPlain[static_cast<std::uint8_t>(text[i])]) ++i;
  return i;
}

void append_u_escape(std::string& out, std::uint32_t unit) {
  constexpr char kHex[] = "0123456789abcdef";
  const char escaped[6] = {'\\', 'u', kHex[(unit >> 12) & 0xf], kHex[(unit >> 8) & 0xf], kHex[(unit >> 4) & 0xf],
                           kHex[unit & 0xf]};
  out.append(escaped, sizeof escaped);
}

// The code point of the UTF-8 sequence at text[i], and its length; U+FFFD over one byte
// when the sequence is not well formed (overlong, a surrogate, past U+10FFFF, cut short).
std::pair<std::uint32_t, std::size_t> decode_utf8(std::string_view text, std::size_t i) {
  constexpr std::pair<std::uint32_t, std::size_t> kBad{0xfffd, 1};
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t lead = byte(i);
  std::size_t n;
  std::uint32_t cp, min;
  if (lead >= 0xc2 && lead <= 0xdf) {
    n = 2, cp = lead & 0x1fu, min = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    n = 3, cp = lead & 0x0fu, min = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    n = 4, cp = lead & 0x07u, min = 0x10000;
  } else {
    return kBad;
  }
  if (text.size() - i < n) return kBad;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return kBad;
    cp = (cp << 6) | (byte(i + k) & 0x3fu);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return kBad;
  return {cp, n};
}

// The literal's content, without its quotes.
void append_escaped(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // The plain run in one copy.
    std::size_t run = plain_run_end(text, i);
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;
    const auto c = static_cast<std::uint8_t>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: append_u_escape(out, c);
      }
      ++i;
      continue;
    }
    const auto [cp, size] = decode_utf8(text, i);
    if (cp < 0x10000) {
      append_u_escape(out, cp);
    } else {
      append_u_escape(out, 0xd7c0 + (cp >> 10));  // 0xd800 + ((cp - 0x10000) >> 10)
      append_u_escape(out, 0xdc00 + (cp & 0x3ff));
    }
    i += size;
  }
}

}  // namespace

void append_js_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  append_escaped(out, text);
  out += '"';
}

std::string message_script(std::string_view message_text) {
  std::string script;
  script.reserve(kScriptHead.size() + message_text.size() + 16 + kScriptTail.size());
  script += kScriptHead;
  append_js_string(script, message_text);
  script += kScriptTail;
  return script;
}

namespace {

// message_script of `envelope` + `value_text` + "}". The envelope's text is small; the
// value, usually the bulk, is escaped straight into the script after it rather than
// copied into an envelope first.
std::string enveloped_script(std::string_view envelope, std::string_view value_text) {
  std::string script;
  script.reserve(kScriptHead.size() + envelope.size() + value_text.size() + 32 + kScriptTail.size());
  script += kScriptHead;
  script += '"';
  append_escaped(script, envelope);
  append_escaped(script, value_text);
  script += "}\"";
  script += kScriptTail;
  return script;
}

}  // namespace

std::string reply_message_script(const util::Json& id, lib::Outcome outcome, std::string_view value_text) {
  return enveloped_script(reply_head(id, outcome), value_text);
}

std::string channel_message_script(std::string_view channel, std::string_view message_text) {
  std::string envelope = R"({"kind":"channel","channel":)";
  envelope += util::dump_compact(util::Json(channel));
  envelope += R"(,"message":)";
  return enveloped_script(envelope, message_text);
}

std::string channel_id(const util::Json& arg) {
  if (!arg.is_object() || arg.size() != 1) return "";
  auto it = arg.find("$channel");
  if (it == arg.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

bool is_app_uri(std::string_view uri) {
  auto parsed = url::Url::parse(uri);
  if (!parsed || parsed->scheme() != kScheme || !parsed->has_host()) return false;
  // Rebuild the origin from the parsed parts so that user info or a port cannot pass.
  return parsed->host().text == "localhost" && parsed->href().starts_with(std::string(kOrigin) + "/");
}

Navigation decide_navigation(std::string_view uri) {
  if (uri == "about:blank" || is_app_uri(uri)) return Navigation::kAllow;
  auto parsed = url::Url::parse(uri);
  if (parsed && parsed->scheme() == "https" && parsed->has_host() && !parsed->host().text.empty()) {
    return Navigation::kOpenExternally;
  }
  return Navigation::kBlock;
}

}  // namespace webui
