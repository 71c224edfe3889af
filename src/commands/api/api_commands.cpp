/*
 * Registers the API tool's seven commands on the dispatcher. Sending and cancelling a request run
 * as coroutines; loading and saving the workspace and the three keychain secret commands run
 * synchronously. For sending, a reserving step runs first with the raw arguments, and the
 * reservation it returns is passed into the coroutine along with the decoded input and id. Each
 * failure is answered with its error text, and a success with nothing to return is answered with
 * JSON null.
 */
#include "commands/api/api_commands.hpp"

#include "commands/api/api_send.hpp"
#include "commands/api/api_workspace.hpp"
#include "lib/dispatcher.hpp"
#include "state/app_state.hpp"

namespace commands {

namespace net = boost::asio;

namespace {

// Gives save and the secret commands one reply shape: the error text on failure, JSON null on
// success.
lib::Reply null_or_error(const util::Status& s) {
  if (!s) return lib::text_error(s.error());
  return util::Json(nullptr);
}

}  // namespace

void register_api_commands(lib::Dispatcher& d) {
  // The id is registered when the request is dispatched, so that a cancel sent right
  // behind it always finds it.
  d.async_reserving(
      "send_api_request", {"input", "requestId"},
      [](lib::Context& ctx, const util::Json& args) {
        // A missing, non-string or non-object requestId does not fail here; it yields an empty
        // reservation.
        auto id = args.is_object() ? args.find("requestId") : args.end();
        if (id == args.end() || !id->is_string()) return ApiReservation{};
        return reserve_api_request(ctx.state, id->get_ref<const std::string&>());
      },
      [](lib::Context ctx, ApiReservation reservation, ApiRequestInput input,
         std::string request_id) -> net::awaitable<lib::Reply> {
        // The reservation moves into send_api_request together with the id, so it stays with the
        // request it was made for.
        auto answer = co_await send_api_request(ctx.state, ctx.runtime, std::move(input), std::move(request_id),
                                                std::move(reservation));
        if (!answer) co_return lib::text_error(std::move(answer).error());
        co_return answer->to_json();
      });
  d.async("cancel_api_request", {"requestId"},
          [](lib::Context ctx, std::string request_id) -> net::awaitable<lib::Reply> {
            // Always answers null; whether the id named a running request is not reported.
            cancel_api_request(ctx.state, request_id);
            co_return util::Json(nullptr);
          });
  d.sync("load_api_workspace", {}, [](lib::Context& ctx) -> lib::Reply {
    auto value = load_api_workspace(ctx.shell);
    if (!value) return lib::text_error(value.error());
    return std::move(*value);
  });
  d.sync("save_api_workspace", {"workspace"}, [](lib::Context& ctx, util::Json workspace) -> lib::Reply {
    return null_or_error(save_api_workspace(ctx.shell, workspace));
  });
  d.sync("set_api_secret", {"key", "value"}, [](lib::Context& ctx, std::string key, std::string value) -> lib::Reply {
    return null_or_error(set_api_secret(*ctx.state.keychain, key, value));
  });
  d.sync("get_api_secret", {"key"}, [](lib::Context& ctx, std::string key) -> lib::Reply {
    auto secret = get_api_secret(*ctx.state.keychain, key);
    if (!secret) return lib::text_error(secret.error());
    // The outer result carries keychain errors; the inner optional is empty when the key holds no
    // secret, which is answered as null.
    return *secret ? util::Json(**secret) : util::Json(nullptr);
  });
  d.sync("delete_api_secret", {"key"}, [](lib::Context& ctx, std::string key) -> lib::Reply {
    return null_or_error(delete_api_secret(*ctx.state.keychain, key));
  });
}

}  // namespace commands
