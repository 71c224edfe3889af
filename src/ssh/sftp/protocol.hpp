#pragma once
// SFTP version 3 on the wire: packet types, status codes, file attributes, and the
// reading and writing of packet bodies. A packet is a 4-byte big-endian length, a
// type byte and (for everything after INIT/VERSION) a 4-byte request id.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ssh::sftp {

namespace fxp {
inline constexpr std::uint8_t kInit = 1, kVersion = 2, kOpen = 3, kClose = 4, kRead = 5, kWrite = 6, kLstat = 7,
                              kFstat = 8, kOpendir = 11, kReaddir = 12, kRemove = 13, kMkdir = 14, kRmdir = 15,
                              kRealpath = 16, kStat = 17, kRename = 18, kStatus = 101, kHandle = 102, kData = 103,
                              kName = 104, kAttrs = 105, kExtended = 200, kExtendedReply = 201;
}  // namespace fxp

namespace fx {
inline constexpr std::uint32_t kOk = 0, kEof = 1, kNoSuchFile = 2, kPermissionDenied = 3, kFailure = 4, kBadMessage = 5,
                               kOpUnsupported = 8;
}  // namespace fx

// Open flags of OPEN.
namespace open_flag {
inline constexpr std::uint32_t kRead = 0x01, kWrite = 0x02, kAppend = 0x04, kCreate = 0x08, kTruncate = 0x10,
                               kExclusive = 0x20;
}  // namespace open_flag

inline constexpr std::uint32_t kFileTypeMask = 0xF000;
inline constexpr std::uint32_t kTypeDirectory = 0x4000, kTypeFile = 0x8000, kTypeLink = 0xA000;

// The attributes the client reads; absent fields are nullopt.
struct Attrs {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> uid, gid;
  std::optional<std::uint32_t> permissions;
  std::optional<std::uint32_t> atime, mtime;
  // The directory rule of the removal: a permission attribute with bit 0x4000 set.
  bool is_directory_bit() const { return permissions && (*permissions & kTypeDirectory) != 0; }
};

struct NameEntry {
  std::string name;  // the file name as the server sent it (any bytes)
  std::string long_name;
  Attrs attrs;
};

// Appends protocol values to a packet body.
class Writer {
 public:
  Writer& u8(std::uint8_t v);
  Writer& u32(std::uint32_t v);
  Writer& u64(std::uint64_t v);
  Writer& str(std::string_view s);
  Writer& bytes(std::span<const std::uint8_t> b);  // as a string
  Writer& attrs(const Attrs& a);
  std::vector<std::uint8_t>& data() { return out_; }

 private:
  std::vector<std::uint8_t> out_;
};

// Reads protocol values from a packet body; every read fails (nullopt) past the end.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  std::optional<std::uint8_t> u8();
  std::optional<std::uint32_t> u32();
  std::optional<std::uint64_t> u64();
  std::optional<std::string> str();
  // A string's bytes in place (valid while the input is).
  std::optional<std::span<const std::uint8_t>> bytes();
  std::optional<Attrs> attrs();
  bool empty() const { return pos_ >= in_.size(); }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

// Extension names as OpenSSH announces them.
inline constexpr std::string_view kPosixRename = "posix-rename@openssh.com";
inline constexpr std::string_view kHardlink = "hardlink@openssh.com";

}  // namespace ssh::sftp
