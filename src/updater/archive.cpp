/*
 * Checks and unpacks a downloaded update archive. verify_signature decodes a Base64 Ed25519 public
 * key and a detached signature to their exact lengths with libsodium, then checks the signature
 * over the archive bytes. gunzip inflates one gzip stream with zlib into a string capped at
 * max_size, and refuses truncated input and trailing bytes.
 */
#include "updater/archive.hpp"

#include <sodium.h>
#include <zlib.h>

#include <array>
#include <optional>
#include <vector>

namespace updater {
namespace {

bool sodium_ready() {
  // sodium_init answers 1 when libsodium was already initialised, so any value of zero or more
  // counts as ready.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Decodes standard Base64 into exactly `size` bytes.
std::optional<std::vector<unsigned char>> decode_exact(std::string_view b64, std::size_t size) {
  // The extra byte lets input that decodes to size + 1 bytes be caught by written != size, and
  // longer input makes the decode fail, so both are refused.
  std::vector<unsigned char> out(size + 1);
  std::size_t written = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), b64.data(), b64.size(), nullptr, &written, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != b64.data() + b64.size() || written != size) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

}  // namespace

util::Status verify_signature(std::string_view archive, std::string_view signature_b64,
                              std::string_view public_key_b64) {
  if (!sodium_ready()) return util::err("update signature check unavailable: libsodium failed to initialise");
  auto key = decode_exact(public_key_b64, crypto_sign_PUBLICKEYBYTES);
  if (!key) return util::err("update public key is not a Base64 Ed25519 key");
  auto signature = decode_exact(signature_b64, crypto_sign_BYTES);
  if (!signature) return util::err("update signature is not a Base64 Ed25519 signature");
  if (crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(archive.data()),
                                  archive.size(), key->data()) != 0) {
    return util::err("update signature does not match the downloaded archive");
  }
  return {};
}

util::Result<std::string> gunzip(std::string_view archive, std::size_t max_size) {
  z_stream z{};
  // 16 + MAX_WBITS makes zlib accept only a gzip wrapper.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return util::err("update archive: zlib failed to initialise");
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};

  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(archive.data()));
  z.avail_in = static_cast<uInt>(archive.size());
  // uInt can be narrower than size_t; a length that does not fit is refused rather than inflating
  // only part of the archive.
  if (archive.size() != z.avail_in) return util::err("update archive is too large");
  std::string out;
  std::array<char, 64 * 1024> chunk;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = chunk.size();
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      return util::err(std::string("update archive is not valid gzip: ") + (z.msg ? z.msg : "truncated"));
    }
    out.append(chunk.data(), chunk.size() - z.avail_out);
    // The limit is checked after each chunk, so at most 64 KiB beyond max_size is held before the
    // error.
    if (out.size() > max_size) return util::err("update archive unpacks to more than the size limit");
    if (rc == Z_STREAM_END) break;
    // All input is consumed yet output room is left without Z_STREAM_END: the stream ended early.
    if (z.avail_in == 0 && z.avail_out != 0) return util::err("update archive is not valid gzip: truncated");
  }
  // Bytes after the first stream, such as a second gzip member, are refused.
  if (z.avail_in != 0) return util::err("update archive has bytes after the gzip stream");
  return out;
}

}  // namespace updater
