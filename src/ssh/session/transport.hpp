#pragma once
// One SSH connection on libssh: the TCP connection is made by Asio within the
// profile's deadline and handed to libssh, which then runs non-blocking. libssh
// sessions are not thread-safe, so every call on a connection happens in the one
// task that owns it (on its worker thread); waits for the socket go through
// `wait_io`, which sleeps until the socket or the keep-alive needs attention.
//
// The host key is checked with the trust registry right after the first key
// exchange, before authentication; `check_rekey` compares the server's key with
// the accepted one after later exchanges (libssh does not check again itself).

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/doorbell.hpp"
#include "ssh/host_owner.hpp"
#include "ssh/known_hosts/trust_registry.hpp"
#include "ssh/session/keepalive.hpp"
#include "ssh/session/transport_error.hpp"
#include "util/c_handle.hpp"
#include "util/random.hpp"
#include "util/result.hpp"

namespace ssh::session {

namespace net = boost::asio;

using SessionPtr = std::unique_ptr<ssh_session_struct, util::CFree<&ssh_free>>;
using ChannelHandle = std::unique_ptr<ssh_channel_struct, util::CFree<&ssh_channel_free>>;
using KeyPtr = std::unique_ptr<ssh_key_struct, util::CFree<&ssh_key_free>>;

// The client handle: owned by exactly one task.
class Connection {
 public:
  Connection(net::ip::tcp::socket socket, SessionPtr session);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ssh_session get() const { return session_.get(); }
  // Waits until the socket can serve what libssh waits for (reading, and writing
  // while output is queued) or the keep-alive is due. Answers at once when libssh
  // took in packets since the owner last looked (see `took_in_packets`). Errors are
  // left for the next libssh call to report. False once the keep-alive has given
  // the server up (the owner then tears down), and when the wait was cancelled.
  net::awaitable<bool> wait_io();
  // For an owner that waits on one doorbell: keeps a wait on the socket (for reading,
  // and for writing while libssh has output queued) and a timer for the keep-alive
  // (or `wake_by`, when earlier) outstanding, each of which rings `bell` when it
  // completes. Arms only what is not armed yet, so a loop that calls it every round
  // leaves the waits in place between rounds. Never waits. False once the keep-alive
  // has given the server up. Without `read_socket` no new wait for reading is armed
  // (one already armed stays): for an owner that leaves what the server sends in the
  // socket for now.
  bool watch_io(const platform::DoorbellPtr& bell,
                std::chrono::steady_clock::time_point wake_by = std::chrono::steady_clock::time_point::max(),
                bool read_socket = true);
  // Lets libssh read and process what the socket holds now, without reading from any
  // channel: data for a channel stays queued in the library (within the channel's
  // window). Takes in at most about `limit` bytes.
  void take_in(std::size_t limit);
  // Waits on this thread, up to `limit`, until the socket can serve what libssh waits
  // for. For a driver that expects data within a moment: sleeping through the
  // event loop costs a wait armed and a round through the loop each time, which a
  // stream of answers would pay again and again. True when the socket is ready.
  bool linger(std::chrono::microseconds limit);
  // True when libssh took in packets since the last call or wait: they may have
  // changed what the owner waits for (window space, output of the other stream), so
  // it looks again before it waits. libssh reads the socket inside every call and
  // processes each complete packet then, so nothing else can be left unseen.
  bool took_in_packets();
  // True while libssh has bytes queued for the socket (they go out with the next
  // look at it, `take_in` or a wait).
  bool has_queued_output() const;
  // Bytes the socket has given libssh so far.
  std::uint64_t bytes_in() const { return socket_bytes_.in_bytes; }
  // From now on the idle connection is checked as `policy` says; the checks run
  // while the owner waits in `wait_io`, which wakes for them.
  void start_keepalive(KeepAlivePolicy policy);
  bool given_up() const { return given_up_; }
  // Sends DISCONNECT (reason 11, by application) with `description` and closes.
  void disconnect(const char* description);
  // The host key the user or the trust file accepted after the first key exchange.
  void accept_key(KeyPtr key);
  // False when a later key exchange presented another key than the accepted one.
  // Cheap: the key is looked at only when an exchange completed since the last check.
  bool check_rekey();

 private:
  static void on_connect_status(void* self, float status);
  bool keepalive_due();
  void send_keepalive();
  // Gives the socket back to libssh's own polling (before the disconnect).
  void release_take_in();

  // What `watch_io` has armed; its handlers run on the owner's thread and outlive
  // the connection (they hold this, not the connection).
  struct IoWatch {
    platform::DoorbellPtr bell;
    bool reading = false;
    bool writing = false;
    bool timing = false;
    std::uint64_t timer_round = 0;  // a re-armed timer's earlier wait is not counted
    std::chrono::steady_clock::time_point timer_at;
  };

  net::ip::tcp::socket socket_;  // a duplicate of libssh's descriptor, only waited on
  net::steady_timer watch_timer_;
  std::shared_ptr<IoWatch> watch_ = std::make_shared<IoWatch>();
  ssh_event take_in_event_ = nullptr;  // the session's socket, polled by `take_in`
  // These outlive the session: libssh keeps pointers to them.
  ssh_counter_struct packets_{};       // libssh counts every packet here,
  ssh_counter_struct socket_bytes_{};  // and every byte the socket gave or took here
  ssh_callbacks_struct callbacks_{};
  SessionPtr session_;
  bool disconnected_ = false;
  std::uint64_t packets_looked_at_ = 0;

  KeyPtr accepted_key_;
  std::uint64_t key_exchanges_ = 0;  // completed, counted by libssh's status callback
  std::uint64_t key_exchanges_checked_ = 0;

  std::optional<KeepAlivePolicy> keepalive_;
  std::uint64_t seen_packets_ = 0;
  std::chrono::steady_clock::time_point quiet_since_;
  unsigned unanswered_ = 0;
  bool given_up_ = false;
};

using ConnectionPtr = std::unique_ptr<Connection>;

// Runs a non-blocking libssh call until it stops answering SSH_AGAIN (or
// SSH_AUTH_AGAIN for the authentication calls); SSH_ERROR when the keep-alive gave
// the server up or the wait was cancelled.
template <class F>
net::awaitable<int> drive(Connection& c, F call) {
  for (;;) {
    int rc = call();
    if (rc != SSH_AGAIN && rc != SSH_AUTH_AGAIN) co_return rc;
    const bool ready = co_await c.wait_io();
    if (!ready) co_return SSH_ERROR;
  }
}

// `connect_timeout` covers name resolution, TCP, the identification lines and the
// first key exchange (ConnectTimeout when it passes); the host-key question that may
// follow is not counted.
net::awaitable<util::Result<ConnectionPtr, SessionTransportError>> connect_transport(
    known_hosts::HostOwner owner, std::string host, std::shared_ptr<known_hosts::HostChallengePublisher> publisher,
    std::chrono::milliseconds connect_timeout, std::shared_ptr<known_hosts::HostTrustRegistry> registry,
    util::Uuid session_id, std::uint16_t port);

// The SSH name and wire blob of a public key; nullopt when it cannot be encoded.
std::optional<std::pair<std::string, known_hosts::KeyBlob>> key_identity(ssh_key key);

}  // namespace ssh::session
