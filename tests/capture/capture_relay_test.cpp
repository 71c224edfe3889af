// What the capture engines pass on and what they keep, tried with real clients (curl,
// raw sockets) and real servers on 127.0.0.1: every byte of large bodies in both
// directions, pipelined requests, answers cut short, heads that trickle in, streams
// that outlive their capture, why a request failed, tunnels that are not TLS, the
// proxy's own headers, and secrets in the records.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <cstdio>
#include <boost/asio/read.hpp>
#include <future>

#include "capture/capture_peers.hpp"
#include "capture/framing.hpp"
#include "capture/secrets.hpp"
#include "support/test_app.hpp"
#include "util/ascii.hpp"

namespace {

using namespace capture_test;
using namespace std::chrono_literals;
using test_support::TestApp;

struct Engine {
  const char* name;
  bool decrypt;
};
constexpr Engine kEngines[] = {{"plain", false}, {"decrypting", true}};

// A server on 127.0.0.1 that runs `serve` for each connection on a thread of its own,
// over TLS when given a context. It stops taking connections when destroyed and shuts
// down those still open.
class RawOrigin {
 public:
  using Serve = std::function<void(tcp::socket&)>;
  explicit RawOrigin(Serve serve) : serve_(std::move(serve)) {
    loop_ = std::thread([this] {
      for (;;) {
        auto socket = std::make_shared<tcp::socket>(io_);
        beast::error_code ec;
        acceptor_.accept(*socket, ec);
        std::lock_guard lock(mu_);
        if (ec || stopping_) return;
        sockets_.push_back(socket);
        threads_.emplace_back([this, socket] { serve_(*socket); });
      }
    });
  }
  ~RawOrigin() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (auto& s : sockets_) ::shutdown(s->native_handle(), SHUT_RDWR);
    }
    {
      tcp::socket poke(io_);
      beast::error_code ec;
      poke.connect(acceptor_.local_endpoint(), ec);
    }
    loop_.join();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  Serve serve_;
  net::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  std::mutex mu_;
  bool stopping_ = false;                             // Guarded by mu_.
  std::vector<std::shared_ptr<tcp::socket>> sockets_;  // Guarded by mu_.
  std::vector<std::thread> threads_;                   // Guarded by mu_ until the loop ends.
  std::thread loop_;
};

// Reads a request head (up to the blank line) from `socket`.
void read_head(tcp::socket& socket) {
  std::string head;
  char c;
  beast::error_code ec;
  while (head.find("\r\n\r\n") == std::string::npos && socket.read_some(net::buffer(&c, 1), ec) == 1) head += c;
}

// Reads until the peer closes (at most 30 s) and answers all of it.
std::string read_to_end(tcp::socket& socket) {
  timeval limit{30, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string out;
  std::array<char, 16384> chunk;
  for (;;) {
    beast::error_code ec;
    const std::size_t n = socket.read_some(net::buffer(chunk), ec);
    if (ec) return out;
    out.append(chunk.data(), n);
  }
}

// A record as text for a failure message; bytes that are not UTF-8 show as U+FFFD.
std::string shown(const util::Json& j) { return j.dump(-1, ' ', false, util::Json::error_handler_t::replace); }

tcp::socket connect_to(net::io_context& io, std::uint16_t port) {
  tcp::socket socket(io);
  socket.connect({net::ip::make_address("127.0.0.1"), port});
  return socket;
}

// A CONNECT to `authority` through the proxy at `port`, answered 200.
tcp::socket open_tunnel(net::io_context& io, std::uint16_t port, const std::string& authority) {
  tcp::socket socket = connect_to(io, port);
  net::write(socket, net::buffer("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"));
  beast::flat_buffer buffer;
  beast::http::response_parser<beast::http::empty_body> answer;
  answer.skip(true);
  beast::http::read_header(socket, buffer, answer);
  EXPECT_EQ(answer.get().result_int(), 200u);
  return socket;
}

std::uint16_t closed_port() {
  net::io_context io;
  tcp::acceptor a(io, {net::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

class CaptureRelay : public ::testing::Test {
 protected:
  // Limits shortened so that what the desktop does after 30 s (a head) or 10 s (a
  // stopped capture's streams) happens here within seconds.
  static constexpr state::CaptureLimits kLimits{.request_head = 2000ms, .stop_grace = 1000ms};

  CaptureRelay()
      : ca_(work_.path() / "trusted"),
        wrong_name_ca_(work_.path() / "wrong-name", "DNS:elsewhere.example"),
        untrusted_ca_(work_.path() / "untrusted"),
        tls_origin_(&ca_),
        app_(test_support::memory_keychain(),
             {.windows = {"tool-network", "tool-database"},
              .capture_upstream_trust_pem = ca_.ca_pem() + wrong_name_ca_.ca_pem(),
              .capture_limits = kLimits}) {}

  NetworkWindow window() { return {app_, work_.path()}; }
  std::uint16_t start(bool decrypt) { return window().start(decrypt); }
  void stop() { window().stop(); }
  std::string export_ca() { return window().export_ca(); }
  util::Json status() { return window().status(); }
  // The first record for `url` once it is no longer active.
  util::Json record_for(const std::string& url) {
    util::Json s;
    for (int i = 0; i < 800; ++i) {
      s = status();
      for (const auto& e : s["events"])
        if (e["url"] == url && e["active"] == false) return e;
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << "no finished record for " << url << ": " << shown(s);
    return util::Json::object();
  }
  std::string via(std::uint16_t port) { return "-x http://127.0.0.1:" + std::to_string(port) + " "; }
  std::string plain_url(std::uint16_t origin, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(origin) + path;
  }
  bool serves(std::uint16_t port) {
    auto got = curl(work_.path(), via(port) + "'" + plain_url(plain_origin_.port(), "/count") + "'");
    return got.exit_code == 0 && got.body == "0";
  }

  test_support::TempDir work_;
  TestCa ca_;
  TestCa wrong_name_ca_;
  TestCa untrusted_ca_;
  Origin tls_origin_;
  Origin plain_origin_;
  TestApp app_;
};

// Large bodies pass whole in both directions and are recorded with their real size;
// only the previews are bounded.
TEST_F(CaptureRelay, ThePlainEngineRelaysEveryByteOfLargeBodies) {
  const auto port = start(false);
  constexpr std::uint64_t kDown = 2 * 1024 * 1024;
  constexpr std::uint64_t kUp = 3 * 1024 * 1024;

  const std::string down_url = plain_url(plain_origin_.port(), "/pattern/" + std::to_string(kDown));
  const auto down_file = work_.path() / "down.bin";
  const std::string command =
      "curl -s --max-time 60 --noproxy '' " + via(port) + "-o '" + down_file.string() + "' '" + down_url + "'";
  ASSERT_EQ(WEXITSTATUS(std::system(command.c_str())), 0);
  const std::string got = read_file(down_file);
  ASSERT_EQ(got.size(), kDown);
  std::uint64_t wrong = 0;
  for (std::uint64_t i = 0; i < kDown; ++i) wrong += got[i] != pattern_byte(i);
  EXPECT_EQ(wrong, 0u);

  std::string upload(kUp, '\0');
  for (std::uint64_t i = 0; i < kUp; ++i) upload[i] = pattern_byte(i * 7 + 3);
  { std::ofstream(work_.path() / "up.bin", std::ios::binary) << upload; }
  BodyDigest sent;
  sent.add(upload);
  const std::string up_url = plain_url(plain_origin_.port(), "/digest");
  auto up = curl(work_.path(), via(port) + "--data-binary @'" + (work_.path() / "up.bin").string() + "' '" + up_url + "'");
  ASSERT_EQ(up.exit_code, 0);
  EXPECT_EQ(up.body, sent.text());

  const auto down = record_for(down_url);
  EXPECT_EQ(down["status"], 200);
  EXPECT_TRUE(down["error"].is_null()) << shown(down);
  EXPECT_EQ(down["response_bytes"].get<std::uint64_t>(), down["response_headers"].get<std::string>().size() + 4 + kDown);
  EXPECT_EQ(down["response_body_truncated"], true);
  EXPECT_EQ(down["response_body_preview"], state::body_preview(got.substr(0, state::kBodyPreviewBytes)));
  const auto upward = record_for(up_url);
  EXPECT_EQ(upward["status"], 200);
  EXPECT_EQ(upward["request_bytes"].get<std::uint64_t>(), upward["request_headers"].get<std::string>().size() + 4 + kUp);
  EXPECT_EQ(upward["request_body_truncated"], true);
  stop();
}

// Requests sent back to back on one connection are forwarded one after another, each
// with its own body, and their answers come back in order.
TEST_F(CaptureRelay, ThePlainEngineRelaysPipelinedRequestsInTurn) {
  const auto port = start(false);
  const std::string host = "127.0.0.1:" + std::to_string(plain_origin_.port());
  struct Request {
    std::string method, path, extra, body;
  };
  const std::vector<Request> requests = {
      {"POST", "/echo?n=1", "Content-Length: 5\r\n", "hello"},
      {"GET", "/echo?n=2", "", ""},
      {"POST", "/echo?n=3", "Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"},
      {"GET", "/count", "Connection: close\r\n", ""},
  };
  std::string all;
  for (const auto& r : requests)
    all += r.method + " http://" + host + r.path + " HTTP/1.1\r\nHost: " + host + "\r\n" + r.extra + "\r\n" + r.body;
  net::io_context io;
  tcp::socket socket = connect_to(io, port);
  net::write(socket, net::buffer(all));
  const std::string answer = read_to_end(socket);

  // Each answer parsed in turn from what the client received.
  beast::flat_buffer buffer;
  net::buffer_copy(buffer.prepare(answer.size()), net::buffer(answer));
  buffer.commit(answer.size());
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    beast::http::response_parser<beast::http::string_body> parser;
    beast::error_code ec;
    while (!parser.is_done() && !ec) buffer.consume(parser.put(buffer.data(), ec));
    ASSERT_FALSE(ec) << "answer " << i << ": " << ec.message() << "\n" << answer;
    EXPECT_EQ(parser.get().result_int(), 200u) << i;
    bodies.push_back(parser.get().body());
  }
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(bodies[0].rfind("POST /echo?n=1 HTTP/1.1\r\n", 0), 0u) << bodies[0];
  EXPECT_EQ(bodies[0].substr(bodies[0].size() - 5), "hello");
  EXPECT_EQ(bodies[1].rfind("GET /echo?n=2 HTTP/1.1\r\n", 0), 0u) << bodies[1];
  EXPECT_EQ(bodies[1].substr(bodies[1].size() - 4), "\r\n\r\n");
  EXPECT_EQ(bodies[2].rfind("POST /echo?n=3 HTTP/1.1\r\n", 0), 0u) << bodies[2];
  EXPECT_EQ(bodies[2].substr(bodies[2].size() - 5), "abcde");
  EXPECT_EQ(bodies[3], "0");
  for (const auto& r : requests) {
    const auto e = record_for("http://" + host + r.path);
    EXPECT_EQ(e["method"], r.method);
    EXPECT_EQ(e["status"], 200);
  }
  stop();
}

// An answer that ends before its Content-Length (the server closed cleanly) is
// recorded as broken off, and the client sees it cut.
TEST_F(CaptureRelay, AnAnswerShorterThanItsLengthIsRecordedAsBrokenOff) {
  RawOrigin short_origin([](tcp::socket& socket) {
    read_head(socket);
    beast::error_code ec;
    net::write(socket, net::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n") +
                                   std::string(1000, 's')), ec);
    socket.shutdown(tcp::socket::shutdown_send, ec);
    read_to_end(socket);
  });
  for (const auto& engine : kEngines) {
    SCOPED_TRACE(engine.name);
    const auto port = start(engine.decrypt);
    const std::string url = plain_url(short_origin.port(), "/short");
    auto got = curl(work_.path(), via(port) + "'" + url + "'");
    EXPECT_EQ(got.exit_code, 18);  // curl: partial file
    const auto e = record_for(url);
    EXPECT_EQ(e["status"], 200) << shown(e);
    EXPECT_EQ(e["error"], "上游连接中断") << shown(e);
    stop();
  }
}

// A client that sends its head a byte at a time is cut off once the head's time is up,
// so that a crowd of them cannot keep everyone else out.
TEST_F(CaptureRelay, HeadsThatTrickleInAreCutOffAndOthersGetThrough) {
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  rlimit raised = old;
  raised.rlim_cur = std::min<rlim_t>(old.rlim_max, 8192);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  ASSERT_GE(raised.rlim_cur, 2048u) << "too few descriptors for the crowd";

  const auto port = start(false);
  constexpr int kCrowd = 515;  // more than the engine serves at once
  net::io_context io;
  std::vector<tcp::socket> crowd;
  for (int i = 0; i < kCrowd; ++i) {
    crowd.push_back(connect_to(io, port));
    crowd.back().non_blocking(true);
  }
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    const std::string head = "GET http://127.0.0.1/ HTTP/1.1\r\nX-Slow: ";
    for (std::size_t at = 0; trickling; at = (at + 1) % head.size()) {
      for (auto& s : crowd) {
        beast::error_code ignored;
        s.write_some(net::buffer(&head[at], 1), ignored);
      }
      std::this_thread::sleep_for(500ms);
    }
  });
  // Every place is taken now and the crowd keeps sending; once the heads' time is up
  // the places are free again, while the crowd still trickles.
  bool served = false;
  for (int i = 0; i < 40 && !served; ++i) {
    served = serves(port);
    if (!served) std::this_thread::sleep_for(500ms);
  }
  trickling = false;
  trickle.join();
  EXPECT_TRUE(served);
  if (served) {
    // The crowd's connections were closed by the proxy, none of them answered.
    std::size_t answered = 0;
    for (auto& s : crowd) {
      s.non_blocking(false);
      answered += read_to_end(s).find("HTTP/1.1 200") != std::string::npos;
    }
    EXPECT_EQ(answered, 0u);
  }
  stop();
  ::setrlimit(RLIMIT_NOFILE, &old);
}

// A stopped decrypting capture whose streams never end gives its pool thread back
// after the grace: round after round, the blocking pool (64 threads) keeps answering.
TEST_F(CaptureRelay, StreamsOfStoppedCapturesDoNotHoldThePool) {
  const auto db = (work_.path() / "app.db").string();
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    sqlite3_exec(raw, "CREATE TABLE kept(x)", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
  }
  constexpr int kRounds = 80;
  const std::string host = "127.0.0.1:" + std::to_string(plain_origin_.port());
  net::io_context io;
  std::vector<tcp::socket> streams;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto port = start(true);
    ASSERT_NE(port, 0);
    streams.push_back(connect_to(io, port));
    net::write(streams.back(), net::buffer("GET http://" + host + "/stream HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
    // The stream flows before the capture stops.
    beast::flat_buffer buffer;
    beast::http::response_parser<beast::http::empty_body> head;
    head.skip(true);
    beast::http::read_header(streams.back(), buffer, head);
    ASSERT_EQ(head.get().result_int(), 200u);
    stop();
  }
  auto tables = app_.call("tool-database", "database_tables", {{"path", db}});
  EXPECT_TRUE(tables.ok()) << tables.value;
  EXPECT_EQ(tables.value, util::Json::array({"kept"}));
  // Every stream was closed by the proxy.
  for (auto& s : streams) read_to_end(s);
}

// Why a request failed is recorded, and a record keeps no answer head that the proxy
// made up itself.
TEST_F(CaptureRelay, FailedRequestsSayWhy) {
  // A server that speaks only HTTP/2 without TLS: it answers any request with its
  // SETTINGS and GOAWAY frames.
  RawOrigin h2c([](tcp::socket& socket) {
    read_head(socket);
    const char frames[] = "\x00\x00\x00\x04\x00\x00\x00\x00\x00"
                          "\x00\x00\x08\x07\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01";
    beast::error_code ec;
    net::write(socket, net::buffer(frames, sizeof frames - 1), ec);
    socket.shutdown(tcp::socket::shutdown_send, ec);
  });
  // A TLS server that agrees only to HTTP/2.
  net::ssl::context h2_only(net::ssl::context::tls_server);
  h2_only.use_certificate_chain_file(ca_.server_cert.string());
  h2_only.use_private_key_file(ca_.server_key.string(), net::ssl::context::pem);
  SSL_CTX_set_alpn_select_cb(
      h2_only.native_handle(),
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
        static const unsigned char kH2[] = {2, 'h', '2'};
        unsigned char* chosen = nullptr;
        if (SSL_select_next_proto(&chosen, outlen, kH2, sizeof kH2, in, inlen) != OPENSSL_NPN_NEGOTIATED)
          return SSL_TLSEXT_ERR_ALERT_FATAL;
        *out = chosen;
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);
  RawOrigin h2_tls([&](tcp::socket& socket) {
    beast::ssl_stream<tcp::socket&> stream(socket, h2_only);
    beast::error_code ec;
    stream.handshake(net::ssl::stream_base::server, ec);
  });
  Origin wrong_name(&wrong_name_ca_);
  Origin untrusted(&untrusted_ca_);
  const auto closed = closed_port();

  struct Case {
    std::string what;
    bool decrypt;
    std::string url;
    std::string error;  // the whole text, or its start when it ends in "："
  };
  auto tls_url = [](std::uint16_t port) { return "https://localhost:" + std::to_string(port) + "/x"; };
  const Case cases[] = {
      {"closed port", false, plain_url(closed, "/x"), "无法连接到服务器"},
      {"closed port", true, tls_url(closed), "无法连接到服务器"},
      {"closed port without TLS", true, plain_url(closed, "/x"), "无法连接到服务器"},
      {"HTTP/2 without TLS", false, plain_url(h2c.port(), "/x"), "服务器的响应不是 HTTP/1.x"},
      {"HTTP/2 without TLS", true, plain_url(h2c.port(), "/x"), "服务器的响应不是 HTTP/1.x"},
      {"HTTP/2 only over TLS", true, tls_url(h2_tls.port()), "TLS 握手失败："},
      {"wrong name", true, tls_url(wrong_name.port()), "证书验证失败：hostname mismatch"},
      {"unknown issuer", true, tls_url(untrusted.port()), "证书验证失败："},
  };
  for (const auto& engine : kEngines) {
    const auto port = start(engine.decrypt);
    const std::string trust = engine.decrypt ? "--cacert '" + export_ca() + "' " : "";
    for (const auto& c : cases) {
      if (c.decrypt != engine.decrypt) continue;
      SCOPED_TRACE(std::string(engine.name) + ": " + c.what);
      curl(work_.path(), via(port) + trust + "'" + c.url + "'");
      const auto e = record_for(c.url);
      const std::string error = e["error"].is_string() ? e["error"].get<std::string>() : "";
      if (c.error.ends_with("：")) {
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << shown(e);
        EXPECT_GT(error.size(), c.error.size()) << "no detail: " << shown(e);
      } else {
        EXPECT_EQ(error, c.error) << shown(e);
      }
      if (e["status"] == 502) {
        EXPECT_TRUE(e["response_headers"].is_null()) << shown(e);
      }
    }
    stop();
  }
}

// Under decryption, a tunnel whose client does not open with a TLS hello is relayed as
// it is and recorded as a plain tunnel: a client-first echo service and a server that
// speaks first.
TEST_F(CaptureRelay, TunnelsThatAreNotTlsAreRelayedAsTheyAre) {
  RawOrigin echo([](tcp::socket& socket) {
    std::array<char, 4096> chunk;
    for (;;) {
      beast::error_code ec;
      const std::size_t n = socket.read_some(net::buffer(chunk), ec);
      if (ec) break;
      net::write(socket, net::buffer(chunk.data(), n), ec);
      if (ec) break;
    }
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  });
  RawOrigin banner([](tcp::socket& socket) {
    beast::error_code ec;
    net::write(socket, net::buffer(std::string_view("220 ready\r\n")), ec);
    std::array<char, 64> chunk;
    const std::size_t n = socket.read_some(net::buffer(chunk), ec);
    if (!ec) net::write(socket, net::buffer("250 " + std::string(chunk.data(), n)), ec);
    socket.shutdown(tcp::socket::shutdown_send, ec);
  });
  const auto port = start(true);
  struct Case {
    std::string what;
    std::uint16_t target;
    std::string send;
    std::string want;  // all the client receives until the close
  };
  const Case cases[] = {
      {"echo", echo.port(), "hello through\n", "hello through\n"},
      {"server first", banner.port(), "HELO x\r\n", "220 ready\r\n250 HELO x\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    net::io_context io;
    const std::string authority = "127.0.0.1:" + std::to_string(c.target);
    tcp::socket socket = open_tunnel(io, port, authority);
    if (c.what == "server first") {
      // Nothing is sent until the banner came.
      std::array<char, 11> first;
      net::read(socket, net::buffer(first));
      EXPECT_EQ(std::string(first.data(), first.size()), "220 ready\r\n");
      net::write(socket, net::buffer(c.send));
      EXPECT_EQ(std::string(first.data(), first.size()) + read_to_end(socket), c.want);
    } else {
      net::write(socket, net::buffer(c.send));
      socket.shutdown(tcp::socket::shutdown_send);
      EXPECT_EQ(read_to_end(socket), c.want);
    }
    socket.close();  // the tunnel's record ends when both sides have
    const auto e = record_for(authority);
    EXPECT_EQ(e["kind"], "connect") << shown(e);
    EXPECT_EQ(e["method"], "CONNECT");
    EXPECT_EQ(e["decrypted"], false);
    EXPECT_EQ(e["status"], 200);
    EXPECT_EQ(e["request_bytes"], c.send.size());
    EXPECT_EQ(e["response_bytes"], c.want.size());
    EXPECT_TRUE(e["error"].is_null());
  }
  stop();
}

// The proxy's own headers stop at the proxy, in both engines and inside a tunnel.
TEST_F(CaptureRelay, ProxyHeadersNeverReachTheServer) {
  for (const auto& engine : kEngines) {
    SCOPED_TRACE(engine.name);
    const auto port = start(engine.decrypt);
    std::vector<std::string> urls = {plain_url(plain_origin_.port(), "/echo")};
    if (engine.decrypt) urls.push_back("https://localhost:" + std::to_string(tls_origin_.port()) + "/echo");
    const std::string trust = engine.decrypt ? "--cacert '" + export_ca() + "' " : "";
    for (const auto& url : urls) {
      SCOPED_TRACE(url);
      auto got = curl(work_.path(), via(port) + trust + "--proxy-user 'me:secret' -H 'Proxy-Authorization: Basic eA==' " +
                                        "-H 'Proxy-Connection: keep-alive' '" + url + "'");
      ASSERT_EQ(got.exit_code, 0);
      const std::string seen = util::ascii_lower(got.body);
      EXPECT_EQ(seen.find("proxy-authorization"), std::string::npos) << got.body;
      EXPECT_EQ(seen.find("proxy-connection"), std::string::npos) << got.body;
    }
    stop();
  }
}

// Both engines mask one set of secrets: in the URL, the request line and the heads.
TEST_F(CaptureRelay, BothEnginesMaskTheSameSecrets) {
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Authorization", "Bearer hdr-auth"}, {"Cookie", "c=hdr-cookie"}, {"X-Auth-Token", "hdr-xauth"},
      {"X-API-Key", "hdr-apikey"}};
  const std::string query = "?access_token=q-access&token=q-token&api_key=q-apikey&password=q-pass&keep=visible";
  const std::vector<std::string> secrets = {"hdr-auth", "hdr-cookie", "hdr-xauth", "hdr-apikey", "q-access",
                                            "q-token",  "q-apikey",   "q-pass",    "s3cret"};
  for (const auto& engine : kEngines) {
    SCOPED_TRACE(engine.name);
    const auto port = start(engine.decrypt);
    const std::string url = engine.decrypt ? "https://localhost:" + std::to_string(tls_origin_.port()) + "/none" + query
                                           : plain_url(plain_origin_.port(), "/none" + query);
    std::string args = via(port) + (engine.decrypt ? "--cacert '" + export_ca() + "' " : "");
    for (const auto& [name, value] : headers) args += "-H '" + name + ": " + value + "' ";
    auto got = curl(work_.path(), args + "'" + url + "'");
    ASSERT_EQ(got.exit_code, 0);
    const std::string masked_url = capture::mask_target(url);
    const auto e = record_for(masked_url);
    const std::string dumped = shown(e);
    for (const auto& secret : secrets) EXPECT_EQ(dumped.find(secret), std::string::npos) << secret << ": " << dumped;
    EXPECT_NE(e["url"].get<std::string>().find("access_token=[已遮罩]&token=[已遮罩]&api_key=[已遮罩]"
                                               "&password=[已遮罩]&keep=visible"),
              std::string::npos)
        << dumped;
    const std::string request = util::ascii_lower(e["request_headers"].get<std::string>());
    for (const auto& [name, value] : headers)
      EXPECT_NE(request.find(util::ascii_lower(name) + ": [已遮罩]"), std::string::npos) << name << ": " << request;
    EXPECT_NE(util::ascii_lower(e["response_headers"].get<std::string>()).find("set-cookie: [已遮罩]"),
              std::string::npos);
    stop();
  }
}

}  // namespace
