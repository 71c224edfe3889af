/*
 * Maps each LocalError to a stable machine code and to the Chinese message shown to the user; a
 * value outside the named members falls back to the Io code and text.
 */
#include "ssh/local/local_error.hpp"

namespace ssh::local {

const char* code(LocalError e) {
  switch (e) {
    case LocalError::Io:
      return "local_io";
    case LocalError::NotDirectory:
      return "local_not_directory";
    case LocalError::InvalidName:
      return "invalid_name";
    case LocalError::NotRegular:
      return "local_not_regular";
    case LocalError::BatchLimit:
      return "batch_limit";
    case LocalError::StaleCursor:
      return "stale_cursor";
  }
  // Reached only for a value that matches none of the cases above; it reads as a general I/O
  // failure.
  return "local_io";
}

std::string_view text(LocalError e) {
  switch (e) {
    case LocalError::Io:
      return "无法读取本地目录";
    case LocalError::NotDirectory:
      return "本地路径不是文件夹";
    case LocalError::InvalidName:
      return "无效的本地文件名";
    case LocalError::NotRegular:
      return "所选项目不是普通文件";
    case LocalError::BatchLimit:
      return "单次最多传输 100 个文件";
    case LocalError::StaleCursor:
      return "本地目录已变化，请刷新";
  }
  return "无法读取本地目录";
}

}  // namespace ssh::local
