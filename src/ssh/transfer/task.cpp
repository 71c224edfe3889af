/*
 * Turns a task's status and direction into their wire words, builds the JSON object of a task
 * snapshot and checks a remote name against the download name rule; the rvalue to_json moves the
 * snapshot's texts into the answer and the const overload reuses it on a copy.
 */
#include "ssh/transfer/task.hpp"

#include "ssh/sftp/remote_path.hpp"

namespace ssh::transfer {

const char* to_string(TaskStatus status) {
  switch (status) {
    case TaskStatus::kQueued:
      return "queued";
    case TaskStatus::kRunning:
      return "running";
    case TaskStatus::kFinalizing:
      return "finalizing";
    case TaskStatus::kWaitingConflict:
      return "waiting_conflict";
    case TaskStatus::kCompleted:
      return "completed";
    case TaskStatus::kFailed:
      return "failed";
    case TaskStatus::kCancelled:
      return "cancelled";
    case TaskStatus::kSkipped:
      return "skipped";
  }
  // Reached only for a value outside the listed statuses, which then reads as "failed".
  return "failed";
}

const char* to_string(TransferDirection direction) {
  return direction == TransferDirection::kUpload ? "upload" : "download";
}

// Copies the snapshot and converts the copy, so both overloads write the same keys in the same
// order.
util::Json TaskSnapshot::to_json() const& { return TaskSnapshot(*this).to_json(); }

util::Json TaskSnapshot::to_json() && {
  // An absent text becomes JSON null; a present one is moved out of the snapshot.
  auto optional_text = [](std::optional<std::string>& s) {
    return s ? util::Json(std::move(*s)) : util::Json(nullptr);
  };
  util::Json out = util::Json::object();
  out["id"] = id.to_string();
  out["session_id"] = session_id.to_string();
  out["direction"] = to_string(direction);
  out["source"] = std::move(source);
  out["target"] = std::move(target);
  out["status"] = to_string(status);
  out["total_bytes"] = total_bytes;
  out["transferred_bytes"] = transferred_bytes;
  out["error"] = optional_text(error);
  out["error_code"] = optional_text(error_code);
  out["created_at"] = std::move(created_at);
  out["is_directory"] = is_directory;
  out["batch_id"] = batch_id.to_string();
  return out;
}

bool is_valid_download_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  // Both "/" and "\" are refused, so "a/b" and "a\b" fail while "a.b" passes.
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  return !sftp::has_control_character(name);
}

}  // namespace ssh::transfer
