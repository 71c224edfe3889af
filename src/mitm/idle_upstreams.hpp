#pragma once
// Upstream TLS connections that a finished tunnel left open and clean, kept for the next
// tunnel to the same server: a client that opens one tunnel per request (as many do)
// then costs no new TCP connection and no upstream handshake each time. The server was
// verified for this host name when the connection was made, so only a tunnel to the same
// "host:port" takes it. A few per server, for a short while; used on the engine's loop
// only.

#include <sys/socket.h>

#include <boost/beast/core/stream_traits.hpp>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>

namespace mitm {

template <class Stream>
class IdleUpstreams {
 public:
  static constexpr std::size_t kPerServer = 4;
  static constexpr std::size_t kMax = 32;
  // Well under the idle limits servers commonly keep (Apache 5 s, nginx 75 s), so that
  // a connection is rarely taken just as its server closes it.
  static constexpr std::chrono::seconds kIdleFor{4};

  void put(const std::string& key, Stream stream) {
    auto& parked = idle_[key];
    parked.push_back(Entry{std::move(stream), Clock::now()});
    ++count_;
    if (parked.size() > kPerServer) {
      parked.pop_front();
      --count_;
    }
    while (count_ > kMax) drop_oldest();
  }

  // The connection to `key` parked last, if one is still fresh and quiet.
  std::optional<Stream> take(const std::string& key) {
    auto it = idle_.find(key);
    if (it == idle_.end()) return std::nullopt;
    std::optional<Stream> found;
    auto& parked = it->second;
    while (!parked.empty() && !found) {
      Entry entry = std::move(parked.back());
      parked.pop_back();
      --count_;
      if (Clock::now() - entry.since < kIdleFor && quiet(entry.stream)) found.emplace(std::move(entry.stream));
    }
    if (parked.empty()) idle_.erase(it);
    return found;
  }

  void clear() {
    idle_.clear();
    count_ = 0;
  }
  std::size_t size() const { return count_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    Stream stream;
    Clock::time_point since;
  };

  // Nothing arrived while the connection sat unread: a server that closed it, or sent
  // anything unasked, has made it unusable for a new request.
  static bool quiet(Stream& stream) {
    char byte;
    const auto n = ::recv(boost::beast::get_lowest_layer(stream).socket().native_handle(), &byte, 1,
                          MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  void drop_oldest() {
    auto oldest = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (oldest == idle_.end() || it->second.front().since < oldest->second.front().since) oldest = it;
    }
    oldest->second.pop_front();
    --count_;
    if (oldest->second.empty()) idle_.erase(oldest);
  }

  std::map<std::string, std::deque<Entry>> idle_;
  std::size_t count_ = 0;
};

}  // namespace mitm
