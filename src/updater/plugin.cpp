#include "updater/plugin.hpp"

#include <atomic>
#include <deque>
#include <iostream>
#include <mutex>

namespace updater {
namespace {

using util::Json;

Json nullable(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json offer_json(const Update& update) {
  return Json{{"version", update.manifest.version},
              {"notes", nullable(update.manifest.notes)},
              {"pub_date", nullable(update.manifest.pub_date)},
              {"current_version", update.current_version}};
}

void answer(const lib::Invocation& call, lib::Reply reply) {
  if (reply) {
    call.respond(lib::Outcome::kOk, std::move(*reply));
    return;
  }
  Json error = std::move(reply).error();
  std::cerr << call.command << ": " << (error.is_string() ? error.get<std::string>() : error.dump()) << "\n"
            << std::flush;
  call.respond(lib::Outcome::kError, std::move(error));
}

// A queued check or install: the call to answer and the work that makes the answer.
struct Job {
  lib::Invocation call;
  std::function<net::awaitable<lib::Reply>()> work;
};

}  // namespace

struct PluginState {
  PluginState(platform::Runtime& r, Settings s) : runtime(r), settings(std::move(s)) {}

  platform::Runtime& runtime;
  const Settings settings;

  std::mutex mu;
  std::deque<Job> queue;  // Guarded by mu.
  bool draining = false;  // Guarded by mu.

  // Read and written only by the job that runs; jobs run one after the other, handed
  // over through `mu`.
  std::optional<Update> offered;
  std::optional<std::string> installed_version;

  // Installs handed to `handle` and not finished yet (counted from arrival, so a
  // restart right behind an install is refused even before the install starts).
  std::atomic<std::size_t> installs_pending{0};
};

namespace {

net::awaitable<void> drain(std::shared_ptr<PluginState> s) {
  for (;;) {
    std::optional<Job> job;
    {
      std::lock_guard lock(s->mu);
      if (s->queue.empty()) {
        s->draining = false;
        break;
      }
      job.emplace(std::move(s->queue.front()));
      s->queue.pop_front();
    }
    // The answer must go out even when the work throws, or the page would wait forever.
    std::optional<lib::Reply> reply;
    try {
      reply.emplace(co_await job->work());
    } catch (...) {
      auto e = std::current_exception();
      platform::report_escaped(job->call.command, e);
      reply.emplace(lib::text_error(job->call.command + " panicked: " + platform::describe_exception(e)));
    }
    answer(job->call, std::move(*reply));
  }
}

void enqueue(const std::shared_ptr<PluginState>& s, Job job) {
  {
    std::lock_guard lock(s->mu);
    s->queue.push_back(std::move(job));
    if (s->draining) return;
    s->draining = true;
  }
  s->runtime.spawn("updater", [s]() { return drain(s); });
}

net::awaitable<lib::Reply> run_check(std::shared_ptr<PluginState> s) {
  Settings settings = s->settings;
  if (s->installed_version) settings.current_version = *s->installed_version;
  // Named rather than temporary inside co_await: see platform/runtime.hpp on g++ 12.
  auto checking = check(s->runtime, std::move(settings));
  auto found = co_await std::move(checking);
  s->offered.reset();
  if (!found) co_return lib::text_error(std::move(found).error());
  if (!*found) co_return Json(nullptr);
  s->offered = std::move(**found);
  co_return offer_json(*s->offered);
}

net::awaitable<lib::Reply> run_install(std::shared_ptr<PluginState> s, platform::ChannelPtr events) {
  struct Finished {
    PluginState& s;
    ~Finished() { --s.installs_pending; }
  } finished{*s};
  if (!s->offered) co_return lib::text_error(std::string(kNothingToInstallText));
  Update update = *s->offered;
  std::string version = update.manifest.version;
  // A page that went away stops receiving; the install itself goes on.
  EventSink sink = [events](const DownloadEvent& e) { events->send(to_json(e)); };
  auto installing = download_and_install(s->runtime, s->settings, std::move(update), std::move(sink));
  auto installed = co_await std::move(installing);
  if (!installed) co_return lib::text_error(std::move(installed).error());
  s->offered.reset();
  s->installed_version = std::move(version);
  co_return Json(nullptr);
}

}  // namespace

Plugin::Plugin(platform::Runtime& runtime, platform::Shell& shell, Settings settings, RestartHook restart)
    : shell_(shell),
      restart_(std::move(restart)),
      state_(std::make_shared<PluginState>(runtime, std::move(settings))) {}

Plugin::~Plugin() = default;

bool Plugin::owns(std::string_view command) {
  return command == kCheckCall || command == kInstallCall || command == kRestartCall;
}

void Plugin::handle(lib::Invocation call) {
  if (call.command == kRestartCall) {
    if (state_->installs_pending > 0) {
      answer(call, lib::text_error(std::string(kRestartWhileInstallingText)));
      return;
    }
    auto restarted = restart_();
    answer(call, restarted ? lib::Reply(Json(nullptr)) : lib::Reply(lib::text_error(restarted.error())));
    return;
  }
  if (call.command == kCheckCall) {
    enqueue(state_, Job{std::move(call), [s = state_] { return run_check(s); }});
    return;
  }
  // The channel argument is read as the dispatcher reads it, refusals included.
  platform::ChannelPtr events;
  try {
    lib::detail::ArgEnv env{shell_, call.window};
    events = lib::detail::read_arg<platform::ChannelPtr>(call.args, "events", env);
  } catch (const lib::detail::ArgError& e) {
    call.respond(lib::Outcome::kRejected, Json(lib::invalid_args_text(e.key, call.command, e.reason)));
    return;
  }
  ++state_->installs_pending;
  enqueue(state_, Job{std::move(call), [s = state_, events] { return run_install(s, events); }});
}

}  // namespace updater
