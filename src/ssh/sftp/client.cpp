/*
 * The SFTP protocol client. Requests are framed into one of two outbound buffers (the browse lane
 * and the transfer lane) under `mu_`, and each is recorded in `pending_` by its id. The driver
 * takes whole buffers out in `send_out`, browse lane first, and writes them to a `ByteStream`.
 * Answers come in through `feed` (the channel callback) or through `pump`'s own reads; `parse`
 * cuts them into packets, and `take_in` routes each by id to a one-shot waiter or a `ReplySink`.
 * `start` must queue INIT before the first flush, and `shut_down` fails everything still pending.
 */
#include "ssh/sftp/client.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ssh::sftp {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using Kind = RequestFailure::Kind;

// Bytes handed to the stream per write, and the room kept free for a read.
constexpr std::size_t kChunk = 64 * 1024;
// `pump` keeps at least this much free space behind `in_end_` before each read.
constexpr std::size_t kReadRoom = 4 * 1024 * 1024;

// The status defaults to 0 for kinds that carry no status code.
util::Err<RequestFailure> failure(Kind kind, std::uint32_t status = 0) {
  return util::err(RequestFailure{kind, status});
}

// The status code of a STATUS answer, or nullopt for another answer.
std::optional<std::uint32_t> status_of(const Reply& reply) {
  if (reply.type != fxp::kStatus) return std::nullopt;
  Reader r(reply.body);
  return r.u32();
}

// A STATUS answer other than OK, or an answer that is not of `type`.
util::Err<RequestFailure> not_of_type(const Reply& reply) {
  // A STATUS of OK where another answer type was expected is kUnexpected, not success.
  auto status = status_of(reply);
  if (status && *status != fx::kOk) return failure(Kind::kStatus, *status);
  return failure(Kind::kUnexpected);
}

// The server's count is not trusted for allocation: the reservation is capped at 1024, and the
// loop fails at the first entry that is cut short. For example, a count of 4000000000 followed by
// three entries reserves 1024 and returns kUnexpected at the fourth.
Answer<std::vector<NameEntry>> names_of(const Reply& reply) {
  if (reply.type != fxp::kName) return not_of_type(reply);
  Reader r(reply.body);
  auto count = r.u32();
  if (!count) return failure(Kind::kUnexpected);
  std::vector<NameEntry> names;
  names.reserve(std::min<std::uint32_t>(*count, 1024));
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto name = r.str();
    auto long_name = r.str();
    if (!name || !long_name) return failure(Kind::kUnexpected);
    auto attrs = r.attrs();
    if (!attrs) return failure(Kind::kUnexpected);
    names.push_back(NameEntry{std::move(*name), std::move(*long_name), *attrs});
  }
  return names;
}

// A request body made of nothing but one string, such as a path or handle.
std::vector<std::uint8_t> one_string(std::string_view s) {
  Writer w;
  w.str(s);
  return std::move(w.data());
}

std::vector<std::uint8_t> two_strings(std::string_view a, std::string_view b) {
  Writer w;
  w.str(a).str(b);
  return std::move(w.data());
}

}  // namespace

Answer<std::string> as_handle(const Reply& reply) {
  if (reply.type != fxp::kHandle) return not_of_type(reply);
  Reader r(reply.body);
  auto handle = r.str();
  if (!handle) return failure(Kind::kUnexpected);
  return std::move(*handle);
}

Answer<Attrs> as_attrs(const Reply& reply) {
  if (reply.type != fxp::kAttrs) return not_of_type(reply);
  Reader r(reply.body);
  auto attrs = r.attrs();
  if (!attrs) return failure(Kind::kUnexpected);
  return *attrs;
}

// Any answer other than STATUS is kUnexpected here, so a HANDLE or DATA answer never counts as
// success.
Answer<> as_status(const Reply& reply) {
  auto status = status_of(reply);
  if (!status) return failure(Kind::kUnexpected);
  if (*status != fx::kOk) return failure(Kind::kStatus, *status);
  return {};
}

// The span points into `reply.body`, so the reply must outlive it; `as_data` copies it out.
Answer<std::span<const std::uint8_t>> data_of(const Reply& reply) {
  if (reply.type != fxp::kData) return not_of_type(reply);
  Reader r(reply.body);
  auto data = r.bytes();
  if (!data) return failure(Kind::kUnexpected);
  return *data;
}

Answer<std::vector<std::uint8_t>> as_data(const Reply& reply) {
  auto data = data_of(reply);
  if (!data) return util::err(data.error());
  return std::vector<std::uint8_t>(data->begin(), data->end());
}

SftpClient::SftpClient()
    : outbound_(platform::Watch<std::uint64_t>::make(0).first),
      browse_quiet_(platform::Watch<std::uint64_t>::make(0).first) {}

// The INIT packet: length 5 (type byte plus the u32 version), type INIT, version 3. It has no
// request id, so it gets no `pending_` entry and no `out_ends_` mark; `take_in` recognises the
// VERSION answer by its type alone.
void SftpClient::start() {
  Writer w;
  w.u32(5).u8(fxp::kInit).u32(3);
  std::lock_guard lock(mu_);
  auto& out = out_[static_cast<int>(Lane::kTransfer)];
  out.insert(out.end(), w.data().begin(), w.data().end());
}

bool SftpClient::version_received() const {
  std::lock_guard lock(mu_);
  return version_;
}

// `sending_` and `sending_at_` are read without `mu_`; only `send_out` and `mark_handed` change
// them.
bool SftpClient::wants_write() const {
  if (sending_at_ < sending_.size()) return true;
  std::lock_guard lock(mu_);
  return !out_[0].empty() || !out_[1].empty();
}

bool SftpClient::awaiting_answers() const {
  std::lock_guard lock(mu_);
  return !pending_.empty();
}

bool SftpClient::is_shut_down() const {
  std::lock_guard lock(mu_);
  return shut_down_;
}

std::map<std::string, std::string> SftpClient::extensions() const {
  std::lock_guard lock(mu_);
  return extensions_;
}

void SftpClient::set_request_timeout(std::chrono::milliseconds limit) {
  std::lock_guard lock(mu_);
  timeout_ = limit;
}

// Repeated calls return at once. The pending counters are zeroed and `browse_done(true)` lets
// waiting bulk transfers go. Bumping `queued_` changes the outbound watch even when nothing new
// was queued.
void SftpClient::shut_down() {
  std::uint64_t count = 0;
  std::map<std::uint32_t, Pending> lost;
  {
    std::lock_guard lock(mu_);
    if (shut_down_) return;
    shut_down_ = true;
    lost.swap(pending_);
    sink_pending_ = 0;
    browse_pending_ = 0;
    count = ++queued_;
  }
  browse_done(true);
  // Outside the lock: a sink sends requests (and takes its own lock) while it holds
  // its lock. Dropping the senders wakes the waiters with "lost".
  for (auto& [id, pending] : lost) {
    // Waiters need no call: their senders go away with `lost`, and `wait` then reports kLost.
    if (auto sink = pending.sink.lock()) sink->on_lost(pending.tag);
  }
  lost.clear();
  outbound_.send(count);  // wakes the driver for its last pump
  if (outbound_bell_) outbound_bell_->ring();
}

// Out: as much as the stream takes now, browsing requests first. The queued bytes are
// taken over whole, so requesters append to an empty buffer meanwhile and nothing is
// copied per byte.
bool SftpClient::send_out(ByteStream& stream) {
  // Once the current batch is fully written, the next one is taken. The browse lane is picked
  // whenever it holds anything, so a browse request waits at most for the transfer batch already
  // taken.
  for (;;) {
    if (sending_at_ == sending_.size()) {
      sending_.clear();
      sending_at_ = 0;
      sending_ends_.clear();
      sending_ends_at_ = 0;
      std::lock_guard lock(mu_);
      const int lane = !out_[static_cast<int>(Lane::kBrowse)].empty() ? static_cast<int>(Lane::kBrowse)
                                                                        : static_cast<int>(Lane::kTransfer);
      if (out_[lane].empty()) break;
      out_[lane].swap(sending_);
      out_ends_[lane].swap(sending_ends_);
    }
    // Writes go in chunks of at most 64 KiB; a 150 KiB batch goes as 64, 64 and 22 KiB. A short
    // write means the stream is full for now, and the rest waits for the next call.
    const std::size_t n = std::min(sending_.size() - sending_at_, kChunk);
    const long written = stream.write_some(std::span<const std::uint8_t>(sending_.data() + sending_at_, n));
    if (written < 0) {
      shut_down();
      return false;
    }
    sending_at_ += static_cast<std::size_t>(written);
    mark_handed();
    if (static_cast<std::size_t>(written) < n) break;
  }
  return true;
}

// `sending_ends_` holds (end offset in the batch, id) pairs in order. A request counts as handed
// once `sending_at_` reaches its end. With ends at 40 and 90 and 64 bytes written, only the first
// is marked. Any progress also moves `link_moved_`.
void SftpClient::mark_handed() {
  if (sending_ends_at_ == sending_ends_.size() || sending_ends_[sending_ends_at_].first > sending_at_) return;
  const auto now = Clock::now();
  std::lock_guard lock(mu_);
  link_moved_ = now;
  for (; sending_ends_at_ < sending_ends_.size() && sending_ends_[sending_ends_at_].first <= sending_at_;
       ++sending_ends_at_) {
    if (auto it = pending_.find(sending_ends_[sending_ends_at_].second); it != pending_.end()) it->second.handed = now;
  }
}

// A request not yet handed runs from the later of its queueing and the link's last movement, so it
// does not expire behind a long queue the link is still draining. Once handed, it runs from the
// later of the hand-off and the last restart.
SftpClient::Clock::time_point SftpClient::deadline_locked(const Pending& p) const {
  if (!p.handed) return std::max(p.queued, link_moved_) + timeout_;
  return std::max(*p.handed, p.restarted) + timeout_;
}

std::optional<SftpClient::Clock::time_point> SftpClient::deadline_of(std::uint32_t id) const {
  std::lock_guard lock(mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  return deadline_locked(it->second);
}

// While any browse request is pending, bulk work holds with no end; after the last browse answer
// it holds for another `kBrowseGrace`.
SftpClient::Clock::time_point SftpClient::bulk_hold_until() const {
  std::lock_guard lock(mu_);
  if (browse_pending_ > 0) return Clock::time_point::max();
  return browse_quiet_at_ + kBrowseGrace;
}

// Only the answer that leaves no browse request pending marks the quiet moment, stamping its time
// and bumping the watch.
void SftpClient::browse_done(bool last) {
  if (!last) return;
  std::uint64_t count = 0;
  {
    std::lock_guard lock(mu_);
    browse_quiet_at_ = Clock::now();
    count = ++browse_quiets_;
  }
  browse_quiet_.send(count);
}

// The loop re-reads the hold on every pass, since a new browse request may arrive during the wait.
// With browse requests pending, it waits for the watch to change; otherwise it sleeps until the
// grace runs out. Shutdown ends the wait at once.
net::awaitable<void> SftpClient::wait_bulk_turn() {
  auto quiet = browse_quiet();
  for (;;) {
    const auto until = bulk_hold_until();
    if (until <= Clock::now() || is_shut_down()) co_return;
    if (until == Clock::time_point::max()) {
      (void)co_await quiet.changed();
      continue;
    }
    net::steady_timer timer(co_await net::this_coro::executor, until);
    (void)co_await timer.async_wait(net::as_tuple(net::use_awaitable));
  }
}

// Requests go out before any reading, so answers already owed keep flowing while this call reads.
bool SftpClient::pump(ByteStream& stream) {
  if (!send_out(stream)) return false;

  // In: everything the stream holds, read straight behind the unparsed bytes; every
  // complete packet is handed on after each read.
  bool healthy = true;
  for (;;) {
    // When free space runs short, the unparsed tail is moved to the front, and the buffer grows
    // only if that is not enough. With `in_at_` at 3 MiB and `in_end_` at 3.5 MiB, half a MiB
    // moves to the front.
    if (in_.size() - in_end_ < kReadRoom) {
      // Move the incomplete packet to the front (at most one packet's bytes), and grow
      // only when a large packet still leaves too little room.
      if (in_at_ > 0) {
        std::copy(in_.begin() + static_cast<std::ptrdiff_t>(in_at_), in_.begin() + static_cast<std::ptrdiff_t>(in_end_),
                  in_.begin());
        in_end_ -= in_at_;
        in_at_ = 0;
      }
      if (in_.size() - in_end_ < kReadRoom) in_.resize(in_end_ + kReadRoom);
    }
    // A return of 0 means the stream holds nothing more for now; a negative value means the stream
    // failed, which shuts the client down.
    const long n = stream.read_some(std::span<std::uint8_t>(in_.data() + in_end_, in_.size() - in_end_));
    if (n < 0) {
      shut_down();
      return false;
    }
    if (n == 0) break;
    in_end_ += static_cast<std::size_t>(n);
    // `parse` returns the bytes of whole packets consumed; an incomplete packet stays for the next
    // read.
    const auto parsed = parse(std::span<const std::uint8_t>(in_.data() + in_at_, in_end_ - in_at_));
    if (!parsed) {
      healthy = false;
      break;
    }
    in_at_ += *parsed;
    // When everything is consumed, both indexes go back to 0, so nothing has to be moved later.
    if (in_at_ == in_end_) in_at_ = in_end_ = 0;
  }
  if (!healthy) {
    shut_down();
    return false;
  }
  // Requests that answers set off in the driver (the reads that refill a read-ahead)
  // go out in the same pump.
  if (!send_out(stream)) return false;
  return !is_shut_down();
}

// The length field counts the type byte and body. A 0 or oversized length is taken as a corrupt
// stream. For header 00 00 00 0D, the packet has 13 bytes: a type byte and a 12-byte body starting
// with the id. The return value is the size of the whole packets taken.
std::optional<std::size_t> SftpClient::parse(std::span<const std::uint8_t> bytes) {
  std::size_t at = 0;
  while (bytes.size() - at >= 4) {
    const std::uint8_t* head = bytes.data() + at;
    const std::uint32_t length = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                                 (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
    if (length < 1 || length > kMaxPacketBytes) return std::nullopt;
    if (bytes.size() - at - 4 < length) break;
    if (!take_in(head[4], std::span<const std::uint8_t>(head + 5, length - 1))) return std::nullopt;
    at += 4 + length;
  }
  return at;
}

// Only whole packets are claimed, so under libssh's callback rule the rest stays with the channel
// and comes again with more bytes. After shutdown, or on a corrupt packet, every byte is claimed
// so that nothing is redelivered.
std::size_t SftpClient::feed(std::span<const std::uint8_t> bytes) {
  if (is_shut_down()) return bytes.size();
  const auto parsed = parse(bytes);
  if (parsed) return *parsed;
  shut_down();
  return bytes.size();
}

bool SftpClient::awaiting_sink_answers() const {
  std::lock_guard lock(mu_);
  return sink_pending_ > 0;
}

// This keeps `sink_pending_` and `browse_pending_` in step with `pending_`. The browse count is
// not lowered below zero, since `shut_down` may have zeroed it already.
void SftpClient::drop_pending(std::map<std::uint32_t, Pending>::iterator it) {
  if (it->second.to_sink) --sink_pending_;
  if (it->second.lane == Lane::kBrowse && browse_pending_ > 0) --browse_pending_;
  pending_.erase(it);
}

// Sends only and never reads. It is false once the client is shut down, for example after a failed
// write.
bool SftpClient::flush(ByteStream& stream) { return send_out(stream) && !is_shut_down(); }

// VERSION carries no id; its body is the version followed by name/data string pairs up to the end.
// Every other answer starts with the request id.
bool SftpClient::take_in(std::uint8_t type, std::span<const std::uint8_t> body) {
  Reader r(body);
  if (type == fxp::kVersion) {
    auto version = r.u32();
    if (!version) return false;
    std::map<std::string, std::string> extensions;
    while (!r.empty()) {
      auto name = r.str();
      auto data = r.str();
      if (!name || !data) return false;
      extensions.emplace(std::move(*name), std::move(*data));
    }
    std::lock_guard lock(mu_);
    extensions_ = std::move(extensions);
    version_ = true;
    return true;
  }
  auto id = r.u32();
  if (!id) return false;
  Pending pending;
  const auto now = Clock::now();
  bool browse_quiet = false;
  {
    std::lock_guard lock(mu_);
    link_moved_ = now;
    auto it = pending_.find(*id);
    // An unknown id is the late answer of a request that timed out.
    if (it == pending_.end()) return true;
    pending = std::move(it->second);
    drop_pending(it);
    // The requests sent after this one get their full time again from now.
    for (auto later = pending_.upper_bound(*id); later != pending_.end(); ++later) later->second.restarted = now;
    browse_quiet = pending.lane == Lane::kBrowse && browse_pending_ == 0;
  }
  browse_done(browse_quiet);
  const auto round_trip = pending.handed ? now - *pending.handed : Clock::duration{};
  // The sink and waiter are called outside `mu_`, because a sink may queue new requests. The sink
  // gets a view into the input bytes without the id; a waiter gets a copy.
  if (auto sink = pending.sink.lock()) {
    sink->on_reply(pending.tag, type, body.subspan(4), round_trip);
    return true;
  }
  auto& waiter = pending.waiter;
  if (waiter) waiter->send(Reply{type, std::vector<std::uint8_t>(body.begin() + 4, body.end()), round_trip});
  return true;
}

// Ids skip 0, which means "not queued", and skip any id still pending after the counter wraps. The
// header is a big-endian length (body + 5 for type and id), the type, and the id. A 12-byte body
// gives length 17 and a 21-byte packet. The end offset in the lane buffer becomes the packet's
// `sending_ends_` mark once `send_out` takes the buffer. After shutdown the result is 0 and
// nothing is queued.
template <class WriteBody>
std::uint32_t SftpClient::queue_framed(std::uint8_t type, std::size_t body_bytes, WriteBody write_body,
                                       Pending pending) {
  std::uint64_t count = 0;
  std::uint32_t id = 0;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (shut_down_) return 0;
    do {
      id = next_id_++;
    } while (id == 0 || pending_.count(id) != 0);
    const int lane = static_cast<int>(pending.lane);
    auto& out = out_[lane];
    // The driver takes the whole buffers in its next pump: only a request that finds
    // them empty has to wake the driver (64 requests in flight would wake it 64 times).
    wake = out_[0].empty() && out_[1].empty();
    const std::size_t length = body_bytes + 5;
    const std::uint8_t head[9] = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                  static_cast<std::uint8_t>(length >> 8),  static_cast<std::uint8_t>(length),
                                  type,
                                  static_cast<std::uint8_t>(id >> 24),     static_cast<std::uint8_t>(id >> 16),
                                  static_cast<std::uint8_t>(id >> 8),      static_cast<std::uint8_t>(id)};
    out.insert(out.end(), std::begin(head), std::end(head));
    write_body(out);
    out_ends_[lane].emplace_back(out.size(), id);
    if (pending.to_sink) ++sink_pending_;
    if (pending.lane == Lane::kBrowse) ++browse_pending_;
    pending.queued = Clock::now();
    pending_.emplace(id, std::move(pending));
    count = ++queued_;
  }
  if (!wake) return id;
  outbound_.send(count);
  if (outbound_bell_) outbound_bell_->ring();
  return id;
}

// The body is copied into the lane buffer by the append callback.
std::uint32_t SftpClient::queue(std::uint8_t type, std::vector<std::uint8_t> body, Pending pending) {
  auto append = [&body](std::vector<std::uint8_t>& out) { out.insert(out.end(), body.begin(), body.end()); };
  return queue_framed(type, body.size(), append, std::move(pending));
}

// With neither waiter nor sink, the answer is dropped in `take_in` once it clears the pending
// entry.
void SftpClient::send_ignored(std::uint8_t type, std::vector<std::uint8_t> body) {
  (void)queue(type, std::move(body), Pending{});
}

// The fields are in order: no waiter, the sink, its tag, and to_sink. The request counts toward
// `awaiting_sink_answers`.
std::uint32_t SftpClient::send_to(std::weak_ptr<ReplySink> sink, std::uint64_t tag, std::uint8_t type,
                                  std::vector<std::uint8_t> body) {
  return queue(type, std::move(body), Pending{std::nullopt, std::move(sink), tag, true});
}

// Dropping the entry drops its waiter; an answer that still comes is treated as unknown.
void SftpClient::forget(std::span<const std::uint32_t> ids) {
  std::lock_guard lock(mu_);
  for (auto id : ids) {
    if (auto it = pending_.find(id); it != pending_.end()) drop_pending(it);
  }
}

std::chrono::milliseconds SftpClient::request_timeout() const {
  std::lock_guard lock(mu_);
  return timeout_;
}

net::awaitable<Answer<Reply>> SftpClient::request(std::uint8_t type, std::vector<std::uint8_t> body, Lane lane) {
  co_return co_await wait(send(type, std::move(body), lane));
}

// Queuing apart from waiting lets a caller keep many requests in flight and collect them later
// with `wait`.
InFlight SftpClient::send(std::uint8_t type, std::vector<std::uint8_t> body, Lane lane) {
  auto [sender, receiver] = platform::OneShot<Reply>::make();
  InFlight flight;
  Pending pending;
  pending.waiter.emplace(std::move(sender));
  pending.lane = lane;
  flight.id = queue(type, std::move(body), std::move(pending));
  flight.answer.emplace(std::move(receiver));
  return flight;
}

// The body is written straight into the lane buffer with no vector in between. `body_bytes` must
// match exactly what `append` writes: 4 + handle + 8 + 4 + data.
InFlight SftpClient::send_write(std::string_view handle, std::uint64_t offset, std::span<const std::uint8_t> data) {
  auto [sender, receiver] = platform::OneShot<Reply>::make();
  InFlight flight;
  Pending pending;
  pending.waiter.emplace(std::move(sender));
  auto append = [handle, offset, data](std::vector<std::uint8_t>& out) {
    auto be = [&out](std::uint64_t v, int bytes) {
      for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    be(handle.size(), 4);
    out.insert(out.end(), handle.begin(), handle.end());
    be(offset, 8);
    be(data.size(), 4);
    out.insert(out.end(), data.begin(), data.end());
  };
  flight.id = queue_framed(fxp::kWrite, 4 + handle.size() + 8 + 4 + data.size(), append, std::move(pending));
  flight.answer.emplace(std::move(receiver));
  return flight;
}

// An id of 0 means the request was never queued, because the client was shut down.
net::awaitable<Answer<Reply>> SftpClient::wait(InFlight flight) {
  const std::uint32_t id = flight.id;
  if (id == 0) co_return failure(Kind::kLost);
  for (;;) {
    // An answer that is already here needs no timer: with many requests in flight most
    // answers are waiting by the time their turn comes.
    if (auto ready = flight.answer->try_receive()) co_return std::move(*ready);
    // No deadline means the pending entry is gone: the answer has been sent, or the sender was
    // dropped by `shut_down` or `forget`.
    const auto deadline = deadline_of(id);
    if (!deadline) {
      // Answered (or lost) just now: the value, or the sender's going, is there.
      auto reply = co_await flight.answer->receive();
      if (!reply) co_return failure(Kind::kLost);
      co_return std::move(*reply);
    }
    if (*deadline <= Clock::now()) {
      // Its answer, should it still come, finds no request and is dropped.
      std::lock_guard lock(mu_);
      if (auto it = pending_.find(id); it != pending_.end()) drop_pending(it);
      co_return failure(Kind::kTimeout);
    }
    // This races the deadline timer against the answer becoming ready.
    net::steady_timer timer(co_await net::this_coro::executor, *deadline);
    auto answer = flight.answer->wait_ready();
    auto expiry = timer.async_wait(net::as_tuple(net::use_awaitable));
    (void)co_await (std::move(answer) || std::move(expiry));
    // Either way the loop looks again: the answer, or a deadline that moved on.
  }
}

net::awaitable<Answer<>> SftpClient::status_request(std::uint8_t type, std::vector<std::uint8_t> body, Lane lane) {
  auto reply = co_await request(type, std::move(body), lane);
  if (!reply) co_return util::err(reply.error());
  auto status = status_of(*reply);
  if (!status) co_return failure(Kind::kUnexpected);
  if (*status != fx::kOk) co_return failure(Kind::kStatus, *status);
  co_return Answer<>{};
}

// The body is the extension name as a string, followed by the arguments, which are already
// encoded.
net::awaitable<Answer<>> SftpClient::extended(std::string_view name, std::vector<std::uint8_t> args) {
  Writer w;
  w.str(name);
  w.data().insert(w.data().end(), args.begin(), args.end());
  co_return co_await status_request(fxp::kExtended, std::move(w.data()));
}

net::awaitable<Answer<std::vector<NameEntry>>> SftpClient::realpath(std::string path, Lane lane) {
  auto reply = co_await request(fxp::kRealpath, one_string(path), lane);
  if (!reply) co_return util::err(reply.error());
  co_return names_of(*reply);
}

net::awaitable<Answer<std::string>> SftpClient::opendir(std::string path, Lane lane) {
  auto reply = co_await request(fxp::kOpendir, one_string(path), lane);
  if (!reply) co_return util::err(reply.error());
  co_return as_handle(*reply);
}

net::awaitable<Answer<std::vector<NameEntry>>> SftpClient::readdir(std::string handle, Lane lane) {
  auto reply = co_await request(fxp::kReaddir, one_string(handle), lane);
  if (!reply) co_return util::err(reply.error());
  co_return names_of(*reply);
}

net::awaitable<Answer<>> SftpClient::close(std::string handle, Lane lane) {
  co_return co_await status_request(fxp::kClose, one_string(handle), lane);
}

net::awaitable<Answer<Attrs>> SftpClient::lstat(std::string path, Lane lane) {
  auto reply = co_await request(fxp::kLstat, one_string(path), lane);
  if (!reply) co_return util::err(reply.error());
  co_return as_attrs(*reply);
}

net::awaitable<Answer<Attrs>> SftpClient::stat(std::string path, Lane lane) {
  auto reply = co_await request(fxp::kStat, one_string(path), lane);
  if (!reply) co_return util::err(reply.error());
  co_return as_attrs(*reply);
}

net::awaitable<Answer<Attrs>> SftpClient::fstat(std::string handle) {
  auto reply = co_await request(fxp::kFstat, one_string(handle));
  if (!reply) co_return util::err(reply.error());
  co_return as_attrs(*reply);
}

net::awaitable<Answer<>> SftpClient::mkdir(std::string path, Attrs attrs, Lane lane) {
  Writer w;
  w.str(path).attrs(attrs);
  co_return co_await status_request(fxp::kMkdir, std::move(w.data()), lane);
}

net::awaitable<Answer<>> SftpClient::rmdir(std::string path, Lane lane) {
  co_return co_await status_request(fxp::kRmdir, one_string(path), lane);
}

net::awaitable<Answer<>> SftpClient::remove(std::string path, Lane lane) {
  co_return co_await status_request(fxp::kRemove, one_string(path), lane);
}

net::awaitable<Answer<>> SftpClient::rename(std::string from, std::string to, Lane lane) {
  co_return co_await status_request(fxp::kRename, two_strings(from, to), lane);
}

net::awaitable<Answer<>> SftpClient::posix_rename(std::string from, std::string to) {
  co_return co_await extended(kPosixRename, two_strings(from, to));
}

net::awaitable<Answer<>> SftpClient::hardlink(std::string target, std::string link) {
  co_return co_await extended(kHardlink, two_strings(target, link));
}

net::awaitable<Answer<std::string>> SftpClient::open(std::string path, std::uint32_t flags, Attrs attrs) {
  Writer w;
  w.str(path).u32(flags).attrs(attrs);
  auto reply = co_await request(fxp::kOpen, std::move(w.data()));
  if (!reply) co_return util::err(reply.error());
  co_return as_handle(*reply);
}

// `as_data` copies the payload out of the reply.
net::awaitable<Answer<std::vector<std::uint8_t>>> SftpClient::read(std::string handle, std::uint64_t offset,
                                                                   std::uint32_t length) {
  Writer w;
  w.str(handle).u64(offset).u32(length);
  auto reply = co_await request(fxp::kRead, std::move(w.data()));
  if (!reply) co_return util::err(reply.error());
  co_return as_data(*reply);
}

// Unlike `send_write`, this builds the whole body first and waits for the STATUS answer.
net::awaitable<Answer<>> SftpClient::write(std::string handle, std::uint64_t offset,
                                           std::span<const std::uint8_t> data) {
  Writer w;
  w.str(handle).u64(offset).bytes(data);
  co_return co_await status_request(fxp::kWrite, std::move(w.data()));
}

}  // namespace ssh::sftp
