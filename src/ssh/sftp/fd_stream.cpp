/*
 * Runs an SftpClient over two non-blocking file descriptors. FdStream maps raw read, send and
 * write calls onto the ByteStream contract: 0 means nothing can move now, -1 means end or failure.
 * run_fd_pump is the driver loop. Each turn pumps the client, then waits for the first of three
 * events: new requests queued, the read side readable, or, only while bytes wait to go out, the
 * write side writable. The loop ends once pump returns false, and the descriptor objects then
 * close the fds.
 */
#include "ssh/sftp/fd_stream.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

namespace ssh::sftp {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using Descriptor = net::posix::stream_descriptor;

class FdStream final : public ByteStream {
 public:
  FdStream(int in, int out) : in_(in), out_(out) {}
  long read_some(std::span<std::uint8_t> buf) override {
    const ssize_t n = ::read(in_, buf.data(), buf.size());
    if (n > 0) return n;
    // EINTR counts as "nothing now", so the next pump simply tries again.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    // A zero-byte read is end of stream and maps to -1, which makes pump fail and the loop end.
    return -1;  // end of stream or a failure
  }
  long write_some(std::span<const std::uint8_t> buf) override {
    // A socket whose peer went away answers EPIPE instead of raising SIGPIPE; a pipe
    // (ENOTSOCK) is written plainly.
    ssize_t n = ::send(out_, buf.data(), buf.size(), MSG_NOSIGNAL);
    // send fails with ENOTSOCK on a pipe, so the same bytes are written again with write, which
    // sends nothing twice.
    if (n < 0 && errno == ENOTSOCK) n = ::write(out_, buf.data(), buf.size());
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return -1;
  }

 private:
  int in_, out_;
};

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

net::awaitable<void> run_fd_pump(std::shared_ptr<SftpClient> client, int read_fd, int write_fd) {
  auto executor = co_await net::this_coro::executor;
  set_nonblocking(read_fd);
  set_nonblocking(write_fd);
  // The descriptors only serve the waits (and close the fds at the end).
  Descriptor in(executor, read_fd);
  std::optional<Descriptor> out;
  // When one socket serves both directions, a single descriptor does both waits, so the fd is
  // owned and closed only once.
  if (write_fd != read_fd) out.emplace(executor, write_fd);
  Descriptor& writer = out ? *out : in;
  FdStream stream(read_fd, write_fd);
  auto outbound = client->outbound();
  client->start();
  constexpr auto kTuple = net::as_tuple(net::use_awaitable);
  for (;;) {
    const bool alive = client->pump(stream);
    if (!alive) break;
    auto queued = outbound.changed();
    auto readable = in.async_wait(Descriptor::wait_read, kTuple);
    // Writability is awaited only while the client has bytes to send; an always-writable pipe
    // would otherwise wake the loop at once and spin.
    if (client->wants_write()) {
      auto writable = writer.async_wait(Descriptor::wait_write, kTuple);
      // Whichever wait finishes first ends the await and cancels the others; the next pump finds
      // out what changed.
      co_await (std::move(queued) || std::move(readable) || std::move(writable));
    } else {
      co_await (std::move(queued) || std::move(readable));
    }
  }
}

}  // namespace ssh::sftp
