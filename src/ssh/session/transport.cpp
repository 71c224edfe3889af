#include "ssh/session/transport.hpp"

#include <fcntl.h>
#include <libssh/server.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>

#include "ssh/known_hosts/host_name.hpp"

namespace ssh::session {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using tcp = net::ip::tcp;
using Kind = SessionTransportError::Kind;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// libssh cannot offer the post-quantum hybrid, groups 15 and 17 or the strict-kex
// and ext-info markers by name (it adds the client markers itself), so the list
// holds what it supports, in our order of preference.
constexpr const char* kKex =
    "curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group-exchange-sha256,"
    "diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,diffie-hellman-group14-sha256";
constexpr const char* kHostKeys =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,ssh-rsa";
// AES-GCM first: both ends offer it by default, and with the processor's AES
// instructions it takes less processor time per byte at both ends than
// ChaCha20-Poly1305; a large SFTP transfer on a fast link runs at the speed of the
// busier end. ChaCha20-Poly1305 follows for a server that does not offer AES-GCM.
constexpr const char* kCiphers =
    "aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
constexpr const char* kMacs = "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256";
constexpr std::uint64_t kRekeyBytes = 1073741824ULL;
constexpr std::uint32_t kRekeySeconds = 3600;

SessionTransportError kind_error(Kind kind) { return SessionTransportError{kind, {}, {}}; }

std::string short_description(const boost::system::error_code& ec) {
  if (ec == net::error::connection_refused) return "connection refused";
  if (ec == net::error::network_unreachable) return "network unreachable";
  if (ec == net::error::host_unreachable) return "host unreachable";
  if (ec == net::error::timed_out) return "timed out";
  if (ec.category() == net::error::get_netdb_category() || ec.category() == net::error::get_addrinfo_category()) {
    return "host not found";
  }
  std::string text = ec.message();
  for (auto& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return text;
}

net::awaitable<boost::system::error_code> resolve_and_connect(tcp::socket& socket, const std::string& host,
                                                              const std::string& service) {
  tcp::resolver resolver(socket.get_executor());
  auto [rec, results] = co_await resolver.async_resolve(host, service, kTuple);
  if (rec) co_return rec;
  auto [cec, endpoint] = co_await net::async_connect(socket, results, kTuple);
  (void)endpoint;
  co_return cec;
}

bool cancelled(const net::cancellation_state& cs) { return cs.cancelled() != net::cancellation_type::none; }

// Completes when the first of `ops` completes and cancels the others. Every op
// answers an error code, so nothing throws when they lose.
template <class... Ops>
net::awaitable<void> first_of(Ops... ops) {
  auto group = net::experimental::make_parallel_group(std::move(ops)...);
  auto waiting = group.async_wait(net::experimental::wait_for_one(), net::use_awaitable);
  co_await std::move(waiting);
}

template <class T>
bool set_option(ssh_session s, ssh_options_e option, const T* value) {
  return ssh_options_set(s, option, value) == SSH_OK;
}

bool configure(ssh_session s, const std::string& host, int fd) {
  bool process_config = false;
  int nodelay = 1;
  std::uint64_t rekey_data = kRekeyBytes;
  std::uint32_t rekey_time = kRekeySeconds;
  return set_option(s, SSH_OPTIONS_PROCESS_CONFIG, &process_config) && set_option(s, SSH_OPTIONS_HOST, host.c_str()) &&
         set_option(s, SSH_OPTIONS_FD, &fd) && set_option(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") &&
         set_option(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") && set_option(s, SSH_OPTIONS_KEY_EXCHANGE, kKex) &&
         set_option(s, SSH_OPTIONS_HOSTKEYS, kHostKeys) &&
         set_option(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, kHostKeys) &&
         set_option(s, SSH_OPTIONS_CIPHERS_C_S, kCiphers) && set_option(s, SSH_OPTIONS_CIPHERS_S_C, kCiphers) &&
         set_option(s, SSH_OPTIONS_HMAC_C_S, kMacs) && set_option(s, SSH_OPTIONS_HMAC_S_C, kMacs) &&
         set_option(s, SSH_OPTIONS_COMPRESSION_C_S, "none") && set_option(s, SSH_OPTIONS_COMPRESSION_S_C, "none") &&
         set_option(s, SSH_OPTIONS_NODELAY, &nodelay) && set_option(s, SSH_OPTIONS_REKEY_DATA, &rekey_data) &&
         set_option(s, SSH_OPTIONS_REKEY_TIME, &rekey_time);
}

}  // namespace

Connection::Connection(net::ip::tcp::socket socket, SessionPtr session)
    : socket_(std::move(socket)), watch_timer_(socket_.get_executor()), session_(std::move(session)) {
  ssh_set_counters(session_.get(), &socket_bytes_, &packets_);
  // libssh reports the connection's progress after every key exchange, the re-keys
  // included, with 1.0 once the exchange completed.
  callbacks_.userdata = this;
  callbacks_.connect_status_function = &Connection::on_connect_status;
  ssh_callbacks_init(&callbacks_);
  ssh_set_callbacks(session_.get(), &callbacks_);
}

void Connection::on_connect_status(void* self, float status) {
  if (status >= 1.0f) ++static_cast<Connection*>(self)->key_exchanges_;
}

Connection::~Connection() { disconnect("Session closed"); }

void Connection::start_keepalive(KeepAlivePolicy policy) {
  keepalive_ = policy;
  seen_packets_ = packets_.in_packets;
  quiet_since_ = std::chrono::steady_clock::now();
  unanswered_ = 0;
}

// False when the server has to be given up.
bool Connection::keepalive_due() {
  if (!keepalive_ || disconnected_) return !given_up_;
  const auto now = std::chrono::steady_clock::now();
  if (packets_.in_packets != seen_packets_) {
    seen_packets_ = packets_.in_packets;
    quiet_since_ = now;
    unanswered_ = 0;
  }
  if (now - quiet_since_ < keepalive_->interval) return true;
  if (unanswered_ >= keepalive_->limit) {
    // The owner tears down: ssh_disconnect frees the session's channels, which the
    // owner still holds.
    given_up_ = true;
    return false;
  }
  send_keepalive();
  ++unanswered_;
  quiet_since_ = now;
  return true;
}

void Connection::send_keepalive() {
  const auto before = packets_.out_packets;
  ssh_send_keepalive(session_.get());
  // While the answer to the previous request is still to be collected, the call
  // collects it instead of sending: the second call sends.
  if (packets_.out_packets == before) ssh_send_keepalive(session_.get());
}

bool Connection::took_in_packets() {
  if (packets_.in_packets == packets_looked_at_) return false;
  packets_looked_at_ = packets_.in_packets;
  return true;
}

net::awaitable<bool> Connection::wait_io() {
  if (!keepalive_due()) co_return false;
  if (took_in_packets()) co_return true;
  // Asio registers the wait with epoll anew, which reports readiness that is already
  // there; libssh holds no complete packet back (see took_in_packets), so a readable
  // socket is all there is to wait for.
  const bool want_write = has_queued_output();
  net::steady_timer keepalive(socket_.get_executor());
  keepalive.expires_at(keepalive_ ? quiet_since_ + keepalive_->interval : net::steady_timer::time_point::max());
  auto readable = socket_.async_wait(tcp::socket::wait_read, net::deferred);
  auto due = keepalive.async_wait(net::deferred);
  if (want_write) {
    auto writable = socket_.async_wait(tcp::socket::wait_write, net::deferred);
    co_await first_of(std::move(readable), std::move(writable), std::move(due));
  } else {
    co_await first_of(std::move(readable), std::move(due));
  }
  auto cs = co_await net::this_coro::cancellation_state;
  co_return !cancelled(cs);
}

bool Connection::has_queued_output() const {
  return (ssh_get_poll_flags(session_.get()) & SSH_WRITE_PENDING) != 0;
}

bool Connection::watch_io(const platform::DoorbellPtr& bell, std::chrono::steady_clock::time_point wake_by,
                          bool read_socket) {
  if (!keepalive_due()) return false;
  auto w = watch_;
  w->bell = bell;
  if (read_socket && !w->reading) {
    w->reading = true;
    socket_.async_wait(tcp::socket::wait_read, [w](boost::system::error_code) {
      w->reading = false;
      w->bell->ring();
    });
  }
  if (has_queued_output() && !w->writing) {
    w->writing = true;
    socket_.async_wait(tcp::socket::wait_write, [w](boost::system::error_code) {
      w->writing = false;
      w->bell->ring();
    });
  }
  // The keep-alive's due time moves on with every packet; a timer set for an earlier
  // time only wakes the owner once more, which then sets it again.
  auto at = wake_by;
  if (keepalive_) at = std::min(at, quiet_since_ + keepalive_->interval);
  if (at != net::steady_timer::time_point::max() && (!w->timing || w->timer_at > at)) {
    w->timing = true;
    w->timer_at = at;
    const std::uint64_t round = ++w->timer_round;
    watch_timer_.expires_at(at);
    watch_timer_.async_wait([w, round](boost::system::error_code) {
      if (round != w->timer_round) return;
      w->timing = false;
      w->bell->ring();
    });
  }
  return true;
}

void Connection::take_in(std::size_t limit) {
  if (disconnected_) return;
  if (!take_in_event_) {
    take_in_event_ = ssh_event_new();
    if (!take_in_event_) return;
    if (ssh_event_add_session(take_in_event_, session_.get()) != SSH_OK) {
      ssh_event_free(take_in_event_);
      take_in_event_ = nullptr;
      return;
    }
  }
  // Each poll reads once from the socket, at most 4 KiB; go on while it gives more.
  // The socket's count, not the packets': a read that ends inside a large packet (a
  // 32 KiB SFTP answer takes eight) completes none, and the socket may hold more.
  const std::uint64_t start = socket_bytes_.in_bytes;
  for (std::uint64_t before = ~0ULL; socket_bytes_.in_bytes != before && socket_bytes_.in_bytes - start < limit;) {
    before = socket_bytes_.in_bytes;
    if (ssh_event_dopoll(take_in_event_, 0) == SSH_ERROR) return;
  }
}

bool Connection::linger(std::chrono::microseconds limit) {
  if (disconnected_) return false;
  pollfd p{};
  p.fd = socket_.native_handle();
  p.events = POLLIN;
  if (has_queued_output()) p.events |= POLLOUT;
  const timespec wait{0, static_cast<long>(std::chrono::nanoseconds(limit).count())};
  return ::ppoll(&p, 1, &wait, nullptr) > 0;
}

void Connection::release_take_in() {
  if (!take_in_event_) return;
  ssh_event_remove_session(take_in_event_, session_.get());
  ssh_event_free(take_in_event_);
  take_in_event_ = nullptr;
}

void Connection::disconnect(const char* description) {
  if (disconnected_ || !session_) return;
  release_take_in();
  disconnected_ = true;
  ssh_session_set_disconnect_message(session_.get(), description);
  // After a write libssh sends nothing more until a poll has seen the socket
  // writable, and ssh_disconnect closes the socket right after queueing the
  // DISCONNECT: one poll first lets the message out.
  if (ssh_event event = ssh_event_new()) {
    if (ssh_event_add_session(event, session_.get()) == SSH_OK) {
      ssh_event_dopoll(event, 0);
      ssh_event_remove_session(event, session_.get());
    }
    ssh_event_free(event);
  }
  ssh_disconnect(session_.get());
}

void Connection::accept_key(KeyPtr key) {
  accepted_key_ = std::move(key);
  key_exchanges_checked_ = key_exchanges_;
}

bool Connection::check_rekey() {
  if (key_exchanges_ == key_exchanges_checked_) return true;
  key_exchanges_checked_ = key_exchanges_;
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(session_.get(), &raw) != SSH_OK) return false;
  KeyPtr key(raw);
  return accepted_key_ && ssh_key_cmp(key.get(), accepted_key_.get(), SSH_KEY_CMP_PUBLIC) == 0;
}

std::optional<std::pair<std::string, known_hosts::KeyBlob>> key_identity(ssh_key key) {
  const char* name = ssh_key_type_to_char(ssh_key_type(key));
  char* b64 = nullptr;
  if (name == nullptr || ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK) return std::nullopt;
  auto bytes = known_hosts::base64_decode(b64);
  ssh_string_free_char(b64);
  if (!bytes) return std::nullopt;
  return std::make_pair(std::string(name), std::move(*bytes));
}

net::awaitable<util::Result<ConnectionPtr, SessionTransportError>> connect_transport(
    known_hosts::HostOwner owner, std::string host, std::shared_ptr<known_hosts::HostChallengePublisher> publisher,
    std::chrono::milliseconds connect_timeout, std::shared_ptr<known_hosts::HostTrustRegistry> registry,
    util::Uuid session_id, std::uint16_t port) {
  auto normalized = known_hosts::normalize_host(host);
  if (!normalized) co_return util::err(SessionTransportError{Kind::HostKey, normalized.error(), {}});
  const std::string service = std::to_string(port);

  // One deadline for name resolution, TCP, the identification lines and the first key
  // exchange: a peer that accepts the connection and then stays silent must not hold
  // the session. The host-key question comes after it and has its own window.
  auto executor = co_await net::this_coro::executor;
  tcp::socket socket(executor);
  net::steady_timer deadline(executor, connect_timeout);
  auto connecting = resolve_and_connect(socket, *normalized, service);
  auto expiry = deadline.async_wait(kTuple);
  auto raced = co_await (std::move(connecting) || std::move(expiry));
  if (raced.index() == 1) co_return util::err(kind_error(Kind::ConnectTimeout));
  if (auto ec = std::get<0>(raced)) {
    co_return util::err(SessionTransportError{Kind::Connect, {}, short_description(ec)});
  }

  // libssh sets TCP_NODELAY only on sockets it connects itself: without it every small
  // packet behind an unacknowledged one (a keystroke, an SFTP request) waits for the
  // peer's delayed acknowledgement, tens of milliseconds.
  boost::system::error_code nodelay_ec;
  socket.set_option(tcp::no_delay(true), nodelay_ec);
  SessionPtr session(ssh_new());
  const int fd = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (!session || fd < 0) {
    if (fd >= 0) ::close(fd);
    co_return util::err(kind_error(Kind::Protocol));
  }
  // libssh owns (and closes) the duplicate from here on.
  if (!configure(session.get(), *normalized, fd)) {
    ::close(fd);
    co_return util::err(kind_error(Kind::Protocol));
  }
  ssh_set_blocking(session.get(), 0);
  auto connection = std::make_unique<Connection>(std::move(socket), std::move(session));
  auto handshake = drive(*connection, [s = connection->get()] { return ssh_connect(s); });
  auto handshake_expiry = deadline.async_wait(kTuple);
  auto shaken = co_await (std::move(handshake) || std::move(handshake_expiry));
  if (shaken.index() == 1) co_return util::err(kind_error(Kind::ConnectTimeout));
  if (std::get<0>(shaken) != SSH_OK) co_return util::err(kind_error(Kind::Protocol));

  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(connection->get(), &raw) != SSH_OK) co_return util::err(kind_error(Kind::Protocol));
  KeyPtr key(raw);
  auto identity = key_identity(key.get());
  if (!identity) {
    co_return util::err(
        SessionTransportError{Kind::HostKey, known_hosts::host_error(known_hosts::HostKeyError::Kind::InvalidKey), {}});
  }
  auto verdict = co_await registry->verify(owner, session_id, *normalized, port, identity->first, identity->second,
                                           std::move(publisher));
  if (!verdict) co_return util::err(SessionTransportError{Kind::HostKey, verdict.error(), {}});
  connection->accept_key(std::move(key));
  co_return connection;
}

}  // namespace ssh::session
