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
#include <span>
#include <string>
#include <vector>

#include "crypto/crypto.hpp"
#include "http/client.hpp"
#include "store/store.hpp"
#include "util/result.hpp"

namespace record_sync {

// One push: its body, and what finalize_push needs of each record it carries. The rows'
// data and the items' ciphertexts are left empty: the sealed copies are in the body only.
struct PushBatch {
  std::vector<store::LocalRecord> records;  // the rows as read; item i describes record i
  std::vector<http::PushItem> items;
  http::PushBody body;
};

// The estimated size of one record's part of a push body.
std::size_t push_item_bytes(const store::PendingPush& record);

// What applying pulled entries did.
struct PullOutcome {
  std::size_t applied = 0;   // entries written (or tried)
  std::size_t replaced = 0;  // of those, how many replaced an edit made here and not yet pushed
};

class Engine {
 public:
  Engine(store::Store& store, const crypto::RecordKey& key) : store_(store), key_(key) {}

  // The live unsynced rows ("markdown" excluded) with their sizes, for cutting pushes.
  util::Result<std::vector<store::PendingPush>> pending_pushes() { return store_.pending_pushes(); }

  // Seals the rows named in `wanted` that are still live and unsynced, in that order, into
  // the batch's body, and remembers each copy's nonce on its row. A row deleted here is not sent: a push item
  // cannot say "deleted", and a live copy would come back on the next pull and bring the
  // record back. An item's client_updated_at is the row's stamp, but never earlier than
  // the server stamp the edit was made on: a clock running behind the server's would
  // have every push refused as older than the version it replaces. Fails with the
  // store's text. Runs in one transaction.
  util::Result<PushBatch> prepare_push(const std::vector<store::PendingPush>& wanted);
  // The same for every pending row.
  util::Result<PushBatch> prepare_push();

  // For each position whose result says "updated": the row takes the server's stamp for
  // that copy and is marked synced, unless it was saved again since prepare_push read it
  // (it then waits for the next push). Records "last_push". Answers how many copies the
  // server took; store errors are ignored. Runs in one transaction.
  std::size_t finalize_push(const PushBatch& pushed, const http::PushResp& answer);

  // Writes each entry that opens under the key and is newer than the local row, synced,
  // in one transaction. Newer is decided between server stamps: the entry's against the
  // stamp the row last matched on the server. A row that never met the server falls
  // back on its local stamp (compared as a moment); a row with no local copy takes any
  // entry. The copy this device pushed last never replaces the row (an edit made while
  // it was on its way would be lost); the row only learns its server stamp. A stamp
  // that reads is stored in this program's one form, one that does not as received,
  // and such an entry is skipped for a record that exists here. Entries that do not
  // decode or do not open are skipped; store errors are ignored. Each entry's ciphertext
  // is released as soon as it is opened, so a big record is not held three times.
  PullOutcome apply_pulled(std::span<http::PullRecord> entries);
  // Records the pull's "last_sync", once all its entries are applied.
  void finish_pull(const std::string& server_time);
  // apply_pulled over the whole answer, then finish_pull; answers the count applied.
  std::size_t apply_pull(http::PullResp answer);

  // Where the next pull starts: "last_sync", or none when it is absent or does not read.
  std::optional<std::string> pull_since();

 private:
  store::Store& store_;
  const crypto::RecordKey& key_;
};

}  // namespace record_sync
