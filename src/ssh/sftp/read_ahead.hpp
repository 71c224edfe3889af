#pragma once
// A remote file read ahead in the SFTP client's driver. Its READs are answered inside
// the driver's pump, which sends the next READ for each answer at once and keeps the
// data: the pipeline stays full while the reader (a download on another task) is
// woken once per batch, and writes it to disk meanwhile, instead of one hop to the
// reader for every 32 KiB answer.
//
// Chunks come to the reader in file order, each with what its READ (and, after a
// short answer, the READs that fill the rest of the chunk, one at a time) brought:
// the reader judges them exactly as it would judge the answers themselves. The chunks
// end at the size the file had when the read began, and one more chunk at that size
// asks for the end of the file: a small file takes one round trip.
//
// The READs outstanding follow a FlowWindow, and hold back while a browsing request
// of the same client waits (SftpClient::bulk_hold_until). The window, the bytes in
// flight and the bytes held are counted in units of `chunk` bytes. READs ask for
// `chunk` bytes until the window has reached its maximum (answers kept coming back
// about as fast as they can with all of it outstanding: a fast link), and for
// `large_chunk` bytes from then on while it stays there, which spares the server and
// this side most of the per-request work; on a slow link every READ stays small, so a
// browsing request never queues behind a large answer. Large READs need the server's
// word on its read limit (the limits@openssh.com extension), asked for beside the
// first READs: a server that states none is only ever asked for `chunk` bytes.
//
// Once READs are large the window may grow on to `large_in_flight` (a fast link carries
// far more than `in_flight` small READs' worth, and one pause of either side must not
// leave the server without requests), by the same rule: it stops growing where answers
// start to queue.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/doorbell.hpp"
#include "platform/watch.hpp"
#include "ssh/sftp/client.hpp"
#include "ssh/sftp/flow_window.hpp"

namespace ssh::sftp {

struct ReadAheadLimits {
  std::uint32_t chunk = 32768;  // bytes per READ
  // Bytes per READ once the link proved fast, at most; lowered to the server's read
  // limit (in whole pages) and to chunk * in_flight. 0 (or no more than `chunk`): every
  // READ asks for `chunk` bytes, and the server is not asked.
  std::uint32_t large_chunk = 0;
  std::size_t in_flight = 64;          // chunks' worth of bytes outstanding at most
  // ... and once READs are large (0 or no more than `in_flight`: the same).
  std::size_t large_in_flight = 0;
  std::size_t first_window = 2;        // chunks' worth of bytes outstanding at first
  std::size_t held_chunks = 256;       // chunks' worth requested and not yet taken by the reader, at most
  std::size_t batch_bytes = 2u << 20;  // the reader is woken once this much is ready in order
  // ... or once chunks have been ready this long (so a slow link still shows progress).
  std::chrono::milliseconds batch_wait{100};
};

class ReadAhead final : public ReplySink, public std::enable_shared_from_this<ReadAhead> {
 public:
  struct Chunk {
    enum class End { kFull, kEof, kFailed };
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> data;  // what came before the end
    End end = End::kFull;            // kFailed: an error status, an empty or broken answer, lost
  };
  struct Batch {
    std::vector<Chunk> chunks;  // in order; the last one may end otherwise than full
    bool exhausted = false;     // nothing more will come (every READ was made and answered)
  };
  enum class Stop { kTimeout, kCancelled };

  // Reads `handle` from offset 0 in chunks, up to and including the chunk at `total`
  // (which should find the end of the file).
  static std::shared_ptr<ReadAhead> start(std::shared_ptr<SftpClient> client, std::string handle, std::uint64_t total,
                                          ReadAheadLimits limits = {});
  ~ReadAhead() override;
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next chunks: a batch's worth, or up to one that did not end full, or the last
  // ones. kTimeout when the oldest READ outstanding went unanswered for the client's
  // request time limit; kCancelled when `cancel` was raised meanwhile.
  net::awaitable<util::Result<Batch, Stop>> next(platform::Watch<bool>::Receiver cancel);
  // Hands written chunks back: their buffers take the next answers, so a download does
  // not allocate (and fault in) fresh memory for every 32 KiB.
  void give_back(std::vector<Chunk> chunks);
  // No more READs; answers still to come are dropped.
  void stop();
  // Every READ up to the end of the file has been sent.
  bool requested_all();

  void on_reply(std::uint64_t tag, std::uint8_t type, std::span<const std::uint8_t> body,
                std::chrono::steady_clock::duration round_trip) override;
  void on_lost(std::uint64_t tag) override;

 private:
  using Clock = std::chrono::steady_clock;
  struct Slot {
    Chunk chunk;
    std::uint32_t length = 0;
    std::size_t units = 1;  // chunks' worth of bytes it counts for (in flight and held)
    bool done = false;
    std::uint32_t id = 0;  // the READ outstanding
  };
  ReadAhead(std::shared_ptr<SftpClient> client, std::string handle, std::uint64_t total, ReadAheadLimits limits);

  // REQUIRES: mu_ held. Sends READs while the limits allow.
  void fill();
  // REQUIRES: mu_ held. The bytes the next READ asks for (before the end of the file);
  // the first large one lets the window grow on to `large_in_flight`.
  std::uint32_t read_size();
  // REQUIRES: mu_ held. Sends the question for the server's read limit, when it
  // announced the extension.
  void ask_read_limit();
  // REQUIRES: mu_ held. Takes the answer to it.
  void take_read_limit(std::uint8_t type, std::span<const std::uint8_t> body);
  // REQUIRES: mu_ held. Sends the READ of `length` bytes at `offset` for slot `seq`.
  void send_read(std::uint64_t seq, std::uint64_t offset, std::uint32_t length);
  // REQUIRES: mu_ held. Ends slot `seq` and wakes the reader when a batch is ready.
  void finish(std::uint64_t seq, Chunk::End end);
  // REQUIRES: mu_ held.
  bool batch_ready(Clock::time_point now) const;

  const std::shared_ptr<SftpClient> client_;
  const std::string handle_;
  const std::uint64_t total_;
  const ReadAheadLimits limits_;
  const platform::DoorbellPtr bell_ = std::make_shared<platform::Doorbell>();

  std::mutex mu_;
  std::deque<Slot> slots_;         // Guarded by mu_: from the oldest chunk not taken.
  std::uint64_t first_seq_ = 0;    // Guarded by mu_: the number of slots_.front().
  std::uint64_t next_offset_ = 0;  // Guarded by mu_: of the next chunk to request.
  std::size_t in_flight_ = 0;      // Guarded by mu_: units of the READs outstanding.
  std::size_t held_units_ = 0;     // Guarded by mu_: units of slots_.
  std::uint32_t large_chunk_ = 0;  // Guarded by mu_: 0 until the server stated its read limit.
  std::uint32_t limit_id_ = 0;     // Guarded by mu_: the question for it, while unanswered.
  std::size_t ready_ = 0;          // Guarded by mu_: slots done in a row from the front.
  std::size_t ready_bytes_ = 0;    // Guarded by mu_: their bytes.
  Clock::time_point ready_since_;  // Guarded by mu_: when the first of them was done.
  FlowWindow window_;              // Guarded by mu_.
  bool ended_ = false;             // Guarded by mu_: a chunk ended otherwise than full.
  bool stopped_ = false;           // Guarded by mu_.
  std::vector<std::vector<std::uint8_t>> spare_;  // Guarded by mu_: buffers given back, empty.
  std::size_t spare_bytes_ = 0;                   // Guarded by mu_: their capacity.
};

}  // namespace ssh::sftp
