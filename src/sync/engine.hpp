#pragma once
// The sync engine: one step of a push or a pull over the local store, with the record
// key. It never talks to the network; sync_now and unlock make the requests between
// the steps. Records of the tool "markdown" (legacy drafts) never take part.
//
// (The namespace is not `sync`: that name belongs to the C library's sync(2).)
//
// Not thread-safe: an engine lives for one step, while its caller holds the store lock.

#include <cstddef>
#include <vector>

#include "crypto/crypto.hpp"
#include "http/client.hpp"
#include "store/store.hpp"
#include "util/result.hpp"

namespace record_sync {

struct PushBatch {
  std::vector<store::LocalRecord> records;  // the rows as read; item i describes record i
  std::vector<http::PushItem> items;
};

class Engine {
 public:
  Engine(store::Store& store, const crypto::RecordKey& key) : store_(store), key_(key) {}

  // Every unsynced row (tombstones included, "markdown" excluded), sealed. Fails with
  // the store's text.
  util::Result<PushBatch> prepare_push();

  // Marks the pushed row at each position whose result says "updated" synced, unless
  // the row changed since prepare_push read it; records "last_push". Store errors are
  // ignored.
  void finalize_push(const std::vector<store::LocalRecord>& pushed, const http::PushResp& answer);

  // Writes each entry that opens under the key and is later in time than the local
  // row, stamped in this program's one time form, synced; records "last_sync". Answers
  // how many entries it wrote (or tried to). Entries that do not decode, do not open
  // or carry an unreadable time are skipped; store errors are ignored.
  std::size_t apply_pull(const http::PullResp& answer);

 private:
  store::Store& store_;
  const crypto::RecordKey& key_;
};

}  // namespace record_sync
