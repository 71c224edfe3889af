#include "commands/api/api_response.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "commands/api/api_request_parts.hpp"
#include "http/status.hpp"
#include "util/ascii.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"

namespace commands {

namespace {

bool text_like(std::string_view type) {
  if (type.rfind("text/", 0) == 0) return true;
  for (std::string_view marker : {"json", "xml", "javascript", "x-www-form-urlencoded", "graphql"}) {
    if (type.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string_view status_text(std::uint16_t status) { return http::reason_phrase(status).value_or(std::string_view()); }

std::vector<ApiEntry> group_headers(const std::vector<std::pair<std::string, std::string>>& raw) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<const std::string*>> values;
  for (const auto& [name, value] : raw) {
    std::string key = util::ascii_lower(name);
    auto [it, fresh] = values.try_emplace(key);
    if (fresh) order.push_back(key);
    it->second.push_back(&value);
  }
  std::vector<ApiEntry> out;
  out.reserve(raw.size());
  for (const auto& key : order) {
    for (const auto* value : values[key]) out.push_back(ApiEntry{key, util::lossy_utf8(*value), true});
  }
  return out;
}

std::string response_content_type(const std::vector<std::pair<std::string, std::string>>& raw) {
  for (const auto& [name, value] : raw) {
    if (util::ascii_lower(name) != "content-type") continue;
    for (unsigned char c : value) {
      if (c != '\t' && (c < 0x20 || c > 0x7e)) return "";
    }
    return util::ascii_lower(value);
  }
  return "";
}

void encode_body(std::string bytes, std::string_view content_type, ApiResponseOutput& out) {
  out.size_bytes = bytes.size();
  if (text_like(content_type)) {
    out.body = util::lossy_utf8(bytes);
    out.body_encoding = "text";
  } else if (util::is_valid_utf8(bytes)) {
    out.body = std::move(bytes);
    out.body_encoding = "text";
  } else {
    out.body = util::base64_encode(bytes);
    out.body_encoding = "base64";
  }
}

}  // namespace commands
