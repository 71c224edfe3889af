#pragma once
// Decoding a response body's content codings (Content-Encoding) while the body arrives:
// gzip (also "x-gzip"), deflate (zlib-wrapped or raw, as servers send both), br and
// zstd, stacked in any order up to five deep; "identity" does nothing. The output is
// bounded, so a small body that expands without end (a "zip bomb") costs no more than
// the caller's limit. Not thread-safe; one decoder per body.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace http {

// The Accept-Encoding value that names every coding ContentDecoder reads.
inline constexpr std::string_view kAcceptedCodings = "gzip, deflate, br, zstd";

class ContentDecoder {
 public:
  enum class Outcome {
    kMore,    // everything given was decoded; more may follow
    kFull,    // the output reached its limit; the rest was not decoded
    kFailed,  // the data is not what its codings say (see error())
  };

  // The codings of a response, from the values of its Content-Encoding fields in the
  // order they came (each a comma-separated list, in the order the codings were
  // applied). nullopt when there is nothing to undo (no coding, or only identity).
  // An error names the first coding this decoder cannot read, or says there are too
  // many.
  static util::Result<std::optional<ContentDecoder>> for_codings(std::span<const std::string> values);

  ContentDecoder(ContentDecoder&&) noexcept;
  ContentDecoder& operator=(ContentDecoder&&) noexcept;
  ~ContentDecoder();

  // Decodes `in`, appending to `out` until it holds `limit` bytes. After kFull or
  // kFailed nothing more is decoded.
  Outcome feed(std::string_view in, std::string& out, std::size_t limit);
  // The body has ended: kFailed when a coding's data stopped short of its end.
  Outcome finish();

  // Why decoding failed ("gzip: incorrect header check"); empty before.
  const std::string& error() const { return error_; }

  struct Stage;

 private:
  explicit ContentDecoder(std::vector<std::unique_ptr<Stage>> stages);

  std::vector<std::unique_ptr<Stage>> stages_;  // in decoding order: the coding applied last first
  std::string error_;
  bool stopped_ = false;
};

}  // namespace http
