#include "sync/commands.hpp"

#include "record/document.hpp"
#include "state/app_state.hpp"
#include "sync/exchange.hpp"
#include "sync/steps.hpp"
#include "util/random.hpp"
#include "util/time.hpp"

namespace record_sync {
namespace {

using util::Json;
namespace net = boost::asio;

// {"pull": m, "push": n}, with "replaced" (local edits that another device's newer
// version replaced) and "too_big" (records the server would not take even alone, left
// unsynced) only when there are any.
Json outcome(const PullOutcome& pulled, const PushOutcome& pushed) {
  Json out = Json::object();
  out["pull"] = pulled.applied;
  out["push"] = pushed.pushed;
  if (pulled.replaced > 0) out["replaced"] = pulled.replaced;
  if (!pushed.too_big.empty()) {
    Json names = Json::array();
    for (const auto& r : pushed.too_big) names.push_back(Json{{"tool_id", r.tool_id}, {"record_id", r.record_id}});
    out["too_big"] = std::move(names);
  }
  return out;
}

net::awaitable<lib::Reply> sync_now(lib::Context ctx) {
  // Key and client come as one pair: the push and the pull both go to the account whose
  // key seals and opens the records, even if a sign-in changes the session meanwhile.
  auto session = ctx.state.sync_session();
  if (!session) co_return outcome({}, {});
  const crypto::RecordKey& key = session->key;
  const http::Client& client = session->client;
  // Every step checks that the store still holds this account's records: after a switch
  // to another account the sync ends without touching them.
  const std::string& account = session->account;

  auto pushed = co_await push_pending(ctx.runtime, ctx.state, account, key, client);
  if (!pushed) co_return lib::text_error(std::move(pushed).error());
  auto pulled = co_await pull_and_apply(ctx.runtime, ctx.state, account, key, client);
  if (!pulled) co_return lib::text_error(std::move(pulled).error());
  co_return outcome(*pulled, *pushed);
}

// Stored documents come back as generic JSON: objects with their keys sorted. A text
// that does not parse (or nests deeper than any document of ours) shows as null.
Json stored_document(const std::string& text) {
  auto parsed = record::parse_document(text);
  if (!parsed) return nullptr;
  return Json(util::sorted(*parsed));
}

// Runs on the blocking pool: the store lock may be held by a sync step, and the
// window's thread must not wait for it.
net::awaitable<lib::Reply> list_records(lib::Context ctx, std::string tool_id) {
  auto job = [&state = ctx.state, &tool_id] {
    return state.store.lock_or_panic("store lock poisoned")->list_records(tool_id);
  };
  auto read = co_await ctx.runtime.run_blocking(std::move(job));
  if (!read) co_return lib::text_error(std::move(read).error());
  auto& rows = *read;
  if (!rows) co_return lib::text_error(std::move(rows).error());
  Json out = Json::array();
  for (const auto& row : *rows) {
    if (row.deleted) continue;
    Json item = Json::object();
    item["data"] = stored_document(row.data_json);
    item["record_id"] = row.record_id;
    item["updated_at"] = row.updated_at;
    out.push_back(std::move(item));
  }
  co_return out;
}

net::awaitable<lib::Reply> save_record(lib::Context ctx, std::string tool_id, std::optional<std::string> record_id,
                                       std::string data_json) {
  if (tool_id == "markdown") co_return lib::text_error("Markdown documents must be saved as files");
  std::string id = record_id ? std::move(*record_id) : util::random_hex128();
  std::string stamp = util::rfc3339(ctx.state.now());
  auto job = [&state = ctx.state, &tool_id, &id, &data_json, &stamp] {
    return state.store.lock_or_panic("store lock poisoned")->save_local_edit(tool_id, id, data_json, stamp);
  };
  auto saved = co_await ctx.runtime.run_blocking(std::move(job));
  if (!saved) co_return lib::text_error(std::move(saved).error());
  if (!*saved) co_return lib::text_error(std::move(*saved).error());
  co_return Json(id);
}

net::awaitable<lib::Reply> delete_record(lib::Context ctx, std::string tool_id, std::string record_id) {
  std::string stamp = util::rfc3339(ctx.state.now());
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
  dispatcher.async("list_records", {"toolId"}, [](lib::Context ctx, std::string tool_id) -> net::awaitable<lib::Reply> {
    return list_records(std::move(ctx), std::move(tool_id));
  });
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
