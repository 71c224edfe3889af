#include "ssh/sftp/read_ahead.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>

namespace ssh::sftp {

using namespace boost::asio::experimental::awaitable_operators;
using End = ReadAhead::Chunk::End;

// The answer to the question for the server's limits goes to the sink under this tag
// (chunks are numbered from 0 up).
constexpr std::uint64_t kLimitTag = ~std::uint64_t{0};
constexpr std::string_view kLimits = "limits@openssh.com";
constexpr std::uint32_t kPage = 4096;

std::shared_ptr<ReadAhead> ReadAhead::start(std::shared_ptr<SftpClient> client, std::string handle, std::uint64_t total,
                                            ReadAheadLimits limits) {
  std::shared_ptr<ReadAhead> stream(new ReadAhead(std::move(client), std::move(handle), total, limits));
  std::lock_guard lock(stream->mu_);
  stream->ask_read_limit();
  stream->fill();
  return stream;
}

namespace {

// A large READ must fit the window at its maximum and the bytes held, or it would
// never be sent.
ReadAheadLimits checked(ReadAheadLimits limits) {
  const std::uint64_t most = std::uint64_t{limits.chunk} * std::min(limits.in_flight, limits.held_chunks);
  if (limits.large_chunk > most) limits.large_chunk = static_cast<std::uint32_t>(most);
  return limits;
}

}  // namespace

ReadAhead::ReadAhead(std::shared_ptr<SftpClient> client, std::string handle, std::uint64_t total,
                     ReadAheadLimits limits)
    : client_(std::move(client)),
      handle_(std::move(handle)),
      total_(total),
      limits_(checked(limits)),
      window_(limits.first_window, limits.in_flight) {}

bool ReadAhead::requested_all() {
  std::lock_guard lock(mu_);
  return next_offset_ > total_ || ended_;
}

ReadAhead::~ReadAhead() { stop(); }

void ReadAhead::stop() {
  std::vector<std::uint32_t> ids;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    for (const auto& slot : slots_) {
      if (slot.id != 0) ids.push_back(slot.id);
    }
    if (limit_id_ != 0) ids.push_back(limit_id_);
  }
  client_->forget(ids);
}

std::uint32_t ReadAhead::read_size() {
  if (large_chunk_ <= limits_.chunk || window_.size() < limits_.in_flight) return limits_.chunk;
  window_.raise_max(limits_.large_in_flight);
  return large_chunk_;
}

void ReadAhead::ask_read_limit() {
  if (limits_.large_chunk <= limits_.chunk || client_->extensions().count(std::string(kLimits)) == 0) return;
  Writer w;
  w.str(kLimits);
  limit_id_ = client_->send_to(weak_from_this(), kLimitTag, fxp::kExtended, std::move(w.data()));
}

void ReadAhead::take_read_limit(std::uint8_t type, std::span<const std::uint8_t> body) {
  limit_id_ = 0;
  if (type != fxp::kExtendedReply) return;
  // Maximum packet, read and write lengths and open handles, each a u64; a read
  // length of 0 states no limit.
  Reader r(body);
  auto packet = r.u64();
  auto read = r.u64();
  if (!packet || !read || *read == 0) return;
  const std::uint64_t most = std::min<std::uint64_t>(*read, limits_.large_chunk) / kPage * kPage;
  if (most > limits_.chunk) large_chunk_ = static_cast<std::uint32_t>(most);
}

void ReadAhead::fill() {
  if (stopped_ || ended_ || next_offset_ > total_) return;
  if (client_->bulk_hold_until() > Clock::now()) return;  // the reader comes back for it
  while (!stopped_ && !ended_ && next_offset_ <= total_) {
    // Chunks end at the size seen at the start; the one at that size finds the end.
    const std::uint32_t size = read_size();
    const std::uint64_t left = total_ - next_offset_;
    const std::uint32_t length = left > 0 && left < size ? static_cast<std::uint32_t>(left) : size;
    const std::size_t units = std::max<std::size_t>(1, (length + limits_.chunk - 1) / limits_.chunk);
    if (in_flight_ + units > window_.size() || held_units_ + units > limits_.held_chunks) break;
    const std::uint64_t seq = first_seq_ + slots_.size();
    Slot slot;
    slot.chunk.offset = next_offset_;
    slot.length = length;
    slot.units = units;
    slots_.push_back(std::move(slot));
    held_units_ += units;
    next_offset_ += length;
    send_read(seq, slots_.back().chunk.offset, length);
  }
}

void ReadAhead::send_read(std::uint64_t seq, std::uint64_t offset, std::uint32_t length) {
  Writer w;
  w.str(handle_).u64(offset).u32(length);
  Slot& slot = slots_[seq - first_seq_];
  slot.id = client_->send_to(weak_from_this(), seq, fxp::kRead, std::move(w.data()));
  if (slot.id == 0) {
    finish(seq, End::kFailed);  // the client is shut down
    return;
  }
  in_flight_ += slot.units;
}

void ReadAhead::finish(std::uint64_t seq, End end) {
  Slot& slot = slots_[seq - first_seq_];
  slot.done = true;
  slot.chunk.end = end;
  if (end != End::kFull) ended_ = true;
  // The run of finished chunks from the front grows, up to the first that ended
  // otherwise than full (nothing after it is read).
  const std::size_t was_ready = ready_;
  while (ready_ < slots_.size() && slots_[ready_].done) {
    if (ready_ > 0 && slots_[ready_ - 1].chunk.end != End::kFull) break;
    ready_bytes_ += slots_[ready_].chunk.data.size();
    ++ready_;
  }
  const auto now = Clock::now();
  if (was_ready == 0 && ready_ > 0) ready_since_ = now;
  if (batch_ready(now)) bell_->ring();
}

bool ReadAhead::batch_ready(Clock::time_point now) const {
  if (ready_ == 0) return false;
  if (slots_[ready_ - 1].chunk.end != End::kFull) return true;
  if (ready_bytes_ >= limits_.batch_bytes) return true;
  if (now - ready_since_ >= limits_.batch_wait) return true;
  return ready_ == slots_.size() && in_flight_ == 0 && (next_offset_ > total_ || stopped_);
}

void ReadAhead::on_reply(std::uint64_t tag, std::uint8_t type, std::span<const std::uint8_t> body,
                         Clock::duration round_trip) {
  std::lock_guard lock(mu_);
  if (tag == kLimitTag) {
    take_read_limit(type, body);
    if (!stopped_) fill();
    return;
  }
  if (stopped_ || tag < first_seq_ || tag - first_seq_ >= slots_.size()) return;
  Slot& slot = slots_[tag - first_seq_];
  if (slot.done) return;
  slot.id = 0;
  in_flight_ -= slot.units;
  window_.on_answer(round_trip, Clock::now(), slot.units);
  if (type == fxp::kData) {
    Reader r(body);
    auto data = r.bytes();
    if (!data || data->empty()) {
      finish(tag, End::kFailed);
    } else {
      auto& have = slot.chunk.data;
      if (have.capacity() == 0) {
        if (!spare_.empty()) {
          have = std::move(spare_.back());
          spare_.pop_back();
          spare_bytes_ -= have.capacity();
        }
        have.reserve(slot.length);
      }
      have.insert(have.end(), data->begin(), data->end());
      if (have.size() >= slot.length) {
        finish(tag, End::kFull);
      } else {
        // A short answer: the rest of the chunk, one READ at a time.
        send_read(tag, slot.chunk.offset + have.size(), static_cast<std::uint32_t>(slot.length - have.size()));
      }
    }
  } else {
    Reader r(body);
    auto status = type == fxp::kStatus ? r.u32() : std::nullopt;
    finish(tag, status && *status == fx::kEof ? End::kEof : End::kFailed);
  }
  fill();
}

void ReadAhead::give_back(std::vector<Chunk> chunks) {
  std::lock_guard lock(mu_);
  // As many buffers as the bytes held allow: a large buffer takes the next answer of
  // either size.
  const std::size_t keep = limits_.held_chunks * limits_.chunk;
  for (auto& chunk : chunks) {
    if (stopped_) break;
    const std::size_t capacity = chunk.data.capacity();
    if (capacity < limits_.chunk || spare_bytes_ + capacity > keep) continue;
    chunk.data.clear();
    spare_bytes_ += capacity;
    spare_.push_back(std::move(chunk.data));
  }
}

void ReadAhead::on_lost(std::uint64_t tag) {
  std::lock_guard lock(mu_);
  if (tag == kLimitTag) {
    limit_id_ = 0;
    return;
  }
  if (stopped_ || tag < first_seq_ || tag - first_seq_ >= slots_.size()) return;
  Slot& slot = slots_[tag - first_seq_];
  if (slot.done || slot.id == 0) return;
  slot.id = 0;
  in_flight_ -= slot.units;
  finish(tag, End::kFailed);
}

net::awaitable<util::Result<ReadAhead::Batch, ReadAhead::Stop>> ReadAhead::next(
    platform::Watch<bool>::Receiver cancel) {
  auto quiet = client_->browse_quiet();
  for (;;) {
    if (cancel.get()) co_return util::err(Stop::kCancelled);
    Clock::time_point wake = Clock::time_point::max();
    std::uint32_t oldest = 0;
    {
      std::lock_guard lock(mu_);
      fill();  // after a hold for browsing requests, nothing else sends the next READs
      const auto now = Clock::now();
      if (batch_ready(now)) {
        Batch batch;
        batch.chunks.reserve(ready_);
        for (std::size_t i = 0; i < ready_; ++i) {
          held_units_ -= slots_.front().units;
          batch.chunks.push_back(std::move(slots_.front().chunk));
          slots_.pop_front();
        }
        first_seq_ += ready_;
        ready_ = 0;
        ready_bytes_ = 0;
        batch.exhausted = slots_.empty() && in_flight_ == 0 && (ended_ || next_offset_ > total_ || stopped_);
        fill();
        co_return batch;
      }
      // Chunks that are ready go to the reader after batch_wait at the latest; the reader
      // looks that often (finish() rings only for a full batch).
      wake = (ready_ > 0 ? ready_since_ : now) + limits_.batch_wait;
      // A READ is outstanding at the first unfinished chunk (none while the reads hold
      // back for a browsing request).
      if (ready_ < slots_.size()) oldest = slots_[ready_].id;
      if (in_flight_ == 0) wake = std::min(wake, client_->bulk_hold_until());
    }
    if (oldest != 0) {
      auto deadline = client_->deadline_of(oldest);
      if (deadline && *deadline <= Clock::now()) co_return util::err(Stop::kTimeout);
      wake = std::min(wake, deadline.value_or(Clock::now()));
    }
    net::steady_timer timer(co_await net::this_coro::executor, wake);
    auto rung = bell_->wait();
    auto expiry = timer.async_wait(net::as_tuple(net::use_awaitable));
    auto changed = cancel.changed();
    auto browsed = quiet.changed();
    (void)co_await (std::move(rung) || std::move(expiry) || std::move(changed) || std::move(browsed));
  }
}

}  // namespace ssh::sftp
