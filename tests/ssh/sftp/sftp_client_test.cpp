// Our SFTP client over a socket: against OpenSSH's sftp-server (as the SSH channel
// would carry it), against a scripted fake server for the faults a real server does
// not make on request, and through a tap that changes the tree between requests.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "ssh/sftp/browser.hpp"
#include "ssh/sftp/flow_window.hpp"
#include "ssh/sftp/fd_stream.hpp"
#include "ssh/sftp/read_ahead.hpp"
#include "ssh/sftp/sftp_peers.hpp"
#include "support/coro.hpp"
#include "support/temp_dir.hpp"

namespace ssh::sftp {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using namespace std::chrono_literals;
using test_support::FakeSftpServer;
using test_support::Packet;

// As a future (which needs a value it can make empty).
template <class T>
std::future<std::optional<T>> spawn(platform::Runtime& runtime, net::awaitable<T> task) {
  auto wrapped = [](net::awaitable<T> t) -> net::awaitable<std::optional<T>> { co_return co_await std::move(t); };
  return net::co_spawn(runtime.new_strand(), wrapped(std::move(task)), net::use_future);
}

void touch(const fs::path& p, std::size_t size = 0) {
  std::ofstream out(p, std::ios::binary);
  out << std::string(size, 'x');
}

class SftpClientTest : public testing::Test {
 protected:
  // Starts the client on `fd` and waits for the server's VERSION.
  std::shared_ptr<SftpClient> start(int fd) {
    auto client = std::make_shared<SftpClient>();
    net::co_spawn(runtime_.new_strand(), run_fd_pump(client, fd, fd), net::detached);
    for (int i = 0; i < 500 && !client->version_received(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(client->version_received());
    clients_.push_back(client);
    return client;
  }
  std::shared_ptr<SftpBrowser> browse(int fd) { return std::make_shared<SftpBrowser>(start(fd)); }
  template <class T>
  T run(net::awaitable<T> task) {
    return test_support::run(runtime_, std::move(task));
  }
  void TearDown() override {
    for (auto& c : clients_) c->shut_down();
  }
  // Every page of a listing, from a fresh one to its end.
  std::vector<DirectoryPage> all_pages(SftpBrowser& b, const std::string& path) {
    std::vector<DirectoryPage> pages;
    std::optional<util::Uuid> cursor;
    std::string at = path;
    for (int i = 0; i < 100; ++i) {
      auto page = run(b.list_directory(at, cursor));
      EXPECT_TRUE(page) << "page " << i << ": " << (page ? "" : code(page.error()));
      if (!page) break;
      pages.push_back(*page);
      if (!page->next_cursor) break;
      cursor = page->next_cursor;
      at = page->canonical_path;
    }
    return pages;
  }

  platform::Runtime runtime_{2, 4};
  std::vector<std::shared_ptr<SftpClient>> clients_;
  test_support::TempDir dir_;
};

TEST_F(SftpClientTest, ExtensionsOfTheVersionAnswer) {
  // OpenSSH announces posix-rename "1" and hardlink; with -P it still announces them
  // but refuses the requests.
  test_support::SftpServerProcess plain(dir_.path());
  auto b = browse(plain.release_client());
  EXPECT_TRUE(b->posix_rename());
  EXPECT_TRUE(b->client().extensions().count(std::string(kHardlink)));
  const std::string d = dir_.path().string();
  touch(dir_.path() / "a", 3);
  touch(dir_.path() / "b", 5);
  EXPECT_TRUE(run(b->client().hardlink(d + "/a", d + "/a-link")));
  EXPECT_TRUE(fs::exists(dir_.path() / "a-link"));
  EXPECT_TRUE(run(b->client().posix_rename(d + "/a", d + "/b")));  // replaces b
  EXPECT_EQ(fs::file_size(dir_.path() / "b"), 3u);

  test_support::SftpServerProcess withheld(dir_.path(), {"-P", "hardlink,posix-rename"});
  auto w = browse(withheld.release_client());
  auto linked = run(w->client().hardlink(d + "/b", d + "/b-link"));
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().is_status(fx::kPermissionDenied));
  EXPECT_FALSE(fs::exists(dir_.path() / "b-link"));

  struct Case {
    std::vector<std::pair<std::string, std::string>> extensions;
    bool posix_rename;
  };
  const std::vector<Case> cases = {
      {{{"posix-rename@openssh.com", "1"}}, true},
      {{{"posix-rename@openssh.com", "2"}}, false},
      {{{"posix-rename@openssh.com", "1 "}}, false},
      {{{"hardlink@openssh.com", "1"}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    FakeSftpServer fake(c.extensions, [](FakeSftpServer&, const Packet&, std::uint32_t) {});
    auto f = browse(fake.release_client());
    EXPECT_EQ(f->posix_rename(), c.posix_rename) << (c.extensions.empty() ? "none" : c.extensions[0].second);
  }
}

TEST_F(SftpClientTest, ConcurrentRequestsAreMatchedByIdInAnyAnswerOrder) {
  // The fake holds the answers until eight requests are in flight, then answers them
  // last first: each request must still get its own answer.
  constexpr std::size_t kRequests = 8;
  std::mutex mu;
  std::vector<std::pair<std::uint32_t, std::string>> held;
  FakeSftpServer fake({}, [&](FakeSftpServer& s, const Packet& p, std::uint32_t id) {
    Reader r(std::span<const std::uint8_t>(p.body).subspan(4));
    std::lock_guard lock(mu);
    held.emplace_back(id, r.str().value_or(""));
    if (held.size() < kRequests) return;
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
      Attrs a;
      a.size = std::stoull(it->second.substr(1));  // "/N" answers size N
      s.attrs(it->first, a);
    }
  });
  auto client = start(fake.release_client());
  std::vector<std::future<std::optional<Answer<Attrs>>>> answers;
  for (std::size_t i = 0; i < kRequests; ++i) {
    // Each from a task of its own, on its own strand.
    answers.push_back(spawn(runtime_, client->lstat("/" + std::to_string(100 + i))));
  }
  for (std::size_t i = 0; i < kRequests; ++i) {
    ASSERT_EQ(answers[i].wait_for(10s), std::future_status::ready);
    auto a = *answers[i].get();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->size, 100 + i);
  }

  // The same against the real server, many at once over one stream.
  for (int i = 0; i < 64; ++i) touch(dir_.path() / std::to_string(i), static_cast<std::size_t>(i));
  test_support::SftpServerProcess server(dir_.path());
  auto real = start(server.release_client());
  std::vector<std::future<std::optional<Answer<Attrs>>>> stats;
  for (int i = 0; i < 64; ++i)
    stats.push_back(spawn(runtime_, real->lstat((dir_.path() / std::to_string(i)).string())));
  for (int i = 0; i < 64; ++i) {
    auto a = *stats[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->size, static_cast<std::uint64_t>(i));
  }
}

// Reads `size` bytes of `handle` ahead with `limits`, in order; false when a chunk failed
// or came out of order.
bool read_through(std::shared_ptr<SftpClient> client, const std::string& handle, std::uint64_t size,
                  ReadAheadLimits limits, std::vector<std::uint8_t>& got) {
  using Next = util::Result<ReadAhead::Batch, ReadAhead::Stop>;
  auto take = [](std::shared_ptr<ReadAhead> s,
                 platform::Watch<bool>::Receiver c) -> net::awaitable<std::optional<Next>> {
    co_return co_await s->next(std::move(c));
  };
  auto stream = ReadAhead::start(std::move(client), handle, size, limits);
  auto [raise, cancel] = platform::Watch<bool>::make(false);
  for (bool eof = false; !eof;) {
    auto next = test_support::run(take(stream, cancel));
    if (!next || !*next) return false;
    auto* batch = &**next;
    for (const auto& chunk : batch->chunks) {
      if (chunk.end == ReadAhead::Chunk::End::kFailed || chunk.offset != got.size()) return false;
      got.insert(got.end(), chunk.data.begin(), chunk.data.end());
      eof = eof || chunk.end == ReadAhead::Chunk::End::kEof;
    }
    if (!eof && batch->exhausted) return false;
    stream->give_back(std::move(batch->chunks));
  }
  stream->stop();
  return true;
}

TEST_F(SftpClientTest, ReadsGrowToTheServersLimitOnlyOnceTheLinkProvedFast) {
  // 16 MiB and a bit: the window has room to grow, and the end falls inside a READ.
  const std::size_t size = (16u << 20) + 12345;
  std::vector<std::uint8_t> content(size);
  std::mt19937 gen(7);
  for (auto& b : content) b = static_cast<std::uint8_t>(gen());
  {
    std::ofstream out(dir_.path() / "big", std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(size));
  }
  ReadAheadLimits limits;
  limits.large_chunk = 256 * 1024;
  struct Seen {
    std::mutex mu;
    std::vector<std::uint32_t> reads;  // the length each READ asked for
    std::size_t extended = 0;
    void note(const Packet& p) {
      std::lock_guard lock(mu);
      if (p.type == fxp::kExtended) ++extended;
      if (p.type != fxp::kRead) return;
      Reader r(p.body);
      (void)r.u32();  // id
      (void)r.str();  // handle
      (void)r.u64();  // offset
      reads.push_back(r.u32().value_or(0));
    }
  };

  // A server that does not announce the limits extension is not asked, and every READ
  // stays small however fast the link.
  {
    Seen seen;
    FakeSftpServer fake({}, [&](FakeSftpServer& s, const Packet& p, std::uint32_t id) {
      seen.note(p);
      if (p.type != fxp::kRead) return s.status(id, fx::kOpUnsupported);
      Reader r(std::span<const std::uint8_t>(p.body).subspan(4));
      (void)r.str();
      const std::uint64_t offset = r.u64().value_or(0);
      const std::uint32_t length = r.u32().value_or(0);
      if (offset >= size) return s.status(id, fx::kEof);
      Writer w;
      w.bytes(std::span<const std::uint8_t>(content).subspan(offset, std::min<std::uint64_t>(length, size - offset)));
      s.reply(fxp::kData, id, w.data());
    });
    std::vector<std::uint8_t> got;
    ASSERT_TRUE(read_through(start(fake.release_client()), "h", size, limits, got));
    EXPECT_TRUE(got == content);
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.extended, 0u);
    for (auto length : seen.reads) ASSERT_LE(length, limits.chunk);
  }

  // OpenSSH's server states its limit: the first READs are small (the window starts at
  // two), later ones large, none above what was asked for. A stall of a busy machine
  // may keep one read's window below its maximum, so a few reads are tried.
  Seen seen;
  test_support::SftpTap tap(dir_.path().string(), [&](const Packet& p) { seen.note(p); });
  auto client = start(tap.release_client());
  auto handle = run(client->open((dir_.path() / "big").string(), open_flag::kRead));
  ASSERT_TRUE(handle);
  std::size_t large = 0;
  for (int attempt = 0; attempt < 5 && large == 0; ++attempt) {
    {
      std::lock_guard lock(seen.mu);
      seen.reads.clear();
      seen.extended = 0;
    }
    std::vector<std::uint8_t> got;
    ASSERT_TRUE(read_through(client, *handle, size, limits, got));
    EXPECT_TRUE(got == content);
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.extended, 1u);
    ASSERT_GE(seen.reads.size(), 2u);
    EXPECT_EQ(seen.reads[0], limits.chunk);
    EXPECT_EQ(seen.reads[1], limits.chunk);
    for (auto length : seen.reads) {
      EXPECT_LE(length, limits.large_chunk);
      if (length > limits.chunk) ++large;
    }
  }
  EXPECT_GT(large, 0u);
}

TEST_F(SftpClientTest, TimeLimitPerRequestAndLateAnswersDropped) {
  std::atomic<std::uint32_t> slow_id{0};
  FakeSftpServer fake({}, [&](FakeSftpServer& s, const Packet& p, std::uint32_t id) {
    Reader r(std::span<const std::uint8_t>(p.body).subspan(4));
    const std::string path = r.str().value_or("");
    if (path == "/slow") {
      slow_id = id;  // answered late, below
      return;
    }
    if (path == "/late") {
      // The slow request's answer arrives now, after its time limit: dropped.
      Attrs a;
      a.size = 1;
      s.attrs(slow_id, a);
    }
    Attrs a;
    a.size = 2;
    s.attrs(id, a);
  });
  auto client = start(fake.release_client());
  client->set_request_timeout(300ms);
  const auto began = std::chrono::steady_clock::now();
  auto slow = run(client->lstat("/slow"));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, RequestFailure::Kind::kTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
  auto after = run(client->lstat("/late"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size, 2u);
  EXPECT_FALSE(client->is_shut_down());
}

// On a slow link the answers come one by one; a request's time limit runs from when it
// went out and starts again with every answer before it, so a queue far longer than the
// limit still finishes, while a request the server never answers still times out. A
// browsing request holds the bulk requests back until shortly after its answer.
TEST_F(SftpClientTest, TimeLimitFollowsTheLinkAndBrowsingHoldsBulkBack) {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::uint32_t> waiting;
  bool stop = false;
  FakeSftpServer fake({}, [&](FakeSftpServer&, const Packet& p, std::uint32_t id) {
    Reader r(std::span<const std::uint8_t>(p.body).subspan(4));
    if (r.str().value_or("") == "/never") return;
    std::lock_guard lock(mu);
    waiting.push_back(id);
    cv.notify_all();
  });
  // One answer every 120 ms, in order, as a link that carries one request at a time.
  std::thread answering([&] {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stop || !waiting.empty(); });
      if (stop) return;
      const std::uint32_t id = waiting.front();
      waiting.pop_front();
      lock.unlock();
      std::this_thread::sleep_for(120ms);
      Attrs a;
      a.size = id;
      fake.attrs(id, a);
      lock.lock();
    }
  });
  auto client = start(fake.release_client());
  client->set_request_timeout(400ms);
  std::vector<InFlight> flights;
  for (int i = 0; i < 10; ++i) {
    Writer w;
    w.str("/f" + std::to_string(i));
    flights.push_back(client->send(fxp::kLstat, std::move(w.data())));
  }
  const auto began = std::chrono::steady_clock::now();
  for (auto& f : flights) {
    auto answer = run(client->wait(std::move(f)));
    ASSERT_TRUE(answer) << "a queued request ran out of time";
  }
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1s);  // far beyond the limit

  auto never = run(client->lstat("/never"));
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().kind, RequestFailure::Kind::kTimeout);

  EXPECT_LE(client->bulk_hold_until(), std::chrono::steady_clock::now());
  auto browsing = spawn(runtime_, client->lstat("/b", Lane::kBrowse));
  for (int i = 0; i < 100 && client->bulk_hold_until() != std::chrono::steady_clock::time_point::max(); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(client->bulk_hold_until(), std::chrono::steady_clock::time_point::max());
  ASSERT_EQ(browsing.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(browsing.get().value());
  const auto hold = client->bulk_hold_until();
  EXPECT_GT(hold, std::chrono::steady_clock::now() - kBrowseGrace);
  EXPECT_LE(hold, std::chrono::steady_clock::now() + kBrowseGrace);
  {
    std::lock_guard lock(mu);
    stop = true;
    cv.notify_all();
  }
  answering.join();
}

// The bulk window grows while answers come back as fast as the first ones, and falls
// to the few requests the link carries at once once they queue behind each other, but
// not for a pause that delays only the requests already under way (a busy machine).
// The link of the simulation passes one request at a time, each taking `pace` per
// unit, adds `latency` to every round trip, and stands still for `pause` every
// `pause_every` answers. With `large_max`, requests become 8 units each once the window
// reached its first ceiling of 64, and the ceiling rises to `large_max` (as a download
// does once its READs are large): only a link that carries that much within the
// target gets there.
TEST(FlowWindowTest, FollowsTheQueueingDelay) {
  using D = std::chrono::microseconds;
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    D latency;
    D pace;
    std::size_t least;  // the window after many answers, at least ...
    std::size_t most;   // ... and at most
    int pause_every = 0;
    D pause{};
    std::size_t large_max = 0;
  };
  const Case cases[] = {
      {"loopback", D(100), D(60), 64, 64},
      {"10 ms, fast", milliseconds(10), D(100), 64, 64},
      {"48 KiB/s: 32 KiB take 670 ms", milliseconds(2), milliseconds(670), 1, 2},
      {"800 KB/s: 32 KiB take 40 ms", milliseconds(2), milliseconds(40), 2, 5},
      {"loopback, 300 ms still every 300 answers", D(100), D(60), 64, 64, 300, milliseconds(300)},
      {"10 ms, 1 s still every 250 answers", milliseconds(10), D(100), 64, 64, 250, milliseconds(1000)},
      {"48 KiB/s, 2 s still every 50 answers", milliseconds(2), milliseconds(670), 1, 2, 50, milliseconds(2000)},
      {"loopback, large requests", D(100), D(60), 256, 256, 0, {}, 256},
      {"10 ms, fast, large requests", milliseconds(10), D(100), 256, 256, 0, {}, 256},
      {"loopback, large requests, 300 ms still every 300 answers", D(100), D(60), 256, 256, 300, milliseconds(300),
       256},
      {"800 KB/s: never large", milliseconds(2), milliseconds(40), 2, 5, 0, {}, 256},
      {"32 MB/s: 2 MiB within the target, 8 MiB not", milliseconds(2), milliseconds(1), 80, 128, 0, {}, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlowWindow window(2, 64);
    using T = std::chrono::steady_clock::time_point;
    T now = T{} + std::chrono::hours(1);
    T link_free = now;
    struct Flight {
      T sent, answered;
      std::size_t units;
    };
    std::deque<Flight> flights;
    std::size_t in_flight = 0;  // units
    for (int answers = 0; answers < 2000;) {
      for (;;) {
        const bool large = c.large_max > 0 && window.size() >= 64;
        if (large) window.raise_max(c.large_max);
        const std::size_t units = large ? 8 : 1;
        if (in_flight + units > window.size()) break;
        const T done = std::max(now + c.latency / 2, link_free) + c.pace * static_cast<int>(units);
        link_free = done;
        flights.push_back({now, done + c.latency / 2, units});
        in_flight += units;
      }
      const Flight f = flights.front();
      flights.pop_front();
      in_flight -= f.units;
      now = f.answered;
      window.on_answer(f.answered - f.sent, now, f.units);
      ++answers;
      if (c.pause_every > 0 && answers % c.pause_every == 0) {
        // Every request under way is held up; the ones sent afterwards are not.
        link_free = std::max(link_free, now) + c.pause;
        for (auto& flight : flights) flight.answered += c.pause;
      }
    }
    EXPECT_GE(window.size(), c.least);
    EXPECT_LE(window.size(), c.most);
  }
}

TEST_F(SftpClientTest, FramingSurvivesSplitAnswersAndRefusesOversizedOnes) {
  FakeSftpServer split({}, [](FakeSftpServer& s, const Packet&, std::uint32_t id) {
    Attrs a;
    a.size = 77;
    a.permissions = 0100644;
    a.atime = a.mtime = 1700000000;
    ssh::sftp::Writer w;
    w.attrs(a);
    s.reply(fxp::kAttrs, id, w.data(), 1);  // one byte per write
  });
  auto client = start(split.release_client());
  for (int i = 0; i < 3; ++i) {
    auto a = run(client->lstat("/x"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->size, 77u);
    EXPECT_EQ(a->mtime, 1700000000u);
  }

  FakeSftpServer oversized({}, [](FakeSftpServer& s, const Packet&, std::uint32_t) {
    s.send_raw({0x7f, 0xff, 0xff, 0xff, fxp::kAttrs});
  });
  auto broken = start(oversized.release_client());
  auto a = run(broken->lstat("/x"));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind, RequestFailure::Kind::kLost);
  EXPECT_TRUE(broken->is_shut_down());
  EXPECT_FALSE(run(broken->lstat("/y")));  // no request goes out any more
}

// A directory "/d" whose READDIR answers are scripted.
std::function<void(FakeSftpServer&, const Packet&, std::uint32_t)> directory_server(
    std::function<void(FakeSftpServer&, std::uint32_t id, int call)> readdir) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  return [readdir, calls](FakeSftpServer& s, const Packet& p, std::uint32_t id) {
    switch (p.type) {
      case fxp::kRealpath:
        s.names(id, {{"/d", 040755}});
        break;
      case fxp::kLstat: {
        Attrs a;
        a.permissions = 040755;
        s.attrs(id, a);
        break;
      }
      case fxp::kOpendir:
        s.handle(id, "h1");
        break;
      case fxp::kReaddir:
        readdir(s, id, (*calls)++);
        break;
      default:
        s.status(id, fx::kOk);
    }
  };
}

TEST_F(SftpClientTest, ServerFaultsOfListings) {
  // Empty name lists for ever: the listing gives up instead of looping.
  FakeSftpServer empty({}, directory_server([](FakeSftpServer& s, std::uint32_t id, int) { s.names(id, {}); }));
  auto e = browse(empty.release_client());
  auto page = run(e->list_directory("/d", std::nullopt));
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), SftpError::ReadFailed);
  EXPECT_LE(empty.requests_seen(), 4u + kMaxEmptyReads);
  // The removal's walk takes the first empty list as a failure.
  EXPECT_EQ(run(e->remove_confirmed("/d", true)).error(), SftpError::ReadFailed);

  // A name with a control character fails the listing and closes its cursor.
  FakeSftpServer control({}, directory_server([](FakeSftpServer& s, std::uint32_t id, int call) {
                           if (call == 0) {
                             std::vector<std::pair<std::string, std::uint32_t>> list;
                             for (int i = 0; i < 250; ++i) list.push_back({"f" + std::to_string(i), 0100644});
                             s.names(id, list);
                           } else {
                             s.names(id, {{"bad\x1b[31m", 0100644}});
                           }
                         }));
  auto c = browse(control.release_client());
  auto first = run(c->list_directory("/d", std::nullopt));
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->next_cursor);
  auto second = run(c->list_directory("/d", first->next_cursor));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), SftpError::InvalidName);
  EXPECT_EQ(run(c->list_directory("/d", first->next_cursor)).error(), SftpError::StaleCursor);

  // No permission bits: kind "other"; a READDIR failure other than EOF: ReadFailed.
  FakeSftpServer odd({}, directory_server([](FakeSftpServer& s, std::uint32_t id, int call) {
                       if (call > 0) return s.status(id, fx::kFailure);
                       ssh::sftp::Writer w;
                       w.u32(200);
                       for (int i = 0; i < 200; ++i) w.str("plain" + std::to_string(i)).str("").u32(0);
                       s.reply(fxp::kName, id, w.data());
                     }));
  auto o = browse(odd.release_client());
  auto listed = run(o->list_directory("/d", std::nullopt));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->entries.size(), 200u);
  EXPECT_EQ(listed->entries[0].to_json(),
            util::Json::parse(R"({"name":"plain0","kind":"other","size":null,"modified_at":null})"));
  EXPECT_EQ(run(o->list_directory("/d", listed->next_cursor)).error(), SftpError::ReadFailed);
}

TEST_F(SftpClientTest, PagesCursorsAndTheCap) {
  const fs::path two_hundred = dir_.path() / "two-hundred";
  const fs::path many = dir_.path() / "many";
  fs::create_directories(two_hundred);
  fs::create_directories(many);
  for (int i = 0; i < 200; ++i) touch(two_hundred / ("f" + std::to_string(i)));
  for (int i = 0; i < 10001; ++i) touch(many / std::to_string(i));
  fs::create_directories(dir_.path() / "home" / "b");
  touch(dir_.path() / "home" / "b" / "inside", 9);
  fs::create_symlink("b", dir_.path() / "home" / "link");

  test_support::SftpServerProcess server((dir_.path() / "home").string());
  auto b = browse(server.release_client());
  const std::string canonical_root = fs::canonical(dir_.path()).string();

  // Exactly 200: a full first page with a cursor, then an empty last page.
  auto pages = all_pages(*b, (fs::path(canonical_root) / "two-hundred").string());
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].entries.size(), 200u);
  EXPECT_EQ(pages[1].entries.size(), 0u);
  EXPECT_FALSE(pages[1].next_cursor);
  EXPECT_FALSE(pages[1].capped);
  std::set<std::string> names;
  for (const auto& e : pages[0].entries) names.insert(e.name);
  EXPECT_EQ(names.size(), 200u);
  EXPECT_FALSE(names.count(".") || names.count(".."));

  // Over 10000: the fiftieth page is capped and ends the listing.
  pages = all_pages(*b, canonical_root + "/./many/");
  ASSERT_EQ(pages.size(), 50u);
  EXPECT_TRUE(pages.back().capped);
  EXPECT_FALSE(pages.back().next_cursor);
  EXPECT_EQ(pages.back().entries.size(), 200u);
  EXPECT_EQ(pages.front().canonical_path, canonical_root + "/many");

  // "~" and "." are the starting directory; "~/x/../b" is below it.
  auto home = run(b->list_directory("~", std::nullopt));
  ASSERT_TRUE(home);
  EXPECT_EQ(home->canonical_path, canonical_root + "/home");
  std::map<std::string, std::string> kinds;
  for (const auto& e : home->entries) kinds[e.name] = to_string(e.kind);
  EXPECT_EQ(kinds, (std::map<std::string, std::string>{{"b", "directory"}, {"link", "symlink"}}));
  auto below = run(b->list_directory("~/x/../b", std::nullopt));
  ASSERT_TRUE(below);
  EXPECT_EQ(below->canonical_path, canonical_root + "/home/b");
  ASSERT_EQ(below->entries.size(), 1u);
  EXPECT_EQ(below->entries[0].size, 9u);
  ASSERT_TRUE(below->entries[0].modified_at);
  EXPECT_TRUE(below->entries[0].modified_at->ends_with("+00:00"));
  EXPECT_EQ(below->entries[0].modified_at->find('.'), std::string::npos);

  // A second fresh listing makes the first one's cursor stale; so does "~" in place
  // of the canonical path, and a cursor for another path.
  auto open = run(b->list_directory(canonical_root + "/many", std::nullopt));
  ASSERT_TRUE(open && open->next_cursor);
  EXPECT_EQ(run(b->list_directory("~", open->next_cursor)).error(), SftpError::StaleCursor);
  EXPECT_EQ(run(b->list_directory(canonical_root + "/two-hundred", open->next_cursor)).error(), SftpError::StaleCursor);
  EXPECT_TRUE(run(b->list_directory(canonical_root + "/many", open->next_cursor)));  // left as it was
  auto other = run(b->list_directory(canonical_root + "/two-hundred", std::nullopt));
  ASSERT_TRUE(other);
  EXPECT_EQ(run(b->list_directory(canonical_root + "/many", open->next_cursor)).error(), SftpError::StaleCursor);

  // Path refusals come before any request.
  for (const char* bad : {"", "relative", "~user", "/a\x01", "~/\x7f"}) {
    EXPECT_EQ(run(b->list_directory(bad, std::nullopt)).error(), SftpError::InvalidPath) << bad;
  }
  EXPECT_EQ(run(b->list_directory(canonical_root + "/missing", std::nullopt)).error(), SftpError::ReadFailed);
}

TEST_F(SftpClientTest, FolderRenameAndRemove) {
  const fs::path root = fs::canonical(dir_.path());
  const std::string r = root.string();
  test_support::SftpServerProcess server(r);
  auto b = browse(server.release_client());

  ASSERT_TRUE(run(b->make_directory(r + "//./", "made")));
  EXPECT_TRUE(fs::is_directory(root / "made"));
  EXPECT_EQ(run(b->make_directory(r, "made")).error(), SftpError::Conflict);
  EXPECT_EQ(run(b->make_directory(r, "a/b")).error(), SftpError::InvalidName);
  EXPECT_EQ(run(b->make_directory("relative", "x")).error(), SftpError::InvalidPath);
  EXPECT_EQ(run(b->make_directory(r + "/missing", "x")).error(), SftpError::OperationFailed);

  touch(root / "made" / "file", 4);
  ASSERT_TRUE(run(b->rename(r + "/made", "file", "renamed")));
  EXPECT_TRUE(fs::exists(root / "made" / "renamed"));
  EXPECT_EQ(run(b->rename(r + "/made", "renamed", "renamed")).error(), SftpError::Conflict);
  EXPECT_EQ(run(b->rename(r + "/made", "gone", "other")).error(), SftpError::OperationFailed);

  // Not recursive: a folder with a file stays; a file, a link or an empty folder goes.
  EXPECT_EQ(run(b->remove_confirmed(r + "/made", false)).error(), SftpError::DirectoryNotEmpty);
  EXPECT_TRUE(fs::exists(root / "made" / "renamed"));
  fs::create_directories(root / "target" / "keep");
  fs::create_directory_symlink(root / "target", root / "made" / "dir-link");
  fs::create_directory(root / "made" / "empty");
  for (const char* name : {"renamed", "dir-link", "empty"}) {
    EXPECT_TRUE(run(b->remove_confirmed(r + "/made/" + name, false))) << name;
  }
  EXPECT_TRUE(fs::exists(root / "target" / "keep"));  // the link went, not what it points to
  fs::create_directories(root / "made" / "x" / "y");
  touch(root / "made" / "x" / "y" / "z");
  EXPECT_TRUE(run(b->remove_confirmed(r + "/made", true)));
  EXPECT_FALSE(fs::exists(root / "made"));
}

TEST_F(SftpClientTest, RemovalLimits) {
  const fs::path root = fs::canonical(dir_.path());
  test_support::SftpServerProcess server(root.string());
  auto b = browse(server.release_client());

  // 10000 items including the target go; 10001 are refused before anything goes.
  for (const auto& [name, files] : std::vector<std::pair<std::string, int>>{{"fits", 9999}, {"over", 10000}}) {
    fs::create_directories(root / name / "sub");
    for (int i = 0; i < files - 1; ++i) touch(root / name / std::to_string(i));  // + "sub" = files entries
  }
  auto over = run(b->remove_confirmed((root / "over").string(), true));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), SftpError::DeleteLimit);
  EXPECT_TRUE(fs::exists(root / "over" / "0") && fs::exists(root / "over" / "sub"));
  EXPECT_TRUE(run(b->remove_confirmed((root / "fits").string(), true)));
  EXPECT_FALSE(fs::exists(root / "fits"));

  // An entry 64 levels below the target goes; one 65 levels below is refused.
  for (const auto& [name, levels] : std::vector<std::pair<std::string, int>>{{"deep", 64}, {"deeper", 65}}) {
    fs::path p = root / name;
    for (int i = 0; i < levels - 1; ++i) p /= "d";
    fs::create_directories(p);
    touch(p / "leaf");
  }
  EXPECT_EQ(run(b->remove_confirmed((root / "deeper").string(), true)).error(), SftpError::DeleteLimit);
  EXPECT_TRUE(fs::exists(root / "deeper" / "d"));
  EXPECT_TRUE(run(b->remove_confirmed((root / "deep").string(), true)));
  EXPECT_FALSE(fs::exists(root / "deep"));
}

TEST_F(SftpClientTest, FolderSwappedForALinkBetweenWalkAndDelete) {
  // Between two deletions the folder "inner" becomes a link to a folder outside the
  // tree: the re-check stops the removal before anything goes through the link.
  const fs::path root = fs::canonical(dir_.path());
  fs::create_directories(root / "tree" / "inner");
  touch(root / "tree" / "inner" / "a");
  touch(root / "tree" / "inner" / "b");
  fs::create_directories(root / "outside");
  touch(root / "outside" / "a");
  touch(root / "outside" / "b");
  // The swap comes after the first deletion, just before the re-check of the next
  // entry's folders.
  std::atomic<bool> removed_one{false}, swapped{false};
  test_support::SftpTap swapper(root.string(), [&](const Packet& p) {
    if (p.type == fxp::kRemove) removed_one = true;
    if (p.type == fxp::kLstat && removed_one && !swapped) {
      fs::rename(root / "tree" / "inner", root / "moved");
      fs::create_directory_symlink(root / "outside", root / "tree" / "inner");
      swapped = true;
    }
  });
  auto b = browse(swapper.release_client());
  auto removed = run(b->remove_confirmed((root / "tree").string(), true));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), SftpError::DeleteChanged);
  EXPECT_TRUE(swapped);
  EXPECT_TRUE(fs::exists(root / "outside" / "a") && fs::exists(root / "outside" / "b"));
  // The deletion before the change stays done.
  std::size_t left = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root / "moved")) ++left;
  EXPECT_EQ(left, 1u);
}

TEST_F(SftpClientTest, PermissionRefusals) {
  // Root ignores permissions: this server runs as nobody.
  const fs::path root = fs::canonical(dir_.path());
  ::chmod(root.c_str(), 0755);
  fs::create_directories(root / "locked");
  touch(root / "locked" / "file");
  ::chmod((root / "locked").c_str(), 0755);  // nobody may read it, not change it
  test_support::SftpServerProcess server(root.string(), {}, true);
  ASSERT_TRUE(server.started());
  auto b = browse(server.release_client());
  EXPECT_EQ(run(b->remove_confirmed((root / "locked" / "file").string(), false)).error(), SftpError::DeletePermission);
  EXPECT_EQ(run(b->make_directory((root / "locked").string(), "new")).error(), SftpError::OperationFailed);
  EXPECT_TRUE(fs::exists(root / "locked" / "file"));
}

}  // namespace
}  // namespace ssh::sftp
