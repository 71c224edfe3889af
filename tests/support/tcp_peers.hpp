#pragma once
// Plain TCP peers on 127.0.0.1 for tests that need a server misbehaving on purpose:
// a listener that never accepts, one that answers with something else than SSH, and a
// relay in front of a real server that can stop passing the server's bytes on.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// A socket bound to 127.0.0.1 at a free port and listening with `backlog`.
class Listener {
 public:
  explicit Listener(int backlog = 16);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }
  // Connects (without waiting) clients that nobody accepts until the queue is full,
  // so that the next connection attempt gets no answer at all.
  void fill_backlog();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// Accepts one connection, writes `greeting` and closes it.
class GreetingServer {
 public:
  explicit GreetingServer(std::string greeting);
  ~GreetingServer();
  std::uint16_t port() const { return listener_.port(); }

 private:
  Listener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Passes one connection through to 127.0.0.1:`upstream`; after `hold_replies()` the
// server's bytes are kept back (the server looks silent to the client).
class TcpRelay {
 public:
  explicit TcpRelay(std::uint16_t upstream);
  ~TcpRelay();
  std::uint16_t port() const { return listener_.port(); }
  void hold_replies() { hold_ = true; }

 private:
  void run(std::uint16_t upstream);
  Listener listener_;
  std::atomic<bool> stop_{false}, hold_{false};
  std::thread thread_;
};

}  // namespace test_support
