// The capture tried the way a new user (or a hostile page) would: a request aimed at
// the proxy itself, a flood of idle connections under a low descriptor limit, the CA
// made while it is exported, a hostile SNI, an upstream that breaks off mid-body, many
// start/stop rounds, and a CA export to a path nobody chose. Real clients throughout:
// curl, raw sockets and TLS, with origins on 127.0.0.1.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/x509v3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "capture/capture_peers.hpp"
#include "mitm/ca.hpp"
#include "mitm/engine.hpp"
#include "mitm/leaf.hpp"
#include "platform/runtime.hpp"
#include "support/test_app.hpp"

namespace {

using namespace capture_test;
using test_support::TestApp;

struct Engine {
  const char* name;
  bool decrypt;
};
constexpr Engine kEngines[] = {{"plain", false}, {"decrypting", true}};

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Sends `request` to 127.0.0.1:`port` as it is and answers all that comes back until
// the peer closes (at most 20 s).
std::string raw_exchange(std::uint16_t port, const std::string& request) {
  net::io_context io;
  tcp::socket socket(io);
  socket.connect({net::ip::make_address("127.0.0.1"), port});
  timeval limit{20, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  net::write(socket, net::buffer(request));
  std::string answer;
  std::array<char, 4096> chunk;
  for (;;) {
    beast::error_code ec;
    const std::size_t n = socket.read_some(net::buffer(chunk), ec);
    if (ec) break;
    answer.append(chunk.data(), n);
  }
  return answer;
}

// The status code of a raw answer's first line ("" when none came).
std::string status_of(const std::string& answer) { return answer.size() >= 12 ? answer.substr(9, 3) : ""; }

// curl's status code for `url` through the proxy ("000" when no answer came).
std::string curl_status(std::uint16_t proxy, const std::string& url, const std::string& extra = "") {
  const std::string command = "curl -s -o /dev/null -w '%{http_code}' --max-time 20 --noproxy '' -x http://127.0.0.1:" +
                              std::to_string(proxy) + " " + extra + " '" + url + "'";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[64];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// The soft descriptor limit lowered for one scope.
class ScopedSoftLimit {
 public:
  explicit ScopedSoftLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit lowered = old_;
    lowered.rlim_cur = soft;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~ScopedSoftLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  rlimit old_{};
};

// A child process that opens `count` connections to 127.0.0.1:`port` and holds them
// until release() (or its destruction).
class Flood {
 public:
  Flood(std::uint16_t port, int count) {
    int ready[2], release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here on: the parent has threads.
      ::close(ready[0]);
      ::close(release[1]);
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
      int opened = 0;
      for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) break;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) ++opened;
      }
      (void)!::write(ready[1], &opened, sizeof opened);
      char c;
      (void)!::read(release[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    EXPECT_EQ(::read(ready[0], &opened_, sizeof opened_), static_cast<ssize_t>(sizeof opened_));
    ::close(ready[0]);
  }
  ~Flood() { release(); }
  int opened() const { return opened_; }
  void release() {
    if (release_ < 0) return;
    ::close(release_);
    release_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  int opened_ = 0;
};

// The listening socket of 127.0.0.1:`port` among this process's descriptors.
int listener_fd(std::uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int listening = 0;
    socklen_t optlen = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) continue;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) != 0 || !listening) continue;
    if (ntohs(addr.sin_port) == port) return fd;
  }
  return -1;
}

class CaptureFaults : public ::testing::Test {
 protected:
  CaptureFaults()
      : ca_(work_.path()),
        tls_origin_(&ca_),
        app_(test_support::memory_keychain(),
             {.windows = {"tool-network"}, .capture_upstream_trust_pem = ca_.ca_pem()}) {}

  NetworkWindow window() { return {app_, work_.path()}; }
  std::uint16_t start(bool decrypt) { return window().start(decrypt); }
  void stop() { window().stop(); }
  std::string export_ca() { return window().export_ca(); }
  util::Json status() { return window().status(); }
  util::Json status_until(const std::function<bool(const util::Json&)>& pred) {
    util::Json s;
    for (int i = 0; i < 400; ++i) {
      s = status();
      if (pred(s)) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ADD_FAILURE() << "status never matched: " << s.dump();
    return s;
  }
  // A plain request through the proxy to the plain origin, as a check that it serves:
  // the origin answered (the decrypting engine passes the absolute-form request line on
  // as it came, which the origin answers 404), not the proxy with 502, 503 or 508.
  bool serves(std::uint16_t port) {
    const auto code = curl_status(port, "http://127.0.0.1:" + std::to_string(plain_origin_.port()) + "/echo");
    return code == "200" || code == "404";
  }

  test_support::TempDir work_;
  TestCa ca_;
  Origin tls_origin_;
  Origin plain_origin_;
  TestApp app_;
};

// A request whose target is the proxy's own address, by any name, is answered 508 with
// a record saying so; the proxy never connects to itself.
TEST_F(CaptureFaults, RequestsAimedAtTheProxyItselfAreRefused) {
  for (const auto& engine : kEngines) {
    SCOPED_TRACE(engine.name);
    const auto port = start(engine.decrypt);
    const std::string self = std::to_string(port);
    const std::string ca = engine.decrypt ? export_ca() : "";
    const auto before = open_descriptors();
    struct Case {
      std::string what;
      std::function<std::string()> status;  // the answer's status code as text
    };
    std::vector<Case> cases = {
        {"absolute form by address", [&] { return curl_status(port, "http://127.0.0.1:" + self + "/"); }},
        {"absolute form by a name", [&] { return curl_status(port, "http://localhost:" + self + "/x"); }},
        {"another loopback address", [&] { return curl_status(port, "http://127.0.0.2:" + self + "/"); }},
    };
    if (engine.decrypt) {
      // Inside a decrypted tunnel to the proxy's own port.
      cases.push_back({"tunnel by address", [&] {
                         return curl_status(port, "https://127.0.0.1:" + self + "/", "--cacert '" + ca + "'");
                       }});
      cases.push_back({"tunnel by a name", [&] {
                         return curl_status(port, "https://localhost:" + self + "/", "--cacert '" + ca + "'");
                       }});
    } else {
      // What a browser sends when it opens the address the page shows.
      cases.push_back({"origin form by address", [&] {
                         return status_of(raw_exchange(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + self + "\r\n\r\n"));
                       }});
      cases.push_back({"origin form by a name", [&] {
                         return status_of(raw_exchange(port, "GET / HTTP/1.1\r\nHost: localhost:" + self + "\r\n\r\n"));
                       }});
      cases.push_back({"tunnel", [&] {
                         return status_of(raw_exchange(port, "CONNECT localhost:" + self + " HTTP/1.1\r\n\r\n"));
                       }});
    }
    for (const auto& c : cases) EXPECT_EQ(c.status(), "508") << c.what;

    // One refused record per request (besides the tunnels' own), each saying why.
    auto s = status_until([&](const util::Json& s) {
      std::size_t refused = 0;
      for (const auto& e : s["events"]) refused += e["status"] == 508;
      return refused == cases.size();
    });
    std::size_t refused = 0;
    for (const auto& e : s["events"]) {
      if (e["status"] != 508) continue;
      ++refused;
      EXPECT_EQ(e["error"], "请求指向抓包代理自身，已拒绝") << e.dump();
      EXPECT_EQ(e["active"], false);
    }
    EXPECT_EQ(refused, cases.size());
    EXPECT_LE(s["events"].size(), 2 * cases.size()) << s.dump();
    EXPECT_LT(open_descriptors(), before + 20);
    EXPECT_TRUE(serves(port));
    stop();
  }
}

// Idle connections beyond what the process may open: the engine keeps at most its cap,
// waits out EMFILE and serves again once the flood is gone.
TEST_F(CaptureFaults, ADescriptorFloodLeavesTheCaptureServing) {
  struct Case {
    rlim_t soft_limit;
    int connections;
  };
  // 1024 with more clients than the cap; 256 where the descriptors run out first.
  const Case cases[] = {{1024, 1100}, {256, 400}};
  for (const auto& engine : kEngines) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(engine.name) + " under " + std::to_string(c.soft_limit));
      const auto port = start(engine.decrypt);
      {
        ScopedSoftLimit limit(c.soft_limit);
        Flood flood(port, c.connections);
        EXPECT_EQ(flood.opened(), c.connections);
        // Give the engine time to take what it can.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(status()["running"], true);
        flood.release();
        bool served = false;
        for (int i = 0; i < 50 && !served; ++i) {
          served = serves(port);
          if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(served);
      }
      auto s = status();
      EXPECT_EQ(s["running"], true) << s.dump();
      stop();
    }
  }
}

// An engine whose listener fails ends, and the status says so with the reason; a new
// start then runs a new capture.
TEST_F(CaptureFaults, AnEngineThatEndsIsReportedAsNotRunning) {
  const std::pair<Engine, std::string> cases[] = {{kEngines[0], "抓包代理已停止："},
                                                  {kEngines[1], "HTTPS 解密代理已停止："}};
  for (const auto& [engine, reason] : cases) {
    SCOPED_TRACE(engine.name);
    const auto port = start(engine.decrypt);
    ASSERT_TRUE(serves(port));
    // The engine moves its listener as it starts; wait until it listens.
    int fd = -1;
    for (int i = 0; i < 100 && fd < 0; ++i) {
      fd = listener_fd(port);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(fd, 0);
    ::shutdown(fd, SHUT_RDWR);  // accepting now fails for good
    auto s = status_until([](const util::Json& s) { return s["running"] == false; });
    EXPECT_EQ(s["error"].get<std::string>().rfind(reason, 0), 0u) << s.dump();
    const auto again = start(engine.decrypt);
    EXPECT_NE(again, port);
    EXPECT_TRUE(serves(again));
    EXPECT_EQ(status()["running"], true);
    stop();
  }
}

// A decrypting start and a CA export at the same moment on a fresh data directory: both
// see one pair, and the engine signs with the CA that was exported.
TEST_F(CaptureFaults, StartAndExportTogetherShareOneCa) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::filesystem::remove(app_.data_dir() / "network-capture-ca.key");
    std::filesystem::remove(app_.data_dir() / "network-capture-ca.crt");
    const auto out = work_.path() / ("race-" + std::to_string(round) + ".crt");
    answer_save_dialog(app_.shell(), out);
    auto exporting = app_.start("tool-network", "export_network_capture_ca", {{"destination", out.string()}});
    auto starting = app_.start("tool-network", "start_network_capture", {{"autoProxy", false}, {"decryptHttps", true}});
    auto started = starting.wait();
    auto exported = exporting.wait();
    ASSERT_TRUE(started.ok()) << started.value;
    ASSERT_TRUE(exported.ok()) << exported.value;
    const std::string cert = read_file(app_.data_dir() / "network-capture-ca.crt");
    EXPECT_EQ(read_file(out), cert);
    mitm::Cert parsed = mitm::cert_from_pem(cert);
    mitm::PKey key = mitm::key_from_pem(read_file(app_.data_dir() / "network-capture-ca.key"));
    ASSERT_TRUE(parsed && key);
    EXPECT_EQ(X509_check_private_key(parsed.get(), key.get()), 1);
    const auto port = started.value["port"].get<std::uint16_t>();
    auto got = curl(work_.path(), "-x http://127.0.0.1:" + std::to_string(port) + " --cacert '" + out.string() +
                                      "' https://localhost:" + std::to_string(tls_origin_.port()) + "/echo");
    EXPECT_EQ(got.exit_code, 0);
    stop();
  }
}

// The names a leaf carries come from an object, never from text: a host name with a
// "," (or anything else that is not a DNS name or an address) gets no certificate.
TEST_F(CaptureFaults, LeafNamesAreBuiltAsObjectsAndBadNamesGetNone) {
  test_support::TempDir dir;
  auto files = mitm::ensure_ca(dir.path());
  ASSERT_TRUE(files) << files.error();
  auto issuer = mitm::LeafIssuer::from_pem(files->key_pem, files->cert_pem);
  ASSERT_TRUE(issuer) << issuer.error();
  struct Case {
    std::string host;
    std::vector<std::string> names;  // empty: refused
  };
  const Case cases[] = {
      {"api.example", {"DNS:api.example"}},
      {"under_score.example.", {"DNS:under_score.example."}},
      {"127.0.0.1", {"IP"}},
      {"::1", {"IP"}},
      {"a.example,DNS:bank.example", {}},
      {"a.example, IP:10.0.0.1", {}},
      {"-bad.example", {}},
      {"a..example", {}},
      {"sp ace.example", {}},
      {std::string("nul\0x.example", 13), {}},
      {std::string(64, 'a') + ".example", {}},
      {"fe80::1%eth0", {}},
  };
  for (const auto& c : cases) {
    auto leaf = (*issuer)->certificate_for(c.host);
    if (c.names.empty()) {
      EXPECT_EQ(leaf, nullptr) << c.host;
      continue;
    }
    ASSERT_NE(leaf, nullptr) << c.host;
    std::vector<std::string> names;
    auto* alt = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf.get(), NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; alt && i < sk_GENERAL_NAME_num(alt); ++i) {
      const GENERAL_NAME* n = sk_GENERAL_NAME_value(alt, i);
      if (n->type == GEN_DNS)
        names.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                                             ASN1_STRING_length(n->d.dNSName)));
      if (n->type == GEN_IPADD) names.emplace_back("IP");
    }
    GENERAL_NAMES_free(alt);
    EXPECT_EQ(names, c.names) << c.host;
  }

  // Through the proxy with real TLS: the hostile SNI gets no certificate at all.
  const auto port = start(true);
  const auto ca = export_ca();
  net::io_context io;
  tcp::socket socket(io);
  socket.connect({net::ip::make_address("127.0.0.1"), port});
  net::write(socket, net::buffer("CONNECT localhost:" + std::to_string(tls_origin_.port()) + " HTTP/1.1\r\n\r\n"));
  beast::flat_buffer buffer;
  beast::http::response_parser<beast::http::empty_body> answer;
  answer.skip(true);
  beast::http::read_header(socket, buffer, answer);
  net::ssl::context tls(net::ssl::context::tls_client);
  tls.load_verify_file(ca);
  tls.set_verify_mode(net::ssl::verify_peer);
  beast::ssl_stream<tcp::socket&> stream(socket, tls);
  SSL_set_tlsext_host_name(stream.native_handle(), "a.example,DNS:bank.example");
  beast::error_code ec;
  stream.handshake(net::ssl::stream_base::client, ec);
  EXPECT_TRUE(ec.failed());
  stop();
}

// An origin that sends a head promising 100000 bytes, 1000 of them, then resets the
// connection.
class ResettingOrigin {
 public:
  explicit ResettingOrigin(const TestCa* ca) {
    if (ca) {
      tls_.emplace(net::ssl::context::tls_server);
      tls_->use_certificate_chain_file(ca->server_cert.string());
      tls_->use_private_key_file(ca->server_key.string(), net::ssl::context::pem);
    }
    thread_ = std::thread([this] {
      tcp::socket socket(io_);
      beast::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      auto serve = [&](auto& stream) {
        beast::flat_buffer buffer;
        beast::http::request<beast::http::empty_body> req;
        beast::http::read(stream, buffer, req, ec);
        if (ec) return;
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\n";
        net::write(stream, net::buffer(head + std::string(1000, 'p')), ec);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      };
      if (tls_) {
        beast::ssl_stream<tcp::socket&> stream(socket, *tls_);
        stream.handshake(net::ssl::stream_base::server, ec);
        if (!ec) serve(stream);
      } else {
        serve(socket);
      }
      linger reset{1, 0};
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      socket.close(ec);
    });
  }
  ~ResettingOrigin() {
    beast::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  net::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  std::optional<net::ssl::context> tls_;
  std::thread thread_;
};

TEST_F(CaptureFaults, AnUpstreamResetMidBodyIsRecordedAsAFailure) {
  for (const auto& engine : kEngines) {
    SCOPED_TRACE(engine.name);
    ResettingOrigin origin(engine.decrypt ? &ca_ : nullptr);
    const auto port = start(engine.decrypt);
    const std::string url = engine.decrypt ? "https://localhost:" + std::to_string(origin.port()) + "/reset"
                                           : "http://127.0.0.1:" + std::to_string(origin.port()) + "/reset";
    const std::string trust = engine.decrypt ? "--cacert '" + export_ca() + "' " : "";
    auto got = curl(work_.path(), "-x http://127.0.0.1:" + std::to_string(port) + " " + trust + "'" + url + "'");
    EXPECT_NE(got.exit_code, 0);  // the client sees the answer cut short
    auto s = status_until([&](const util::Json& s) {
      for (const auto& e : s["events"])
        if (e["url"] == url && e["active"] == false) return true;
      return false;
    });
    for (const auto& e : s["events"]) {
      if (e["url"] != url) continue;
      EXPECT_EQ(e["status"], 200) << e.dump();
      EXPECT_EQ(e["error"], "上游连接中断") << e.dump();
      if (engine.decrypt) {
        // The body did not read whole: recorded as none.
        EXPECT_EQ(e["response_bytes"], 0);
        EXPECT_TRUE(e["response_body_preview"].is_null());
      }
    }
    stop();
  }
}

// The decrypting engine run on a runtime of its own and ended both ways (its stop
// signal, and the runtime shutting down under it): nothing of it stays behind.
TEST_F(CaptureFaults, StartStopRoundsLeaveNothingBehind) {
  auto files = mitm::ensure_ca(work_.path() / "ca");
  ASSERT_TRUE(files);
  const auto ca_file = work_.path() / "rounds-ca.crt";
  std::ofstream(ca_file) << files->cert_pem;
  auto heap_in_use = [] { return mallinfo2().uordblks; };
  std::size_t after_warmup = 0;
  for (int round = 0; round < 50; ++round) {
    {
      platform::Runtime runtime(2);
      tcp::acceptor listener(runtime.executor(), tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
      const auto port = listener.local_endpoint().port();
      auto events = std::make_shared<state::CaptureEventList>();
      auto [stop_sender, stop_receiver] = platform::OneShot<std::monostate>::make();
      mitm::EngineOptions options{files->key_pem, files->cert_pem, ca_.ca_pem()};
      auto task = [&runtime, listener = std::make_shared<tcp::acceptor>(std::move(listener)), events,
                   receiver = std::make_shared<decltype(stop_receiver)>(std::move(stop_receiver)),
                   options = std::move(options)]() mutable -> net::awaitable<void> {
        co_await mitm::run(runtime, std::move(*listener), events, std::move(*receiver), std::move(options));
      };
      runtime.spawn("https-capture", std::move(task));
      auto got = curl(work_.path(), "-x http://127.0.0.1:" + std::to_string(port) + " --cacert '" + ca_file.string() +
                                        "' https://localhost:" + std::to_string(tls_origin_.port()) + "/echo");
      EXPECT_EQ(got.exit_code, 0) << "round " << round;
      if (round % 2 == 0) stop_sender.send(std::monostate{});
      runtime.shutdown();
    }
    if (round == 9) after_warmup = heap_in_use();
  }
  // A leaked engine holds its certificate issuer, both TLS contexts, sessions and
  // records: tens of kilobytes a round.
  // Read once: a second reading could be the smaller and wrap the difference.
  const std::size_t now_in_use = heap_in_use();
  const std::size_t grown = now_in_use > after_warmup ? now_in_use - after_warmup : 0;
  EXPECT_LT(grown, 512u * 1024) << "heap in use grew by " << grown << " bytes over 40 rounds";
}

// The CA goes only where a save dialog answered, once per answer, and replaces a link
// at the destination instead of writing through it.
TEST_F(CaptureFaults, TheCaIsExportedOnlyWhereTheSaveDialogAnswered) {
  const auto victim = work_.path() / "victim.txt";
  std::ofstream(victim) << "keep me";
  const auto link = work_.path() / "link.crt";
  std::filesystem::create_symlink(victim, link);
  const auto chosen = work_.path() / "chosen.crt";
  const auto other = work_.path() / "other.crt";
  struct Case {
    std::string what;
    std::optional<std::filesystem::path> answered;  // what the dialog answered first
    std::string destination;
    bool exported;
  };
  const Case cases[] = {
      {"never answered", std::nullopt, other.string(), false},
      {"relative", std::nullopt, "ca.crt", false},
      {"another path than the answer", chosen, other.string(), false},
      {"the answer", chosen, chosen.string(), true},
      {"the same answer again", std::nullopt, chosen.string(), false},
      {"a link the dialog answered", link, link.string(), true},
  };
  for (const auto& c : cases) {
    if (c.answered) answer_save_dialog(app_.shell(), *c.answered);
    auto exported = app_.call("tool-network", "export_network_capture_ca", {{"destination", c.destination}});
    if (c.exported) {
      EXPECT_EQ(exported.value, c.destination) << c.what;
      EXPECT_EQ(read_file(c.destination), read_file(app_.data_dir() / "network-capture-ca.crt")) << c.what;
    } else {
      EXPECT_EQ(exported.value, "请通过保存对话框选择 CA 证书的保存位置") << c.what;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(other));
  EXPECT_FALSE(std::filesystem::exists(app_.dir() / "ca.crt"));
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_file(victim), "keep me");
}

}  // namespace
