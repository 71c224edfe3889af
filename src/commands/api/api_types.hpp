#pragma once
// The records the API tool's interface and the native side exchange for one HTTP
// request. Keys are snake_case (the native side defines them), also inside the
// camelCase argument `input`. Read with `record::decode<ApiRequestInput>(json)`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/record.hpp"
#include "util/json.hpp"

namespace commands {

// One name/value row: query, header and cookie rows of a request, header rows of a
// response. Also read from [key, value, enabled].
struct ApiEntry {
  std::string key;
  std::string value;
  bool enabled = false;

  static constexpr std::string_view kRecordName = "ApiEntry";
  static constexpr bool kArrayForm = true;
  template <class F>
  static void fields(F& f, ApiEntry& r) {
    f.required("key", r.key);
    f.required("value", r.value);
    f.required("enabled", r.enabled);
  }

  util::Json to_json() const;
};

inline std::string default_form_value_type() { return "text"; }

// One row of a form or multipart body. `value_type` is "text" (also when empty) or
// "file" (then `value` is a local path). Also read from [key, value, enabled(, type)].
struct ApiFormEntry {
  std::string key;
  std::string value;
  bool enabled = false;
  std::string value_type = default_form_value_type();

  static constexpr std::string_view kRecordName = "ApiFormEntry";
  static constexpr bool kArrayForm = true;
  template <class F>
  static void fields(F& f, ApiFormEntry& r) {
    f.required("key", r.key);
    f.required("value", r.value);
    f.required("enabled", r.enabled);
    f.defaulted("value_type", r.value_type);
  }
};

// The description of one request. Only `cookies`, `proxy_mode` and `proxy_url` may be
// absent; unknown keys are ignored. Also read from an array of the 15 values in order.
struct ApiRequestInput {
  std::string method;
  std::string url;
  std::vector<ApiEntry> query;
  std::vector<ApiEntry> headers;
  std::vector<ApiEntry> cookies;
  std::string proxy_mode;
  std::string proxy_url;
  std::string auth_type;
  std::string auth_token;
  std::string auth_username;
  std::string auth_password;
  std::string body_type;
  std::string body;
  std::vector<ApiFormEntry> form;
  std::uint64_t timeout_seconds = 0;

  static constexpr std::string_view kRecordName = "ApiRequestInput";
  static constexpr bool kArrayForm = true;
  template <class F>
  static void fields(F& f, ApiRequestInput& r) {
    f.required("method", r.method);
    f.required("url", r.url);
    f.required("query", r.query);
    f.required("headers", r.headers);
    f.defaulted("cookies", r.cookies);
    f.defaulted("proxy_mode", r.proxy_mode);
    f.defaulted("proxy_url", r.proxy_url);
    f.required("auth_type", r.auth_type);
    f.required("auth_token", r.auth_token);
    f.required("auth_username", r.auth_username);
    f.required("auth_password", r.auth_password);
    f.required("body_type", r.body_type);
    f.required("body", r.body);
    f.required("form", r.form);
    f.required("timeout_seconds", r.timeout_seconds);
  }
};

// How a body that came with content codings (Content-Encoding) was read.
struct ApiContentCoding {
  std::string codings;              // as the server named them, lower-case: "gzip", "br, gzip"
  std::uint64_t received_bytes = 0;  // body bytes as they came, before decoding
  bool decoded = false;              // the body is the decoded one; else the bytes as they came
  std::string error;                 // why it was not decoded (an unknown coding, bad data)

  util::Json to_json() const;
};

// The answer of a request that got a response (any status code).
struct ApiResponseOutput {
  std::uint16_t status = 0;
  std::string status_text;
  std::uint64_t duration_ms = 0;
  std::uint64_t size_bytes = 0;  // body bytes kept (decoded ones when decoded), at most 5 MiB
  std::vector<ApiEntry> headers;
  std::string body;           // text, or Base64 of the bytes
  std::string body_encoding;  // "text" or "base64"
  bool truncated = false;
  // Set when the body came with content codings; null in JSON otherwise.
  std::optional<ApiContentCoding> content_coding;

  // The keys in declaration order.
  util::Json to_json() const;
};

}  // namespace commands
