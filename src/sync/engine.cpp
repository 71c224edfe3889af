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

// Stamps are compared as moments: the server and older versions of this program write
// "Z" where this one writes "+00:00", and as text the two forms do not order.
std::optional<util::Instant> moment(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return util::parse_rfc3339(*text);
}

util::Instant just_after(util::Instant t) {
  t.nanos += 1000;  // one microsecond: the finest step the server's stamps are known to take
  if (t.nanos >= 1'000'000'000) {
    t.nanos -= 1'000'000'000;
    ++t.seconds;
  }
  return t;
}

// The client_updated_at of a push: the edit's local stamp, unless that is not later than
// the server version the edit was made on. The edit certainly came after that version
// reached this device, so such a stamp only says the local clock runs behind.
std::string push_stamp(const std::string& local, const std::optional<std::string>& server_base) {
  auto base = moment(server_base);
  if (!base) return local;
  auto edited = util::parse_rfc3339(local);
  if (edited && *edited > *base) return local;
  return util::rfc3339(just_after(*base));
}

// Whether a pulled entry stamped `theirs` (by the server) is newer than the local row.
bool newer_than_local(const util::Instant& theirs, const store::SyncedRow& local) {
  if (local.sync.server_updated_at) {
    auto base = moment(local.sync.server_updated_at);
    return !base || theirs > *base;
  }
  // Never met the server (or kept from before server stamps were recorded): only the
  // local stamp is known. One that does not read loses to any readable one.
  auto ours = util::parse_rfc3339(local.record.updated_at);
  return !ours || theirs > *ours;
}

bool same_hex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The stamp a pushed copy got on the server: its result's, else the answer's moment.
std::string accepted_stamp(const http::PushResultItem& result, const std::string& server_time) {
  if (auto t = util::parse_rfc3339(result.updated_at)) return util::rfc3339(*t);
  if (auto t = util::parse_rfc3339(server_time)) return util::rfc3339(*t);
  return server_time;
}

// A transaction around one step's writes, when one can be had: without it each
// statement commits on its own, which is slower but no less correct.
std::optional<store::Transaction> begin_step(store::Store& store) {
  auto tx = store.begin();
  if (!tx) return std::nullopt;
  return std::move(*tx);
}

}  // namespace

std::size_t push_item_bytes(const store::PendingPush& record) {
  // Hex doubles the sealed bytes (the data, its nonce and tag); the rest is the keys,
  // the ids and a stamp.
  return 2 * (record.bytes + crypto::kNonceBytes + crypto::kTagBytes) + record.tool_id.size() +
         record.record_id.size() + 160;
}

util::Result<PushBatch> Engine::prepare_push() {
  auto pending = store_.pending_pushes();
  if (!pending) return util::err(std::move(pending).error());
  return prepare_push(*pending);
}

util::Result<PushBatch> Engine::prepare_push(const std::vector<store::PendingPush>& wanted) {
  auto tx = begin_step(store_);
  PushBatch batch;
  std::size_t room = 32;
  for (const auto& want : wanted) room += push_item_bytes(want);
  batch.body.reserve(room);
  for (const auto& want : wanted) {
    auto found = store_.get_synced_row(want.tool_id, want.record_id);
    if (!found) return util::err(std::move(found).error());
    if (!*found) continue;
    store::SyncedRow& row = **found;
    if (row.record.tool_id == kMarkdown || row.record.synced || row.record.deleted) continue;
    // Each stage's input goes as soon as the next one has its output: the row's data once
    // it is sealed, the sealed copy once it is in the body. A text is freed by a swap:
    // assigning an empty one keeps its storage (the short text is copied into it).
    auto blob = crypto::encrypt(bytes_of(row.record.data_json), key_);
    std::string().swap(row.record.data_json);
    http::PushItem item;
    item.tool_id = row.record.tool_id;
    item.record_id = row.record.record_id;
    item.nonce = util::to_hex(blob.data(), crypto::kNonceBytes);
    item.client_updated_at = push_stamp(row.record.updated_at, row.sync.server_updated_at);
    if (auto st = store_.set_pushed_nonce(item.tool_id, item.record_id, item.nonce); !st) {
      return util::err(std::move(st).error());
    }
    batch.body.add(item, std::span(blob).subspan(crypto::kNonceBytes));
    blob = std::vector<std::uint8_t>();
    batch.items.push_back(std::move(item));
    batch.records.push_back(std::move(row.record));
  }
  if (tx) {
    if (auto st = tx->commit(); !st) return util::err(std::move(st).error());
  }
  return batch;
}

std::size_t Engine::finalize_push(const PushBatch& pushed, const http::PushResp& answer) {
  auto tx = begin_step(store_);
  std::size_t accepted = 0;
  // Results are matched by position, not by record_id.
  for (std::size_t i = 0; i < answer.results.size() && i < pushed.items.size(); ++i) {
    const auto& result = answer.results[i];
    if (result.status != "updated") continue;
    ++accepted;
    const auto& item = pushed.items[i];
    (void)store_.finish_push(item.tool_id, item.record_id, item.nonce, pushed.records[i].updated_at,
                             accepted_stamp(result, answer.server_time));
  }
  (void)store_.set_meta("last_push", answer.server_time);
  if (tx) (void)tx->commit();
  return accepted;
}

namespace {

// The entry's sealed bytes, taken out of it (its ciphertext is empty afterwards).
std::optional<std::vector<std::uint8_t>> take_sealed(http::PullRecord& entry) {
  std::vector<std::uint8_t> sealed = std::move(entry.sealed);
  entry.sealed = {};
  if (!entry.ciphertext.empty()) {
    auto decoded = util::from_hex(entry.ciphertext);
    std::string().swap(entry.ciphertext);
    if (!decoded) return std::nullopt;
    sealed = std::move(*decoded);
  }
  return sealed;
}

}  // namespace

PullOutcome Engine::apply_pulled(std::span<http::PullRecord> entries) {
  auto tx = begin_step(store_);
  PullOutcome out;
  for (auto& entry : entries) {
    if (entry.tool_id == kMarkdown) continue;
    auto nonce = util::from_hex(entry.nonce);
    if (!nonce) continue;
    auto sealed = take_sealed(entry);
    if (!sealed) continue;
    auto plain = crypto::decrypt_to_text(*nonce, *sealed, key_);
    sealed = std::nullopt;
    if (!plain) continue;
    auto stamp = util::parse_rfc3339(entry.updated_at);
    auto read = store_.get_synced_row(entry.tool_id, entry.record_id);
    std::optional<store::SyncedRow> local = read ? std::move(*read) : std::nullopt;
    if (local) {
      if (!stamp) continue;
      const auto& pushed = local->sync.pushed_nonce;
      if (pushed && same_hex(*pushed, entry.nonce)) {
        // This device's own copy: what the row holds is that copy or a later edit.
        auto base = moment(local->sync.server_updated_at);
        if (!base || *stamp > *base) {
          (void)store_.set_server_updated_at(entry.tool_id, entry.record_id, util::rfc3339(*stamp));
        }
        continue;
      }
      if (!newer_than_local(*stamp, *local)) continue;
    }

    store::LocalRecord row;
    row.tool_id = entry.tool_id;
    row.record_id = entry.record_id;
    row.data_json = std::move(*plain);
    if (!util::is_valid_utf8(row.data_json)) row.data_json.clear();
    row.updated_at = stamp ? util::rfc3339(*stamp) : entry.updated_at;
    row.synced = true;
    row.deleted = entry.deleted_at.has_value();
    (void)store_.write_pulled(row, row.updated_at);
    ++out.applied;
    if (local && !local->record.synced) ++out.replaced;
  }
  if (tx) (void)tx->commit();
  return out;
}

void Engine::finish_pull(const std::string& server_time) { (void)store_.set_meta("last_sync", server_time); }

std::size_t Engine::apply_pull(http::PullResp answer) {
  auto out = apply_pulled(answer.records);
  finish_pull(answer.server_time);
  return out.applied;
}

std::optional<std::string> Engine::pull_since() {
  auto stored = store_.get_meta("last_sync");
  return stored ? std::move(*stored) : std::nullopt;
}

}  // namespace record_sync
