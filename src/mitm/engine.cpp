#include "mitm/engine.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <iostream>
#include <map>
#include <utility>

#include "capture/admission.hpp"
#include "capture/secrets.hpp"
#include "mitm/headers.hpp"
#include "mitm/idle_upstreams.hpp"
#include "mitm/leaf.hpp"
#include "mitm/tls.hpp"
#include "url/url.hpp"
#include "util/time.hpp"

namespace mitm {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using namespace net::experimental::awaitable_operators;
constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);
constexpr std::size_t kChunkBytes = 16384;
constexpr std::size_t kHeadLimit = 65536;

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Everything the connections of one engine share. Its tasks hold it; the loop they run
// on is owned outside it (by the engine's task and the thread that runs the loop), so
// that tasks left in a loop that never finishes them are destroyed with the loop and
// free this in turn.
struct Shared {
  net::io_context* loop = nullptr;
  std::optional<tcp::acceptor> listener;  // On `loop`.
  tcp::endpoint own;  // The listener's address, never connected to.
  state::CaptureEngineEnd ended;
  bool accepting = true;  // On the loop's thread only, as is `live`.
  std::size_t live = 0;   // Client connections being served.
  std::shared_ptr<LeafIssuer> issuer;
  UpstreamSessions sessions;  // Declared before the context that points at it.
  // Addresses looked up for "host:port", with when; on the loop's thread only.
  std::map<std::string, std::pair<tcp::resolver::results_type, std::chrono::steady_clock::time_point>> resolved;
  std::unique_ptr<ssl::context> client_facing;
  std::unique_ptr<ssl::context> server_facing;
  IdleUpstreams<TlsStream> idle;  // On the loop's thread only; gone before the loop is.
  state::CaptureEvents events;
  std::atomic<bool> stopping{false};
};

void arm(beast::tcp_stream& s, std::chrono::steady_clock::duration d) { s.expires_after(d); }
void arm(TlsStream& s, std::chrono::steady_clock::duration d) { beast::get_lowest_layer(s).expires_after(d); }

std::string lossy(beast::string_view s) { return std::string(s.data(), s.size()); }

// What was decided after one exchange.
enum class Next { kContinue, kClose };

// How opening an upstream connection went.
enum class Opened { kYes, kUnresolved, kRefused, kTimedOut, kUnusableName, kOwnListener };

// Why an upstream connection could not be opened, as the record says it.
std::string unopened_text(Opened why) {
  switch (why) {
    case Opened::kUnresolved:
    case Opened::kUnusableName:
      return std::string(state::kResolveFailedText);
    case Opened::kTimedOut:
      return std::string(state::kConnectTimedOutText);
    case Opened::kOwnListener:
      return std::string(state::kSelfLoopText);
    default:
      return std::string(state::kConnectFailedText);
  }
}

// The upstream side of one client connection: connected on first use and kept while
// both sides keep the connection alive.
template <class Stream>
struct Upstream {
  std::string key;  // "host:port", which its TLS sessions are filed under
  std::optional<Stream> stream;
  beast::flat_buffer buffer;
  bool reused = false;  // it served an exchange before this one
  bool fresh_only = false;  // the next connection is a new one, not a parked one
  bool client_bound = false;  // it carries a login that holds for the connection
  void drop() {
    stream.reset();
    buffer.clear();
    reused = false;
    client_bound = false;
  }
};

// A message goes out as a head write and body writes. With Nagle's algorithm on, each
// write after the first waits for the peer's delayed ACK (40 ms on Linux), once per
// exchange; the proxy never writes in pieces small enough for batching to pay off.
void no_delay(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
}

// How long a looked-up address is used for new connections: each tunnel opens its own
// upstream connection, and a lookup (on Asio's resolver thread) costs more than the rest
// of the connect.
constexpr std::chrono::seconds kResolvedFor{30};
constexpr std::size_t kResolvedMax = 256;

net::awaitable<Opened> connect_tcp(Shared& sh, beast::tcp_stream& stream, const std::string& host,
                                   const std::string& port) {
  const std::string key = host + ":" + port;
  const auto now = std::chrono::steady_clock::now();
  tcp::resolver::results_type endpoints;
  stream.expires_after(kIoTimeout);
  if (auto it = sh.resolved.find(key); it != sh.resolved.end() && now - it->second.second < kResolvedFor) {
    endpoints = it->second.first;
  } else {
    tcp::resolver resolver(stream.get_executor());
    auto [rec, found] = co_await resolver.async_resolve(host, port, kNoThrow);
    if (rec) co_return Opened::kUnresolved;
    endpoints = found;
    if (sh.resolved.size() >= kResolvedMax) sh.resolved.clear();
    sh.resolved[key] = {endpoints, now};
  }
  if (capture::any_reaches_own_listener(endpoints, sh.own)) co_return Opened::kOwnListener;
  auto [cec, chosen] = co_await stream.async_connect(endpoints, kNoThrow);
  if (cec) {
    sh.resolved.erase(key);  // the next connection looks the name up again
    co_return cec == beast::error::timeout ? Opened::kTimedOut : Opened::kRefused;
  }
  no_delay(stream.socket());
  co_return Opened::kYes;
}

net::awaitable<Opened> open_upstream(Shared& sh, Upstream<TlsStream>& up, const net::any_io_executor& ex,
                                     const std::string& host, const std::string& port) {
  up.drop();
  up.key = host + ":" + port;
  const bool fresh_only = std::exchange(up.fresh_only, false);
  if (auto parked = fresh_only ? std::nullopt : sh.idle.take(up.key)) {
    up.stream.emplace(std::move(*parked));
    UpstreamSessions::file_under(up.stream->native_handle(), &up.key);
    up.reused = true;  // a request that finds it closed is sent again on a new one
    co_return Opened::kYes;
  }
  up.stream.emplace(ex, *sh.server_facing);
  if (!prepare_upstream(up.stream->native_handle(), host)) co_return Opened::kUnusableName;
  sh.sessions.attach(up.stream->native_handle(), &up.key);
  // The handshake runs inside the first write, so that its last flight and the
  // request leave in one write; a server that fails verification fails that write.
  SSL_set_connect_state(up.stream->native_handle());
  co_return co_await connect_tcp(sh, beast::get_lowest_layer(*up.stream), host, port);
}

net::awaitable<Opened> open_upstream(Shared& sh, Upstream<beast::tcp_stream>& up, const net::any_io_executor& ex,
                                     const std::string& host, const std::string& port) {
  up.drop();
  up.stream.emplace(ex);
  co_return co_await connect_tcp(sh, *up.stream, host, port);
}

// How relaying a message ended: whole, or cut off by the side it came from or by the
// side it went to.
enum class Relayed { kWhole, kReadFailed, kWriteFailed };

// Streams the body of the message whose head `parser` has read from `in` to `out`
// (head first), keeping the body's preview in `tap`.
template <bool isRequest, class In, class Out>
net::awaitable<Relayed> relay_message(In& in, beast::flat_buffer& in_buffer,
                                   http::parser<isRequest, http::buffer_body>& parser, Out& out, state::BodyTap& tap,
                                   beast::error_code* failure = nullptr) {
  auto failed = [&](beast::error_code ec, Relayed how) {
    if (failure) *failure = ec;
    return how;
  };
  http::serializer<isRequest, http::buffer_body> serializer(parser.get());
  std::array<char, kChunkBytes> chunk;
  parser.get().body().data = nullptr;
  parser.get().body().size = 0;
  parser.get().body().more = !parser.is_done();
  // When body bytes came in with the head (a small answer mostly does), the head goes
  // out with the first of them in one write; otherwise it goes at once, before the wait
  // for a body that may be slow.
  if (!parser.is_done() && in_buffer.size() == 0) {
    arm(out, kIoTimeout);
    auto [hec, hn] = co_await http::async_write_header(out, serializer, kNoThrow);
    if (hec) co_return failed(hec, Relayed::kWriteFailed);
  }
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    arm(in, kIoTimeout);
    auto [rec, rn] = co_await http::async_read_some(in, in_buffer, parser, kNoThrow);
    if (rec && rec != http::error::need_buffer) co_return failed(rec, Relayed::kReadFailed);
    const std::size_t got = chunk.size() - parser.get().body().size;
    // A read can end on a chunk-size line with no body bytes. Handing the serializer an
    // empty buffer would make it write a zero-size chunk, which ends a chunked body for
    // the receiver; so nothing is written until bytes (or the end) arrive.
    if (got == 0 && !parser.is_done()) continue;
    tap.add(std::string_view(chunk.data(), got));
    parser.get().body().data = got ? chunk.data() : nullptr;
    parser.get().body().size = got;
    parser.get().body().more = !parser.is_done();
    arm(out, kIoTimeout);
    auto [wec, wn] = co_await http::async_write(out, serializer, kNoThrow);
    if (wec && wec != http::error::need_buffer) co_return failed(wec, Relayed::kWriteFailed);
  }
  if (!serializer.is_done()) {
    parser.get().body().data = nullptr;
    parser.get().body().size = 0;
    parser.get().body().more = false;
    arm(out, kIoTimeout);
    auto [wec, wn] = co_await http::async_write(out, serializer, kNoThrow);
    if (wec && wec != http::error::need_buffer) co_return failed(wec, Relayed::kWriteFailed);
  }
  co_return Relayed::kWhole;
}

// Copies bytes one way until the end, an error or kWebSocketIdle of quiet.
template <class From, class To>
net::awaitable<void> pump(From& from, To& to, beast::flat_buffer& pending) {
  if (pending.size() > 0) {
    arm(to, kWebSocketIdle);
    auto [ec, n] = co_await net::async_write(to, pending.data(), kNoThrow);
    if (ec) co_return;
    pending.consume(pending.size());
  }
  std::array<char, kChunkBytes> chunk;
  for (;;) {
    arm(from, kWebSocketIdle);
    auto [rec, n] = co_await from.async_read_some(net::buffer(chunk), kNoThrow);
    if (rec) co_return;
    arm(to, kWebSocketIdle);
    auto [wec, wn] = co_await net::async_write(to, net::buffer(chunk.data(), n), kNoThrow);
    if (wec) co_return;
  }
}

state::NetworkCaptureEvent new_record(const http::request<http::buffer_body>& req, std::string url) {
  state::NetworkCaptureEvent e;
  e.id = state::new_capture_event_id();
  e.timestamp = util::now_rfc3339();
  e.kind = "https";
  e.method = lossy(req.method_string());
  e.url = capture::mask_target(url);
  e.active = true;
  e.decrypted = true;
  e.request_headers = safe_headers(req.base());
  return e;
}

// Why a request could not be sent to its server: for TLS, the handshake that runs
// inside the first write (a certificate that failed verification, a server that wants
// another protocol) or the write itself.
std::string unsent_text(Upstream<TlsStream>& up, const beast::error_code& ec) {
  SSL* ssl = up.stream ? up.stream->native_handle() : nullptr;
  if (ssl && !SSL_is_init_finished(ssl)) {
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK)
      return std::string(state::kCertificateFailedText) + X509_verify_cert_error_string(verified);
    return std::string(state::kTlsFailedText) + ec.message();
  }
  return std::string(state::kSendFailedText);
}
std::string unsent_text(Upstream<beast::tcp_stream>&, const beast::error_code&) {
  return std::string(state::kSendFailedText);
}

// Why no answer head came from the server.
std::string unanswered_text(const beast::error_code& ec) {
  if (ec == http::error::end_of_stream || ec == net::error::eof) return std::string(state::kNoResponseText);
  if (ec == beast::error::timeout) return std::string(state::kResponseTimedOutText);
  if (ec == http::error::partial_message) return std::string(state::kUpstreamBrokeOffText);
  if (ec.category() == http::make_error_code(http::error::bad_version).category())
    return std::string(state::kBadResponseText);
  return std::string(state::kUpstreamBrokeOffText);
}

// The proxy's own answer when a request cannot be forwarded: 502 when the server
// could not be reached or did not answer, 508 when the request pointed at the proxy
// itself. The record says why and keeps no response head: none came from the server.
template <class Client>
net::awaitable<void> answer_locally(Shared& sh, Client& client, const std::string& id, bool loop, std::string why) {
  http::response<http::string_body> res{loop ? http::status::loop_detected : http::status::bad_gateway, 11};
  if (loop) {
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::string(state::kSelfLoopText) + "\n";
  }
  res.keep_alive(false);
  res.prepare_payload();
  state::update_capture_event(*sh.events, id, [&](state::NetworkCaptureEvent& e) {
    e.status = static_cast<std::uint16_t>(res.result_int());
    e.response_bytes = 0;
    e.response_headers.reset();
    e.response_body_preview.reset();
    e.response_body_truncated = false;
    e.duration_ms = 0;
    e.active = false;
    e.error = std::move(why);
  });
  arm(client, kIoTimeout);
  co_await http::async_write(client, res, kNoThrow);
}

// NTLM and Negotiate log a connection in, not a request: such a server connection must
// never serve another client's tunnel.
bool binds_connection(const http::request<http::buffer_body>& req) {
  const auto auth = req[http::field::authorization];
  auto starts = [&](beast::string_view scheme) {
    return auth.size() > scheme.size() && beast::iequals(auth.substr(0, scheme.size()), scheme) &&
           auth[scheme.size()] == ' ';
  };
  return starts("NTLM") || starts("Negotiate");
}

// One request of a client and its answer. `connect` opens the upstream connection
// when there is none.
template <class Client, class Up, class Connect>
net::awaitable<Next> exchange(Shared& sh, Client& client, beast::flat_buffer& client_buffer,
                              http::request_parser<http::buffer_body>& request, std::string url, Upstream<Up>& up,
                              Connect& connect) {
  // What the client says to the proxy (its credentials above all) goes no further.
  request.get().erase(http::field::proxy_authorization);
  request.get().erase(http::field::proxy_connection);
  auto record = new_record(request.get(), std::move(url));
  const std::string id = record.id;
  state::push_capture_event(*sh.events, std::move(record));
  const bool is_head = request.get().method() == http::verb::head;
  const bool client_keeps = request.get().keep_alive();
  const bool has_body = !request.is_done();

  std::optional<http::response_parser<http::buffer_body>> response;
  state::BodyTap request_body;
  std::string why;  // why the last attempt failed
  // A server may close a kept connection just as it is reused; a request without a
  // body is then sent once more on a new connection.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!up.stream) {
      const Opened opened = co_await connect();
      if (opened != Opened::kYes) {
        up.drop();
        std::string reason = unopened_text(opened);
        co_await answer_locally(sh, client, id, opened == Opened::kOwnListener, std::move(reason));
        co_return Next::kClose;
      }
    }
    const bool was_reused = up.reused;
    if (binds_connection(request.get())) up.client_bound = true;
    beast::error_code failure;
    const Relayed sending = co_await relay_message(client, client_buffer, request, *up.stream, request_body, &failure);
    const bool sent = sending == Relayed::kWhole;
    if (sending == Relayed::kWriteFailed) why = unsent_text(up, failure);
    bool answered = false;
    if (sent) {
      state::update_capture_event(*sh.events, id, [&](state::NetworkCaptureEvent& e) {
        e.request_bytes = request_body.size();
        e.request_body_preview = request_body.preview();
        e.request_body_truncated = request_body.truncated();
      });
      // Interim answers (100 Continue and the like) are passed over; the body has gone.
      for (;;) {
        response.emplace();
        response->body_limit(boost::none);
        response->header_limit(kHeadLimit);
        if (is_head) response->skip(true);
        arm(*up.stream, kIoTimeout);
        auto [ec, n] = co_await http::async_read_header(*up.stream, up.buffer, *response, kNoThrow);
        if (ec) {
          why = unanswered_text(ec);
          break;
        }
        const unsigned status = response->get().result_int();
        if (status >= 100 && status < 200 && status != 101) continue;
        answered = true;
        break;
      }
    }
    if (answered) break;
    up.drop();
    up.fresh_only = true;
    if (!(was_reused && !has_body && attempt == 0)) {
      // Named first: g++ 12 frees a conditional's temporary that a coroutine argument
      // was made from while the coroutine still reads it.
      std::string reason = why.empty() ? std::string(state::kSendFailedText) : why;
      co_await answer_locally(sh, client, id, false, std::move(reason));
      co_return Next::kClose;
    }
    request.get().body().data = nullptr;
  }

  auto& res = response->get();
  if (res.result() == http::status::switching_protocols) {
    // A WebSocket (or other upgrade): the head goes back, then bytes flow both ways
    // unrecorded until either side ends.
    http::serializer<false, http::buffer_body> head(res);
    res.body().data = nullptr;
    res.body().more = false;
    arm(client, kIoTimeout);
    auto [ec, n] = co_await http::async_write_header(client, head, kNoThrow);
    if (ec) co_return Next::kClose;
    co_await (pump(client, *up.stream, client_buffer) || pump(*up.stream, client, up.buffer));
    up.drop();
    co_return Next::kClose;
  }
  state::BodyTap response_body;
  const Relayed outcome = co_await relay_message(*up.stream, up.buffer, *response, client, response_body);
  const bool relayed = outcome == Relayed::kWhole;
  // A server that broke off within the body: the body counts as not read (recorded
  // empty) and the record says why; the client has seen the cut answer end.
  const bool broken_off = outcome == Relayed::kReadFailed;
  const bool server_keeps = res.keep_alive();
  state::update_capture_event(*sh.events, id, [&](state::NetworkCaptureEvent& e) {
    e.status = static_cast<std::uint16_t>(res.result_int());
    e.response_bytes = broken_off ? 0 : response_body.size();
    e.response_headers = safe_headers(res.base());
    e.response_body_preview = broken_off ? std::nullopt : response_body.preview();
    e.response_body_truncated = !broken_off && response_body.truncated();
    e.duration_ms = 0;
    e.active = false;
    if (broken_off) e.error = std::string(state::kUpstreamBrokeOffText);
  });
  if (!relayed || !server_keeps) up.drop();
  up.reused = up.stream.has_value();
  if (!relayed || !client_keeps || !server_keeps) co_return Next::kClose;
  co_return Next::kContinue;
}

net::awaitable<bool> read_request_head(auto& stream, beast::flat_buffer& buffer,
                                       http::request_parser<http::buffer_body>& parser) {
  parser.body_limit(boost::none);
  parser.header_limit(kHeadLimit);
  arm(stream, kIoTimeout);
  auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kNoThrow);
  co_return !ec;
}

std::pair<std::string, std::string> split_authority(const std::string& authority) {
  auto colon = authority.rfind(':');
  if (colon == std::string::npos || authority.back() == ']') return {authority, "443"};
  std::string host = authority.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, authority.substr(colon + 1)};
}

// Copies one direction of a plain tunnel until its end, then ends writing on the other
// side; an error or kWebSocketIdle of quiet closes both.
net::awaitable<void> copy_plain(beast::tcp_stream& from, beast::tcp_stream& to, beast::flat_buffer& pending,
                                std::uint64_t& copied) {
  boost::system::error_code ignored;
  if (pending.size() > 0) {
    arm(to, kWebSocketIdle);
    auto [ec, n] = co_await net::async_write(to, pending.data(), kNoThrow);
    if (ec) {
      from.socket().close(ignored);
      to.socket().close(ignored);
      co_return;
    }
    copied += n;
    pending.consume(pending.size());
  }
  std::array<char, kChunkBytes> chunk;
  for (;;) {
    arm(from, kWebSocketIdle);
    auto [rec, n] = co_await from.async_read_some(net::buffer(chunk), kNoThrow);
    if (rec == net::error::eof) {
      to.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (!rec) {
      arm(to, kWebSocketIdle);
      auto [wec, wn] = co_await net::async_write(to, net::buffer(chunk.data(), n), kNoThrow);
      if (!wec) {
        copied += wn;
        continue;
      }
    }
    from.socket().close(ignored);
    to.socket().close(ignored);
    co_return;
  }
}

// A tunnel whose client does not speak TLS (an echo service, a database port) is
// relayed as it is and recorded as a plain tunnel, as the plain engine records one.
net::awaitable<void> relay_plain_tunnel(std::shared_ptr<Shared> sh, beast::tcp_stream client, beast::flat_buffer buffer,
                                        std::string host, std::string port, std::string id,
                                        std::chrono::steady_clock::time_point start) {
  auto elapsed = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  };
  beast::tcp_stream server(client.get_executor());
  const Opened opened = co_await connect_tcp(*sh, server, host, port);
  state::update_capture_event(*sh->events, id, [&](state::NetworkCaptureEvent& e) {
    e.kind = "connect";
    e.decrypted = false;
    e.request_headers.reset();
    e.status = opened == Opened::kYes ? 200 : opened == Opened::kOwnListener ? 508 : 502;
    e.active = opened == Opened::kYes;
    e.duration_ms = elapsed();
    if (opened != Opened::kYes) e.error = unopened_text(opened);
  });
  if (opened != Opened::kYes) co_return;
  beast::flat_buffer none;
  std::uint64_t up = 0, down = 0;
  co_await (copy_plain(client, server, buffer, up) && copy_plain(server, client, none, down));
  state::update_capture_event(*sh->events, id, [&](state::NetworkCaptureEvent& e) {
    e.active = false;
    e.duration_ms = elapsed();
    e.request_bytes = up;
    e.response_bytes = down;
  });
}

// How long a tunnel waits for the client's first bytes to tell TLS from anything else.
// A TLS client sends its hello at once; a client that stays quiet this long waits for
// the server to speak first, so its tunnel is plain.
constexpr std::chrono::seconds kFirstBytesWait{3};
// The first byte of every TLS record that opens a handshake.
constexpr unsigned char kTlsHandshakeRecord = 0x16;

net::awaitable<void> serve_tunnel(std::shared_ptr<Shared> sh, beast::tcp_stream plain, beast::flat_buffer buffer,
                                  std::string authority, std::string id,
                                  std::chrono::steady_clock::time_point start) {
  auto [host, port] = split_authority(authority);
  if (buffer.size() == 0) {
    // A plain wait, not the stream's own time limit: that one would close the socket.
    plain.expires_never();
    net::steady_timer quiet(plain.get_executor(), kFirstBytesWait);
    auto first =
        co_await (plain.socket().async_wait(tcp::socket::wait_read, kNoThrow) || quiet.async_wait(kNoThrow));
    if (first.index() == 0) {
      arm(plain, kIoTimeout);
      auto [rec, n] = co_await plain.async_read_some(buffer.prepare(kChunkBytes), kNoThrow);
      if (rec) co_return;
      buffer.commit(n);
    }
  }
  const auto* first = static_cast<const unsigned char*>(buffer.data().data());
  if (buffer.size() == 0 || first[0] != kTlsHandshakeRecord) {
    co_await relay_plain_tunnel(sh, std::move(plain), std::move(buffer), host, port, id, start);
    co_return;
  }
  TunnelHost tunnel_host{host};
  TlsStream client(std::move(plain), *sh->client_facing);
  attach_tunnel_host(client.native_handle(), &tunnel_host);
  arm(client, kIoTimeout);
  auto [hec, used] = co_await client.async_handshake(ssl::stream_base::server, buffer.data(), kNoThrow);
  if (hec) co_return;
  buffer.consume(used);
  offer_session_with_next_write(client.native_handle());
  auto ex = client.get_executor();
  Upstream<TlsStream> up;
  auto connect = [&]() -> net::awaitable<Opened> { co_return co_await open_upstream(*sh, up, ex, host, port); };
  while (!sh->stopping.load()) {
    http::request_parser<http::buffer_body> request;
    const bool read = co_await read_request_head(client, buffer, request);
    if (!read) break;
    const std::string target = lossy(request.get().target());
    std::string url = target.rfind("/", 0) == 0 || target == "*" ? "https://" + authority + target : target;
    const Next next = co_await exchange(*sh, client, buffer, request, std::move(url), up, connect);
    if (next == Next::kClose) break;
  }
  // An upstream connection that ended its last exchange cleanly waits for the next
  // tunnel to the same server.
  if (up.stream && up.reused && !up.client_bound && up.buffer.size() == 0 && !sh->stopping.load()) {
    UpstreamSessions::file_under(up.stream->native_handle(), nullptr);
    sh->idle.put(up.key, std::move(*up.stream));
    up.stream.reset();
  }
  arm(client, std::chrono::seconds(5));
  co_await client.async_shutdown(kNoThrow);
}

net::awaitable<void> serve_client(std::shared_ptr<Shared> sh, tcp::socket socket) {
  no_delay(socket);
  beast::tcp_stream client(std::move(socket));
  beast::flat_buffer buffer;
  while (!sh->stopping.load()) {
    http::request_parser<http::buffer_body> request;
    const bool read = co_await read_request_head(client, buffer, request);
    if (!read) co_return;
    const std::string target = lossy(request.get().target());
    if (request.get().method() == http::verb::connect) {
      // The tunnel's own record stays open: it never gets an answer of its own (unless
      // the tunnel turns out plain).
      const auto start = std::chrono::steady_clock::now();
      auto record = new_record(request.get(), target);
      const std::string id = record.id;
      state::push_capture_event(*sh->events, std::move(record));
      arm(client, kIoTimeout);
      auto [ec, n] =
          co_await net::async_write(client, net::buffer(std::string_view("HTTP/1.1 200 OK\r\n\r\n")), kNoThrow);
      if (ec) co_return;
      co_await serve_tunnel(sh, std::move(client), std::move(buffer), target, id, start);
      co_return;
    }
    // A plain request in absolute form goes to its server without TLS.
    auto parsed = url::Url::parse(target);
    Upstream<beast::tcp_stream> up;
    std::string host = parsed && parsed->scheme() == "http" && parsed->has_host() ? parsed->host_for_connect() : "";
    std::string port = parsed ? std::to_string(parsed->port_or_default().value_or(80)) : "80";
    auto ex = client.get_executor();
    auto connect = [&]() -> net::awaitable<Opened> {
      if (host.empty()) co_return Opened::kUnusableName;
      co_return co_await open_upstream(*sh, up, ex, host, port);
    };
    const Next next = co_await exchange(*sh, client, buffer, request, target, up, connect);
    if (next == Next::kClose) co_return;
  }
}

void print_failure(const std::string& line) { std::cerr << line << "\n" << std::flush; }

// A failure that ends the engine: printed, and noted for the capture's status.
void engine_ended(const state::CaptureEngineEnd& ended, const std::string& text) {
  print_failure(text);
  state::note_capture_engine_end(ended, text);
}

// Accepts on the engine's own loop until the stop closes the listener. Serves at most
// capture::kMaxConnections clients at once; an accept that fails for want of
// descriptors is tried again after a pause.
net::awaitable<void> accept_loop(std::shared_ptr<Shared> sh) {
  auto ex = co_await net::this_coro::executor;
  net::steady_timer retry(ex);
  while (!sh->stopping.load()) {
    auto [ec, socket] = co_await sh->listener->async_accept(kNoThrow);
    if (sh->stopping.load()) break;
    if (ec) {
      if (!capture::accept_failure_passes(ec)) {
        engine_ended(sh->ended, "HTTPS 解密代理已停止：" + ec.message());
        break;
      }
      retry.expires_after(capture::kAcceptRetryPause);
      co_await retry.async_wait(kNoThrow);
      continue;
    }
    if (sh->live >= capture::kMaxConnections) {
      capture::turn_away(socket);
      continue;
    }
    ++sh->live;
    auto served = serve_client(sh, std::move(socket));
    net::co_spawn(ex, std::move(served), [sh](std::exception_ptr) { --sh->live; });
  }
  // Exchanges in progress finish; kept connections end after their current one.
  sh->stopping = true;
  sh->accepting = false;
  boost::system::error_code ignored;
  sh->listener->close(ignored);
}

// Ends the loop once nothing is left to serve, once the grace after the stop has run
// out, or at once when the whole runtime stops (its blocking pool waits for the thread
// the loop runs on). A stopped loop is destroyed with the tasks still in it, which
// closes their connections: a stream that never ends must not keep a pool thread, or
// a few dozen stopped captures would leave none for the rest of the application.
net::awaitable<void> watch(std::shared_ptr<Shared> sh, platform::Runtime& runtime,
                           std::chrono::steady_clock::duration grace) {
  net::steady_timer tick(co_await net::this_coro::executor);
  std::optional<std::chrono::steady_clock::time_point> stopped_at;
  while (sh->accepting || sh->live > 0) {
    tick.expires_after(std::chrono::milliseconds(100));
    auto [ec] = co_await tick.async_wait(kNoThrow);
    (void)ec;
    const auto now = std::chrono::steady_clock::now();
    if (!sh->accepting && !stopped_at) stopped_at = now;
    if (runtime.stopping() || (stopped_at && now - *stopped_at >= grace)) {
      sh->loop->stop();
      co_return;
    }
  }
}

// Runs the loop on a thread of the blocking pool until it has nothing left to do.
net::awaitable<void> drive(platform::Runtime& runtime, std::shared_ptr<net::io_context> loop) {
  auto run_loop = [loop] { loop->run(); };
  auto done = co_await runtime.run_blocking(std::move(run_loop));
  if (!done) print_failure(done.error());
}

}  // namespace

net::awaitable<void> run(platform::Runtime& runtime, tcp::acceptor listener, state::CaptureEvents events,
                         platform::OneShot<std::monostate>::Receiver stop, EngineOptions options) {
  auto issuer = LeafIssuer::from_pem(options.ca_key_pem, options.ca_cert_pem);
  if (!issuer) {
    engine_ended(options.ended, issuer.error());
    co_return;
  }
  // Every connection of the engine runs on one loop of its own, driven by one thread of
  // the blocking pool: on the runtime's shared scheduler each completion woke another
  // worker, and those wake-ups cost more CPU than the TLS and HTTP work itself. The
  // loop is declared before the shared state: the state's sockets belong to the loop
  // and must go first.
  auto loop = std::make_shared<net::io_context>(1);
  auto sh = std::make_shared<Shared>();
  sh->loop = loop.get();
  sh->ended = options.ended;
  sh->issuer = *issuer;
  sh->events = std::move(events);
  auto client_facing = make_client_facing(*sh->issuer);
  auto server_facing = make_server_facing(options.upstream_trust_pem, sh->sessions);
  if (!client_facing || !server_facing) {
    engine_ended(sh->ended,
                 "无法创建 HTTPS 解密代理：" + (client_facing ? server_facing.error() : client_facing.error()));
    co_return;
  }
  sh->client_facing = std::move(*client_facing);
  sh->server_facing = std::move(*server_facing);
  // The bound listener moves over to the loop as it is.
  boost::system::error_code ec;
  sh->own = listener.local_endpoint(ec);
  sh->listener.emplace(*loop);
  if (!ec) sh->listener->assign(sh->own.protocol(), listener.release(ec), ec);
  if (ec) {
    engine_ended(sh->ended, "HTTPS 解密代理已停止：" + ec.message());
    co_return;
  }
  auto accepting = accept_loop(sh);
  net::co_spawn(*loop, std::move(accepting), net::detached);
  auto watching = watch(sh, runtime, options.stop_grace);
  net::co_spawn(*loop, std::move(watching), net::detached);
  auto driving = drive(runtime, loop);
  net::co_spawn(co_await net::this_coro::executor, std::move(driving), net::detached);

  auto stopped = co_await stop.receive();
  (void)stopped;
  net::post(*loop, [sh] {
    sh->stopping = true;
    sh->idle.clear();
    boost::system::error_code ignored;
    sh->listener->close(ignored);
  });
}

}  // namespace mitm
