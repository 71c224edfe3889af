#pragma once
// The SFTP client of an SSH session on a second session channel of its connection,
// served by the session's task beside the terminal (libssh is not thread-safe, so
// only that task touches the connection). The task calls `step` in every round of
// its loop, which advances the open (channel, subsystem "sftp", INIT/VERSION) and
// then sends queued requests without waiting; the answers reach the client through
// the channel's data callback while the task lets libssh take in what the socket
// holds. A request queued by a command rings the task's doorbell, so that it gets sent.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "ssh/session/transport.hpp"
#include "ssh/sftp/browser.hpp"

namespace ssh::sftp {

class SftpChannelLink {
 public:
  // `open_limit` bounds the open up to the VERSION answer.
  explicit SftpChannelLink(session::Connection& connection, std::chrono::milliseconds open_limit = kRequestTimeout);
  ~SftpChannelLink();
  SftpChannelLink(const SftpChannelLink&) = delete;
  SftpChannelLink& operator=(const SftpChannelLink&) = delete;

  enum class Step { kNone, kOpened, kFailed };
  // Never waits. kOpened once when the client is ready (then `browser` gives it),
  // kFailed once when the open failed; a client whose channel is lost later is shut
  // down (its requests fail) without a step result.
  Step step();
  std::shared_ptr<SftpBrowser> browser() const { return browser_; }
  bool opening() const { return phase_ < Phase::kRunning; }
  // The server owes answers that the driver takes itself (a download's reads in
  // flight): they come soon, and nobody else needs the driver meanwhile.
  bool awaiting_answers() const { return phase_ == Phase::kRunning && client_->awaiting_sink_answers(); }
  // The open or any request (another task's too) waits for the server's answer: the
  // driver keeps reading the connection.
  bool awaiting_server() const;
  // Queued requests ring `bell`; the driver wakes by `wake_by()` for the open's
  // deadline. Before the first `step`.
  void ring_on_requests(platform::DoorbellPtr bell);
  std::chrono::steady_clock::time_point wake_by() const {
    return opening() ? deadline_ : std::chrono::steady_clock::time_point::max();
  }
  // A last pump sends what is queued (the CLOSE of an open listing); then the
  // channel is closed and freed. Also abandons an open still under way.
  void close();

 private:
  enum class Phase { kChannel, kSubsystem, kVersion, kRunning, kDone };
  Step fail();
  static int on_data(ssh_session, ssh_channel, void* data, std::uint32_t len, int is_stderr, void* self);
  // Opens the channel's receive window wide again once enough came in; false when
  // the channel failed.
  bool top_up_window();

  session::Connection& connection_;
  std::chrono::steady_clock::time_point deadline_;
  Phase phase_ = Phase::kChannel;
  session::ChannelHandle channel_;
  std::shared_ptr<SftpClient> client_;
  std::shared_ptr<SftpBrowser> browser_;
  platform::DoorbellPtr bell_;
  ssh_channel_callbacks_struct callbacks_{};  // libssh keeps a pointer to it while the channel lives
  std::unique_ptr<std::uint8_t[]> window_scratch_;  // where a window top-up's read puts what it finds
  bool window_opened_ = false;
  std::uint64_t since_top_up_ = 0;  // answer bytes taken since the window was last opened wide
};

}  // namespace ssh::sftp
