#include "sync/engine.hpp"

#include <span>
#include <string>

#include "util/hex.hpp"
#include "util/random.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace record_sync {
namespace {

constexpr std::string_view kMarkdown = "markdown";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Whether a pulled entry stamped `theirs` replaces a local row stamped `ours`. Stamps
// are compared as moments: the server and older versions of this program write "Z"
// where this one writes "+00:00", and as text the two forms do not order. A local stamp
// that does not read at all loses to any readable one.
bool later_than_local(const util::Instant& theirs, const std::string& ours) {
  auto local = util::parse_rfc3339(ours);
  return !local || theirs > *local;
}

}  // namespace

util::Result<PushBatch> Engine::prepare_push() {
  auto rows = store_.unsynced();
  if (!rows) return util::err(std::move(rows).error());
  PushBatch batch;
  for (auto& row : *rows) {
    if (row.tool_id == kMarkdown || row.deleted) continue;
    auto blob = crypto::encrypt(bytes_of(row.data_json), key_);
    http::PushItem item;
    item.tool_id = row.tool_id;
    item.record_id = row.record_id;
    item.nonce = util::to_hex(blob.data(), crypto::kNonceBytes);
    item.ciphertext = util::to_hex(blob.data() + crypto::kNonceBytes, blob.size() - crypto::kNonceBytes);
    item.client_updated_at = row.updated_at;
    batch.items.push_back(std::move(item));
    batch.records.push_back(std::move(row));
  }
  return batch;
}

void Engine::finalize_push(const std::vector<store::LocalRecord>& pushed, const http::PushResp& answer) {
  // Results are matched by position, not by record_id.
  for (std::size_t i = 0; i < answer.results.size() && i < pushed.size(); ++i) {
    if (answer.results[i].status != "updated") continue;
    const auto& row = pushed[i];
    (void)store_.mark_synced_if_unchanged(row.tool_id, row.record_id, row.updated_at);
  }
  (void)store_.set_meta("last_push", answer.server_time);
}

std::size_t Engine::apply_pull(const http::PullResp& answer) {
  std::size_t count = 0;
  for (const auto& entry : answer.records) {
    if (entry.tool_id == kMarkdown) continue;
    auto nonce = util::from_hex(entry.nonce);
    if (!nonce) continue;
    auto sealed = util::from_hex(entry.ciphertext);
    if (!sealed) continue;
    std::vector<std::uint8_t> blob = std::move(*nonce);
    blob.insert(blob.end(), sealed->begin(), sealed->end());
    auto plain = crypto::decrypt(blob, key_);
    if (!plain) continue;
    auto stamp = util::parse_rfc3339(entry.updated_at);
    auto local = store_.get_record(entry.tool_id, entry.record_id);
    if (local && *local && (!stamp || !later_than_local(*stamp, (*local)->updated_at))) continue;

    std::string text(plain->begin(), plain->end());
    if (!util::is_valid_utf8(text)) text.clear();
    (void)store_.upsert_record(entry.tool_id, entry.record_id, text, stamp ? util::rfc3339(*stamp) : entry.updated_at,
                               true, entry.deleted_at.has_value());
    ++count;
  }
  (void)store_.set_meta("last_sync", answer.server_time);
  return count;
}

std::optional<std::string> Engine::pull_since() {
  auto stored = store_.get_meta("last_sync");
  return stored ? std::move(*stored) : std::nullopt;
}

}  // namespace record_sync
