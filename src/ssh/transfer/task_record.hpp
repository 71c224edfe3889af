#pragma once
// How the task table keeps a task: compactly, since a folder batch queues up to 10,000
// of them. What the tasks of one batch have in common (owner, session, batch id) is held
// once per batch, a path text as its folder (shared by the batch's tasks in that folder)
// and its last name, the creation time as a number and an error as its kind. The
// visible record (TaskSnapshot) and its JSON are made from it when asked for.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ssh/host_owner.hpp"
#include "ssh/transfer/task.hpp"
#include "ssh/transfer/transfer_error.hpp"
#include "util/json.hpp"
#include "util/random.hpp"

namespace ssh::transfer {

// What every task of one batch shares. Immutable once made.
struct TaskBatch {
  known_hosts::HostOwner owner;
  util::Uuid session_id;
  util::Uuid id;
};

// A path text kept as its folder part (up to the last "/", shared) and the rest.
class PathText {
 public:
  PathText() = default;
  std::string str() const;
  std::size_t size() const { return (folder_ ? folder_->size() : 0) + name_.size(); }
  // Appends the text to `out`.
  void append_to(std::string& out) const;
  friend bool operator==(const PathText& a, const PathText& b) { return a.str() == b.str(); }

 private:
  friend class PathTexts;
  std::shared_ptr<const std::string> folder_;  // with its trailing "/"; none without one
  std::string name_;
};

// Makes the PathTexts of one batch, sharing each folder part among them.
// Not thread-safe; one per queued batch.
class PathTexts {
 public:
  PathText make(std::string_view text);

 private:
  std::map<std::string, std::shared_ptr<const std::string>, std::less<>> folders_;
};

// The visible part of a task: every field of its snapshot, compactly. Copyable.
struct TaskRecord {
  util::Uuid id;
  std::shared_ptr<const TaskBatch> batch;
  PathText source;
  PathText target;
  std::chrono::system_clock::time_point created;
  std::optional<TransferError> error;  // the last error; none when none
  std::uint64_t total_bytes = 0;
  std::uint64_t transferred_bytes = 0;
  TaskStatus status = TaskStatus::kQueued;
  TransferDirection direction = TransferDirection::kUpload;
  bool is_directory = false;

  TaskSnapshot snapshot() const;
};

// Snapshot order: by creation time (the order of their RFC 3339 texts), then by id.
bool snapshot_order(const TaskRecord& a, const TaskRecord& b);

// Writes the snapshot of `record` as a JSON object, exactly as TaskSnapshot::to_json
// serialised compactly (keys in the same order; invalid UTF-8 in a text replaced).
// One writer serves a whole answer.
class SnapshotWriter {
 public:
  explicit SnapshotWriter(std::string& out);
  void write(const TaskRecord& record);

 private:
  void text(std::string_view value);
  void path(const PathText& value);
  std::string& out_;
  util::Json scratch_;  // a text, reused for every escaped one
  nlohmann::detail::serializer<util::Json> escaper_;
};

// About the bytes of one record's JSON, for reserving the answer's text.
std::size_t snapshot_json_size(const TaskRecord& record);

}  // namespace ssh::transfer
