#include "http/content_coding.hpp"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <functional>

#include "util/ascii.hpp"
#include "util/c_handle.hpp"

namespace http {

namespace {

constexpr std::size_t kMaxCodings = 5;
constexpr std::size_t kPiece = 16 * 1024;
// zstd's window may be as large as the sender likes; 8 MiB (windowLog 23) is what HTTP
// senders are asked to stay within (RFC 8878 §3.1.1.1.2), and bounds what one body
// makes this process allocate.
constexpr int kMaxZstdWindowLog = 23;

// Receives one stage's output piece by piece; false stops the stage (the output is full).
using Sink = std::function<bool(std::string_view)>;

enum class Step { kDone, kStopped, kBad };

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

struct ContentDecoder::Stage {
  virtual ~Stage() = default;
  // Decodes all of `in` unless `sink` stops it; kBad sets `error`.
  virtual Step decode(std::string_view in, const Sink& sink, std::string& error) = 0;
  // The coded data reached its proper end.
  virtual bool ended() const = 0;
};

namespace {

// gzip and deflate. A gzip body may hold several members one after the other; bytes
// after the last one that start no member are ignored, as browsers do.
class ZlibStage final : public ContentDecoder::Stage {
 public:
  explicit ZlibStage(bool gzip) : gzip_(gzip) {}
  ~ZlibStage() override {
    if (open_) inflateEnd(&z_);
  }

  Step decode(std::string_view in, const Sink& sink, std::string& error) override {
    std::string joined;
    if (!open_) {
      // "deflate" is a zlib stream by the standard, and raw deflate data by many
      // servers' habit: the first two bytes tell which.
      if (!gzip_ && head_.size() + in.size() < 2) {
        head_.append(in);
        return Step::kDone;
      }
      if (!head_.empty()) {
        joined = head_ + std::string(in);
        in = joined;
        head_.clear();
      }
      if (!open(in, error)) return Step::kBad;
    }
    while (!in.empty()) {
      if (ended_) {
        if (!gzip_ || static_cast<unsigned char>(in.front()) != 0x1f) return Step::kDone;
        inflateReset(&z_);
        ended_ = false;
      }
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      z_.avail_in = static_cast<uInt>(in.size());
      for (;;) {
        std::array<char, kPiece> piece;
        z_.next_out = reinterpret_cast<Bytef*>(piece.data());
        z_.avail_out = static_cast<uInt>(piece.size());
        const int rc = inflate(&z_, Z_NO_FLUSH);
        const std::size_t made = piece.size() - z_.avail_out;
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
          error = std::string(gzip_ ? "gzip: " : "deflate: ") + (z_.msg ? z_.msg : "invalid data");
          return Step::kBad;
        }
        if (made > 0 && !sink(std::string_view(piece.data(), made))) return Step::kStopped;
        if (rc == Z_STREAM_END) {
          ended_ = true;
          break;
        }
        // All input taken and all output given: wait for more.
        if ((z_.avail_in == 0 && z_.avail_out != 0) || (rc == Z_BUF_ERROR && made == 0)) break;
      }
      const std::size_t used = in.size() - z_.avail_in;
      in.remove_prefix(used);
      if (!ended_ && used == 0) break;
    }
    return Step::kDone;
  }

  bool ended() const override { return ended_; }

 private:
  bool open(std::string_view first, std::string& error) {
    int window = 16 + MAX_WBITS;
    if (!gzip_) {
      const auto b0 = static_cast<unsigned char>(first[0]);
      const auto b1 = static_cast<unsigned char>(first[1]);
      const bool zlib_header = (b0 & 0x0f) == Z_DEFLATED && (b0 >> 4) + 8 <= MAX_WBITS && ((b0 << 8) | b1) % 31 == 0;
      window = zlib_header ? MAX_WBITS : -MAX_WBITS;
    }
    if (inflateInit2(&z_, window) != Z_OK) {
      error = "zlib failed to initialise";
      return false;
    }
    open_ = true;
    return true;
  }

  const bool gzip_;
  z_stream z_{};
  bool open_ = false;
  bool ended_ = false;
  std::string head_;  // the first byte of a deflate body, until the second comes
};

class BrotliStage final : public ContentDecoder::Stage {
 public:
  BrotliStage() : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}

  Step decode(std::string_view in, const Sink& sink, std::string& error) override {
    if (!state_) {
      error = "br: the decoder could not be made";
      return Step::kBad;
    }
    auto next_in = reinterpret_cast<const std::uint8_t*>(in.data());
    std::size_t avail_in = in.size();
    while (!ended_) {
      std::array<std::uint8_t, kPiece> piece;
      std::uint8_t* next_out = piece.data();
      std::size_t avail_out = piece.size();
      const auto rc = BrotliDecoderDecompressStream(state_.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
      if (rc == BROTLI_DECODER_RESULT_ERROR) {
        error = std::string("br: ") + BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_.get()));
        return Step::kBad;
      }
      const std::size_t made = piece.size() - avail_out;
      if (made > 0 && !sink(std::string_view(reinterpret_cast<const char*>(piece.data()), made))) {
        return Step::kStopped;
      }
      if (rc == BROTLI_DECODER_RESULT_SUCCESS) ended_ = true;
      if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) break;
    }
    return Step::kDone;
  }

  bool ended() const override { return ended_; }

 private:
  std::unique_ptr<BrotliDecoderState, util::CFree<&BrotliDecoderDestroyInstance>> state_;
  bool ended_ = false;
};

// A zstd body may hold several frames; it has ended when the last one is complete.
class ZstdStage final : public ContentDecoder::Stage {
 public:
  ZstdStage() : stream_(ZSTD_createDStream()) {
    if (stream_) ZSTD_DCtx_setParameter(stream_.get(), ZSTD_d_windowLogMax, kMaxZstdWindowLog);
  }

  Step decode(std::string_view in, const Sink& sink, std::string& error) override {
    if (!stream_) {
      error = "zstd: the decoder could not be made";
      return Step::kBad;
    }
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    for (;;) {
      std::array<char, kPiece> piece;
      ZSTD_outBuffer output{piece.data(), piece.size(), 0};
      const std::size_t taken = input.pos;
      const std::size_t rc = ZSTD_decompressStream(stream_.get(), &output, &input);
      if (ZSTD_isError(rc)) {
        error = std::string("zstd: ") + ZSTD_getErrorName(rc);
        return Step::kBad;
      }
      // A call that did nothing answers how much the next frame's header wants, which
      // says nothing of the frame that just ended.
      if (input.pos != taken || output.pos > 0) frame_open_ = rc != 0;
      if (output.pos > 0 && !sink(std::string_view(piece.data(), output.pos))) return Step::kStopped;
      if (input.pos == input.size && output.pos < output.size) break;
    }
    seen_ = seen_ || !in.empty();
    return Step::kDone;
  }

  bool ended() const override { return seen_ && !frame_open_; }

 private:
  std::unique_ptr<ZSTD_DStream, util::CFree<&ZSTD_freeDStream>> stream_;
  bool frame_open_ = false;
  bool seen_ = false;
};

std::unique_ptr<ContentDecoder::Stage> stage_for(std::string_view coding) {
  if (coding == "gzip" || coding == "x-gzip") return std::make_unique<ZlibStage>(true);
  if (coding == "deflate") return std::make_unique<ZlibStage>(false);
  if (coding == "br") return std::make_unique<BrotliStage>();
  if (coding == "zstd") return std::make_unique<ZstdStage>();
  return nullptr;
}

}  // namespace

util::Result<std::optional<ContentDecoder>> ContentDecoder::for_codings(std::span<const std::string> values) {
  std::vector<std::unique_ptr<Stage>> stages;
  for (const auto& value : values) {
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string coding = util::ascii_lower(trim_ows(rest.substr(0, comma)));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (coding.empty() || coding == "identity") continue;
      auto stage = stage_for(coding);
      if (!stage) return util::err(coding);
      if (stages.size() == kMaxCodings) return util::err("more than " + std::to_string(kMaxCodings) + " codings");
      stages.push_back(std::move(stage));
    }
  }
  if (stages.empty()) return std::optional<ContentDecoder>();
  // Undone in the reverse order of their applying.
  std::reverse(stages.begin(), stages.end());
  return std::optional<ContentDecoder>(ContentDecoder(std::move(stages)));
}

ContentDecoder::ContentDecoder(std::vector<std::unique_ptr<Stage>> stages) : stages_(std::move(stages)) {}
ContentDecoder::ContentDecoder(ContentDecoder&&) noexcept = default;
ContentDecoder& ContentDecoder::operator=(ContentDecoder&&) noexcept = default;
ContentDecoder::~ContentDecoder() = default;

ContentDecoder::Outcome ContentDecoder::feed(std::string_view in, std::string& out, std::size_t limit) {
  if (stopped_) return error_.empty() ? Outcome::kFull : Outcome::kFailed;
  bool full = false;
  bool bad = false;
  // Stage i hands its output to stage i + 1; the last one writes into `out`.
  std::function<bool(std::size_t, std::string_view)> pass = [&](std::size_t i, std::string_view data) {
    if (i == stages_.size()) {
      const std::size_t room = limit > out.size() ? limit - out.size() : 0;
      out.append(data.substr(0, room));
      full = data.size() > room;
      return !full;
    }
    const Step step = stages_[i]->decode(data, [&](std::string_view piece) { return pass(i + 1, piece); }, error_);
    if (step == Step::kBad) bad = true;
    return step == Step::kDone;
  };
  pass(0, in);
  if (bad) {
    stopped_ = true;
    return Outcome::kFailed;
  }
  if (full) {
    stopped_ = true;
    return Outcome::kFull;
  }
  return Outcome::kMore;
}

ContentDecoder::Outcome ContentDecoder::finish() {
  if (stopped_) return error_.empty() ? Outcome::kFull : Outcome::kFailed;
  for (const auto& stage : stages_) {
    if (!stage->ended()) {
      error_ = "the data ends before its coding does";
      stopped_ = true;
      return Outcome::kFailed;
    }
  }
  return Outcome::kMore;
}

}  // namespace http
