/*
 * Drives the network half of a sync. push_pending reads the pending rows in one engine step, cuts
 * them into size-bounded pieces, and for each piece runs prepare_push, sends the body and runs
 * finalize_push, each engine step a separate with_engine call, so the store lock is never held
 * across a request. pull_and_apply reads the pull start, fetches one answer, applies it in slices
 * bounded by entry count and size, and records the answer's server time only after every slice
 * succeeded. Any failing step ends the call with its error, and steps already committed stay.
 */
#include "sync/exchange.hpp"

#include <span>

#include "sync/steps.hpp"

namespace record_sync {
namespace {

// A refusal that names the body's size: a record too large for the server.
bool refused_as_too_large(const std::string& error) { return error.starts_with("push failed: 413 "); }

// Cuts the pending records into pushes of at most kPushBatchBytes, in order.
std::vector<std::vector<store::PendingPush>> cut_pushes(std::vector<store::PendingPush> pending) {
  std::vector<std::vector<store::PendingPush>> pieces;
  std::size_t bytes = 0;
  for (auto& record : pending) {
    std::size_t size = push_item_bytes(record);
    // A new piece starts when the running total would pass the limit, so a record larger than the
    // limit gets a piece of its own; with a 4 MiB limit, sizes of 3, 2 and 5 MiB give the pieces
    // [3], [2] and [5].
    if (pieces.empty() || bytes + size > kPushBatchBytes) {
      pieces.emplace_back();
      bytes = 0;
    }
    bytes += size;
    pieces.back().push_back(std::move(record));
  }
  return pieces;
}

// An entry's ciphertext as the answer wrote it (hex), whichever form it is held in now.
std::size_t entry_bytes(const http::PullRecord& entry) { return entry.ciphertext.size() + 2 * entry.sealed.size(); }

}  // namespace

boost::asio::awaitable<util::Result<PushOutcome>> push_pending(platform::Runtime& runtime, state::AppState& state,
                                                       const std::string& account, const crypto::RecordKey& key,
                                                       const http::Client& client) {
  auto pending =
      co_await with_engine(runtime, state, account, key, [](Engine& e) { return e.pending_pushes(); });
  // The outer error comes from running the step (kAccountChanged or the pool's text), the inner
  // one from the store.
  if (!pending) co_return util::err(std::move(pending).error());
  if (!*pending) co_return util::err(std::move(*pending).error());

  PushOutcome out;
  for (auto& piece : cut_pushes(std::move(**pending))) {
    auto prepare = [&piece](Engine& e) { return e.prepare_push(piece); };
    auto batch = co_await with_engine(runtime, state, account, key, std::move(prepare));
    if (!batch) co_return util::err(std::move(batch).error());
    if (!*batch) co_return util::err(std::move(*batch).error());
    PushBatch pushed = std::move(**batch);
    // prepare_push drops rows that were synced or deleted meanwhile, so a piece can come back with
    // nothing to send.
    if (pushed.items.empty()) continue;  // synced or deleted meanwhile

    auto answer = co_await client.push(runtime, std::move(pushed.body));
    if (!answer) {
      // Only a piece of one record is set aside on a 413: it stays unsynced and the loop goes on,
      // while a 413 on a piece of several records ends the whole push with that error.
      if (pushed.records.size() == 1 && refused_as_too_large(answer.error())) {
        const auto& row = pushed.records[0];
        out.too_big.push_back({row.tool_id, row.record_id, 0});
        continue;
      }
      co_return util::err(std::move(answer).error());
    }
    // Capturing by reference is enough because the step finishes before this iteration's locals go
    // out of scope.
    auto finalize = [&pushed, &answer](Engine& e) { return e.finalize_push(pushed, *answer); };
    auto accepted = co_await with_engine(runtime, state, account, key, std::move(finalize));
    if (!accepted) co_return util::err(std::move(accepted).error());
    out.pushed += *accepted;
  }
  co_return out;
}

boost::asio::awaitable<util::Result<PullOutcome>> pull_and_apply(platform::Runtime& runtime, state::AppState& state,
                                                         const std::string& account, const crypto::RecordKey& key,
                                                         const http::Client& client) {
  auto since = co_await with_engine(runtime, state, account, key, [](Engine& e) { return e.pull_since(); });
  if (!since) co_return util::err(std::move(since).error());
  auto pulled = co_await client.pull(runtime, std::move(*since));
  if (!pulled) co_return util::err(std::move(pulled).error());

  PullOutcome total;
  std::span<http::PullRecord> rest(pulled->records);
  while (!rest.empty()) {
    std::size_t n = 0, bytes = 0;
    // The n == 0 case always takes the first entry, so an entry larger than kPullBatchBytes still
    // forms a slice of one; with sizes of 3 and 2 MiB against 4 MiB, the first slice is [3] and
    // the next [2].
    while (n < rest.size() && n < kPullBatchEntries && (n == 0 || bytes + entry_bytes(rest[n]) <= kPullBatchBytes)) {
      bytes += entry_bytes(rest[n]);
      ++n;
    }
    // The engine releases each entry's ciphertext as it applies it.
    std::span<http::PullRecord> piece = rest.first(n);
    // The span is captured by value; it points into pulled->records, which lives until this
    // coroutine returns.
    auto apply = [piece](Engine& e) { return e.apply_pulled(piece); };
    auto applied = co_await with_engine(runtime, state, account, key, std::move(apply));
    if (!applied) co_return util::err(std::move(applied).error());
    total.applied += applied->applied;
    total.replaced += applied->replaced;
    rest = rest.subspan(n);
  }
  // last_sync moves only after the loop: if a slice fails, the slices before it stay written and
  // the next pull asks again from the old point.
  const std::string& server_time = pulled->server_time;
  auto finish = [&server_time](Engine& e) { e.finish_pull(server_time); };
  auto finished = co_await with_engine(runtime, state, account, key, std::move(finish));
  if (!finished) co_return util::err(std::move(finished).error());
  co_return total;
}

}  // namespace record_sync
