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

// A STATUS answer as an outcome (OK or kStatus), and a DATA answer's bytes (copied,
// or in place within `reply`).
Answer<> as_status(const Reply& reply);
Answer<std::vector<std::uint8_t>> as_data(const Reply& reply);
Answer<std::span<const std::uint8_t>> data_of(const Reply& reply);

// A request already sent, whose answer `SftpClient::wait` gives. Copies keep many of
// them outstanding at once.
struct InFlight {
  std::uint32_t id = 0;  // 0: the client was shut down before it could be sent
  std::optional<platform::OneShot<Reply>::Receiver> answer;
  std::chrono::steady_clock::time_point deadline;
};

// Takes answers inside the driver, with no hop to another task: a file read ahead
// answers each READ by sending the next one in the same pump.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // In the driver: the answer's type and its body after the id (valid for the call).
  virtual void on_reply(std::uint64_t tag, std::uint8_t type, std::span<const std::uint8_t> body) = 0;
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
  net::awaitable<Answer<Reply>> request(std::uint8_t type, std::vector<std::uint8_t> body);
  // `request` in two halves: send now, wait later (the time limit counts from the send).
  InFlight send(std::uint8_t type, std::vector<std::uint8_t> body);
  net::awaitable<Answer<Reply>> wait(InFlight flight);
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
  net::awaitable<Answer<std::vector<NameEntry>>> realpath(std::string path);
  net::awaitable<Answer<std::string>> opendir(std::string path);
  // The next names, or kStatus with EOF at the end.
  net::awaitable<Answer<std::vector<NameEntry>>> readdir(std::string handle);
  net::awaitable<Answer<>> close(std::string handle);
  net::awaitable<Answer<Attrs>> lstat(std::string path);
  net::awaitable<Answer<Attrs>> stat(std::string path);
  net::awaitable<Answer<Attrs>> fstat(std::string handle);
  net::awaitable<Answer<>> mkdir(std::string path, Attrs attrs = {});
  net::awaitable<Answer<>> rmdir(std::string path);
  net::awaitable<Answer<>> remove(std::string path);
  net::awaitable<Answer<>> rename(std::string from, std::string to);
  net::awaitable<Answer<>> posix_rename(std::string from, std::string to);
  net::awaitable<Answer<>> hardlink(std::string target, std::string link);
  net::awaitable<Answer<std::string>> open(std::string path, std::uint32_t flags, Attrs attrs = {});
  // Up to `length` bytes at `offset`; kStatus EOF at the end of the file.
  net::awaitable<Answer<std::vector<std::uint8_t>>> read(std::string handle, std::uint64_t offset,
                                                         std::uint32_t length);
  net::awaitable<Answer<>> write(std::string handle, std::uint64_t offset, std::span<const std::uint8_t> data);

 private:
  struct Pending {
    std::optional<platform::OneShot<Reply>::Sender> waiter;  // none (and no sink): the answer is dropped
    std::weak_ptr<ReplySink> sink;
    std::uint64_t tag = 0;
    bool to_sink = false;
  };
  std::uint32_t queue(std::uint8_t type, std::vector<std::uint8_t> body, Pending pending);
  // REQUIRES: mu_ held.
  void drop_pending(std::map<std::uint32_t, Pending>::iterator it);
  // Hands on the complete packets at the front of `bytes`: the bytes they took, or
  // nullopt when the stream is not SFTP.
  std::optional<std::size_t> parse(std::span<const std::uint8_t> bytes);
  bool take_in(std::uint8_t type, std::span<const std::uint8_t> body);
  bool send_out(ByteStream& stream);
  net::awaitable<Answer<>> status_request(std::uint8_t type, std::vector<std::uint8_t> body);
  net::awaitable<Answer<>> extended(std::string_view name, std::vector<std::uint8_t> args);

  mutable std::mutex mu_;
  std::uint32_t next_id_ = 1;                            // Guarded by mu_.
  std::map<std::uint32_t, Pending> pending_;             // Guarded by mu_.
  std::size_t sink_pending_ = 0;                         // Guarded by mu_: entries of pending_ with to_sink.
  std::vector<std::uint8_t> out_;                        // Guarded by mu_: queued, not yet taken by the driver.
  bool shut_down_ = false;                               // Guarded by mu_.
  bool version_ = false;                                 // Guarded by mu_.
  std::map<std::string, std::string> extensions_;        // Guarded by mu_.
  std::chrono::milliseconds timeout_ = kRequestTimeout;  // Guarded by mu_.
  std::uint64_t queued_ = 0;                             // Guarded by mu_.
  platform::Watch<std::uint64_t>::Sender outbound_;
  platform::DoorbellPtr outbound_bell_;
  // The driver's: bytes taken from out_ that the stream has not taken yet (from
  // sending_at_), and bytes read but not parsed yet (from in_at_). Whole buffers are
  // handed over and offsets moved, so no byte is shifted per packet.
  std::vector<std::uint8_t> sending_;
  std::size_t sending_at_ = 0;
  std::vector<std::uint8_t> in_;
  std::size_t in_at_ = 0, in_end_ = 0;
};

}  // namespace ssh::sftp
