#pragma once
// Real peers for the capture tests, on 127.0.0.1 inside the test process: an origin
// server (plain or TLS under a throw-away CA made by the openssl command, with a
// certificate for "localhost" and 127.0.0.1), and curl run through the proxy.
//
// Origin routes:
//   /echo...     200 text: the request line and head as received, then the body
//   /bytes/N     N bytes of "a" (sent in pieces, never held whole)
//   /pattern/N   N bytes of pattern_byte(0), pattern_byte(1), ... (in pieces)
//   /digest      200 text: "<size> <digest>" of the body received (body_digest)
//   /stream      a chunked answer that never ends: a line every 50 ms until the server
//                stops or the client goes
//   /chunked     "hello world" in chunks, each chunk-size line sent apart from its data
//   /count       200 text: the number of body bytes received (read in pieces)
//   /slow        200 after 20 s (or when the server stops)
//   /ws          a WebSocket that answers each message with "echo:" and the message

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/headless_shell.hpp"
#include "support/test_app.hpp"

namespace capture_test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// The byte at `offset` of a /pattern answer: no run of it repeats within 251 bytes, so
// a lost, doubled or moved piece shows.
inline char pattern_byte(std::uint64_t offset) { return static_cast<char>(offset % 251); }

// FNV-1a over a body, fed in pieces.
struct BodyDigest {
  std::uint64_t size = 0;
  std::uint64_t hash = 1469598103934665603ull;
  void add(std::string_view piece) {
    size += piece.size();
    for (unsigned char c : piece) hash = (hash ^ c) * 1099511628211ull;
  }
  std::string text() const { return std::to_string(size) + " " + std::to_string(hash); }
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A CA and a server certificate signed by it, for localhost and 127.0.0.1 unless
// `names` (subjectAltName entries) says otherwise.
struct TestCa {
  explicit TestCa(const std::filesystem::path& dir, const std::string& names = "DNS:localhost,IP:127.0.0.1")
      : ca_cert(dir / "origin-ca.crt"), server_cert(dir / "origin.crt"), server_key(dir / "origin.key") {
    std::filesystem::create_directories(dir);
    { std::ofstream(dir / "ext.cnf") << "subjectAltName=" << names << "\nbasicConstraints=CA:FALSE\n"; }
    const std::string script =
        "cd '" + dir.string() +
        "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout origin-ca.key "
        "-out origin-ca.crt -days 2 -subj '/CN=Capture Test Origin CA' && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout origin.key -out origin.csr "
        "-subj '/CN=localhost' && "
        "openssl x509 -req -in origin.csr -CA origin-ca.crt -CAkey origin-ca.key -CAcreateserial -out origin.crt "
        "-days 2 -extfile ext.cnf";
    const std::string quiet = "(" + script + ") >/dev/null 2>&1";
    EXPECT_EQ(std::system(quiet.c_str()), 0) << "openssl could not make the test CA";
  }
  std::string ca_pem() const { return read_file(ca_cert); }
  std::filesystem::path ca_cert, server_cert, server_key;
};

class Origin {
 public:
  explicit Origin(const TestCa* ca = nullptr) {
    if (ca) {
      tls_.emplace(net::ssl::context::tls_server);
      tls_->use_certificate_chain_file(ca->server_cert.string());
      tls_->use_private_key_file(ca->server_key.string(), net::ssl::context::pem);
    }
    loop_ = std::thread([this] {
      for (;;) {
        tcp::socket socket(io_);
        beast::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec || stopping()) return;
        // Heads and bodies go out as separate writes: without this each answer after a
        // TLS handshake waits for the client's delayed ACK.
        socket.set_option(tcp::no_delay(true), ec);
        std::lock_guard lock(mu_);
        ++accepted_;
        fds_.push_back(socket.native_handle());
        threads_.emplace_back([this, s = std::make_shared<tcp::socket>(std::move(socket))] {
          if (tls_) {
            beast::ssl_stream<tcp::socket&> stream(*s, *tls_);
            beast::error_code hec;
            stream.handshake(net::ssl::stream_base::server, hec);
            if (!hec) serve(stream);
          } else {
            serve(*s);
          }
        });
      }
    });
  }
  ~Origin() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    {
      tcp::socket poke(io_);
      beast::error_code ec;
      poke.connect(acceptor_.local_endpoint(), ec);
    }
    loop_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads = std::move(threads_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads) t.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // How many connections the origin has taken.
  std::size_t accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  // The heads the origin received, in order.
  std::vector<std::string> heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  bool stopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }

  template <class Stream>
  void serve(Stream& stream) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::buffer_body> parser;
      parser.body_limit(boost::none);
      beast::error_code ec;
      http::read_header(stream, buffer, parser, ec);
      if (ec) return;
      std::ostringstream head;
      head << parser.get().base();
      {
        std::lock_guard lock(mu_);
        heads_.push_back(head.str());
      }
      const std::string target(parser.get().target());
      if (target == "/ws" && websocket::is_upgrade(parser.get())) {
        websocket::stream<Stream&> ws(stream);
        ws.accept(parser.get(), ec);
        for (;;) {
          beast::flat_buffer message;
          ws.read(message, ec);
          if (ec) return;
          ws.text(true);
          ws.write(net::buffer("echo:" + beast::buffers_to_string(message.data())), ec);
          if (ec) return;
        }
      }
      // Reads the body in pieces, keeping only what /echo shows.
      std::string body;
      std::uint64_t body_size = 0;
      BodyDigest digest;
      std::array<char, 16384> chunk;
      while (!parser.is_done()) {
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        http::read(stream, buffer, parser, ec);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) return;
        const std::size_t got = chunk.size() - parser.get().body().size;
        body_size += got;
        digest.add(std::string_view(chunk.data(), got));
        if (body.size() < 4096) body.append(chunk.data(), std::min<std::size_t>(got, 4096));
      }
      const bool keep = parser.get().keep_alive();
      if (target.rfind("/bytes/", 0) == 0) {
        const std::uint64_t n = std::stoull(target.substr(7));
        http::response<http::empty_body> res{http::status::ok, 11};
        res.set(http::field::content_type, "application/octet-stream");
        res.content_length(n);
        res.keep_alive(keep);
        http::response_serializer<http::empty_body> sr(res);
        http::write_header(stream, sr, ec);
        if (ec) return;
        const std::string piece(65536, 'a');
        for (std::uint64_t sent = 0; sent < n && !ec;) {
          const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), n - sent));
          net::write(stream, net::buffer(piece.data(), len), ec);
          sent += len;
        }
        if (ec || !keep) return;
        continue;
      }
      if (target.rfind("/pattern/", 0) == 0) {
        const std::uint64_t n = std::stoull(target.substr(9));
        http::response<http::empty_body> res{http::status::ok, 11};
        res.set(http::field::content_type, "application/octet-stream");
        res.content_length(n);
        res.keep_alive(keep);
        http::response_serializer<http::empty_body> sr(res);
        http::write_header(stream, sr, ec);
        std::string piece;
        for (std::uint64_t sent = 0; sent < n && !ec;) {
          piece.clear();
          for (std::uint64_t i = sent; i < n && piece.size() < 65536; ++i) piece += pattern_byte(i);
          net::write(stream, net::buffer(piece), ec);
          sent += piece.size();
        }
        if (ec || !keep) return;
        continue;
      }
      // Also in absolute form, as the decrypting engine passes a plain request on.
      if (target == "/stream" || target.ends_with("/stream")) {
        http::response<http::empty_body> res{http::status::ok, 11};
        res.set(http::field::content_type, "text/event-stream");
        res.chunked(true);
        http::response_serializer<http::empty_body> sr(res);
        http::write_header(stream, sr, ec);
        while (!ec && !stopping()) {
          net::write(stream, net::buffer(std::string_view("6\r\ntick\n\n\r\n")), ec);
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return;
      }
      if (target == "/chunked") {
        http::response<http::empty_body> res{http::status::ok, 11};
        res.set(http::field::content_type, "text/plain");
        res.chunked(true);
        res.keep_alive(keep);
        http::response_serializer<http::empty_body> sr(res);
        http::write_header(stream, sr, ec);
        for (std::string_view part : {"5\r\n", "hello\r\n", "6\r\n", " world\r\n", "0\r\n\r\n"}) {
          if (ec) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(30));
          net::write(stream, net::buffer(part), ec);
        }
        if (ec || !keep) return;
        continue;
      }
      http::response<http::string_body> res{http::status::ok, 11};
      res.set(http::field::content_type, "text/plain");
      res.set(http::field::set_cookie, "session=s3cret");
      if (target.rfind("/echo", 0) == 0 || target == "/then-close") {
        res.body() = head.str() + body;
      } else if (target == "/count") {
        res.body() = std::to_string(body_size);
      } else if (target == "/digest") {
        res.body() = digest.text();
      } else if (target == "/slow") {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(20), [this] { return stopping_; });
        res.body() = "late";
      } else {
        res.result(http::status::not_found);
      }
      res.keep_alive(keep);
      res.prepare_payload();
      http::write(stream, res, ec);
      // "/then-close" promises to keep the connection and closes it a moment later,
      // as a server whose idle limit runs out does.
      if (target == "/then-close") {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return;
      }
      if (ec || !keep) return;
    }
  }

  net::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  std::optional<net::ssl::context> tls_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;             // Guarded by mu_.
  std::size_t accepted_ = 0;          // Guarded by mu_.
  std::vector<int> fds_;              // Guarded by mu_.
  std::vector<std::thread> threads_;  // Guarded by mu_.
  std::vector<std::string> heads_;    // Guarded by mu_.
  std::thread loop_;
};

// The user picks `path` in the page's save dialog (the CA export takes only such a path).
inline void answer_save_dialog(platform::HeadlessShell& shell, const std::filesystem::path& path) {
  shell.queue_dialog_answer({path});
  auto [sender, receiver] = platform::DialogReply::make();
  shell.file_dialog({.kind = platform::DialogKind::kSave, .window = "tool-network", .title = "导出 HTTPS 解密 CA 证书"},
                    std::move(sender));
}

// The capture commands as the network window sends them; the CA is exported to
// `work / "exported.crt"`.
struct NetworkWindow {
  test_support::TestApp& app;
  std::filesystem::path work;

  std::uint16_t start(bool decrypt) const {
    auto started = app.call("tool-network", "start_network_capture", {{"autoProxy", false}, {"decryptHttps", decrypt}});
    EXPECT_TRUE(started.ok()) << started.value;
    return started.ok() ? started.value["port"].get<std::uint16_t>() : 0;
  }
  void stop() const { EXPECT_TRUE(app.call("tool-network", "stop_network_capture").ok()); }
  std::string export_ca() const {
    const auto path = work / "exported.crt";
    answer_save_dialog(app.shell(), path);
    auto exported = app.call("tool-network", "export_network_capture_ca", {{"destination", path.string()}});
    EXPECT_TRUE(exported.ok()) << exported.value;
    return path.string();
  }
  util::Json status() const { return app.call("tool-network", "network_capture_status").value; }
};

struct CurlResult {
  int exit_code = -1;
  std::string body;  // what curl wrote to its output
  std::uint64_t size = 0;
};

// Runs curl (with a time limit) and answers its exit code and output.
inline CurlResult curl(const std::filesystem::path& dir, const std::string& args) {
  const auto out = dir / "curl.out";
  std::filesystem::remove(out);
  const std::string command = "curl -s --max-time 60 --noproxy '' -o '" + out.string() + "' " + args;
  CurlResult r;
  r.exit_code = WEXITSTATUS(std::system(command.c_str()));
  std::error_code ec;
  r.size = std::filesystem::exists(out) ? std::filesystem::file_size(out, ec) : 0;
  if (r.size <= (1u << 20)) r.body = read_file(out);
  return r;
}

}  // namespace capture_test
