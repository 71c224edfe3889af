// The compact task records: the texts and the JSON they give back must be exactly those
// of the visible record they stand for.

#include "ssh/transfer/task_record.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "util/time.hpp"

namespace ssh::transfer {
namespace {

using namespace std::chrono_literals;

// Each case fills a record by hand, its source and target made through one PathTexts, then checks
// that the texts read back byte for byte, that the snapshot takes its session and batch ids from
// the shared batch, and that the JSON SnapshotWriter streams equals the compact dump of the
// snapshot's own JSON.
TEST(TaskRecord, TextsAndJsonAreThoseOfTheSnapshot) {
  const auto batch =
      std::make_shared<const TaskBatch>(TaskBatch{{"tool-ssh", util::Uuid::v4()}, util::Uuid::v4(), util::Uuid::v4()});
  // A nanosecond count with all nine fractional digits in use, so the creation text must keep full
  // precision rather than rounding.
  const auto when = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1765772400123456789));
  struct Case {
    const char* name;
    std::string source, target;
    std::optional<TransferError> error;
    TaskStatus status;
  };
  // The cases cover a bare name with no slash, quotes, backslashes and control bytes that JSON
  // must escape, non-ASCII text, malformed UTF-8 in both source and target, and an error built
  // from a path with a bad byte.
  const Case kCases[] = {
      {"plain", "/home/me/many/f1", "/srv/up/many/f1", std::nullopt, TaskStatus::kQueued},
      {"no folder part", "f1", "/f1", TransferError(TransferErrorKind::Conflict), TaskStatus::kWaitingConflict},
      {"quotes, controls, Chinese", "/tmp/\"a\\b\"/\x01\t文件", "/r/\x7f", std::nullopt, TaskStatus::kRunning},
      {"invalid UTF-8 (replaced)", "/tmp/bad\xff\xfe/x", "/r/x\xc3", std::nullopt, TaskStatus::kCompleted},
      {"residual path", "/r/a", "/l/a", TransferError::residual("/l/.kavo-download-\xff"), TaskStatus::kFailed},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PathTexts texts;
    TaskRecord r;
    r.id = util::Uuid::v4();
    r.batch = batch;
    r.source = texts.make(c.source);
    r.target = texts.make(c.target);
    r.created = when;
    r.error = c.error;
    // 2^40 bytes, a size past 32 bits, which must reach the JSON unchanged.
    r.total_bytes = 1ull << 40;
    r.transferred_bytes = 7;
    r.status = c.status;
    r.direction = TransferDirection::kDownload;
    r.is_directory = true;
    EXPECT_EQ(r.source.str(), c.source);
    EXPECT_EQ(r.target.str(), c.target);

    const TaskSnapshot s = r.snapshot();
    EXPECT_EQ(s.session_id, batch->session_id);
    EXPECT_EQ(s.batch_id, batch->id);
    EXPECT_EQ(s.created_at, "2025-12-15T04:20:00.123456789+00:00");
    EXPECT_EQ(s.error_code, c.error ? std::optional<std::string>(c.error->code()) : std::nullopt);
    std::string written;
    SnapshotWriter writer(written);
    writer.write(r);
    EXPECT_EQ(written, util::dump_compact(s.to_json()));
    // Only an upper bound is checked, so snapshot_json_size may reserve more than is written but
    // never less.
    EXPECT_LE(written.size(), snapshot_json_size(r));
  }
}

// Two records share each moment, so equal creation texts fall back to id order, as in the
// reference comparator below.
TEST(TaskRecord, OrderIsThatOfTheCreationTexts) {
  // Moments with 0, 3, 6 and 9 fractional digits: the record order must match the order
  // of their texts as bytes.
  const auto base = std::chrono::system_clock::time_point(std::chrono::seconds(1765772400));
  // Offsets either side of a whole second, and pairs such as 500ms and 500001us that share leading
  // digits, are where comparing times and comparing their texts could part ways.
  const std::chrono::nanoseconds kOffsets[] = {0ns, 1ns, 500ms, 500001us, 999999999ns, 1s, 1s + 100ms, 2s};
  std::vector<TaskRecord> records;
  for (auto offset : kOffsets) {
    for (int i = 0; i < 2; ++i) {
      TaskRecord r;
      r.id = util::Uuid::v4();
      r.created = base + offset;
      records.push_back(r);
    }
  }
  // Reversed so that the input is not already in order and both stable sorts have real work to do.
  std::reverse(records.begin(), records.end());
  std::vector<TaskRecord> by_text = records;
  std::stable_sort(records.begin(), records.end(), snapshot_order);
  std::stable_sort(by_text.begin(), by_text.end(), [](const TaskRecord& a, const TaskRecord& b) {
    const auto ta = util::rfc3339(a.created), tb = util::rfc3339(b.created);
    // The reference order: rfc3339 texts compared as bytes, then ids for equal texts.
    return ta != tb ? ta < tb : a.id < b.id;
  });
  for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].id, by_text[i].id) << i;
}

}  // namespace
}  // namespace ssh::transfer
