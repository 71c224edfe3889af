#include "webui/bridge.hpp"

#include "url/url.hpp"
#include "webui/assets.hpp"

namespace webui {

util::Result<BridgeCall> parse_call(std::string_view text) {
  util::BoundedJson parsed;
  try {
    // The arguments sit one level below the message.
    parsed = util::parse_bounded(text, util::kMaxJsonDepth + 1);
  } catch (const std::exception& e) {
    return util::err(std::string("bridge message is not JSON: ") + e.what());
  }
  const util::Json& v = parsed.value;
  if (!v.is_object()) return util::err("bridge message is not an object");
  for (const auto& [key, _] : v.items()) {
    if (key != "id" && key != "cmd" && key != "args") return util::err("bridge message has unknown key " + key);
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
    call.args = *args;
  }
  return call;
}

util::Json reply_message(const util::Json& id, lib::Outcome outcome, util::Json value) {
  util::Json m = {{"kind", "reply"}, {"id", id}, {"ok", outcome == lib::Outcome::kOk}};
  m[outcome == lib::Outcome::kOk ? "value" : "error"] = std::move(value);
  return m;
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

std::string message_script(std::string message_text) {
  return "document.dispatchEvent(new CustomEvent(\"kavo:message\", {detail: " +
         util::Json(std::move(message_text)).dump(-1, ' ', true) + "}));";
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
