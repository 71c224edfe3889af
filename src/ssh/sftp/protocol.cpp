/*
 * Encodes and decodes SFTP values in big-endian byte order. Writer appends integers,
 * length-prefixed strings and byte strings, and ATTRS to its buffer, and each method returns the
 * writer so calls chain. Reader takes the same values from a span, advancing pos_, and returns
 * nullopt once the input runs short. In ATTRS, a flags word says which fields follow, in a fixed
 * order that both sides keep.
 */
#include "ssh/sftp/protocol.hpp"

namespace ssh::sftp {
namespace {

// Flag bits of an ATTRS block in SFTP version 3.
constexpr std::uint32_t kAttrSize = 0x1, kAttrUidGid = 0x2, kAttrPermissions = 0x4, kAttrTimes = 0x8,
                        kAttrExtended = 0x80000000;

}  // namespace

Writer& Writer::u8(std::uint8_t v) {
  out_.push_back(v);
  return *this;
}

Writer& Writer::u32(std::uint32_t v) {
  // Most significant byte first: 0x01020304 goes out as 01 02 03 04.
  for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
  return *this;
}

Writer& Writer::u64(std::uint64_t v) {
  u32(static_cast<std::uint32_t>(v >> 32));
  return u32(static_cast<std::uint32_t>(v));
}

Writer& Writer::str(std::string_view s) {
  u32(static_cast<std::uint32_t>(s.size()));
  out_.insert(out_.end(), s.begin(), s.end());
  return *this;
}

Writer& Writer::bytes(std::span<const std::uint8_t> b) {
  u32(static_cast<std::uint32_t>(b.size()));
  out_.insert(out_.end(), b.begin(), b.end());
  return *this;
}

Writer& Writer::attrs(const Attrs& a) {
  std::uint32_t flags = 0;
  if (a.size) flags |= kAttrSize;
  // The wire carries uid and gid only as a pair, and likewise atime and mtime, so a pair with one
  // half missing is not sent. The extended flag is never set.
  if (a.uid && a.gid) flags |= kAttrUidGid;
  if (a.permissions) flags |= kAttrPermissions;
  if (a.atime && a.mtime) flags |= kAttrTimes;
  u32(flags);
  // Fields follow in flag-bit order: size, uid and gid, permissions, times. Reader::attrs reads
  // them in this order.
  if (flags & kAttrSize) u64(*a.size);
  if (flags & kAttrUidGid) u32(*a.uid).u32(*a.gid);
  if (flags & kAttrPermissions) u32(*a.permissions);
  if (flags & kAttrTimes) u32(*a.atime).u32(*a.mtime);
  return *this;
}

std::optional<std::uint8_t> Reader::u8() {
  if (pos_ >= in_.size()) return std::nullopt;
  return in_[pos_++];
}

std::optional<std::uint32_t> Reader::u32() {
  // Checking pos_ against the size first keeps the subtraction from wrapping.
  if (pos_ > in_.size() || in_.size() - pos_ < 4) return std::nullopt;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | in_[pos_++];
  return v;
}

std::optional<std::uint64_t> Reader::u64() {
  auto hi = u32();
  auto lo = u32();
  if (!hi || !lo) return std::nullopt;
  return (static_cast<std::uint64_t>(*hi) << 32) | *lo;
}

std::optional<std::string> Reader::str() {
  auto view = bytes();
  if (!view) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(view->data()), view->size());
}

std::optional<std::span<const std::uint8_t>> Reader::bytes() {
  auto n = u32();
  // The declared length must fit in the bytes left; after a successful u32, pos_ is within the
  // input, so the subtraction is exact.
  if (!n || in_.size() - pos_ < *n) return std::nullopt;
  auto view = in_.subspan(pos_, *n);
  pos_ += *n;
  return view;
}

std::optional<Attrs> Reader::attrs() {
  auto flags = u32();
  if (!flags) return std::nullopt;
  Attrs a;
  if (*flags & kAttrSize) {
    a.size = u64();
    if (!a.size) return std::nullopt;
  }
  if (*flags & kAttrUidGid) {
    a.uid = u32();
    a.gid = u32();
    if (!a.uid || !a.gid) return std::nullopt;
  }
  if (*flags & kAttrPermissions) {
    a.permissions = u32();
    if (!a.permissions) return std::nullopt;
  }
  if (*flags & kAttrTimes) {
    a.atime = u32();
    a.mtime = u32();
    if (!a.atime || !a.mtime) return std::nullopt;
  }
  // Extended pairs are read only to skip past them and are not kept; a short pair fails the whole
  // ATTRS.
  if (*flags & kAttrExtended) {
    auto count = u32();
    if (!count) return std::nullopt;
    // The count comes from the wire, but each pair takes at least 8 bytes or fails, so even a huge
    // count stops at the end of the input.
    for (std::uint32_t i = 0; i < *count; ++i) {
      auto type = str();
      auto data = str();
      if (!type || !data) return std::nullopt;
    }
  }
  return a;
}

}  // namespace ssh::sftp
