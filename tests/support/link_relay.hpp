#pragma once
// A TCP relay on 127.0.0.1 in front of a local server that makes loopback look like a
// slower link: every chunk is delivered `delay` after it arrived, and each direction
// carries at most `bytes_per_second` (0: no cap). Under a cap the relay holds at most
// 64 KiB per direction, as a router's queue would; the rest waits in the sockets'
// buffers, so the sender meets the cap as back pressure. The kernel here has no netem.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class LinkRelay {
 public:
  using Clock = std::chrono::steady_clock;

  LinkRelay(std::uint16_t upstream_port, std::chrono::milliseconds delay, std::uint64_t bytes_per_second = 0)
      : upstream_(upstream_port), delay_(delay), rate_(bytes_per_second) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 8);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  // Cuts the connections still open: a reader would otherwise wait for its peer's close
  // for ever (a session's socket may outlive the application it was closed with).
  ~LinkRelay() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    accept_thread_.join();
    for (auto& pipe : pipes_) {
      std::lock_guard lock(pipe->mu);
      pipe->ended = true;
      pipe->cv.notify_all();
    }
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (int fd : sockets_) ::close(fd);
  }
  LinkRelay(const LinkRelay&) = delete;
  LinkRelay& operator=(const LinkRelay&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  static constexpr std::size_t kHeldBytes = 64 * 1024;

  struct Pipe {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<Clock::time_point, std::string>> chunks;
    std::size_t held = 0;
    bool ended = false;
  };

  void accept_loop() {
    for (;;) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(upstream_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      for (int fd : {client, server}) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockets_.push_back(fd);
      }
      direction(client, server);
      direction(server, client);
    }
  }

  void direction(int from, int to) {
    auto pipe = std::make_shared<Pipe>();
    pipes_.push_back(pipe);
    // Under a cap the relay reads in small pieces, so that pacing stays smooth.
    const std::size_t piece = rate_ > 0 ? 4096 : 256 * 1024;
    threads_.emplace_back([pipe, from, piece, this] {
      std::string buf(piece, '\0');
      for (;;) {
        {
          std::unique_lock lock(pipe->mu);
          pipe->cv.wait(lock, [&] { return rate_ == 0 || pipe->held < kHeldBytes || pipe->ended; });
          if (pipe->ended) return;
        }
        const ssize_t n = ::read(from, buf.data(), buf.size());
        std::lock_guard lock(pipe->mu);
        if (n <= 0) {
          pipe->ended = true;
          pipe->cv.notify_all();
          return;
        }
        pipe->held += static_cast<std::size_t>(n);
        pipe->chunks.emplace_back(Clock::now() + delay_, buf.substr(0, static_cast<std::size_t>(n)));
        pipe->cv.notify_all();
      }
    });
    threads_.emplace_back([pipe, to, this] {
      Clock::time_point free_at = Clock::now();  // when the capped link takes the next byte
      for (;;) {
        std::unique_lock lock(pipe->mu);
        pipe->cv.wait(lock, [&] { return !pipe->chunks.empty() || pipe->ended; });
        if (pipe->chunks.empty()) {
          ::shutdown(to, SHUT_WR);
          return;
        }
        auto [due, data] = std::move(pipe->chunks.front());
        pipe->chunks.pop_front();
        lock.unlock();
        if (rate_ > 0) {
          // The chunk leaves once the link has carried everything before it, and is due
          // after its delay at the earliest.
          free_at = std::max(free_at, Clock::now()) +
                    std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                        static_cast<double>(data.size()) / static_cast<double>(rate_)));
          due = std::max(due, free_at);
        }
        std::this_thread::sleep_until(due);
        for (std::size_t at = 0; at < data.size();) {
          const ssize_t w = ::send(to, data.data() + at, data.size() - at, MSG_NOSIGNAL);
          if (w <= 0) return;
          at += static_cast<std::size_t>(w);
        }
        lock.lock();
        pipe->held -= data.size();
        pipe->cv.notify_all();
      }
    });
  }

  std::uint16_t upstream_;
  std::chrono::milliseconds delay_;
  std::uint64_t rate_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread accept_thread_;
  // All three touched only by the accepting thread until the destructor joined it.
  std::vector<std::thread> threads_;
  std::vector<int> sockets_;
  std::vector<std::shared_ptr<Pipe>> pipes_;
};

}  // namespace test_support
