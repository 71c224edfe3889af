#pragma once
// The records of the transfer queue: a planned job, a task's visible snapshot, its
// status and the local choices (selections) that a batch starts from.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ssh/host_owner.hpp"
#include "util/json.hpp"
#include "util/random.hpp"

namespace ssh::transfer {

inline constexpr std::size_t kMaxBatchJobs = 100;
inline constexpr std::size_t kMaxSelections = 200;
inline constexpr std::chrono::seconds kSelectionLifetime{300};
inline constexpr std::size_t kMaxActiveTasks = 10000;
inline constexpr std::size_t kMaxTreeEntries = 10000;
inline constexpr int kMaxTreeDepth = 64;
inline constexpr std::size_t kKeptEndedTasks = 100;
inline constexpr std::size_t kTransferPermits = 2;

// Statuses 0 to 3 are active, 4 to 7 ended.
enum class TaskStatus { kQueued, kRunning, kFinalizing, kWaitingConflict, kCompleted, kFailed, kCancelled, kSkipped };
const char* to_string(TaskStatus status);
inline bool is_active(TaskStatus s) { return s <= TaskStatus::kWaitingConflict; }

enum class TransferDirection { kUpload, kDownload };
const char* to_string(TransferDirection direction);

enum class ConflictPolicy { kAsk, kSkip, kOverwrite };

// One planned transfer of a file or the creation of one folder.
struct TransferJob {
  std::string source;  // upload: local path as displayed; download: remote path
  std::string target;  // upload: remote path; download: local path as displayed
  std::optional<std::filesystem::path> local_path;
  TransferDirection direction = TransferDirection::kUpload;
  bool overwrite = false;
  bool is_directory = false;
  // A remote folder of a download: its entries left out of the plan because their
  // names are not UTF-8. The folder's task then ends failed, saying how many.
  std::uint32_t names_left_out = 0;
};

// What the interface polls, one per task.
struct TaskSnapshot {
  util::Uuid id;
  util::Uuid session_id;
  TransferDirection direction = TransferDirection::kUpload;
  std::string source;
  std::string target;
  TaskStatus status = TaskStatus::kQueued;
  std::uint64_t total_bytes = 0;
  std::uint64_t transferred_bytes = 0;
  std::optional<std::string> error;
  std::optional<std::string> error_code;
  std::string created_at;  // RFC 3339, "+00:00"
  bool is_directory = false;
  util::Uuid batch_id;
  util::Json to_json() const&;
  // Moves the texts into the answer: a queue of thousands answers without a second copy.
  util::Json to_json() &&;
};

// Files and folders to upload (1 to 100), or the folder that receives a download.
struct UploadPaths {
  std::vector<std::filesystem::path> paths;
};
struct DownloadDirectory {
  std::filesystem::path folder;  // canonical
};
using SelectionKind = std::variant<UploadPaths, DownloadDirectory>;

struct Selection {
  known_hosts::HostOwner owner;
  util::Uuid session_id;
  SelectionKind kind;
  std::chrono::steady_clock::time_point created;
};

// The remote name rule of downloads: 1 to 255 bytes, not "." or "..", no "/" or "\",
// no control character (U+0000–U+001F, U+007F–U+009F).
bool is_valid_download_name(std::string_view name);

}  // namespace ssh::transfer
