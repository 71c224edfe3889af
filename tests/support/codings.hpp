/*
 * Compresses a whole test body in one call with the coding that `encode` is given. The three
 * deflate forms share `deflate_with` and differ only in the zlib window bits, which choose a gzip
 * wrapper, a zlib wrapper or none. Brotli and zstd each size a buffer to their library's
 * worst-case bound, then shrink it to what was written. Any encoder failure throws
 * `std::runtime_error`.
 */
#pragma once
// Bodies coded the way servers code them (gzip, deflate with and without its zlib
// wrapper, br, zstd), made with the libraries' own encoders, for the tests of what
// reads them.

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace test_support {

enum class Coding { kGzip, kZlibDeflate, kRawDeflate, kBrotli, kZstd };

inline std::string deflate_with(std::string_view data, int window_bits) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // The buffer is sized so that a single `Z_FINISH` call can finish the stream; if it cannot, `rc`
  // is not `Z_STREAM_END` and the function throws.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

inline std::string encode(Coding coding, std::string_view data) {
  switch (coding) {
    case Coding::kGzip:
      // 16 + MAX_WBITS (31 with the usual 15) asks zlib for a gzip header and trailer.
      return deflate_with(data, 16 + MAX_WBITS);
    case Coding::kZlibDeflate:
      return deflate_with(data, MAX_WBITS);
    case Coding::kRawDeflate:
      // A negative value gives raw deflate, with no header and no checksum.
      return deflate_with(data, -MAX_WBITS);
    case Coding::kBrotli: {
      std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
      std::size_t size = out.size();
      if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                 reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                 reinterpret_cast<std::uint8_t*>(out.data()))) {
        throw std::runtime_error("BrotliEncoderCompress");
      }
      out.resize(size);
      return out;
    }
    case Coding::kZstd: {
      std::string out(ZSTD_compressBound(data.size()), '\0');
      // Level 3 is used; `size` is either the byte count or an error code that `ZSTD_isError`
      // recognises.
      const std::size_t size = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
      if (ZSTD_isError(size)) throw std::runtime_error("ZSTD_compress");
      out.resize(size);
      return out;
    }
  }
  // Reached only for a value outside the enum, and returns the data unchanged.
  return std::string(data);
}

}  // namespace test_support
