#pragma once
// The errors of the remote file commands, each with the code the interface maps to
// its own text and the Chinese text shown as the error's context.

#include <string_view>

#include "util/result.hpp"

namespace ssh::sftp {

enum class SftpError {
  InvalidPath,
  InvalidName,
  NotReady,
  StaleCursor,
  ReadFailed,
  OperationFailed,
  Conflict,
  InvalidType,
  WrongOwner,
  DeletePermission,
  DirectoryNotEmpty,
  DeleteLimit,
  DeleteChanged,
};

const char* code(SftpError e);
std::string_view text(SftpError e);

template <class T = void>
using SftpResult = util::Result<T, SftpError>;

}  // namespace ssh::sftp
