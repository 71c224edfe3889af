#include "capture/engine.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <mutex>

#include "capture/admission.hpp"
#include "capture/records.hpp"
#include "capture/request.hpp"
#include "url/url.hpp"
#include "util/utf8.hpp"

namespace capture {

namespace {

using namespace net::experimental::awaitable_operators;
constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);

// One client connection and the server side it opened; closed on the connection's
// thread when the engine stops.
struct Connection {
  Connection(tcp::socket s, tcp::endpoint own_address)
      : client(std::move(s)), server(client.get_executor()), own(own_address) {}
  tcp::socket client;
  tcp::socket server;
  tcp::endpoint own;  // the listener's address, which is never connected to
  bool aborted = false;

  void abort() {
    aborted = true;
    boost::system::error_code ignored;
    client.close(ignored);
    server.close(ignored);
  }
};

// A read with its own deadline. Answers the bytes read; 0 for an end, error or time-out.
net::awaitable<std::size_t> read_within(tcp::socket& socket, net::mutable_buffer buffer,
                                        std::chrono::steady_clock::duration limit) {
  net::steady_timer timer(socket.get_executor(), limit);
  auto done = co_await (socket.async_read_some(buffer, kNoThrow) || timer.async_wait(kNoThrow));
  if (done.index() != 0) co_return 0;
  auto [ec, n] = std::get<0>(done);
  co_return ec ? 0 : n;
}

net::awaitable<bool> write_all(tcp::socket& socket, std::string_view bytes) {
  auto [ec, n] = co_await net::async_write(socket, net::buffer(bytes.data(), bytes.size()), kNoThrow);
  co_return !ec;
}

enum class Reach { kConnected, kFailed, kOwnListener };

// Resolves host and port and tries each address in turn, all within kConnectTimeout.
// A name with any address that is the proxy's own listener is not connected to at all.
net::awaitable<Reach> connect_within(tcp::socket& socket, const std::string& host, const std::string& port,
                                     const tcp::endpoint& own) {
  tcp::resolver resolver(socket.get_executor());
  net::steady_timer timer(socket.get_executor(), kConnectTimeout);
  auto attempt = [&]() -> net::awaitable<Reach> {
    auto [rec, endpoints] = co_await resolver.async_resolve(host, port, kNoThrow);
    if (rec) co_return Reach::kFailed;
    if (any_reaches_own_listener(endpoints, own)) co_return Reach::kOwnListener;
    auto [cec, chosen] = co_await net::async_connect(socket, endpoints, kNoThrow);
    co_return cec ? Reach::kFailed : Reach::kConnected;
  };
  auto done = co_await (attempt() || timer.async_wait(kNoThrow));
  co_return done.index() == 0 ? std::get<0>(done) : Reach::kFailed;
}

// The answer to a request that points back at the proxy.
std::string loop_answer() {
  const std::string body = std::string(state::kSelfLoopText) + "\n";
  return "HTTP/1.1 508 Loop Detected\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Answers a request aimed at the proxy itself with 508 and records it so.
net::awaitable<void> refuse_loop(Connection& c, state::CaptureEventList& events, std::string_view kind,
                                 std::string_view method, std::string_view url, Clock::time_point start) {
  const std::string answer = loop_answer();
  const bool written = co_await write_all(c.client, answer);
  const std::string id = event(events, kind, method, url, 508, start, 0, written ? answer.size() : 0);
  state::update_capture_event(events, id, [](state::NetworkCaptureEvent& e) {
    e.error = std::string(state::kSelfLoopText);
  });
}

// Copies one direction of a tunnel until its end; then shuts down writing on the other
// side. An error ends both directions.
net::awaitable<void> copy_direction(tcp::socket& from, tcp::socket& to, std::uint64_t& copied, bool& failed) {
  std::array<char, kTunnelBufferBytes> buffer;
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(net::buffer(buffer), kNoThrow);
    if (rec) {
      boost::system::error_code ignored;
      if (rec != net::error::eof) {
        failed = true;
        from.shutdown(tcp::socket::shutdown_both, ignored);
      }
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    auto [wec, written] = co_await net::async_write(to, net::buffer(buffer.data(), n), kNoThrow);
    if (wec) {
      failed = true;
      boost::system::error_code ignored;
      from.shutdown(tcp::socket::shutdown_both, ignored);
      to.shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }
    copied += written;
  }
}

std::pair<std::string, std::string> split_authority(const std::string& target) {
  auto colon = target.rfind(':');
  if (colon == std::string::npos) return {target, ""};
  std::string host = target.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, target.substr(colon + 1)};
}

net::awaitable<void> handle_connect(Connection& c, state::CaptureEventList& events, std::string_view first_line) {
  std::string target;
  {
    std::size_t i = first_line.find_first_of(" \t");
    while (i != std::string_view::npos && i < first_line.size() && (first_line[i] == ' ' || first_line[i] == '\t')) ++i;
    if (i == std::string_view::npos || i >= first_line.size()) co_return;
    auto end = first_line.find_first_of(" \t\r\n", i);
    target = std::string(first_line.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
  }
  const auto start = Clock::now();
  const std::string url = "https://" + target;
  auto [host, port] = split_authority(target);
  const Reach reach = co_await connect_within(c.server, host, port, c.own);
  if (c.aborted) co_return;
  if (reach == Reach::kOwnListener) {
    co_await refuse_loop(c, events, "connect", "CONNECT", url, start);
    co_return;
  }
  if (reach != Reach::kConnected) {
    co_await write_all(c.client, "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n");
    event(events, "connect", "CONNECT", url, 502, start, 0, 0);
    co_return;
  }
  const std::string id = event(events, "connect", "CONNECT", url, 200, start, 0, 0);
  update_tunnel(events, id, start, true, 0, 0);
  const bool answered = co_await write_all(c.client, "HTTP/1.1 200 Connection Established\r\n\r\n");
  if (c.aborted) co_return;
  if (!answered) {
    update_tunnel(events, id, start, false, 0, 0);
    co_return;
  }
  std::uint64_t up = 0, down = 0;
  bool up_failed = false, down_failed = false;
  co_await (copy_direction(c.client, c.server, up, up_failed) && copy_direction(c.server, c.client, down, down_failed));
  if (c.aborted) co_return;  // an aborted tunnel keeps its active record
  if (up_failed || down_failed) up = down = 0;
  update_tunnel(events, id, start, false, up, down);
}

// Relays the server's answer to the client as it arrives, within one time limit for
// the whole read, and at most kResponseCut bytes of it.
net::awaitable<ResponseSeen> relay_response(Connection& c) {
  ResponseSeen seen;
  std::string head;  // bytes before the head's end is found (bounded by the cut)
  bool client_open = true;
  net::steady_timer deadline(c.server.get_executor(), kResponseTimeout);
  std::array<char, 16384> buffer;
  auto read_all = [&]() -> net::awaitable<void> {
    while (seen.relayed < kResponseCut) {
      auto [ec, n] = co_await c.server.async_read_some(net::buffer(buffer), kNoThrow);
      if (ec) {
        // The server's close ends the answer; a reset or any other failure broke it off.
        seen.broken_off = ec != net::error::eof;
        co_return;
      }
      std::string_view piece(buffer.data(), std::min<std::size_t>(n, kResponseCut - seen.relayed));
      seen.relayed += piece.size();
      if (seen.head) {
        seen.body.add(piece);
      } else {
        head.append(piece);
        if (auto end = head_end(head)) {
          seen.status = status_code(head);
          seen.body.add(std::string_view(head).substr(*end));
          head.resize(*end);
          seen.head = std::move(head);
        }
      }
      // A client that went away does not stop the exchange from being recorded.
      if (client_open) client_open = co_await write_all(c.client, piece);
    }
  };
  co_await (read_all() || deadline.async_wait(kNoThrow));
  if (!seen.head) seen.status = status_code(head);
  co_return seen;
}

net::awaitable<void> handle_http(Connection& c, state::CaptureEventList& events, std::string& buffer,
                                 std::uint64_t& client_read) {
  const auto start = Clock::now();
  auto end = head_end(buffer);
  if (!end) co_return;
  const std::string head_text = util::lossy_utf8(std::string_view(buffer).substr(0, *end));
  const std::string first_line = head_text.substr(0, head_text.find("\r\n"));
  auto target = request_target(first_line, head_text);
  auto parsed = url::Url::parse(target.url);
  if (!parsed || !parsed->has_host()) co_return;
  const std::string host_text = parsed->host_and_port();
  const std::string new_head = rewrite_head(head_text, target.method, parsed->path_and_query(), host_text);

  state::BodyTap request_body;
  std::string_view body_so_far = std::string_view(buffer).substr(*end);
  request_body.add(body_so_far);
  std::uint64_t sent = new_head.size() + body_so_far.size();

  const Reach reach =
      co_await connect_within(c.server, parsed->host_for_connect(), std::to_string(target.port), c.own);
  if (c.aborted) co_return;
  if (reach == Reach::kOwnListener) {
    co_await refuse_loop(c, events, "http", target.method, target.url, start);
    co_return;
  }
  bool written = false;
  if (reach == Reach::kConnected) written = co_await write_all(c.server, new_head + std::string(body_so_far));
  if (c.aborted) co_return;
  if (!written) {
    event(events, "http", target.method, target.url, 502, start, sent, 0);
    co_return;
  }
  // The rest of a body announced by Content-Length streams through in client-sized reads.
  const std::uint64_t wanted = *end + content_length(head_text);
  std::array<char, kClientReadBytes> chunk;
  while (client_read < wanted && client_read < kRequestLimit) {
    const std::size_t n = co_await read_within(c.client, net::buffer(chunk), kClientReadTimeout);
    if (c.aborted || n == 0) co_return;
    client_read += n;
    std::string_view piece(chunk.data(), n);
    request_body.add(piece);
    sent += n;
    const bool passed = co_await write_all(c.server, piece);
    if (!passed) {
      if (c.aborted) co_return;
      event(events, "http", target.method, target.url, 502, start, sent, 0);
      co_return;
    }
  }
  buffer.clear();
  buffer.shrink_to_fit();

  ResponseSeen response = co_await relay_response(c);
  if (c.aborted) co_return;
  const std::string id =
      event(events, "http", target.method, target.url, response.status, start, sent, response.relayed);
  set_http_details(events, id, new_head, request_body, response);
}

net::awaitable<void> handle_connection(std::shared_ptr<Connection> c, state::CaptureEvents events) {
  std::string buffer;
  std::array<char, kClientReadBytes> chunk;
  std::uint64_t client_read = 0;
  // Reads until the head and the body it announces are in (the part of the body that
  // fits in the first reads), or the request limit is reached.
  for (;;) {
    const std::size_t n = co_await read_within(c->client, net::buffer(chunk), kClientReadTimeout);
    if (c->aborted || n == 0) co_return;
    buffer.append(chunk.data(), n);
    client_read += n;
    if (buffer.size() >= kRequestLimit) break;
    // Once the head is in, the body streams through; nothing more is buffered.
    if (head_end(buffer)) break;
  }
  std::string first_line = util::lossy_utf8(std::string_view(buffer).substr(0, buffer.find('\n')));
  if (!first_line.empty() && first_line.back() == '\r') first_line.pop_back();
  std::string upper = first_line.substr(0, 8);
  for (char& ch : upper)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  if (upper == "CONNECT ") {
    co_await handle_connect(*c, *events, first_line);
  } else {
    co_await handle_http(*c, *events, buffer, client_read);
  }
}

}  // namespace

net::awaitable<void> run(platform::Runtime& runtime, tcp::acceptor listener, state::CaptureEvents events,
                         platform::OneShot<std::monostate>::Receiver stop, state::CaptureEngineEnd ended) {
  struct Open {
    std::mutex mu;
    std::map<std::uint64_t, std::pair<net::any_io_executor, std::shared_ptr<Connection>>> map;  // Guarded by mu.
    std::atomic<std::size_t> count{0};
  };
  auto open = std::make_shared<Open>();
  std::uint64_t next_id = 0;
  auto io = listener.get_executor();
  boost::system::error_code own_ec;
  const tcp::endpoint own = listener.local_endpoint(own_ec);
  net::steady_timer retry(io);
  for (;;) {
    // Each connection lives on one worker thread, the least loaded one when it comes.
    auto where = runtime.executor();
    auto got = co_await (listener.async_accept(where, kNoThrow) || stop.receive());
    if (got.index() == 1) break;
    auto [ec, socket] = std::move(std::get<0>(got));
    if (ec) {
      if (!accept_failure_passes(ec)) {
        state::note_capture_engine_end(ended, "抓包代理已停止：" + ec.message());
        break;
      }
      // Out of descriptors (or a client that left at once): connections that end free
      // some, so accepting goes on after a pause.
      retry.expires_after(kAcceptRetryPause);
      auto waited = co_await (retry.async_wait(kNoThrow) || stop.receive());
      if (waited.index() == 1) break;
      continue;
    }
    if (open->count.load() >= kMaxConnections) {
      turn_away(socket);
      continue;
    }
    auto connection = std::make_shared<Connection>(std::move(socket), own);
    const std::uint64_t id = ++next_id;
    {
      std::lock_guard lock(open->mu);
      open->map.emplace(id, std::make_pair(where, connection));
    }
    ++open->count;
    runtime.spawn(where, "capture-connection", [open, id, connection, events]() -> net::awaitable<void> {
      struct Leave {
        Open& open;
        std::uint64_t id;
        ~Leave() {
          {
            std::lock_guard lock(open.mu);
            open.map.erase(id);
          }
          --open.count;
        }
      } leave{*open, id};
      co_await handle_connection(connection, events);
    });
  }
  // Stop: abort every open connection on its own thread, then wait for them to end.
  {
    std::lock_guard lock(open->mu);
    for (auto& [id, entry] : open->map) net::post(entry.first, [c = entry.second] { c->abort(); });
  }
  net::steady_timer pause(io);
  for (int i = 0; i < 1000 && open->count.load() > 0; ++i) {
    pause.expires_after(std::chrono::milliseconds(5));
    co_await pause.async_wait(kNoThrow);
  }
  boost::system::error_code ignored;
  listener.close(ignored);
}

}  // namespace capture
