#pragma once
// The rules every remote path of the SFTP browser and the transfers is built with.
// A name is 1 to 255 bytes of UTF-8, not "." or "..", without "/" and without control
// characters (U+0000-U+001F, U+007F-U+009F). A path is 1 to 4096 bytes, absolute and
// without control characters; normalised it is "/" or "/a/b" without empty, "." or
// ".." parts ("/.." stays "/").

#include <string>
#include <string_view>

#include "ssh/sftp/sftp_error.hpp"

namespace ssh::sftp {

inline constexpr std::size_t kMaxNameBytes = 255;
inline constexpr std::size_t kMaxPathBytes = 4096;

// True when `s` holds a control character, or is not UTF-8 (which no name the
// interface sends can be).
bool has_control_character(std::string_view s);

SftpResult<> validate_remote_name(std::string_view name);
SftpResult<std::string> normalize_remote_path(std::string_view path);
// The name's error first, then the directory's.
SftpResult<std::string> join_remote(std::string_view directory, std::string_view name);

}  // namespace ssh::sftp
