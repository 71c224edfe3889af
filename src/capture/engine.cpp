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
#include "capture/framing.hpp"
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
  Connection(tcp::socket s, tcp::endpoint own_address, state::CaptureLimits l)
      : client(std::move(s)), server(client.get_executor()), own(own_address), limits(l) {}
  tcp::socket client;
  tcp::socket server;  // a new connection for each request
  tcp::endpoint own;   // the listener's address, which is never connected to
  state::CaptureLimits limits;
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

// How one read from the server ended.
struct ServerRead {
  enum class How { kData, kEnd, kFailed, kTimedOut } how;
  std::size_t n = 0;
};

net::awaitable<ServerRead> read_server(tcp::socket& socket, net::mutable_buffer buffer,
                                       std::chrono::steady_clock::duration limit) {
  net::steady_timer timer(socket.get_executor(), limit);
  auto done = co_await (socket.async_read_some(buffer, kNoThrow) || timer.async_wait(kNoThrow));
  if (done.index() != 0) co_return ServerRead{ServerRead::How::kTimedOut};
  auto [ec, n] = std::get<0>(done);
  if (ec == net::error::eof) co_return ServerRead{ServerRead::How::kEnd};
  if (ec) co_return ServerRead{ServerRead::How::kFailed};
  co_return ServerRead{ServerRead::How::kData, n};
}

net::awaitable<bool> write_all(tcp::socket& socket, std::string_view bytes) {
  auto [ec, n] = co_await net::async_write(socket, net::buffer(bytes.data(), bytes.size()), kNoThrow);
  co_return !ec;
}

enum class Reach { kConnected, kUnresolved, kRefused, kTimedOut, kOwnListener };

// Why a server could not be reached, as a record says it.
std::string_view unreached_text(Reach reach) {
  switch (reach) {
    case Reach::kUnresolved:
      return state::kResolveFailedText;
    case Reach::kTimedOut:
      return state::kConnectTimedOutText;
    default:
      return state::kConnectFailedText;
  }
}

// Resolves host and port and tries each address in turn, all within kConnectTimeout.
// A name with any address that is the proxy's own listener is not connected to at all.
net::awaitable<Reach> connect_within(tcp::socket& socket, const std::string& host, const std::string& port,
                                     const tcp::endpoint& own) {
  tcp::resolver resolver(socket.get_executor());
  net::steady_timer timer(socket.get_executor(), kConnectTimeout);
  auto attempt = [&]() -> net::awaitable<Reach> {
    auto [rec, endpoints] = co_await resolver.async_resolve(host, port, kNoThrow);
    if (rec) co_return Reach::kUnresolved;
    if (any_reaches_own_listener(endpoints, own)) co_return Reach::kOwnListener;
    auto [cec, chosen] = co_await net::async_connect(socket, endpoints, kNoThrow);
    co_return cec ? Reach::kRefused : Reach::kConnected;
  };
  auto done = co_await (attempt() || timer.async_wait(kNoThrow));
  co_return done.index() == 0 ? std::get<0>(done) : Reach::kTimedOut;
}

// Records an exchange that never reached the server, and why.
void record_unsent(state::CaptureEventList& events, std::string_view kind, std::string_view method,
                   std::string_view url, Clock::time_point start, std::uint64_t sent, std::string_view why) {
  const std::string id = event(events, kind, method, url, 502, start, sent, 0);
  state::update_capture_event(events, id, [&](state::NetworkCaptureEvent& e) { e.error = std::string(why); });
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
    record_unsent(events, "connect", "CONNECT", url, start, 0, unreached_text(reach));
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

// Why an answer whose server stopped sending (`how`) is not whole; none when the close
// is how it ends, or a server that never closes was cut by the time limit.
std::optional<std::string> unfinished(ServerRead::How how, bool raw, const std::optional<BodyFraming>& body,
                                      std::uint64_t relayed) {
  if (raw) return std::string(state::kBadResponseText);
  if (how == ServerRead::How::kTimedOut) {
    if (body && !body->delimited()) return std::nullopt;
    return std::string(state::kResponseTimedOutText);
  }
  if (!body) return std::string(relayed == 0 ? state::kNoResponseText : state::kUpstreamBrokeOffText);
  if (body->delimited() || how == ServerRead::How::kFailed) return std::string(state::kUpstreamBrokeOffText);
  return std::nullopt;
}

// Relays the server's answer to the client as it arrives, every byte of it, and keeps
// only what the record needs. Interim answers (100 Continue and the like) go through
// before the final one. The answer ends where its own framing says, or with the
// server's close; each read waits at most kResponseTimeout.
net::awaitable<ResponseSeen> relay_response(Connection& c, std::string_view method) {
  ResponseSeen seen;
  std::string head;  // the start of a head still incomplete (bounded by kRequestLimit)
  std::optional<BodyFraming> body;
  bool raw = false;  // not an HTTP/1 answer: relayed as it comes until the close
  bool client_open = true;
  std::array<char, 16384> buffer;
  for (;;) {
    const ServerRead read = co_await read_server(c.server, net::buffer(buffer), kResponseTimeout);
    if (c.aborted) co_return seen;
    if (read.how != ServerRead::How::kData) {
      seen.error = unfinished(read.how, raw, body, seen.relayed);
      break;
    }
    std::string_view piece(buffer.data(), read.n);
    std::size_t relay = piece.size();
    while (!piece.empty()) {
      if (raw) {
        seen.body.add(piece);
        break;
      }
      if (!body) {
        const std::size_t had = head.size();
        head.append(piece);
        const auto end = head_end(head);
        const bool http = head.compare(0, std::min<std::size_t>(head.size(), 5), "HTTP/", 0,
                                       std::min<std::size_t>(head.size(), 5)) == 0;
        if (!http || (!end && head.size() >= kRequestLimit)) {
          raw = true;
          seen.body.add(head);
          head.clear();
          break;
        }
        if (!end) break;
        piece.remove_prefix(*end - had);
        head.resize(*end);
        const auto status = status_code(head);
        if (status && *status >= 100 && *status < 200 && *status != 101) {
          head.clear();  // an interim answer: the final one follows
          continue;
        }
        seen.status = status;
        body = status && *status != 101 ? BodyFraming::for_response(head, method, *status)
                                        : BodyFraming::for_response("", "", 0);  // until the close
        seen.head = std::move(head);
        head.clear();
        continue;
      }
      const std::size_t taken = body->take(piece);
      seen.body.add(piece.substr(0, taken));
      piece.remove_prefix(taken);
      if (body->done()) {
        // Bytes after the answer's end belong to no answer: they are not passed on.
        relay -= piece.size();
        break;
      }
    }
    seen.relayed += relay;
    // A client that went away does not stop the exchange from being recorded.
    if (client_open) client_open = co_await write_all(c.client, std::string_view(buffer.data(), relay));
    if (body && body->done()) {
      seen.reusable = client_open;
      break;
    }
  }
  co_return seen;
}

// Forwards one request whose head is at the start of `buffer` and relays its answer;
// takes the request's bytes out of `buffer`, leaving those of the next request.
// Answers whether the client connection may carry another request.
net::awaitable<bool> handle_http(Connection& c, state::CaptureEventList& events, std::string& buffer) {
  const auto start = Clock::now();
  auto end = head_end(buffer);
  if (!end) co_return false;
  const std::string head_text = util::lossy_utf8(std::string_view(buffer).substr(0, *end));
  const std::string first_line = head_text.substr(0, head_text.find("\r\n"));
  auto target = request_target(first_line, head_text);
  auto parsed = url::Url::parse(target.url);
  if (!parsed || !parsed->has_host()) co_return false;
  const std::string host_text = parsed->host_and_port();
  const std::string new_head = rewrite_head(head_text, target.method, parsed->path_and_query(), host_text);

  // The body is what the head announces, no more: what follows is the next request.
  BodyFraming framing = BodyFraming::for_request(head_text);
  buffer.erase(0, *end);
  const std::size_t here = framing.take(buffer);
  const std::string first_body = buffer.substr(0, here);
  buffer.erase(0, here);
  state::BodyTap request_body;
  request_body.add(first_body);
  std::uint64_t sent = new_head.size() + first_body.size();

  boost::system::error_code ignored;
  c.server.close(ignored);
  const Reach reach =
      co_await connect_within(c.server, parsed->host_for_connect(), std::to_string(target.port), c.own);
  if (c.aborted) co_return false;
  if (reach == Reach::kOwnListener) {
    co_await refuse_loop(c, events, "http", target.method, target.url, start);
    co_return false;
  }
  if (reach != Reach::kConnected) {
    record_unsent(events, "http", target.method, target.url, start, sent, unreached_text(reach));
    co_return false;
  }
  const bool written = co_await write_all(c.server, new_head + first_body);
  if (c.aborted) co_return false;
  if (!written) {
    record_unsent(events, "http", target.method, target.url, start, sent, state::kSendFailedText);
    co_return false;
  }
  // The rest of the body streams through in client-sized reads, however long it is.
  std::array<char, kClientReadBytes> chunk;
  while (!framing.done()) {
    const std::size_t n = co_await read_within(c.client, net::buffer(chunk), kClientReadTimeout);
    if (c.aborted || n == 0) co_return false;
    std::string_view piece(chunk.data(), n);
    const std::size_t taken = framing.take(piece);
    buffer.append(piece.substr(taken));
    piece = piece.substr(0, taken);
    request_body.add(piece);
    sent += piece.size();
    const bool passed = co_await write_all(c.server, piece);
    if (c.aborted) co_return false;
    if (!passed) {
      record_unsent(events, "http", target.method, target.url, start, sent, state::kSendFailedText);
      co_return false;
    }
  }

  ResponseSeen response = co_await relay_response(c, target.method);
  c.server.close(ignored);
  if (c.aborted) co_return false;
  const std::string id =
      event(events, "http", target.method, target.url, response.status, start, sent, response.relayed);
  set_http_details(events, id, new_head, request_body, response);
  co_return response.reusable && client_keeps_connection(head_text);
}

net::awaitable<void> handle_connection(std::shared_ptr<Connection> c, state::CaptureEvents events) {
  std::string buffer;  // bytes from the client not handled yet
  std::array<char, kClientReadBytes> chunk;
  // One request after another (pipelined or on a kept connection) until a tunnel, an
  // answer that only the close ends, or a client that is done.
  for (;;) {
    // The whole head must come within the limit, however slowly its bytes trickle in:
    // otherwise a few hundred clients sending a byte now and then hold every place.
    const auto deadline = Clock::now() + c->limits.request_head;
    while (!head_end(buffer)) {
      if (buffer.size() >= kRequestLimit) co_return;
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) co_return;
      const auto limit = std::min<Clock::duration>(left, kClientReadTimeout);
      const std::size_t n = co_await read_within(c->client, net::buffer(chunk), limit);
      if (c->aborted || n == 0) co_return;
      buffer.append(chunk.data(), n);
    }
    std::string first_line = util::lossy_utf8(std::string_view(buffer).substr(0, buffer.find('\n')));
    if (!first_line.empty() && first_line.back() == '\r') first_line.pop_back();
    std::string upper = first_line.substr(0, 8);
    for (char& ch : upper)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (upper == "CONNECT ") {
      co_await handle_connect(*c, *events, first_line);
      co_return;
    }
    const bool again = co_await handle_http(*c, *events, buffer);
    if (!again || c->aborted) co_return;
  }
}

}  // namespace

net::awaitable<void> run(platform::Runtime& runtime, tcp::acceptor listener, state::CaptureEvents events,
                         platform::OneShot<std::monostate>::Receiver stop, state::CaptureEngineEnd ended,
                         state::CaptureLimits limits) {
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
    auto connection = std::make_shared<Connection>(std::move(socket), own, limits);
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
