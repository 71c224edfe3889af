#pragma once
// The one place JSON text becomes a util::Json. nlohmann's own DOM builders insert
// every key through ordered_map::operator[], which scans the members so far, so an
// object of n keys costs n²/2 comparisons; this builder appends members directly and
// finds a repeated key through a hash index per object (built once an object grows
// past a handful of keys), so reading is linear in the text.
//
// Used through nlohmann's SAX reader (Json::sax_parse). Not thread-safe; one builder
// reads one text.

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/secret.hpp"

namespace util {

enum class DuplicateKeys {
  kRefuse,    // stop at the first key an object names twice
  kKeepLast,  // as the JSON library does: the key keeps its first place and its last value
};

enum class TooDeep {
  kRefuse,    // stop at the first array or object past the limit
  kLeaveOut,  // skip it without building it (and its key, in an object); note it and go on
};

struct JsonBuildRules {
  std::size_t max_depth;  // the outermost array or object is level 1
  DuplicateKeys duplicates;
  TooDeep too_deep;
};

class JsonBuilder {
 public:
  // `root` receives the document; it must outlive the builder.
  JsonBuilder(Json& root, JsonBuildRules rules);
  ~JsonBuilder();
  JsonBuilder(const JsonBuilder&) = delete;
  JsonBuilder& operator=(const JsonBuilder&) = delete;

  // What stopped the reading (sax_parse answered false), if anything.
  enum class Stop { kNone, kSyntax, kDuplicate, kTooDeep };
  Stop stop() const { return stop_; }
  // For kDuplicate: the key named twice.
  const std::string& duplicate_key() const { return duplicate_key_; }
  // For kSyntax: the parser's exception (a Json::parse_error or Json::out_of_range).
  std::exception_ptr syntax_error() const { return syntax_error_; }
  // Whether TooDeep::kLeaveOut skipped any part of the text.
  bool left_out() const { return left_out_; }

  // The text's string values of members named `key` were read beforehand (in text
  // order; nullopt for one left to the reader) and blanked: each such value the reader
  // reports is replaced by the next of `values`. Both must outlive the builder.
  void spare(std::string_view key, std::vector<std::optional<Secret>>& values);

  // The SAX interface nlohmann's reader calls.
  bool null();
  bool boolean(bool b);
  bool number_integer(Json::number_integer_t n);
  bool number_unsigned(Json::number_unsigned_t n);
  bool number_float(Json::number_float_t n, const std::string& text);
  bool string(std::string& s);
  bool binary(Json::binary_t& b);
  bool start_object(std::size_t size_hint);
  bool key(std::string& k);
  bool end_object();
  bool start_array(std::size_t size_hint);
  bool end_array();
  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& ex) {
    stop_ = Stop::kSyntax;
    syntax_error_ = std::make_exception_ptr(ex);
    return false;
  }

 private:
  struct Frame;

  bool open(Json::value_t type);
  bool close();
  // Puts a finished scalar or a new container where the reader is; answers where it went.
  Json* place(Json&& value);

  Json& root_;
  JsonBuildRules rules_;
  std::vector<Frame> frames_;  // the open containers, outermost first
  std::size_t skipping_ = 0;   // depth inside a part TooDeep::kLeaveOut is skipping
  Stop stop_ = Stop::kNone;
  std::string duplicate_key_;
  std::exception_ptr syntax_error_;
  bool left_out_ = false;
  std::string_view spared_key_;
  std::vector<std::optional<Secret>>* spared_ = nullptr;
  std::size_t next_spared_ = 0;
  bool spared_value_next_ = false;  // the last key read was spared_key_
};

// util::parse_bounded, except that the string values of members named `secret_key` (at
// any depth) never pass through the JSON reader's own buffers, which it grows and frees
// without wiping: they are decoded straight into wiped storage and blanked in a copy of
// the text (wiped after) that the reader reads instead. `value` gets them as they were.
// The caller wipes `text`, and the strings of `value` once it is done with them.
BoundedJson parse_bounded_sparing(std::string_view text, std::size_t max_depth, std::string_view secret_key);

// Reads JSON text this process wrote itself (a reply, a message) as Json::parse does,
// throwing its exceptions, but in time linear in the text however many keys an object has.
Json parse_own_text(std::string_view text);

}  // namespace util
