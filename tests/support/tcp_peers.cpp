#include "support/tcp_peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace test_support {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Waits up to 50 ms for `fd`; false when the owner is stopping.
bool readable(int fd, const std::atomic<bool>& stop) {
  // An error or timeout from poll just loops again; only stop ends the wait, so a stopping owner
  // is seen within about 50 ms.
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) return true;
  }
  return false;
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that would end
    // the test process; a partial send moves on by the count sent.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Listener::Listener(int backlog) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  // Binding to port 0 lets the kernel choose, and getsockname afterwards reads that choice into a.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, backlog) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(a.sin_port);
}

Listener::~Listener() {
  for (int fd : fillers_) ::close(fd);
  if (fd_ >= 0) ::close(fd_);
}

void Listener::fill_backlog() {
  // Linux keeps backlog + 1 finished handshakes; a few more attempts make sure.
  for (int i = 0; i < 8; ++i) {
    // Non-blocking, so connect returns at once even once the queue stops answering; its result is
    // ignored because "in progress" is the expected outcome.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a = loopback(port_);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers_.push_back(fd);
  }
  ::usleep(200 * 1000);  // let the handshakes that can finish, finish
}

GreetingServer::GreetingServer(std::string greeting)
    : thread_([this, greeting = std::move(greeting)] {
        if (!readable(listener_.fd(), stop_)) return;
        const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        send_all(fd, greeting.data(), greeting.size());
        ::shutdown(fd, SHUT_WR);
        char sink[512];
        while (readable(fd, stop_) && ::recv(fd, sink, sizeof sink, 0) > 0) {
        }
        ::close(fd);
      }) {}

GreetingServer::~GreetingServer() {
  stop_ = true;
  thread_.join();
}

TcpRelay::TcpRelay(std::uint16_t upstream) : thread_([this, upstream] { run(upstream); }) {}

TcpRelay::~TcpRelay() {
  stop_ = true;
  thread_.join();
}

void TcpRelay::run(std::uint16_t upstream) {
  if (!readable(listener_.fd(), stop_)) return;
  const int client = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(upstream);
  if (client >= 0 && server >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    char buffer[16384];
    while (!stop_) {
      // With hold_ set, the server socket is not asked for input, so its bytes stay queued in the
      // kernel while the client's bytes still pass.
      pollfd p[2] = {{client, POLLIN, 0}, {server, static_cast<short>(hold_ ? 0 : POLLIN), 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      if (p[0].revents != 0) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0 || !send_all(server, buffer, static_cast<std::size_t>(n))) break;
      }
      // hold_ is checked again because revents can report hang-up or error even when no events
      // were asked for.
      if (p[1].revents != 0 && !hold_) {
        const ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
        if (n <= 0 || !send_all(client, buffer, static_cast<std::size_t>(n))) break;
      }
    }
  }
  // Each socket is closed on its own, so one that opened is closed even when the other or the
  // connect failed.
  if (client >= 0) ::close(client);
  if (server >= 0) ::close(server);
}

}  // namespace test_support
