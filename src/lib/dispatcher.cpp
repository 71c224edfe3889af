#include "lib/dispatcher.hpp"

#include "crash/panic.hpp"
#include "util/echo.hpp"
#include "util/json_builder.hpp"

namespace lib {

std::string not_found_text(std::string_view command) { return "command " + util::echo(command) + " not found"; }

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::string too_deep_text(std::string_view command) {
  return "invalid args for command `" + std::string(command) + "`: nested deeper than " +
         std::to_string(util::kMaxJsonDepth) + " levels";
}

namespace detail {

platform::ChannelPtr Arg<platform::ChannelPtr>::read(const util::Json& v, ArgEnv& env) {
  auto channel = env.shell.channel(env.window, v);
  if (!channel) record::invalid_type(v, "a channel");
  return channel;
}

}  // namespace detail

namespace {

// Where a call's task runs: a command about an SSH session (its input, its output's
// acknowledgement, its SFTP browser) on the worker thread of the session's own task,
// which it usually wakes; the session task claims its id there. Empty for any other
// call (the least loaded worker).
std::string home_of(const util::Json& args) {
  if (!args.is_object()) return {};
  auto it = args.find("sessionId");
  if (it == args.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

std::vector<std::string> Dispatcher::check_registration(std::string_view name, Mode mode,
                                                        std::initializer_list<std::string_view> keys,
                                                        std::size_t arity) {
  const CommandRow* row = find_command(name);
  if (!row) crash::panic("command " + std::string(name) + " is not in the command table");
  if (row->mode != mode) crash::panic("command " + std::string(name) + " registered with the wrong mode");
  if (keys.size() != arity) crash::panic("command " + std::string(name) + " names a key for every parameter");
  if (is_registered(name)) crash::panic("command " + std::string(name) + " registered twice");
  return std::vector<std::string>(keys.begin(), keys.end());
}

void respond_with_text(const Invocation& call, Outcome outcome, std::string json_text) {
  if (call.respond_text) {
    call.respond_text(outcome, std::move(json_text));
  } else {
    call.respond(outcome, util::parse_own_text(json_text));
  }
}

void Dispatcher::respond(const Invocation& call, Reply reply) const {
  if (reply) {
    call.respond(Outcome::kOk, std::move(*reply));
  } else {
    call.respond(Outcome::kError, std::move(reply).error());
  }
}

void Dispatcher::respond(const Invocation& call, TextReply reply) const {
  if (!reply) {
    call.respond(Outcome::kError, std::move(reply).error());
  } else {
    respond_with_text(call, Outcome::kOk, std::move(reply->text));
  }
}

bool Dispatcher::is_registered(std::string_view name) const {
  return sync_.count(name) || async_.count(name) || async_text_.count(name) || reserving_.count(name);
}

template <class Handler>
void Dispatcher::spawn(Invocation call, Handler handler) {
  using HandlerReply = typename std::invoke_result_t<Handler&, Context, util::Json>::value_type;
  const std::string home = home_of(call.args);
  std::string name = call.command;  // named before `call` moves into the task
  // What the task leaves for the answer, which goes out once the task has ended.
  struct Ending {
    Invocation call;
    std::optional<HandlerReply> reply;
    std::string failure;
    Outcome failure_kind = Outcome::kError;
  };
  auto out = std::make_shared<Ending>(Ending{std::move(call)});
  runtime_.spawn_at(
      home, std::move(name),
      [this, handler = std::move(handler), out]() mutable -> net::awaitable<void> {
        Context ctx{state_, shell_, runtime_, out->call.window};
        // The reply must go out even when the handler fails, or the interface would wait
        // for it forever.
        try {
          out->reply.emplace(co_await handler(ctx, std::move(out->call.args)));
        } catch (const detail::ArgError& e) {
          out->failure = invalid_args_text(e.key, out->call.command, e.reason);
          out->failure_kind = Outcome::kRejected;
        } catch (...) {
          auto e = std::current_exception();
          platform::report_escaped(out->call.command, e);
          out->failure = out->call.command + " panicked: " + platform::describe_exception(e);
        }
        // Whatever the handler holds (a request id reserved at dispatch) goes before the
        // answer does, so that a caller who has the answer finds it released.
        handler = nullptr;
      },
      [this, out] {
        if (out->reply) {
          respond(out->call, std::move(*out->reply));
        } else {
          out->call.respond(out->failure_kind, util::Json(out->failure));
        }
      });
}

bool Dispatcher::dispatch(Invocation call) {
  if (is_registered(call.command) && util::deeper_than(call.args, util::kMaxJsonDepth)) {
    call.respond(Outcome::kRejected, util::Json(too_deep_text(call.command)));
    return true;
  }
  if (auto it = sync_.find(call.command); it != sync_.end()) {
    Context ctx{state_, shell_, runtime_, call.window};
    try {
      respond(call, it->second(ctx, call.args));
    } catch (const detail::ArgError& e) {
      call.respond(Outcome::kRejected, util::Json(invalid_args_text(e.key, call.command, e.reason)));
    } catch (...) {
      auto e = std::current_exception();
      platform::report_escaped(call.command, e);
      call.respond(Outcome::kError, util::Json(call.command + " panicked: " + platform::describe_exception(e)));
    }
    return true;
  }
  if (auto it = async_.find(call.command); it != async_.end()) {
    spawn(std::move(call), it->second);
    return true;
  }
  if (auto it = reserving_.find(call.command); it != reserving_.end()) {
    Context ctx{state_, shell_, runtime_, call.window};
    AsyncHandler handler = it->second(ctx, call.args);
    spawn(std::move(call), std::move(handler));
    return true;
  }
  if (auto it = async_text_.find(call.command); it != async_text_.end()) {
    spawn(std::move(call), it->second);
    return true;
  }
  return false;
}

std::vector<const CommandRow*> Dispatcher::registered() const {
  std::vector<const CommandRow*> out;
  for (const auto& row : kCommandTable) {
    if (is_registered(row.name)) out.push_back(&row);
  }
  return out;
}

}  // namespace lib
