#include "commands/capture/capture_commands.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>

#include "capture/engine.hpp"
#include "commands/atomic_write.hpp"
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
  // A capture whose engine ended on its own is over: a new one takes its place.
  if (*slot && state::capture_engine_end_reason((*slot)->ended)) {
    if ((*slot)->shutdown) (void)(*slot)->shutdown->send(std::monostate{});
    if ((*slot)->proxy_managed) (void)system_proxy::restore(resolver(ctx.shell));
    *slot = std::nullopt;
  }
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
  auto ended = state::new_capture_engine_end();
  auto [stop_sender, stop_receiver] = platform::OneShot<std::monostate>::make();
  std::optional<std::filesystem::path> ca_cert_path;
  if (decrypt_https) {
    auto dir = ctx.shell.app_local_data_dir();
    if (!dir) co_return lib::text_error(dir.error());
    auto make_ca = [&state = ctx.state, d = *dir] { return load_capture_ca(state, d); };
    auto ca = co_await ctx.runtime.run_blocking(std::move(make_ca));
    if (!ca) co_return lib::text_error(ca.error());
    if (!*ca) co_return lib::text_error(ca->error());
    ca_cert_path = (*ca)->cert_path;
    mitm::EngineOptions options{(*ca)->key_pem, (*ca)->cert_pem, ctx.state.capture_upstream_trust_pem, ended,
                                ctx.state.capture_limits.stop_grace};
    auto task = [&runtime = ctx.runtime, listener = std::make_shared<tcp::acceptor>(std::move(listener)), events,
                 receiver = std::make_shared<decltype(stop_receiver)>(std::move(stop_receiver)),
                 options = std::move(options)]() mutable -> net::awaitable<void> {
      co_await mitm::run(runtime, std::move(*listener), events, std::move(*receiver), std::move(options));
    };
    ctx.runtime.spawn("https-capture", std::move(task));
  } else {
    auto task = [&runtime = ctx.runtime, listener = std::make_shared<tcp::acceptor>(std::move(listener)), events, ended,
                 receiver = std::make_shared<decltype(stop_receiver)>(std::move(stop_receiver)),
                 limits = ctx.state.capture_limits]() mutable -> net::awaitable<void> {
      co_await capture::run(runtime, std::move(*listener), events, std::move(*receiver), ended, limits);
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
  runtime.ended = std::move(ended);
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
  const auto end_reason = state::capture_engine_end_reason(runtime.ended);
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
  util::Json answer{{"ca_cert_path", std::move(ca_path)},
                    {"decrypted", runtime.decrypted},
                    {"events", std::move(events)},
                    {"port", runtime.port},
                    {"proxy_active", proxy_active},
                    {"proxy_managed", runtime.proxy_managed},
                    {"proxy_warning", std::move(proxy_warning)},
                    {"running", !end_reason}};
  // An engine that ended on its own says why; the records it made stay readable until
  // the capture is stopped or started again.
  if (end_reason) answer["error"] = *end_reason;
  co_return answer;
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

// The certificate goes only to a path that a save dialog answered for this export (the
// answer is used up), and replaces what is there in one step: a symbolic link at the
// destination is replaced itself, never followed.
util::Result<std::string> export_ca(platform::Shell& shell, state::AppState& state, const std::string& destination) {
  auto dir = shell.app_local_data_dir();
  if (!dir) return util::err(dir.error());
  auto ca = load_capture_ca(state, *dir);
  if (!ca) return util::err(ca.error());
  if (destination.find_first_not_of(" \t\r\n\f\v") == std::string::npos)
    return util::err(std::string(kNoCaDestinationText));
  if (!shell.fs_scope().take_saved(destination)) return util::err(std::string(kCaDestinationNotChosenText));
  commands::ReplaceOptions public_file{.mode = 0644};
  if (auto written = replace_file(destination, ca->cert_pem, public_file); !written) {
    return util::err("无法导出 CA 证书：" + replace_failure_text(written.error()));
  }
  return destination;
}

}  // namespace

util::Result<mitm::CaFiles> load_capture_ca(state::AppState& state, const std::filesystem::path& data_dir) {
  std::lock_guard lock(state.capture_ca);
  return mitm::ensure_ca(data_dir);
}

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
            auto job = [&] { return export_ca(ctx.shell, ctx.state, destination); };
            auto done = co_await ctx.runtime.run_blocking(std::move(job));
            if (!done) co_return lib::text_error(done.error());
            if (!*done) co_return lib::text_error(done->error());
            co_return util::Json(**done);
          });
}

}  // namespace commands
