#pragma once
// SFTP peers for the client's tests, each reached through one socket that
// run_fd_pump serves: OpenSSH's sftp-server as a child process, a scripted fake
// server, and a tap that passes packets to a real sftp-server and lets the test act
// before chosen requests go through.

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ssh/sftp/protocol.hpp"

extern char** environ;

namespace test_support {

using Bytes = std::vector<std::uint8_t>;

inline bool write_all(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    // Every peer is a socket: a client that went away must not kill the test with SIGPIPE.
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

inline bool read_exact(int fd, std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, data, n);
    if (r <= 0) return false;
    data += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// One framed packet: type and the rest of the body (the id included).
struct Packet {
  std::uint8_t type = 0;
  Bytes body;
};

inline std::optional<Packet> read_packet(int fd) {
  std::uint8_t head[4];
  if (!read_exact(fd, head, 4)) return std::nullopt;
  const std::uint32_t length =
      (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) | (std::uint32_t{head[2]} << 8) | head[3];
  if (length == 0 || length > (1u << 24)) return std::nullopt;
  Bytes all(length);
  if (!read_exact(fd, all.data(), length)) return std::nullopt;
  return Packet{all[0], Bytes(all.begin() + 1, all.end())};
}

inline Bytes frame(std::uint8_t type, const Bytes& body) {
  ssh::sftp::Writer w;
  w.u32(static_cast<std::uint32_t>(body.size() + 1)).u8(type);
  Bytes out = std::move(w.data());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A socket pair: first() for the client, second() for the peer.
class SocketPair {
 public:
  SocketPair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_); }
  ~SocketPair() {
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  // The client's end, handed over (run_fd_pump closes it).
  int release_client() { return std::exchange(fds_[0], -1); }
  int peer() const { return fds_[1]; }

 private:
  int fds_[2] = {-1, -1};
};

// OpenSSH's sftp-server on a socket, started in `dir`, optionally as nobody.
class SftpServerProcess {
 public:
  explicit SftpServerProcess(const std::string& dir, std::vector<std::string> extra = {}, bool unprivileged = false) {
    std::vector<std::string> argv;
    if (unprivileged) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv.push_back("/usr/lib/openssh/sftp-server");
    argv.push_back("-d");
    argv.push_back(dir);
    for (auto& e : extra) argv.push_back(e);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair_.peer(), 0);
    posix_spawn_file_actions_adddup2(&actions, pair_.peer(), 1);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~SftpServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  int release_client() { return pair_.release_client(); }

 private:
  SocketPair pair_;
  pid_t pid_ = -1;
};

// A scripted server: INIT is answered with VERSION 3 and `extensions`; every other
// request goes to `handle`, on the server's own thread, which answers with `reply`
// (at once, later, or never).
class FakeSftpServer {
 public:
  using Handler = std::function<void(FakeSftpServer&, const Packet&, std::uint32_t id)>;

  FakeSftpServer(std::vector<std::pair<std::string, std::string>> extensions, Handler handle)
      : extensions_(std::move(extensions)), handle_(std::move(handle)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeSftpServer() {
    ::shutdown(pair_.peer(), SHUT_RDWR);
    thread_.join();
  }
  int release_client() { return pair_.release_client(); }

  // Writes `bytes` in pieces of `piece` bytes (1 sends it byte by byte).
  void send_raw(const Bytes& bytes, std::size_t piece = 0) {
    std::lock_guard lock(write_mu_);
    if (piece == 0) piece = bytes.size();
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      write_all(pair_.peer(), bytes.data() + at, std::min(piece, bytes.size() - at));
    }
  }
  void reply(std::uint8_t type, std::uint32_t id, const Bytes& rest, std::size_t piece = 0) {
    ssh::sftp::Writer w;
    w.u32(id);
    Bytes body = std::move(w.data());
    body.insert(body.end(), rest.begin(), rest.end());
    send_raw(frame(type, body), piece);
  }
  void status(std::uint32_t id, std::uint32_t code) {
    ssh::sftp::Writer w;
    w.u32(code).str("").str("");
    reply(ssh::sftp::fxp::kStatus, id, w.data());
  }
  void handle(std::uint32_t id, const std::string& h) {
    ssh::sftp::Writer w;
    w.str(h);
    reply(ssh::sftp::fxp::kHandle, id, w.data());
  }
  void names(std::uint32_t id, const std::vector<std::pair<std::string, std::uint32_t>>& list) {
    ssh::sftp::Writer w;
    w.u32(static_cast<std::uint32_t>(list.size()));
    for (const auto& [name, mode] : list) {
      ssh::sftp::Attrs a;
      a.permissions = mode;
      w.str(name).str(name).attrs(a);
    }
    reply(ssh::sftp::fxp::kName, id, w.data());
  }
  void attrs(std::uint32_t id, const ssh::sftp::Attrs& a) {
    ssh::sftp::Writer w;
    w.attrs(a);
    reply(ssh::sftp::fxp::kAttrs, id, w.data());
  }
  std::size_t requests_seen() const { return seen_.load(); }

 private:
  void serve() {
    while (auto packet = read_packet(pair_.peer())) {
      if (packet->type == ssh::sftp::fxp::kInit) {
        ssh::sftp::Writer w;
        w.u32(3);
        for (const auto& [name, data] : extensions_) w.str(name).str(data);
        send_raw(frame(ssh::sftp::fxp::kVersion, w.data()));
        continue;
      }
      ++seen_;
      ssh::sftp::Reader r(packet->body);
      handle_(*this, *packet, r.u32().value_or(0));
    }
  }

  std::vector<std::pair<std::string, std::string>> extensions_;
  Handler handle_;
  SocketPair pair_;
  std::mutex write_mu_;
  std::atomic<std::size_t> seen_{0};
  std::thread thread_;
};

// Between the client and a real sftp-server: every request passes `before` (on the
// tap's thread) and then goes on to the server; answers come back untouched.
class SftpTap {
 public:
  using Hook = std::function<void(const Packet&)>;
  SftpTap(const std::string& dir, Hook before) : server_(dir), before_(std::move(before)) {
    server_fd_ = server_.release_client();
    up_ = std::thread([this] {
      while (auto packet = read_packet(pair_.peer())) {
        before_(*packet);
        Bytes out = frame(packet->type, packet->body);
        if (!write_all(server_fd_, out.data(), out.size())) break;
      }
      ::shutdown(server_fd_, SHUT_WR);
    });
    down_ = std::thread([this] {
      std::uint8_t buf[65536];
      for (;;) {
        const ssize_t n = ::read(server_fd_, buf, sizeof buf);
        if (n <= 0 || !write_all(pair_.peer(), buf, static_cast<std::size_t>(n))) break;
      }
      ::shutdown(pair_.peer(), SHUT_WR);
    });
  }
  ~SftpTap() {
    ::shutdown(pair_.peer(), SHUT_RDWR);
    ::shutdown(server_fd_, SHUT_RDWR);
    up_.join();
    down_.join();
    ::close(server_fd_);
  }
  int release_client() { return pair_.release_client(); }

 private:
  SftpServerProcess server_;
  Hook before_;
  SocketPair pair_;
  int server_fd_ = -1;
  std::thread up_, down_;
};

}  // namespace test_support
