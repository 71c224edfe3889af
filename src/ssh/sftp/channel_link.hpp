#pragma once
// The SFTP client of an SSH session on a second session channel of its connection,
// served by the session's task beside the terminal (libssh is not thread-safe, so
// only that task touches the connection). The task calls `step` in every round of
// its loop, which advances the open (channel, subsystem "sftp", INIT/VERSION) and
// then moves requests and answers without waiting; a request queued by a command
// rings the task's doorbell, so that it gets sent.

#include <boost/asio/awaitable.hpp>
#include <chrono>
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
  // True while the open or a request waits for the server's answer: the driver then
  // keeps reading the connection.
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

  session::Connection& connection_;
  std::chrono::steady_clock::time_point deadline_;
  Phase phase_ = Phase::kChannel;
  session::ChannelHandle channel_;
  std::shared_ptr<SftpClient> client_;
  std::shared_ptr<SftpBrowser> browser_;
  platform::DoorbellPtr bell_;
};

}  // namespace ssh::sftp
