/*
 * Maps each SftpError to a code string for the interface and to the Chinese text shown as context;
 * InvalidPath and InvalidName share the code "invalid_path".
 */
#include "ssh/sftp/sftp_error.hpp"

namespace ssh::sftp {

const char* code(SftpError e) {
  switch (e) {
    // Both cases share one code, so only text() tells a bad path from a bad name.
    case SftpError::InvalidPath:
    case SftpError::InvalidName:
      return "invalid_path";
    case SftpError::NotReady:
      return "sftp_not_ready";
    case SftpError::StaleCursor:
      return "stale_cursor";
    case SftpError::ReadFailed:
      return "sftp_read";
    case SftpError::OperationFailed:
      return "sftp_operation";
    case SftpError::Conflict:
      return "conflict";
    case SftpError::InvalidType:
      return "invalid_type";
    case SftpError::WrongOwner:
      return "wrong_owner";
    case SftpError::DeletePermission:
      return "delete_permission";
    case SftpError::DirectoryNotEmpty:
      return "directory_not_empty";
    case SftpError::DeleteLimit:
      return "delete_limit";
    case SftpError::DeleteChanged:
      return "delete_changed";
  }
  // Every enumerator returns inside the switch, so this line is reached only for a value outside
  // them, such as an integer cast to SftpError; it falls back to the generic operation code.
  return "sftp_operation";
}

std::string_view text(SftpError e) {
  switch (e) {
    case SftpError::InvalidPath:
      return "无效的远程路径";
    case SftpError::InvalidName:
      return "无效的远程文件名";
    case SftpError::NotReady:
      return "SFTP 会话尚未就绪";
    case SftpError::StaleCursor:
      return "目录游标已过期";
    case SftpError::ReadFailed:
      return "远程目录读取失败";
    case SftpError::OperationFailed:
      return "远程文件操作失败";
    case SftpError::Conflict:
      return "远程目标已存在";
    case SftpError::InvalidType:
      return "远程文件类型不支持此操作";
    case SftpError::WrongOwner:
      return "SSH 会话属于另一个窗口";
    case SftpError::DeletePermission:
      return "没有权限删除远程文件或目录";
    case SftpError::DirectoryNotEmpty:
      return "文件夹非空，需要确认删除全部内容";
    case SftpError::DeleteLimit:
      return "递归删除最多 10000 项，目录深度最多 64 层";
    case SftpError::DeleteChanged:
      return "远程目录在删除期间发生变化，请刷新后重试";
  }
  // The same fallback for the text: the message of OperationFailed.
  return "远程文件操作失败";
}

}  // namespace ssh::sftp
