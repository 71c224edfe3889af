#pragma once
// The sync engine: one step of a push or a pull over the local store, with the record
// key. It never talks to the network; sync_now and unlock make the requests between
// the steps. Records of the tool "markdown" (legacy drafts) never take part.
//
// (The namespace is not `sync`: that name belongs to the C library's sync(2).)
//
// Not thread-safe: an engine lives for one step, while its caller holds the store lock.

#include <cstddef>
#include <optional>
#include <string>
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

  // Every unsynced live row ("markdown" excluded), sealed. A row deleted here is not
  // sent: a push item cannot say "deleted", and a live copy would come back newer on
  // the next pull and bring the record back. Fails with the store's text.
  util::Result<PushBatch> prepare_push();

  // Marks the pushed row at each position whose result says "updated" synced, unless
  // the row changed since prepare_push read it; records "last_push". Store errors are
  // ignored.
  void finalize_push(const std::vector<store::LocalRecord>& pushed, const http::PushResp& answer);

  // Writes each entry that opens under the key and either has no local row (whatever
  // its time stamp) or is later in time than the local row (a local deletion included),
  // synced; records "last_sync". A stamp that reads is stored in this program's one
  // time form, one that does not as received. Answers how many entries it wrote (or
  // tried to). Entries that do not decode or do not open are skipped, and so is an
  // entry with an unreadable stamp for a record that exists here; store errors are
  // ignored.
  std::size_t apply_pull(const http::PullResp& answer);

  // Where the next pull starts: "last_sync", or none when it is absent or does not read.
  std::optional<std::string> pull_since();

 private:
  store::Store& store_;
  const crypto::RecordKey& key_;
};

}  // namespace record_sync
