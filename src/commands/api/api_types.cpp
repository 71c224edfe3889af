/*
 * Turns the API tool's records into JSON objects whose keys are the field names. A response object
 * nests each of its header rows through `ApiEntry::to_json` and its content-coding record through
 * `ApiContentCoding::to_json`.
 */
#include "commands/api/api_types.hpp"

namespace commands {

util::Json ApiEntry::to_json() const {
  util::Json out = util::Json::object();
  out["key"] = key;
  out["value"] = value;
  out["enabled"] = enabled;
  return out;
}

util::Json ApiContentCoding::to_json() const {
  util::Json out = util::Json::object();
  out["codings"] = codings;
  out["received_bytes"] = received_bytes;
  out["decoded"] = decoded;
  out["error"] = error;
  return out;
}

util::Json ApiResponseOutput::to_json() const {
  util::Json rows = util::Json::array();
  for (const auto& h : headers) rows.push_back(h.to_json());
  util::Json out = util::Json::object();
  out["status"] = status;
  out["status_text"] = status_text;
  out["duration_ms"] = duration_ms;
  out["size_bytes"] = size_bytes;
  out["headers"] = std::move(rows);
  out["body"] = body;
  out["body_encoding"] = body_encoding;
  out["truncated"] = truncated;
  // Without content codings the key is still present, with the value null.
  out["content_coding"] = content_coding ? content_coding->to_json() : util::Json(nullptr);
  return out;
}

}  // namespace commands
