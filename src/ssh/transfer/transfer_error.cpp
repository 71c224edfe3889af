/*
 * Maps each TransferErrorKind to its interface code and its shown text through one table indexed
 * by the enum's value. code() returns the row's code. text() starts from the row's text, adds the
 * leftover path for ResidualTemp, and adds a count sentence for an InvalidName that carries
 * names_left_out.
 */
#include "ssh/transfer/transfer_error.hpp"

namespace ssh::transfer {
namespace {

struct Row {
  const char* code;
  std::string_view text;
};

// In the order of TransferErrorKind.
constexpr Row kRows[] = {
    {"invalid_name", "无效的下载文件名"},
    {"batch_limit", "单次最多传输 100 个文件"},
    {"invalid_selection", "文件选择已失效"},
    {"wrong_owner", "文件选择属于另一个窗口"},
    {"wrong_session", "文件选择属于另一个 SSH 会话"},
    {"selection_limit", "待使用的文件选择已达到上限"},
    {"conflict", "目标文件已存在"},
    {"invalid_target_type", "覆盖目标不再是普通文件"},
    {"local_io", "本地文件操作失败"},
    {"remote_io", "远程文件传输失败"},
    {"unsupported_commit", "服务器不支持安全的无覆盖上传提交"},
    {"unsupported_overwrite", "服务器不支持原子覆盖上传"},
    {"source_changed", "传输源文件在传输期间发生变化"},
    {"cancelled", "传输已取消"},
    {"residual_temp", "临时文件清理失败："},
    {"unknown_finalization", "目标已提交，但临时文件清理结果未知"},
    {"queue_limit", "待处理传输已达到 10000 个上限"},
    {"tree_limit", "文件夹传输最多 10000 项，目录深度最多 64 层"},
    {"unsupported_local_type", "文件夹上传不支持符号链接或特殊文件"},
    {"unsupported_remote_type", "文件夹下载不支持符号链接或特殊文件"},
    {"invalid_directory_target", "远程目录位置已被文件或符号链接占用"},
    {"invalid_local_directory_target", "本地目录位置已被文件或符号链接占用"},
    {"unknown_task", "传输任务不存在"},
    {"wrong_session", "传输任务属于另一个 SSH 会话"},
    {"task_closed", "传输任务已经取消或完成"},
};
// A kind's row is found by its enum value, so the table must keep all 25 kinds in enum order.
// WrongSelectionSession and WrongTaskSession share the code "wrong_session".
static_assert(std::size(kRows) == 25);

}  // namespace

const char* TransferError::code() const { return kRows[static_cast<int>(kind)].code; }

std::string TransferError::text() const {
  std::string out(kRows[static_cast<int>(kind)].text);
  if (kind == TransferErrorKind::ResidualTemp) out += path;
  if (kind == TransferErrorKind::InvalidName && names_left_out > 0) {
    out += "：" + std::to_string(names_left_out) + " 个名称不是 UTF-8 的项目未下载";
  }
  return out;
}

}  // namespace ssh::transfer
