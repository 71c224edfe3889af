#include "ssh/sftp/channel_link.hpp"


namespace ssh::sftp {
namespace {

class ChannelStream final : public ByteStream {
 public:
  explicit ChannelStream(ssh_channel channel) : channel_(channel) {}
  long read_some(std::span<std::uint8_t> out) override {
    // Asked for the whole room (a timeout of 0 does not wait), libssh opens the
    // channel's window that wide; its nonblocking read asks only for what it holds,
    // which leaves the window at libssh's 1.25 MB and stalls the server's answers
    // for a round trip whenever it runs out.
    const int n = ssh_channel_read_timeout(channel_, out.data(), static_cast<std::uint32_t>(out.size()), 0, 0);
    if (n > 0) return n;
    if (n == SSH_AGAIN) return 0;
    if (n < 0 || ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_)) return -1;
    return 0;
  }
  long write_some(std::span<const std::uint8_t> in) override {
    if (!ssh_channel_is_open(channel_)) return -1;
    const int n = ssh_channel_write(channel_, in.data(), static_cast<std::uint32_t>(in.size()));
    if (n == SSH_AGAIN) return 0;  // a key exchange under way
    return n < 0 ? -1 : n;
  }

 private:
  ssh_channel channel_;
};

}  // namespace

SftpChannelLink::SftpChannelLink(session::Connection& connection, std::chrono::milliseconds open_limit)
    : connection_(connection), deadline_(std::chrono::steady_clock::now() + open_limit) {}

SftpChannelLink::~SftpChannelLink() { close(); }

SftpChannelLink::Step SftpChannelLink::fail() {
  close();
  return Step::kFailed;
}

SftpChannelLink::Step SftpChannelLink::step() {
  if (phase_ == Phase::kDone) return Step::kNone;
  if (phase_ < Phase::kRunning && std::chrono::steady_clock::now() >= deadline_) return fail();
  if (phase_ == Phase::kChannel) {
    if (!channel_) channel_.reset(ssh_channel_new(connection_.get()));
    if (!channel_) return fail();
    const int rc = ssh_channel_open_session(channel_.get());
    if (rc == SSH_AGAIN) return Step::kNone;
    if (rc != SSH_OK) return fail();
    phase_ = Phase::kSubsystem;
  }
  if (phase_ == Phase::kSubsystem) {
    // The server's answer is awaited: a server without the subsystem refuses here,
    // rather than by silence to INIT.
    const int rc = ssh_channel_request_subsystem(channel_.get(), "sftp");
    if (rc == SSH_AGAIN) return Step::kNone;
    if (rc != SSH_OK) return fail();
    client_ = std::make_shared<SftpClient>();
    if (bell_) client_->ring_on_outbound(bell_);
    client_->start();
    phase_ = Phase::kVersion;
  }
  ChannelStream stream(channel_.get());
  const bool alive = client_->pump(stream);
  if (phase_ == Phase::kVersion) {
    if (!alive) return fail();
    if (!client_->version_received()) return Step::kNone;
    client_->set_request_timeout(kRequestTimeout);
    browser_ = std::make_shared<SftpBrowser>(client_);
    phase_ = Phase::kRunning;
    return Step::kOpened;
  }
  if (!alive) close();
  return Step::kNone;
}

void SftpChannelLink::ring_on_requests(platform::DoorbellPtr bell) {
  bell_ = std::move(bell);
}

void SftpChannelLink::close() {
  if (phase_ == Phase::kDone) return;
  phase_ = Phase::kDone;
  if (client_) {
    client_->shut_down();
    if (channel_ && ssh_channel_is_open(channel_.get())) {
      ChannelStream stream(channel_.get());
      (void)client_->pump(stream);
    }
  }
  if (channel_) {
    if (ssh_channel_is_open(channel_.get())) ssh_channel_close(channel_.get());
    channel_.reset();
  }
}

bool SftpChannelLink::awaiting_server() const {
  if (phase_ == Phase::kDone) return false;
  return opening() || (client_ && client_->awaiting_answers());
}

}  // namespace ssh::sftp
