#include "sync/commands.hpp"

#include "record/document.hpp"
#include "state/app_state.hpp"
#include "sync/steps.hpp"
#include "util/random.hpp"
#include "util/time.hpp"

namespace record_sync {
namespace {

using util::Json;
namespace net = boost::asio;

Json counts(std::size_t pull, std::size_t push) {
  Json out = Json::object();
  out["pull"] = pull;
  out["push"] = push;
  return out;
}

net::awaitable<lib::Reply> sync_now(lib::Context ctx) {
  // Key and client come as one pair: the push and the pull both go to the account whose
  // key seals and opens the records, even if a sign-in changes the session meanwhile.
  auto session = ctx.state.sync_session();
  if (!session) co_return counts(0, 0);
  const crypto::RecordKey& key = session->key;
  const http::Client& client = session->client;
  // Every step checks that the store still holds this account's records: after a switch
  // to another account the sync ends without touching them.
  const std::string& account = session->account;

  auto batch = co_await with_engine(ctx.runtime, ctx.state, account, key, [](Engine& e) { return e.prepare_push(); });
  if (!batch) co_return lib::text_error(std::move(batch).error());
  if (!*batch) co_return lib::text_error(std::move(*batch).error());
  PushBatch pushed = std::move(**batch);

  if (!pushed.items.empty()) {
    auto answer = co_await client.push(ctx.runtime, std::move(pushed.items));
    if (!answer) co_return lib::text_error(std::move(answer).error());
    auto finalize = [&records = pushed.records, &answer](Engine& e) { e.finalize_push(records, *answer); };
    auto done = co_await with_engine(ctx.runtime, ctx.state, account, key, std::move(finalize));
    if (!done) co_return lib::text_error(std::move(done).error());
  }

  auto since = co_await with_engine(ctx.runtime, ctx.state, account, key, [](Engine& e) { return e.pull_since(); });
  if (!since) co_return lib::text_error(std::move(since).error());
  auto pulled = co_await client.pull(ctx.runtime, std::move(*since));
  if (!pulled) co_return lib::text_error(std::move(pulled).error());
  auto apply = [&pulled](Engine& e) { return e.apply_pull(*pulled); };
  auto applied = co_await with_engine(ctx.runtime, ctx.state, account, key, std::move(apply));
  if (!applied) co_return lib::text_error(std::move(applied).error());
  co_return counts(*applied, pushed.records.size());
}

// Stored documents come back as generic JSON: objects with their keys sorted. A text
// that does not parse (or nests deeper than any document of ours) shows as null.
Json stored_document(const std::string& text) {
  auto parsed = record::parse_document(text);
  if (!parsed) return nullptr;
  return Json(util::sorted(*parsed));
}

lib::Reply list_records(lib::Context& ctx, const std::string& tool_id) {
  auto rows = ctx.state.store.lock_or_panic("store lock poisoned")->list_records(tool_id);
  if (!rows) return lib::text_error(std::move(rows).error());
  Json out = Json::array();
  for (const auto& row : *rows) {
    if (row.deleted) continue;
    Json item = Json::object();
    item["data"] = stored_document(row.data_json);
    item["record_id"] = row.record_id;
    item["updated_at"] = row.updated_at;
    out.push_back(std::move(item));
  }
  return out;
}

net::awaitable<lib::Reply> save_record(lib::Context ctx, std::string tool_id, std::optional<std::string> record_id,
                                       std::string data_json) {
  if (tool_id == "markdown") co_return lib::text_error("Markdown documents must be saved as files");
  std::string id = record_id ? std::move(*record_id) : util::random_hex128();
  std::string stamp = util::now_rfc3339();
  auto job = [&state = ctx.state, &tool_id, &id, &data_json, &stamp] {
    return state.store.lock_or_panic("store lock poisoned")->upsert_record(tool_id, id, data_json, stamp, false, false);
  };
  auto saved = co_await ctx.runtime.run_blocking(std::move(job));
  if (!saved) co_return lib::text_error(std::move(saved).error());
  if (!*saved) co_return lib::text_error(std::move(*saved).error());
  co_return Json(id);
}

net::awaitable<lib::Reply> delete_record(lib::Context ctx, std::string tool_id, std::string record_id) {
  std::string stamp = util::now_rfc3339();
  auto job = [&state = ctx.state, &tool_id, &record_id, &stamp] {
    return state.store.lock_or_panic("store lock poisoned")->delete_record_soft(tool_id, record_id, stamp);
  };
  auto done = co_await ctx.runtime.run_blocking(std::move(job));
  if (!done) co_return lib::text_error(std::move(done).error());
  if (!*done) co_return lib::text_error(std::move(*done).error());
  co_return Json(nullptr);
}

}  // namespace

void register_commands(lib::Dispatcher& dispatcher) {
  dispatcher.async("sync_now", {}, [](lib::Context ctx) -> net::awaitable<lib::Reply> { return sync_now(ctx); });
  dispatcher.sync("list_records", {"toolId"},
                  [](lib::Context& ctx, std::string tool_id) -> lib::Reply { return list_records(ctx, tool_id); });
  dispatcher.async("save_record", {"toolId", "recordId", "dataJson"},
                   [](lib::Context ctx, std::string tool_id, std::optional<std::string> record_id,
                      std::string data_json) -> net::awaitable<lib::Reply> {
                     return save_record(std::move(ctx), std::move(tool_id), std::move(record_id), std::move(data_json));
                   });
  dispatcher.async("delete_record", {"toolId", "recordId"},
                   [](lib::Context ctx, std::string tool_id, std::string record_id) -> net::awaitable<lib::Reply> {
                     return delete_record(std::move(ctx), std::move(tool_id), std::move(record_id));
                   });
}

}  // namespace record_sync
