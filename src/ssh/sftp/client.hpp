#pragma once
// Our SFTP version 3 client. It frames requests, gives each an id from one counter
// and matches the answers to the waiting requests by id, so requests of many tasks
// may be in flight at once. Every request after the version exchange has its own
// time limit.
//
// The client does no I/O itself: one driver, which owns the byte stream, calls
// `pump` to move queued requests out and answers in, and waits on the stream and on
// `outbound` (new requests) in between. Over SSH the driver is the session's task,
// which owns the connection (libssh is not thread-safe); in tests it is a task over
// pipes to a local sftp-server (see fd_stream.hpp). Requests may come from any task:
// the client is thread-safe.
//
// Time limits follow the link, not the queue: a request's limit starts when its last
// byte was handed to the stream, and starts again whenever the answer to an earlier
// request arrives (on a slow link the 64th request of a copy waits for 63 answers
// first, each of which shows the link alive). A request still waiting to be handed
// over fails once the link moved nothing for the limit.
//
// Two lanes: the browsing requests of the file pane (listings, stat, make, rename,
// remove) go out before any queued transfer request, and while one of them waits for
// its answer (and briefly after, for the next step of the same command) the copies
// hold back their bulk reads and writes.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/doorbell.hpp"
#include "platform/one_shot.hpp"
#include "platform/watch.hpp"
#include "ssh/sftp/protocol.hpp"
#include "util/result.hpp"

namespace ssh::sftp {

namespace net = boost::asio;

inline constexpr std::chrono::milliseconds kRequestTimeout{30000};
// After a browsing answer the copies wait this long for the command's next request.
inline constexpr std::chrono::milliseconds kBrowseGrace{30};

enum class Lane : std::uint8_t { kTransfer = 0, kBrowse = 1 };
// Larger answers are a broken stream (OpenSSH's server sends at most 256 KiB).
inline constexpr std::uint32_t kMaxPacketBytes = 1024 * 1024;

// A non-blocking byte stream: the SFTP channel of an SSH session, or pipes.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Bytes read (> 0), 0 when nothing is available now, -1 when closed or failed.
  virtual long read_some(std::span<std::uint8_t> out) = 0;
  // Bytes taken (0 when the stream cannot take any now), -1 when closed or failed.
  virtual long write_some(std::span<const std::uint8_t> in) = 0;
};

// An answer of the server.
struct Reply {
  std::uint8_t type = 0;
  std::vector<std::uint8_t> body;  // after the request id
  // From the hand-over of the request's last byte to the answer's arrival.
  std::chrono::steady_clock::duration round_trip{};
};

// Why a request has no usable answer.
struct RequestFailure {
  enum class Kind { kStatus, kTimeout, kLost, kUnexpected };
  Kind kind = Kind::kLost;
  std::uint32_t status = 0;  // for kStatus: the server's code (never OK)
  bool is_status(std::uint32_t code) const { return kind == Kind::kStatus && status == code; }
};

template <class T = void>
using Answer = util::Result<T, RequestFailure>;

// A STATUS answer as an outcome (OK or kStatus), a HANDLE answer's handle, an ATTRS
// answer's attributes, and a DATA answer's bytes (copied, or in place within `reply`).
// An answer of another type is kStatus (a STATUS other than OK) or kUnexpected.
Answer<> as_status(const Reply& reply);
Answer<std::string> as_handle(const Reply& reply);
Answer<Attrs> as_attrs(const Reply& reply);
Answer<std::vector<std::uint8_t>> as_data(const Reply& reply);
Answer<std::span<const std::uint8_t>> data_of(const Reply& reply);

// A request already sent, whose answer `SftpClient::wait` gives. Copies keep many of
// them outstanding at once.
struct InFlight {
  std::uint32_t id = 0;  // 0: the client was shut down before it could be sent
  std::optional<platform::OneShot<Reply>::Receiver> answer;
};

// Takes answers inside the driver, with no hop to another task: a file read ahead
// answers each READ by sending the next one in the same pump.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // In the driver: the answer's type, its body after the id (valid for the call) and
  // its round trip (as Reply::round_trip).
  virtual void on_reply(std::uint64_t tag, std::uint8_t type, std::span<const std::uint8_t> body,
                        std::chrono::steady_clock::duration round_trip) = 0;
  // The client was shut down before the answer came.
  virtual void on_lost(std::uint64_t tag) = 0;
};

class SftpClient {
 public:
  SftpClient();
  SftpClient(const SftpClient&) = delete;
  SftpClient& operator=(const SftpClient&) = delete;

  // ---- the driver's side (one driver at a time) ----

  // Queues INIT (version 3, no extensions); `version_received` turns true once the
  // server's VERSION came.
  void start();
  bool version_received() const;
  // Moves queued bytes into the stream and parses what it holds, handing answers to
  // their requests. False once the stream failed or sent something that is not SFTP;
  // the client is then shut down.
  bool pump(ByteStream& stream);
  // For a driver whose stream hands its bytes over in place (an SSH channel's data
  // callback): parses the complete packets at the front of `bytes` and answers how many
  // bytes they took; the rest (the start of a packet) is to be handed over again with
  // what follows it. A stream that is not SFTP shuts the client down, and is taken
  // whole from then on.
  std::size_t feed(std::span<const std::uint8_t> bytes);
  // Moves queued bytes into the stream; false once the client is shut down.
  bool flush(ByteStream& stream);
  bool wants_write() const;
  // Requests whose answers go to a sink (taken inside the driver, as a read-ahead's
  // are) are waiting for them.
  bool awaiting_sink_answers() const;
  // Changes when a request is queued into an empty outbound buffer (the next pump
  // takes all that is queued).
  platform::Watch<std::uint64_t>::Receiver outbound() const { return outbound_.subscribe(); }
  // Also rings `bell` then. Set by the driver before the client is handed to any
  // requester.
  void ring_on_outbound(platform::DoorbellPtr bell) { outbound_bell_ = std::move(bell); }
  // Ends the client: requests waiting or made later fail as lost. Queued bytes stay
  // for a last `pump`.
  void shut_down();
  bool is_shut_down() const;
  // True while requests sent are still to be answered.
  bool awaiting_answers() const;

  // ---- the requesters' side (any task) ----

  // Extensions the server announced (name → version data).
  std::map<std::string, std::string> extensions() const;
  void set_request_timeout(std::chrono::milliseconds limit);

  // Sends a request of `type` with the body after the id; the answer, or a failure
  // (kLost when the client is shut down, kTimeout past the limit).
  net::awaitable<Answer<Reply>> request(std::uint8_t type, std::vector<std::uint8_t> body,
                                        Lane lane = Lane::kTransfer);
  // `request` in two halves: send now, wait later.
  InFlight send(std::uint8_t type, std::vector<std::uint8_t> body, Lane lane = Lane::kTransfer);
  // A WRITE framed straight into the outbound buffer (no buffer of its own per chunk).
  InFlight send_write(std::string_view handle, std::uint64_t offset, std::span<const std::uint8_t> data);
  net::awaitable<Answer<Reply>> wait(InFlight flight);
  // When request `id`, still unanswered, runs out of time; nullopt once it was answered
  // or dropped.
  std::optional<std::chrono::steady_clock::time_point> deadline_of(std::uint32_t id) const;

  // Until when bulk reads and writes hold back for browsing requests: a past time when
  // they need not, time_point::max() while a browsing request waits for its answer.
  std::chrono::steady_clock::time_point bulk_hold_until() const;
  // Changes whenever the last browsing request outstanding was answered.
  platform::Watch<std::uint64_t>::Receiver browse_quiet() const { return browse_quiet_.subscribe(); }
  // Returns once bulk requests may go out again (at once when they may).
  net::awaitable<void> wait_bulk_turn();
  // Sends a request whose answer nobody waits for (it is dropped when it comes).
  void send_ignored(std::uint8_t type, std::vector<std::uint8_t> body);
  // Sends a request whose answer goes to `sink` with `tag` (dropped once the sink is
  // gone). The id, or 0 when the client is shut down.
  std::uint32_t send_to(std::weak_ptr<ReplySink> sink, std::uint64_t tag, std::uint8_t type,
                        std::vector<std::uint8_t> body);
  // Answers still to come for these ids are dropped.
  void forget(std::span<const std::uint32_t> ids);
  std::chrono::milliseconds request_timeout() const;

  // Typed requests. A STATUS answer other than OK becomes kStatus; an answer of the
  // wrong type becomes kUnexpected.
  net::awaitable<Answer<std::vector<NameEntry>>> realpath(std::string path, Lane lane = Lane::kTransfer);
  net::awaitable<Answer<std::string>> opendir(std::string path, Lane lane = Lane::kTransfer);
  // The next names, or kStatus with EOF at the end.
  net::awaitable<Answer<std::vector<NameEntry>>> readdir(std::string handle, Lane lane = Lane::kTransfer);
  net::awaitable<Answer<>> close(std::string handle, Lane lane = Lane::kTransfer);
  net::awaitable<Answer<Attrs>> lstat(std::string path, Lane lane = Lane::kTransfer);
  net::awaitable<Answer<Attrs>> stat(std::string path, Lane lane = Lane::kTransfer);
  net::awaitable<Answer<Attrs>> fstat(std::string handle);
  net::awaitable<Answer<>> mkdir(std::string path, Attrs attrs = {}, Lane lane = Lane::kTransfer);
  net::awaitable<Answer<>> rmdir(std::string path, Lane lane = Lane::kTransfer);
  net::awaitable<Answer<>> remove(std::string path, Lane lane = Lane::kTransfer);
  net::awaitable<Answer<>> rename(std::string from, std::string to, Lane lane = Lane::kTransfer);
  net::awaitable<Answer<>> posix_rename(std::string from, std::string to);
  net::awaitable<Answer<>> hardlink(std::string target, std::string link);
  net::awaitable<Answer<std::string>> open(std::string path, std::uint32_t flags, Attrs attrs = {});
  // Up to `length` bytes at `offset`; kStatus EOF at the end of the file.
  net::awaitable<Answer<std::vector<std::uint8_t>>> read(std::string handle, std::uint64_t offset,
                                                         std::uint32_t length);
  net::awaitable<Answer<>> write(std::string handle, std::uint64_t offset, std::span<const std::uint8_t> data);

 private:
  using Clock = std::chrono::steady_clock;
  struct Pending {
    std::optional<platform::OneShot<Reply>::Sender> waiter;  // none (and no sink): the answer is dropped
    std::weak_ptr<ReplySink> sink;
    std::uint64_t tag = 0;
    bool to_sink = false;
    Lane lane = Lane::kTransfer;
    Clock::time_point queued;
    std::optional<Clock::time_point> handed;  // the last byte went into the stream
    Clock::time_point restarted;              // an answer to an earlier request came
  };
  // Frames a request into the lane's outbound buffer: `write_body` appends the body of
  // `body_bytes` bytes after the header.
  template <class WriteBody>
  std::uint32_t queue_framed(std::uint8_t type, std::size_t body_bytes, WriteBody write_body, Pending pending);
  std::uint32_t queue(std::uint8_t type, std::vector<std::uint8_t> body, Pending pending);
  // REQUIRES: mu_ held.
  void drop_pending(std::map<std::uint32_t, Pending>::iterator it);
  // REQUIRES: mu_ held.
  Clock::time_point deadline_locked(const Pending& p) const;
  // Marks the requests whose last byte the stream took.
  void mark_handed();
  // A browsing request left the table; tells the copies when it was the last one.
  void browse_done(bool last);
  // Hands on the complete packets at the front of `bytes`: the bytes they took, or
  // nullopt when the stream is not SFTP.
  std::optional<std::size_t> parse(std::span<const std::uint8_t> bytes);
  bool take_in(std::uint8_t type, std::span<const std::uint8_t> body);
  bool send_out(ByteStream& stream);
  net::awaitable<Answer<>> status_request(std::uint8_t type, std::vector<std::uint8_t> body,
                                          Lane lane = Lane::kTransfer);
  net::awaitable<Answer<>> extended(std::string_view name, std::vector<std::uint8_t> args);

  mutable std::mutex mu_;
  std::uint32_t next_id_ = 1;                            // Guarded by mu_.
  std::map<std::uint32_t, Pending> pending_;             // Guarded by mu_.
  std::size_t sink_pending_ = 0;                         // Guarded by mu_: entries of pending_ with to_sink.
  // Guarded by mu_: queued, not yet taken by the driver, per lane; with the end offset
  // of each request's bytes in it.
  std::vector<std::uint8_t> out_[2];
  std::vector<std::pair<std::size_t, std::uint32_t>> out_ends_[2];
  Clock::time_point link_moved_ = Clock::now();          // Guarded by mu_: last hand-over or answer.
  std::size_t browse_pending_ = 0;                       // Guarded by mu_.
  Clock::time_point browse_quiet_at_{};                  // Guarded by mu_: the last browsing answer.
  bool shut_down_ = false;                               // Guarded by mu_.
  bool version_ = false;                                 // Guarded by mu_.
  std::map<std::string, std::string> extensions_;        // Guarded by mu_.
  std::chrono::milliseconds timeout_ = kRequestTimeout;  // Guarded by mu_.
  std::uint64_t queued_ = 0;                             // Guarded by mu_.
  platform::Watch<std::uint64_t>::Sender outbound_;
  platform::Watch<std::uint64_t>::Sender browse_quiet_;
  std::uint64_t browse_quiets_ = 0;  // Guarded by mu_.
  platform::DoorbellPtr outbound_bell_;
  // The driver's: bytes taken from out_ that the stream has not taken yet (from
  // sending_at_), and bytes read but not parsed yet (from in_at_). Whole buffers are
  // handed over and offsets moved, so no byte is shifted per packet.
  std::vector<std::uint8_t> sending_;
  std::size_t sending_at_ = 0;
  std::vector<std::pair<std::size_t, std::uint32_t>> sending_ends_;
  std::size_t sending_ends_at_ = 0;
  std::vector<std::uint8_t> in_;
  std::size_t in_at_ = 0, in_end_ = 0;
};

}  // namespace ssh::sftp
