#pragma once
// Real HTTP peers for the API client tests, all on 127.0.0.1 inside the test process:
// an origin server (plain or TLS, with a throw-away CA made by the openssl command) and
// a small forward proxy. Each runs its connections on threads of its own.
//
// The origin server records every request that reaches it (Seen), in arrival order.
//
// Origin routes:
//   /echo...          200 JSON {method, target, headers: [[name, value]...], body_hex}
//   /count            200 text: the number of body bytes received
//   /redirect/N       302 to /redirect/N-1; /redirect/0 answers 200 "done"
//   /bytes/N?type=T   N bytes of "a" with Content-Type T (default application/octet-stream)
//   /raw?type=T&hex=H the bytes H with Content-Type T (and Content-Encoding C with &coding=C)
//   /status/N         status N, empty body
//   /moved/N?to=U     status N with Location U (percent-decoded; none without `to`), body "moved"
//   /slow             answers 200 after 10 s (or when the server stops)
//   /hang-up          200 "bye" on a connection that looks kept, then closes it unannounced

#include <gtest/gtest.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"
#include "url/percent.hpp"
#include "util/json.hpp"
#include "util/random.hpp"

namespace api_test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

using test_support::TempDir;

struct TestCa {
  explicit TestCa(const std::filesystem::path& dir)
      : ca_cert(dir / "ca.crt"), server_cert(dir / "server.crt"), server_key(dir / "server.key") {
    const std::string d = dir.string();
    { std::ofstream(dir / "ext.cnf") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"; }
    const std::string script =
        "cd '" + d +
        "' && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.crt "
        "-days 2 -subj '/CN=Kavo Test CA' && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
        "-subj '/CN=127.0.0.1' && "
        "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 "
        "-extfile ext.cnf";
    const std::string quiet = "(" + script + ") >/dev/null 2>&1";
    EXPECT_EQ(std::system(quiet.c_str()), 0) << "openssl could not make the test CA";
  }
  std::filesystem::path ca_cert, server_cert, server_key;
};

// One request as the origin server read it.
struct Seen {
  int connection = 0;  // 0 for the first connection accepted, and so on
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Every value of a header (name compared without case), in arrival order.
  std::vector<std::string> values(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() && strncasecmp(n.c_str(), name.c_str(), n.size()) == 0) out.push_back(v);
    }
    return out;
  }
};

class OriginServer {
 public:
  // Plain HTTP, or TLS when `ca` is given.
  explicit OriginServer(const TestCa* ca = nullptr);
  ~OriginServer();
  std::string url(const std::string& path_and_query) const;
  std::uint16_t port() const;
  int connections_accepted() const;
  std::vector<Seen> seen() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class ForwardProxy {
 public:
  ForwardProxy();
  ~ForwardProxy();
  std::string url() const;
  // Request targets seen, in order ("http://127.0.0.1:1/x", "CONNECT 127.0.0.1:2").
  std::vector<std::string> seen() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {

inline std::string param(const std::string& target, const std::string& name) {
  auto q = target.find('?');
  if (q == std::string::npos) return "";
  std::string rest = target.substr(q + 1);
  std::size_t at = 0;
  while (at <= rest.size()) {
    auto amp = rest.find('&', at);
    std::string piece = rest.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    if (piece.rfind(name + "=", 0) == 0) return piece.substr(name.size() + 1);
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  return "";
}

inline std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Connections and threads of one peer; stop() unblocks and joins them all.
class Threads {
 public:
  void add_fd(int fd) {
    std::lock_guard lock(mu_);
    fds_.push_back(fd);
  }
  void run(std::function<void()> f) {
    std::lock_guard lock(mu_);
    threads_.emplace_back(std::move(f));
  }
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads = std::move(threads_);
    }
    for (auto& t : threads) t.join();
  }
  // Sleeps up to `d`; false when the peer is stopping.
  bool sleep(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, d, [this] { return stopping_; });
  }
  bool stopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }
  void record(Seen seen) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(seen));
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::vector<Seen> seen_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

inline http::response<http::string_body> route(http::request<http::string_body>& req, Threads& threads) {
  http::response<http::string_body> res{http::status::ok, req.version()};
  const std::string target(req.target());
  const std::string path = target.substr(0, target.find('?'));
  res.set(http::field::content_type, "text/plain");
  if (path.rfind("/echo", 0) == 0) {
    util::Json headers = util::Json::array();
    for (const auto& f : req) headers.push_back({std::string(f.name_string()), std::string(f.value())});
    util::Json out{{"method", std::string(req.method_string())},
                   {"target", target},
                   {"headers", headers},
                   {"body_hex", util::to_hex(req.body().data(), req.body().size())}};
    res.set(http::field::content_type, "application/json");
    res.body() = util::dump_compact(out);
  } else if (path == "/count") {
    res.body() = std::to_string(req.body().size());
  } else if (path.rfind("/redirect/", 0) == 0) {
    int n = std::stoi(path.substr(10));
    if (n > 0) {
      res.result(http::status::found);
      res.set(http::field::location, "/redirect/" + std::to_string(n - 1));
    } else {
      res.body() = "done";
    }
  } else if (path.rfind("/bytes/", 0) == 0) {
    std::string type = param(target, "type");
    res.set(http::field::content_type, type.empty() ? "application/octet-stream" : type);
    res.body() = std::string(std::stoul(path.substr(7)), 'a');
  } else if (path == "/raw") {
    res.set(http::field::content_type, param(target, "type"));
    if (auto coding = param(target, "coding"); !coding.empty()) {
      res.set(http::field::content_encoding, url::percent_decode(coding));
    }
    res.body() = from_hex(param(target, "hex"));
  } else if (path.rfind("/moved/", 0) == 0) {
    res.result(static_cast<unsigned>(std::stoi(path.substr(7))));
    if (auto to = param(target, "to"); !to.empty()) res.set(http::field::location, url::percent_decode(to));
    if (res.result_int() != 304) res.body() = "moved";
  } else if (path.rfind("/status/", 0) == 0) {
    res.result(static_cast<unsigned>(std::stoi(path.substr(8))));
    res.erase(http::field::content_type);
  } else if (path == "/hang-up") {
    res.body() = "bye";
  } else if (path == "/slow") {
    threads.sleep(std::chrono::seconds(10));
    res.body() = "late";
  } else {
    res.result(http::status::not_found);
  }
  res.prepare_payload();
  return res;
}

template <class Stream>
void serve(Stream& stream, Threads& threads, int connection) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(300u * 1024 * 1024);
    parser.header_limit(1024 * 1024);  // /raw carries its bytes in the target
    beast::error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec) return;
    auto req = parser.release();
    Seen seen{connection, std::string(req.method_string()), std::string(req.target()), {}, req.body()};
    for (const auto& f : req) seen.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    threads.record(std::move(seen));
    auto res = route(req, threads);
    res.keep_alive(req.keep_alive());
    // The answer to HEAD has the head of the answer to GET, and no body.
    if (req.method() == http::verb::head) res.body().clear();
    http::write(stream, res, ec);
    if (ec || !res.keep_alive() || std::string_view(req.target().data(), req.target().size()).starts_with("/hang-up")) {
      return;
    }
  }
}

}  // namespace detail

struct OriginServer::Impl {
  net::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  std::optional<net::ssl::context> tls;
  detail::Threads threads;
  std::atomic<int> accepted{0};
  std::thread loop;
};

inline OriginServer::OriginServer(const TestCa* ca) : impl_(std::make_unique<Impl>()) {
  if (ca) {
    impl_->tls.emplace(net::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(ca->server_cert.string());
    impl_->tls->use_private_key_file(ca->server_key.string(), net::ssl::context::pem);
  }
  impl_->loop = std::thread([impl = impl_.get()] {
    for (;;) {
      tcp::socket socket(impl->io);
      beast::error_code ec;
      impl->acceptor.accept(socket, ec);
      if (ec || impl->threads.stopping()) return;
      const int connection = impl->accepted++;
      impl->threads.add_fd(socket.native_handle());
      impl->threads.run([impl, connection, s = std::make_shared<tcp::socket>(std::move(socket))]() mutable {
        if (impl->tls) {
          beast::ssl_stream<tcp::socket&> stream(*s, *impl->tls);
          beast::error_code hec;
          stream.handshake(net::ssl::stream_base::server, hec);
          if (!hec) detail::serve(stream, impl->threads, connection);
        } else {
          detail::serve(*s, impl->threads, connection);
        }
      });
    }
  });
}

inline OriginServer::~OriginServer() {
  impl_->threads.stop();  // marks stopping first, so the wake-up connection below ends the loop
  {
    tcp::socket poke(impl_->io);
    beast::error_code ec;
    poke.connect(impl_->acceptor.local_endpoint(), ec);
  }
  impl_->loop.join();
  impl_->threads.stop();
}

inline std::string OriginServer::url(const std::string& path_and_query) const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + path_and_query;
}
inline std::uint16_t OriginServer::port() const { return impl_->acceptor.local_endpoint().port(); }
inline int OriginServer::connections_accepted() const { return impl_->accepted.load(); }
inline std::vector<Seen> OriginServer::seen() const { return impl_->threads.seen(); }

struct ForwardProxy::Impl {
  net::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  detail::Threads threads;
  mutable std::mutex mu;
  std::vector<std::string> seen;  // Guarded by mu.
  std::thread loop;

  void note(std::string s) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(s));
  }

  static std::pair<std::string, std::string> split_host_port(const std::string& authority) {
    auto colon = authority.rfind(':');
    return {authority.substr(0, colon), authority.substr(colon + 1)};
  }

  void handle(tcp::socket& client) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    beast::error_code ec;
    http::read(client, buffer, req, ec);
    if (ec) return;
    tcp::socket upstream(io);
    if (req.method() == http::verb::connect) {
      const std::string authority(req.target());
      note("CONNECT " + authority);
      auto [host, port] = split_host_port(authority);
      upstream.connect(tcp::endpoint(net::ip::make_address(host), static_cast<unsigned short>(std::stoi(port))), ec);
      if (ec) return;
      threads.add_fd(upstream.native_handle());
      net::write(client, net::buffer(std::string("HTTP/1.1 200 Connection Established\r\n\r\n")), ec);
      relay(client, upstream, buffer);
      return;
    }
    const std::string target(req.target());
    note(target);
    // Absolute form: http://host:port/path
    auto rest = target.substr(target.find("//") + 2);
    auto slash = rest.find('/');
    auto [host, port] = split_host_port(rest.substr(0, slash));
    upstream.connect(tcp::endpoint(net::ip::make_address(host), static_cast<unsigned short>(std::stoi(port))), ec);
    if (ec) return;
    req.target(slash == std::string::npos ? "/" : rest.substr(slash));
    req.keep_alive(false);
    http::write(upstream, req, ec);
    beast::flat_buffer up_buffer;
    http::response<http::string_body> res;
    http::read(upstream, up_buffer, res, ec);
    if (ec) return;
    res.set("x-via-test-proxy", "1");
    res.keep_alive(false);
    http::write(client, res, ec);
  }

  void relay(tcp::socket& a, tcp::socket& b, beast::flat_buffer& pending) {
    beast::error_code ec;
    if (pending.size()) net::write(b, pending.data(), ec);
    pollfd fds[2] = {{a.native_handle(), POLLIN, 0}, {b.native_handle(), POLLIN, 0}};
    char chunk[16384];
    while (!threads.stopping()) {
      if (::poll(fds, 2, 200) < 0) return;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        if (::send(fds[1 - i].fd, chunk, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    }
  }
};

inline ForwardProxy::ForwardProxy() : impl_(std::make_unique<Impl>()) {
  impl_->loop = std::thread([impl = impl_.get()] {
    for (;;) {
      tcp::socket socket(impl->io);
      beast::error_code ec;
      impl->acceptor.accept(socket, ec);
      if (ec || impl->threads.stopping()) return;
      impl->threads.add_fd(socket.native_handle());
      impl->threads.run([impl, s = std::make_shared<tcp::socket>(std::move(socket))] { impl->handle(*s); });
    }
  });
}

inline ForwardProxy::~ForwardProxy() {
  impl_->threads.stop();
  {
    tcp::socket poke(impl_->io);
    beast::error_code ec;
    poke.connect(impl_->acceptor.local_endpoint(), ec);
  }
  impl_->loop.join();
  impl_->threads.stop();
}

inline std::string ForwardProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

inline std::vector<std::string> ForwardProxy::seen() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

}  // namespace api_test
