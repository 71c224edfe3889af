#include "commands/capture/capture_commands.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>

#include "capture/engine.hpp"
#include "lib/dispatcher.hpp"
#include "mitm/ca.hpp"
#include "mitm/engine.hpp"
#include "state/app_state.hpp"
#include "system_proxy/system_proxy.hpp"

namespace commands {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

system_proxy::DataDirResolver resolver(platform::Shell& shell) {
  return [&shell] { return shell.app_local_data_dir(); };
}

net::awaitable<lib::Reply> start(lib::Context ctx, bool auto_proxy, bool decrypt_https) {
  auto slot = co_await ctx.state.network_capture.lock();
  if (*slot) {
    co_return util::Json{{"port", (*slot)->port}, {"proxy_managed", (*slot)->proxy_managed}};
  }
  // The listener stays bound from here until the engine closes it, so the port
  // reported is never free for another program in between.
  tcp::acceptor listener(ctx.runtime.executor());
  boost::system::error_code ec;
  listener.open(tcp::v4(), ec);
  if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener.bind(tcp::endpoint(net::ip::address_v4::loopback(), 0), ec);
  if (!ec) listener.listen(net::socket_base::max_listen_connections, ec);
  if (ec) co_return lib::text_error("无法启动本地代理：" + ec.message());
  auto local = listener.local_endpoint(ec);
  if (ec) co_return lib::text_error(ec.message());
  const std::uint16_t port = local.port();

  if (auto_proxy) {
    auto enable = [&] { return system_proxy::enable(resolver(ctx.shell), port); };
    auto enabled = co_await ctx.runtime.run_blocking(std::move(enable));
    if (!enabled) co_return lib::text_error(enabled.error());
    if (!*enabled) co_return lib::text_error(enabled->error());
  }

  auto events = std::make_shared<state::CaptureEventList>();
  auto [stop_sender, stop_receiver] = platform::OneShot<std::monostate>::make();
  std::optional<std::filesystem::path> ca_cert_path;
  if (decrypt_https) {
    auto dir = ctx.shell.app_local_data_dir();
    if (!dir) co_return lib::text_error(dir.error());
    auto make_ca = [d = *dir] { return mitm::ensure_ca(d); };
    auto ca = co_await ctx.runtime.run_blocking(std::move(make_ca));
    if (!ca) co_return lib::text_error(ca.error());
    if (!*ca) co_return lib::text_error(ca->error());
    ca_cert_path = (*ca)->cert_path;
    mitm::EngineOptions options{(*ca)->key_pem, (*ca)->cert_pem, ctx.state.capture_upstream_trust_pem};
    auto task = [&runtime = ctx.runtime, listener = std::make_shared<tcp::acceptor>(std::move(listener)), events,
                 receiver = std::make_shared<decltype(stop_receiver)>(std::move(stop_receiver)),
                 options = std::move(options)]() mutable -> net::awaitable<void> {
      co_await mitm::run(runtime, std::move(*listener), events, std::move(*receiver), std::move(options));
    };
    ctx.runtime.spawn("https-capture", std::move(task));
  } else {
    auto task = [&runtime = ctx.runtime, listener = std::make_shared<tcp::acceptor>(std::move(listener)), events,
                 receiver = std::make_shared<decltype(stop_receiver)>(std::move(stop_receiver))]() mutable
        -> net::awaitable<void> {
      co_await capture::run(runtime, std::move(*listener), events, std::move(*receiver));
    };
    ctx.runtime.spawn("plain-capture", std::move(task));
  }
  state::NetworkCaptureRuntime runtime;
  runtime.port = port;
  runtime.proxy_managed = auto_proxy;
  runtime.decrypted = decrypt_https;
  runtime.ca_cert_path = ca_cert_path;
  runtime.events = events;
  runtime.shutdown.emplace(std::move(stop_sender));
  *slot = std::move(runtime);
  co_return util::Json{{"decrypted", decrypt_https}, {"port", port}, {"proxy_managed", auto_proxy}};
}

net::awaitable<lib::Reply> status(lib::Context ctx) {
  auto slot = co_await ctx.state.network_capture.lock();
  if (!*slot) {
    co_return util::Json{{"ca_cert_path", nullptr}, {"decrypted", false},     {"events", util::Json::array()},
                         {"port", nullptr},         {"proxy_managed", false}, {"running", false}};
  }
  const auto& runtime = **slot;
  auto list = runtime.events->lock();
  if (!list) co_return lib::text_error(std::string(kCaptureReadFailedText));
  util::Json events = util::Json::array();
  for (const auto& event : **list) events.push_back(state::to_json(event));
  bool proxy_active = false;
  util::Json proxy_warning = nullptr;
  if (runtime.proxy_managed) {
    auto active = system_proxy::is_active(runtime.port);
    if (!active) {
      proxy_warning = "无法确认系统代理状态：" + active.error();
    } else if (*active) {
      proxy_active = true;
    } else {
      proxy_warning = std::string(kProxyOffWarningText);
    }
  }
  util::Json ca_path = runtime.ca_cert_path ? util::Json(runtime.ca_cert_path->string()) : util::Json(nullptr);
  co_return util::Json{{"ca_cert_path", std::move(ca_path)},
                       {"decrypted", runtime.decrypted},
                       {"events", std::move(events)},
                       {"port", runtime.port},
                       {"proxy_active", proxy_active},
                       {"proxy_managed", runtime.proxy_managed},
                       {"proxy_warning", std::move(proxy_warning)},
                       {"running", true}};
}

net::awaitable<lib::Reply> clear(lib::Context ctx) {
  auto slot = co_await ctx.state.network_capture.lock();
  if (*slot) {
    auto list = (*slot)->events->lock();
    if (!list) co_return lib::text_error(std::string(kCaptureClearFailedText));
    (*list)->clear();
  }
  co_return util::Json(nullptr);
}

util::Result<std::string> export_ca(platform::Shell& shell, const std::string& destination) {
  auto dir = shell.app_local_data_dir();
  if (!dir) return util::err(dir.error());
  auto ca = mitm::ensure_ca(*dir);
  if (!ca) return util::err(ca.error());
  if (destination.find_first_not_of(" \t\r\n\f\v") == std::string::npos)
    return util::err(std::string(kNoCaDestinationText));
  std::error_code ec;
  std::filesystem::copy_file(ca->cert_path, destination, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return util::err("无法导出 CA 证书：" + ec.message());
  return destination;
}

}  // namespace

net::awaitable<util::Result<std::string>> stop_network_capture_runtime(platform::Shell& shell, state::AppState& state) {
  auto slot = co_await state.network_capture.lock();
  std::optional<state::NetworkCaptureRuntime> runtime = std::exchange(*slot, std::nullopt);
  if (!runtime) co_return std::string(system_proxy::to_string(system_proxy::ProxyRestoreOutcome::kNotManaged));
  if (runtime->shutdown) (void)runtime->shutdown->send(std::monostate{});
  if (!runtime->proxy_managed)
    co_return std::string(system_proxy::to_string(system_proxy::ProxyRestoreOutcome::kNotManaged));
  auto restored = system_proxy::restore(resolver(shell));
  if (!restored) co_return util::err(restored.error());
  co_return std::string(system_proxy::to_string(*restored));
}

void register_capture_commands(lib::Dispatcher& d) {
  d.async("start_network_capture", {"autoProxy", "decryptHttps"},
          [](lib::Context ctx, bool auto_proxy, bool decrypt_https) { return start(ctx, auto_proxy, decrypt_https); });
  d.async("network_capture_status", {}, [](lib::Context ctx) { return status(ctx); });
  d.async("clear_network_capture", {}, [](lib::Context ctx) { return clear(ctx); });
  d.async("stop_network_capture", {}, [](lib::Context ctx) -> net::awaitable<lib::Reply> {
    auto word = co_await stop_network_capture_runtime(ctx.shell, ctx.state);
    if (!word) co_return lib::text_error(word.error());
    co_return util::Json{{"proxy_restore", *word}};
  });
  d.async("export_network_capture_ca", {"destination"},
          [](lib::Context ctx, std::string destination) -> net::awaitable<lib::Reply> {
            auto job = [&] { return export_ca(ctx.shell, destination); };
            auto done = co_await ctx.runtime.run_blocking(std::move(job));
            if (!done) co_return lib::text_error(done.error());
            if (!*done) co_return lib::text_error(done->error());
            co_return util::Json(**done);
          });
}

}  // namespace commands
