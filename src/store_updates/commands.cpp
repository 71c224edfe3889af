/*
 * Registers the settings view's four commands with the dispatcher. The two update commands always
 * answer the unsupported error object; open_store_page hands a store URI to GIO's default handler;
 * send_feedback builds a body from the trimmed contact and posts it through the app state's HTTP
 * client, answering null on success.
 */
#include "store_updates/commands.hpp"

#include <gio/gio.h>

#include "state/app_state.hpp"
#include "util/c_handle.hpp"
#include "util/white_space.hpp"

namespace store_updates {
namespace {

using util::Json;
namespace net = boost::asio;

constexpr std::string_view kProductId = "9NKAVOVELTO0";

}  // namespace

Json unsupported() { return Json{{"code", "unsupported"}, {"hresult", nullptr}}; }

std::string trim(std::string_view text) { return std::string(util::trim_white_space(text)); }

Json feedback_body(const std::string& message, const std::string& contact, const Json& diagnostics) {
  std::string trimmed = trim(contact);
  return Json{{"app_version", KAVO_APP_VERSION},
              {"contact", trimmed.empty() ? Json(nullptr) : Json(trimmed)},
              {"diagnostics", diagnostics},
              {"message", message}};
}

void register_commands(lib::Dispatcher& dispatcher) {
  dispatcher.async("install_store_updates", {"progress"},
                   [](lib::Context, platform::ChannelPtr) -> net::awaitable<lib::Reply> {
                     co_return util::Err<Json>{unsupported()};
                   });
  dispatcher.async("check_store_updates", {},
                   [](lib::Context) -> net::awaitable<lib::Reply> { co_return util::Err<Json>{unsupported()}; });
  dispatcher.sync("open_store_page", {}, [](lib::Context&) -> lib::Reply {
    const std::string uri = "ms-windows-store://pdp/?productid=" + std::string(kProductId);
    GError* raw = nullptr;
    gboolean opened = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw);
    // Owning the GError frees it on every return path; on success raw stays null and nothing is
    // freed.
    std::unique_ptr<GError, util::CFree<&g_error_free>> error(raw);
    // GIO's own message is dropped; the caller always gets the fixed text.
    if (!opened) return lib::text_error(std::string(kStorePageFailed));
    return Json(nullptr);
  });
  dispatcher.async(
      "send_feedback", {"message", "contact", "diagnostics"},
      [](lib::Context ctx, std::string message, std::string contact, Json diagnostics) -> net::awaitable<lib::Reply> {
        // The client is held by value in the coroutine frame, so it stays valid across the
        // co_await below.
        const http::Client client = ctx.state.client_copy();
        Json body = feedback_body(message, contact, diagnostics);
        auto sent = co_await client.send_feedback(ctx.runtime, std::move(body));
        // The client's error text is passed on unchanged as a text error.
        if (!sent) co_return lib::text_error(std::move(sent).error());
        co_return Json(nullptr);
      });
}

}  // namespace store_updates
