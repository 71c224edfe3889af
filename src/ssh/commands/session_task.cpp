#include "ssh/commands/session_task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <optional>
#include <random>
#include <variant>

#include "ssh/session/authenticate.hpp"
#include "ssh/session/terminal.hpp"
#include "ssh/session/transport.hpp"
#include "ssh/sftp/channel_link.hpp"
#include "ssh/transfer/leftovers.hpp"

namespace ssh::commands {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using session::SessionState;
using session::SessionTransportError;
using CancelReceiver = platform::Watch<bool>::Receiver;

// Shows host-key questions: the session moves to "awaiting_host_confirmation" and
// the interface gets a "host_challenge" event.
class SessionPublisher : public known_hosts::HostChallengePublisher {
 public:
  explicit SessionPublisher(std::shared_ptr<SessionTaskInputs> in) : in_(std::move(in)) {}

  net::awaitable<util::Result<void, known_hosts::HostKeyError>> publish(known_hosts::HostChallenge challenge) override {
    const auto closed = known_hosts::host_error(known_hosts::HostKeyError::Kind::PublisherClosed);
    auto moved = co_await in_->registry.set_state(in_->owner, in_->session_id, SessionState::kAwaitingHostConfirmation);
    if (!moved) co_return util::err(closed);
    auto sent = emit_terminal(*in_->channel, in_->counter, in_->session_id, HostChallengeEvent{std::move(challenge)});
    if (!sent) co_return util::err(closed);
    co_return util::Result<void, known_hosts::HostKeyError>{};
  }

 private:
  std::shared_ptr<SessionTaskInputs> in_;
};

// The step's result, or nullopt when the cancel signal changed (or its sender went)
// first.
template <class T>
net::awaitable<std::optional<T>> race_cancel(net::awaitable<T> step, CancelReceiver& cancel) {
  auto cancelled = cancel.changed();
  auto raced = co_await (std::move(step) || std::move(cancelled));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

// The step's result, or ConnectTimeout when the server has not answered within `limit`.
template <class T>
net::awaitable<util::Result<T, SessionTransportError>> within(
    net::awaitable<util::Result<T, SessionTransportError>> step, std::chrono::milliseconds limit) {
  net::steady_timer timer(co_await net::this_coro::executor, limit);
  auto expiry = timer.async_wait(net::as_tuple(net::use_awaitable));
  auto raced = co_await (std::move(step) || std::move(expiry));
  if (raced.index() == 1)
    co_return util::err(SessionTransportError{SessionTransportError::Kind::ConnectTimeout, {}, {}});
  co_return std::move(std::get<0>(raced));
}

// The key file is read and decrypted on the blocking pool (the passphrase's key
// derivation takes a while, and is not counted in the authentication's time limit);
// the signature exchange runs on the connection's thread.
net::awaitable<util::Result<void, SessionTransportError>> authenticate_with_key(SessionTaskInputs& in,
                                                                                session::Connection& connection,
                                                                                credentials::Secret passphrase) {
  auto load = [path = in.profile.private_key_path,
               pass = std::make_shared<credentials::Secret>(std::move(passphrase))] {
    return session::load_private_key(path, *pass);
  };
  auto loaded = co_await in.runtime->run_blocking(std::move(load));
  if (!loaded) co_return util::err(SessionTransportError{SessionTransportError::Kind::InvalidPrivateKey, {}, {}});
  if (!*loaded) co_return util::err(std::move(loaded->error()));
  session::KeyPtr key = std::move(**loaded);
  auto signing_in = session::authenticate_private_key(connection, in.profile.username, key.get());
  co_return co_await within(std::move(signing_in), in.auth_timeout);
}

enum class LoopEnd { kClosed, kBroken };

// How much one look at the socket lets libssh take in: enough for a full chunk,
// little enough that the loop comes back to its other sides soon.
constexpr std::size_t kTakeInBytes = 256 * 1024;
// One look at the socket: a single read of what it holds, and queued bytes sent.
constexpr std::size_t kTakeInLookBytes = 1;
// The same while a chunk waits for its acknowledgement: smaller steps, between which
// the loop looks for the acknowledgement, so that one arriving in the middle of a
// burst of packets is answered after a step rather than the whole burst.
constexpr std::size_t kTakeInStepBytes = 32 * 1024;
// How long the loop waits on its own thread for answers the server owes (see
// `linger_for_answers`): longer than the pauses within a stream of answers on a fast
// link, short enough that a command or an acknowledgement waits no longer than that.
constexpr std::chrono::microseconds kLingerLimit{1000};

// How much output libssh holds for one stream of the terminal channel. libssh keeps a
// stream's data in one buffer; its data callback sees the buffer's whole content each
// time a message arrives (taking none of it here, so it stays queued in the library).
struct HeldOutput {
  std::uint32_t bytes = 0;

  void seen(std::uint32_t buffered) { bytes = std::max(bytes, buffered); }
  void taken(std::uint32_t n) { bytes -= std::min(bytes, n); }
};

class TerminalLoop {
 public:
  TerminalLoop(SessionTaskInputs& in, session::Connection& connection, ssh_channel channel, sftp::SftpChannelLink& sftp)
      : in_(in), connection_(connection), channel_(channel), sftp_(sftp), bell_(in.reservation.doorbell) {
    callbacks_.userdata = this;
    callbacks_.channel_data_function = &TerminalLoop::on_data;
    ssh_callbacks_init(&callbacks_);
    ssh_add_channel_callbacks(channel_, &callbacks_);
    sftp_.ring_on_requests(bell_);
    // What arrived before the loop (the first prompt).
    for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
      const int buffered = ssh_channel_poll(channel_, is_stderr);
      if (buffered > 0) held_[is_stderr].seen(static_cast<std::uint32_t>(buffered));
    }
  }
  ~TerminalLoop() { ssh_remove_channel_callbacks(channel_, &callbacks_); }
  TerminalLoop(const TerminalLoop&) = delete;
  TerminalLoop& operator=(const TerminalLoop&) = delete;

  net::awaitable<LoopEnd> run() {
    for (;;) {
      co_await let_download_run();
      // Every source is looked at below: a ring until now (the SFTP client's, say, for
      // the reads its answers set off in this task) needs no wake-up.
      bell_->take();
      // A raised signal whose change another race consumed still ends the loop.
      if (in_.reservation.cancel.get() || connection_.given_up() || !connection_.check_rekey()) {
        co_return LoopEnd::kClosed;
      }
      // The SFTP client advances here, between terminal chunks: its open, then its
      // requests and answers. Its packets taken in make the round look again below.
      co_await step_sftp();
      // Each round starts at a random side, so that a flood of output cannot hold
      // back the user's input (a Ctrl-C during a long listing) nor the reverse.
      const bool commands_first = coin_(rng_) == 1;
      if (commands_first) {
        if (auto command = in_.reservation.commands.try_receive()) {
          auto end = co_await apply(*command);
          if (end) co_return *end;
          continue;
        }
      }
      const Output output = co_await forward_waiting_output();
      if (output == Output::kEnd) co_return LoopEnd::kClosed;
      if (output == Output::kForwarded) continue;
      if (!commands_first) {
        if (auto command = in_.reservation.commands.try_receive()) {
          auto end = co_await apply(*command);
          if (end) co_return *end;
          continue;
        }
      }
      if (ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_) || !ssh_is_connected(connection_.get())) {
        co_return LoopEnd::kClosed;
      }
      if (in_.reservation.commands.drained()) co_return LoopEnd::kClosed;  // the queue's senders are gone
      // Packets taken in during this round (by the SFTP client, say) may hold what an
      // earlier look missed: look once more before sleeping.
      if (connection_.took_in_packets()) continue;
      if (linger_for_answers()) continue;

      // Nothing to do: sleep until the doorbell rings. The registry rings it for a
      // command, an acknowledgement or the cancel signal, the SFTP client for a
      // request, and the connection for the socket and the timers; the sides are
      // looked at in the next round, so a ring that comes early is not lost.
      if (!connection_.watch_io(bell_, sftp_.wake_by())) co_return LoopEnd::kClosed;
      co_await bell_->wait();
    }
  }

 private:
  // A connection the keep-alive gave up ends closed, not broken.
  LoopEnd broken() const { return connection_.given_up() ? LoopEnd::kClosed : LoopEnd::kBroken; }

  enum class Output { kNone, kForwarded, kEnd };
  enum class Input { kSent, kFailed, kCancelled };

  static int on_data(ssh_session, ssh_channel, void*, std::uint32_t len, int is_stderr, void* self) {
    static_cast<TerminalLoop*>(self)->held_[is_stderr != 0 ? 1 : 0].seen(len);
    return 0;  // taken later, with whatever else has arrived by then
  }

  // Forwards what the server has sent as one chunk: everything libssh holds of
  // standard output and standard error (starting at a random one of the two), up to
  // kMaxChunkBytes, after letting libssh take in what the socket holds now. Nothing is
  // waited for: a chunk is what has arrived, so with one chunk in flight a fast stream
  // gathers the next chunk while the interface draws the last one. The look at the
  // socket also sends queued bytes out (the user's input: a Ctrl-C in a flood of output
  // must not wait until the flood's backlog is drained) and takes in the SFTP client's
  // answers. When libssh already holds a whole chunk (gathered while the last one was
  // on its way), one look does that: taking in more now would only delay this chunk
  // with the decryption of the next one, which the wait for the acknowledgement does.
  net::awaitable<Output> forward_waiting_output() {
    connection_.take_in(held_output() >= session::kMaxChunkBytes ? kTakeInLookBytes : kTakeInBytes);
    std::vector<std::uint8_t> chunk;
    const int first = coin_(rng_);
    for (int i = 0; i < 2; ++i) {
      const int is_stderr = first ^ i;
      HeldOutput& held = held_[is_stderr];
      while (held.bytes > 0 && chunk.size() < session::kMaxChunkBytes) {
        const std::size_t at = chunk.size();
        const auto want =
            static_cast<std::uint32_t>(std::min<std::size_t>(held.bytes, session::kMaxChunkBytes - at));
        chunk.resize(at + want);
        const int n = ssh_channel_read_nonblocking(channel_, chunk.data() + at, want, is_stderr);
        if (n == SSH_ERROR) co_return Output::kEnd;
        chunk.resize(at + static_cast<std::size_t>(std::max(n, 0)));
        if (n <= 0) {
          held = {};  // libssh holds less than noted (never expected): start the count afresh
          break;
        }
        held.taken(static_cast<std::uint32_t>(n));
      }
    }
    if (chunk.empty()) co_return Output::kNone;
    const bool forwarded = co_await forward(std::move(chunk));
    co_return forwarded ? Output::kForwarded : Output::kEnd;
  }

  // Runs one queued command; an end of the loop when it failed.
  net::awaitable<std::optional<LoopEnd>> apply(const session::SessionCommand& command) {
    if (const auto* write = std::get_if<session::WriteCommand>(&command)) {
      const Input sent = co_await send_input(write->bytes);
      if (sent == Input::kCancelled) co_return LoopEnd::kClosed;
      if (sent == Input::kFailed) co_return broken();
      co_return std::nullopt;
    }
    const auto& resize = std::get<session::ResizeCommand>(command);
    auto resized = co_await session::resize_pty(connection_, channel_, resize.cols, resize.rows);
    if (!resized) co_return broken();
    co_return std::nullopt;
  }

  // False ends the loop (closed).
  net::awaitable<bool> forward(std::vector<std::uint8_t> bytes) {
    const std::uint64_t sequence = in_.counter->fetch_add(1) + 1;
    auto ack = co_await in_.registry.begin_output(in_.owner, in_.session_id, sequence);
    if (!ack) co_return false;
    TerminalEvent event{in_.session_id, sequence, OutputEvent{std::move(bytes)}};
    if (!send_terminal_event(*in_.channel, event)) {
      co_await in_.registry.disconnect(in_.owner, in_.session_id);
      co_return false;
    }
    // While the interface has not acknowledged the chunk nothing more is sent to it,
    // but the socket is still read until libssh holds a whole next chunk: with one
    // chunk in flight, a chunk's trip to the page and its acknowledgement's way back
    // are time in which output is drawn only if the next chunk is big, and the socket
    // alone holds less than that. Beyond a chunk's worth the server's output waits in
    // the socket (and, past the channel's window, on the server). The SFTP client goes
    // on (file commands must not wait for a busy terminal), so while it waits for
    // answers the socket is read too. The acknowledgement, the cancel signal, the
    // socket when watched, the timers and the SFTP client all ring the one doorbell.
    for (bool woken = false;; woken = true) {
      co_await let_download_run();
      bell_->take();  // as in the loop's rounds
      if (ack->try_receive()) co_return true;
      // The acknowledgement is dropped unsent only with the cancel signal raised (a
      // disconnect) or at the session's end, which this task makes itself.
      if (in_.reservation.cancel.get()) co_return false;
      if (woken || sftp_.awaiting_server()) {
        // While a download's answers stream in, a round's worth at a time: each step
        // sends the reads its answers set off, and small steps would send them one
        // packet each, for the server to take in one by one too.
        connection_.take_in(sftp_.awaiting_answers() ? kTakeInBytes : kTakeInStepBytes);
      }
      co_await step_sftp();
      const bool sftp_waits = sftp_.awaiting_server();  // also for requests the step just sent
      if (sftp_waits) {
        // The socket may hold more (a download's answers): look again before sleeping.
        if (connection_.took_in_packets()) continue;
        if (linger_for_answers()) continue;
      }
      const bool gathering = held_output() < session::kMaxChunkBytes;
      if (!connection_.watch_io(bell_, sftp_.wake_by(), sftp_waits || gathering)) co_return false;  // given up
      co_await bell_->wait();
    }
  }

  // The output libssh holds for the next chunk, of both streams.
  std::uint32_t held_output() const { return held_[0].bytes + held_[1].bytes; }

  // While the server owes SFTP answers that this task takes itself (a download's
  // reads), the loop waits for the socket a moment in place before it sleeps through
  // the event loop (a wait armed, a round through the loop, again after every pause
  // in the stream). Not
  // for answers that another task waits for (an upload's writes): that task's next
  // requests ring the doorbell, which this wait does not hear. Only after the socket
  // gave something since the last such wait, so an idle or slow server is waited for
  // as usual.
  bool linger_for_answers() {
    const std::uint64_t in = connection_.bytes_in();
    if (in == lingered_at_ || !sftp_.awaiting_answers()) return false;
    lingered_at_ = in;
    return connection_.linger(kLingerLimit);
  }

  // While a download's answers stream in, the loop goes round without passing through
  // the event loop (packets keep coming, or the wait in place finds more), yet the
  // download that takes the answers runs on this thread too, woken by a handler queued
  // there when a batch of data is ready to write. So each such round first lets the
  // thread's queued work run; otherwise the download would get its data only when the
  // read-ahead stops for want of room, all the room at once, and the reads would stall
  // while it writes it.
  net::awaitable<void> let_download_run() {
    if (!sftp_.awaiting_answers()) co_return;
    co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
  }

  net::awaitable<void> step_sftp() {
    if (sftp_.step() == sftp::SftpChannelLink::Step::kOpened) {
      auto browser = sftp_.browser();
      browser->set_connection(in_.profile.id.to_string());
      co_await in_.sftp.insert(in_.session_id, in_.owner, browser);
      // What uploads of an earlier session of this connection could not remove (its
      // link dropped, its server session was killed) goes now, beside the session.
      net::co_spawn(co_await net::this_coro::executor,
                    transfer::sweep_left_behind(std::move(browser), in_.transfers.upload_temps()), net::detached);
    }
  }

  // Hands all bytes to the channel, waiting for window space when the server's
  // window is exhausted. The window stays shut for as long as the remote program
  // does not read its input, so that wait gives way to the cancel signal.
  net::awaitable<Input> send_input(const std::vector<std::uint8_t>& bytes) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
      const auto left = static_cast<std::uint32_t>(bytes.size() - offset);
      const int n = ssh_channel_write(channel_, bytes.data() + offset, left);
      if (n == SSH_ERROR) co_return Input::kFailed;
      offset += static_cast<std::size_t>(n);
      if (n > 0) continue;
      if (ssh_channel_poll(channel_, 0) == SSH_ERROR || !ssh_channel_is_open(channel_)) co_return Input::kFailed;
      // A raised signal whose change another race consumed counts too.
      if (in_.reservation.cancel.get()) co_return Input::kCancelled;
      auto cancelled = in_.reservation.cancel.changed();
      auto io = connection_.wait_io();
      auto raced = co_await (std::move(cancelled) || std::move(io));
      if (raced.index() == 0) co_return Input::kCancelled;
      if (!std::get<1>(raced)) co_return Input::kFailed;
    }
    co_return Input::kSent;
  }

  SessionTaskInputs& in_;
  session::Connection& connection_;
  ssh_channel channel_;
  sftp::SftpChannelLink& sftp_;
  platform::DoorbellPtr bell_;
  ssh_channel_callbacks_struct callbacks_{};
  HeldOutput held_[2];  // standard output, standard error
  std::uint64_t lingered_at_ = ~0ULL;  // the socket's byte count at the last linger
  std::minstd_rand rng_{std::random_device{}()};
  std::uniform_int_distribution<int> coin_{0, 1};
};

}  // namespace

net::awaitable<void> run_ssh_session(std::shared_ptr<SessionTaskInputs> inputs) {
  SessionTaskInputs& in = *inputs;
  // The session's commands (input, acknowledgements, its SFTP browser) run on this
  // task's thread from here on: they wake this task without a hand-off.
  const auto here = co_await net::this_coro::executor;
  platform::Runtime::Home home;
  if (in.runtime) home = in.runtime->claim_home(in.session_id.to_string(), here);
  auto& cancel = in.reservation.cancel;
  auto closed = [&]() { return finish_closed(in.registry, in.channel, in.counter, in.owner, in.session_id); };
  auto failed = [&](SessionTransportError e) {
    return finish_failed(in.registry, in.channel, in.counter, in.owner, in.session_id, std::move(e));
  };

  // 1. Connect and check the host key.
  auto publisher = std::make_shared<SessionPublisher>(inputs);
  auto connect = session::connect_transport(in.owner, in.profile.host, publisher,
                                            std::chrono::milliseconds(in.profile.connect_timeout_ms), in.host_trust,
                                            in.session_id, in.profile.port);
  auto connected = co_await race_cancel(std::move(connect), cancel);
  publisher.reset();
  if (!connected) {
    co_await closed();
    co_return;
  }
  if (!*connected) {
    co_await failed(connected->error());
    co_return;
  }
  session::ConnectionPtr connection = std::move(**connected);
  connection->start_keepalive(in.keepalive);
  if (cancel.get()) {
    connection->disconnect("Session closed");
    co_await closed();
    co_return;
  }

  // 2. Announce authentication.
  auto announced = co_await emit_session_state(in.registry, in.channel, in.counter, in.owner, in.session_id,
                                               SessionState::kAuthenticating);
  if (!announced) {
    connection->disconnect("Session closed");
    co_await in.registry.disconnect(in.owner, in.session_id);
    co_await closed();
    co_return;
  }

  // 3. Authenticate once; the secret goes as soon as there is an answer.
  std::optional<util::Result<void, SessionTransportError>> auth;
  {
    credentials::Secret secret = std::move(in.secret);
    if (in.profile.auth == config::SshAuth::kPassword) {
      auto signing_in = session::authenticate_password(*connection, in.profile.username, secret);
      auto limited = within(std::move(signing_in), in.auth_timeout);
      auth = co_await race_cancel(std::move(limited), cancel);
    } else {
      auto signing_in = authenticate_with_key(in, *connection, std::move(secret));
      auth = co_await race_cancel(std::move(signing_in), cancel);
    }
  }
  if (!auth) {
    connection->disconnect("Session closed");
    co_await closed();
    co_return;
  }
  if (!*auth) {
    co_await failed(auth->error());
    connection->disconnect("Authentication failed");
    co_return;
  }

  // 4. Open the terminal.
  auto pty = co_await race_cancel(session::open_pty(*connection, in.cols, in.rows), cancel);
  if (!pty) {
    connection->disconnect("Session closed");
    co_await closed();
    co_return;
  }
  if (!*pty) {
    co_await failed(pty->error());
    connection->disconnect("PTY rejected");
    co_return;
  }
  session::ChannelHandle channel = std::move(**pty);

  // 5. Announce the connection; a refusal ends the loop at once through the raised
  // cancel signal.
  auto live = co_await emit_session_state(in.registry, in.channel, in.counter, in.owner, in.session_id,
                                          SessionState::kConnected);
  if (!live) co_await in.registry.disconnect(in.owner, in.session_id);

  // 6 and 7. The terminal loop, which also opens and serves the SFTP client (the
  // loop re-checks the signal it may have missed).
  LoopEnd end = LoopEnd::kClosed;
  sftp::SftpChannelLink sftp(*connection);
  if (!cancel.get()) {
    TerminalLoop loop(in, *connection, channel.get(), sftp);
    end = co_await loop.run();
  }

  // 8. Teardown. An SFTP open still under way is abandoned; the session's transfers
  // are cancelled; the registered client is removed and closed, and a last pump sends
  // its goodbye before the channel goes.
  if (sftp.opening()) sftp.close();
  co_await in.transfers.cancel_session(in.owner, in.session_id);
  if (auto browser = co_await in.sftp.remove(in.session_id)) co_await browser->close();
  sftp.close();
  ssh_channel_close(channel.get());
  channel.reset();
  connection->disconnect("Session closed");
  if (end == LoopEnd::kBroken) {
    (void)emit_terminal(*in.channel, in.counter, in.session_id, FailureEvent{"disconnected", "SSH 终端连接已断开"});
    co_await in.registry.finish(in.owner, in.session_id, SessionState::kFailed);
    (void)emit_terminal(*in.channel, in.counter, in.session_id, StateEvent{SessionState::kFailed});
  } else {
    co_await closed();
  }
}

}  // namespace ssh::commands
