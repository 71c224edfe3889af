#pragma once
// The one invoke handler of the shell. It matches a call's name against the command
// table, decodes the camelCase arguments into the handler's parameter types (in the
// table's order, before the handler runs), injects the context and answers with the
// handler's value or its error value.
//
// Synchronous commands run in place on the calling (main) thread, one at a time in
// arrival order; asynchronous ones run as runtime tasks and answer in completion order.
//
//   dispatcher.sync("database_write_count", {"path", "sql"},
//       [](Context& ctx, std::string path, std::string sql) -> Reply { ... });
//   dispatcher.async("send_code", {"phone"},
//       [](Context ctx, std::string phone) -> net::awaitable<Reply> { ... });
//
// Parameter types: std::string, bool, unsigned integers (u16/u32/u64), std::vector of
// bytes or strings, util::Json, records readable by the record decoder, std::optional of
// any of these (absent or null → nullopt), and platform::ChannelPtr.

#include <array>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/command_table.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "record/record.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace state {
class AppState;
}

namespace lib {

namespace net = boost::asio;

// What a command handler receives besides its arguments.
struct Context {
  state::AppState& state;
  platform::Shell& shell;
  platform::Runtime& runtime;
  std::string window;  // label of the calling window
};

// A command's answer: its value, or its error value (a JSON string for text errors,
// an object for the SSH and store-update errors).
using Reply = util::Result<util::Json, util::Json>;
inline util::Err<util::Json> text_error(std::string message) {
  return util::Err<util::Json>{util::Json(std::move(message))};
}

// How a call ended: with the command's value, with the command's error value, or refused
// before the command ran (undecodable arguments; the value is the refusal text).
enum class Outcome { kOk, kError, kRejected };

// Settles the interface's pending call. May be called from any thread.
using Responder = std::function<void(Outcome outcome, util::Json value)>;

// A command's value already written as compact JSON text, for answers whose value tree
// would cost many times their text (a transfer queue of thousands of tasks).
struct JsonText {
  std::string text;
};
using TextReply = util::Result<JsonText, util::Json>;
// Settles the call with a value given as JSON text, passed on as it is. May be called
// from any thread.
using TextResponder = std::function<void(Outcome outcome, std::string json_text)>;

struct Invocation {
  std::string command;
  util::Json args;     // the argument object
  std::string window;  // label of the calling window
  Responder respond;
  // Optional: takes a value that a command answers as JSON text. Without it, such a
  // value is read into a util::Json for `respond`.
  TextResponder respond_text = nullptr;
};

// Settles `call` with a value given as compact JSON text: as it is where the caller takes
// text (respond_text), read into a util::Json for `respond` otherwise.
void respond_with_text(const Invocation& call, Outcome outcome, std::string json_text);

std::string not_found_text(std::string_view command);
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);
// The refusal of arguments nested deeper than util::kMaxJsonDepth.
std::string too_deep_text(std::string_view command);

namespace detail {

struct ArgError {
  std::string key;
  std::string reason;
};

struct ArgEnv {
  platform::Shell& shell;
  const std::string& window;
};

template <class T>
struct Arg {
  static T read(const util::Json& v, ArgEnv&) { return record::Value<T>::read(v); }
};
template <>
struct Arg<platform::ChannelPtr> {
  static platform::ChannelPtr read(const util::Json& v, ArgEnv& env);
};
template <class T>
struct Arg<std::optional<T>> {
  static std::optional<T> read(const util::Json& v, ArgEnv& env) {
    if (v.is_null()) return std::nullopt;
    return Arg<T>::read(v, env);
  }
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
T read_arg(const util::Json& args, std::string_view key, ArgEnv& env) {
  auto it = args.is_object() ? args.find(key) : args.end();
  if (it == args.end()) {
    if constexpr (IsOptional<T>::value) return std::nullopt;
    throw ArgError{std::string(key), "missing required key " + std::string(key)};
  }
  try {
    return Arg<T>::read(*it, env);
  } catch (const record::DecodeError& e) {
    throw ArgError{std::string(key), e.message};
  }
}

template <class Tuple, std::size_t... I>
Tuple read_args(const util::Json& args, const std::vector<std::string>& keys, ArgEnv& env, std::index_sequence<I...>) {
  // Braced initialisation evaluates left to right: arguments decode in table order and
  // the first refusal stops the rest.
  return Tuple{read_arg<std::tuple_element_t<I, Tuple>>(args, keys[I], env)...};
}

template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class C, class R, class Ctx, class... A>
struct Signature<R (C::*)(Ctx, A...) const> {
  using Args = std::tuple<std::decay_t<A>...>;
};
template <class C, class R, class Ctx, class... A>
struct Signature<R (C::*)(Ctx, A...)> {
  using Args = std::tuple<std::decay_t<A>...>;
};

template <class Tuple>
struct TupleTail;
template <class Head, class... Tail>
struct TupleTail<std::tuple<Head, Tail...>> {
  using type = std::tuple<Tail...>;
};

}  // namespace detail

class Dispatcher {
 public:
  Dispatcher(state::AppState& state, platform::Shell& shell, platform::Runtime& runtime)
      : state_(state), shell_(shell), runtime_(runtime) {}

  template <class F>
  void sync(std::string_view name, std::initializer_list<std::string_view> keys, F handler) {
    using Args = typename detail::Signature<F>::Args;
    auto key_list = check_registration(name, Mode::kSync, keys, std::tuple_size_v<Args>);
    sync_[std::string(name)] = [handler = std::move(handler), key_list](Context& ctx, const util::Json& args) -> Reply {
      detail::ArgEnv env{ctx.shell, ctx.window};
      auto decoded = detail::read_args<Args>(args, key_list, env, std::make_index_sequence<std::tuple_size_v<Args>>{});
      return std::apply([&](auto&&... a) { return handler(ctx, std::move(a)...); }, std::move(decoded));
    };
  }

  template <class F>
  void async(std::string_view name, std::initializer_list<std::string_view> keys, F handler) {
    using Args = typename detail::Signature<F>::Args;
    auto key_list = check_registration(name, Mode::kAsync, keys, std::tuple_size_v<Args>);
    async_[std::string(name)] = [handler = std::move(handler), key_list](Context ctx,
                                                                         util::Json args) -> net::awaitable<Reply> {
      detail::ArgEnv env{ctx.shell, ctx.window};
      auto decoded = detail::read_args<Args>(args, key_list, env, std::make_index_sequence<std::tuple_size_v<Args>>{});
      co_return co_await std::apply([&](auto&&... a) { return handler(ctx, std::move(a)...); }, std::move(decoded));
    };
  }

  // An asynchronous command that claims something when it is dispatched, on the
  // dispatching thread and before its task is queued: a request id that a cancel sent
  // right behind it must find. `reserve(ctx, args)` sees the undecoded argument object,
  // must not block, and answers a value that the handler takes as its first parameter
  // after the context (after its arguments decoded, so refusals keep their order). The
  // value is dropped with the task, or with the call when the task never runs.
  //
  //   dispatcher.async_reserving("send_x", {"requestId"}, reserve_x,
  //       [](Context ctx, Reservation r, std::string id) -> net::awaitable<Reply> { ... });
  template <class R, class F>
  void async_reserving(std::string_view name, std::initializer_list<std::string_view> keys, R reserve, F handler) {
    using Reserved = std::invoke_result_t<R&, Context&, const util::Json&>;
    using Args = typename detail::TupleTail<typename detail::Signature<F>::Args>::type;
    auto key_list = check_registration(name, Mode::kAsync, keys, std::tuple_size_v<Args>);
    reserving_[std::string(name)] = [reserve = std::move(reserve), handler = std::move(handler), key_list](
                                        Context& ctx, const util::Json& args) -> AsyncHandler {
      auto reserved = std::make_shared<Reserved>(reserve(ctx, args));
      return [handler, key_list, reserved](Context ctx, util::Json args) -> net::awaitable<Reply> {
        detail::ArgEnv env{ctx.shell, ctx.window};
        auto decoded =
            detail::read_args<Args>(args, key_list, env, std::make_index_sequence<std::tuple_size_v<Args>>{});
        co_return co_await std::apply(
            [&](auto&&... a) { return handler(ctx, std::move(*reserved), std::move(a)...); }, std::move(decoded));
      };
    };
  }

  // An asynchronous command whose value is JSON text (TextReply); otherwise as async.
  template <class F>
  void async_text(std::string_view name, std::initializer_list<std::string_view> keys, F handler) {
    using Args = typename detail::Signature<F>::Args;
    auto key_list = check_registration(name, Mode::kAsync, keys, std::tuple_size_v<Args>);
    async_text_[std::string(name)] = [handler = std::move(handler), key_list](
                                         Context ctx, util::Json args) -> net::awaitable<TextReply> {
      detail::ArgEnv env{ctx.shell, ctx.window};
      auto decoded = detail::read_args<Args>(args, key_list, env, std::make_index_sequence<std::tuple_size_v<Args>>{});
      co_return co_await std::apply([&](auto&&... a) { return handler(ctx, std::move(a)...); }, std::move(decoded));
    };
  }

  // Takes over the call's reply; false (and no reply) when no registered command has
  // this name, so the shell answers with `not_found_text`. Arguments nested deeper than
  // util::kMaxJsonDepth are refused before anything reads or copies them.
  bool dispatch(Invocation call);

  // The registered commands, in table order.
  std::vector<const CommandRow*> registered() const;

 private:
  using SyncHandler = std::function<Reply(Context&, const util::Json&)>;
  using AsyncHandler = std::function<net::awaitable<Reply>(Context, util::Json)>;
  using AsyncTextHandler = std::function<net::awaitable<TextReply>(Context, util::Json)>;
  // Reserves on the dispatching thread and answers the task's handler.
  using ReservingHandler = std::function<AsyncHandler(Context&, const util::Json&)>;

  std::vector<std::string> check_registration(std::string_view name, Mode mode,
                                              std::initializer_list<std::string_view> keys, std::size_t arity);
  void respond(const Invocation& call, Reply reply) const;
  void respond(const Invocation& call, TextReply reply) const;
  bool is_registered(std::string_view name) const;
  // Runs an asynchronous handler as a task and answers the call with its reply.
  template <class Handler>
  void spawn(Invocation call, Handler handler);

  state::AppState& state_;
  platform::Shell& shell_;
  platform::Runtime& runtime_;
  std::map<std::string, SyncHandler, std::less<>> sync_;
  std::map<std::string, AsyncHandler, std::less<>> async_;
  std::map<std::string, AsyncTextHandler, std::less<>> async_text_;
  std::map<std::string, ReservingHandler, std::less<>> reserving_;
};

}  // namespace lib
