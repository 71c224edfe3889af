#include "store_updates/commands.hpp"

#include <gio/gio.h>

#include "state/app_state.hpp"

// g++ 12 inlines Asio's aligned frame allocation into some coroutines and then
// mistakes the matching frame deallocation for a mismatched one.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace store_updates {
namespace {

using util::Json;
namespace net = boost::asio;

constexpr std::string_view kProductId = "9NKAVOVELTO0";

// Length of the White_Space character that starts `s` (0 when none).
std::size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  static constexpr std::string_view kWide[] = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (auto w : kWide) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

std::size_t space_at_back(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (space_at_front(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

template <auto Free>
struct GFree {
  void operator()(auto* p) const noexcept { Free(p); }
};

}  // namespace

Json unsupported() { return Json{{"code", "unsupported"}, {"hresult", nullptr}}; }

std::string trim(std::string_view text) {
  while (std::size_t n = space_at_front(text)) text.remove_prefix(n);
  while (std::size_t n = space_at_back(text)) text.remove_suffix(n);
  return std::string(text);
}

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
  dispatcher.async("check_store_updates", {}, [](lib::Context) -> net::awaitable<lib::Reply> {
    co_return util::Err<Json>{unsupported()};
  });
  dispatcher.sync("open_store_page", {}, [](lib::Context&) -> lib::Reply {
    const std::string uri = "ms-windows-store://pdp/?productid=" + std::string(kProductId);
    GError* raw = nullptr;
    gboolean opened = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw);
    std::unique_ptr<GError, GFree<&g_error_free>> error(raw);
    if (!opened) return lib::text_error(std::string(kStorePageFailed));
    return Json(nullptr);
  });
  dispatcher.async("send_feedback", {"message", "contact", "diagnostics"},
                   [](lib::Context ctx, std::string message, std::string contact,
                      Json diagnostics) -> net::awaitable<lib::Reply> {
                     const http::Client client = *ctx.state.client.lock_or_panic("client lock poisoned");
                     Json body = feedback_body(message, contact, diagnostics);
                     auto sent = co_await client.send_feedback(ctx.runtime, std::move(body));
                     if (!sent) co_return lib::text_error(std::move(sent).error());
                     co_return Json(nullptr);
                   });
}

}  // namespace store_updates
