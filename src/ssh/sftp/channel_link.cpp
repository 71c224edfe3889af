#include "ssh/sftp/channel_link.hpp"

namespace ssh::sftp {
namespace {

// The channel's receive window is opened as wide as a download's reads in flight on a
// fast link (8 MiB), and topped up again after each quarter of it has come in.
constexpr std::uint32_t kWindowBytes = 8 * 1024 * 1024;
constexpr std::uint64_t kWindowTopUpBytes = 2 * 1024 * 1024;

// The sending side of the channel. Answers come in through the channel's data
// callback instead (see on_data).
class ChannelStream final : public ByteStream {
 public:
  explicit ChannelStream(ssh_channel channel) : channel_(channel) {}
  long read_some(std::span<std::uint8_t>) override { return 0; }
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

int SftpChannelLink::on_data(ssh_session, ssh_channel, void* data, std::uint32_t len, int is_stderr, void* self) {
  auto* link = static_cast<SftpChannelLink*>(self);
  // The server's diagnostics are not part of the protocol: dropped, which also gives
  // their room in the window back.
  if (is_stderr != 0 || !link->client_) return static_cast<int>(len);
  const std::size_t taken = link->client_->feed(std::span<const std::uint8_t>(static_cast<std::uint8_t*>(data), len));
  link->since_top_up_ += taken;
  return static_cast<int>(taken);
}

bool SftpChannelLink::top_up_window() {
  if (window_opened_ && since_top_up_ < kWindowTopUpBytes) return true;
  window_opened_ = true;
  since_top_up_ = 0;
  // libssh keeps the window at 1.25 MB (less than a download's reads in flight, which
  // would stall the server for a round trip whenever it runs out) unless a read asks
  // for more. A read of the standard error stream (which the data callback leaves
  // empty) opens it without taking any answer's bytes; a timeout of 0 does not wait.
  const int n = ssh_channel_read_timeout(channel_.get(), window_scratch_.get(), kWindowBytes, 1, 0);
  return n >= 0 || n == SSH_AGAIN;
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
    // From here on libssh hands every answer's bytes to the client in place, inside
    // whichever call takes in the packets (the driver's look at the socket): no copy
    // into a buffer of ours, no extra look at the socket per read.
    callbacks_.userdata = this;
    callbacks_.channel_data_function = &SftpChannelLink::on_data;
    ssh_callbacks_init(&callbacks_);
    if (ssh_add_channel_callbacks(channel_.get(), &callbacks_) != SSH_OK) return fail();
    window_scratch_ = std::make_unique_for_overwrite<std::uint8_t[]>(kWindowBytes);
    client_->start();
    phase_ = Phase::kVersion;
  }
  ChannelStream stream(channel_.get());
  bool alive = client_->flush(stream) && top_up_window();
  alive = alive && !ssh_channel_is_eof(channel_.get()) && !ssh_channel_is_closed(channel_.get());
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
      (void)client_->flush(stream);
    }
  }
  if (channel_) {
    if (callbacks_.userdata != nullptr) ssh_remove_channel_callbacks(channel_.get(), &callbacks_);
    if (ssh_channel_is_open(channel_.get())) ssh_channel_close(channel_.get());
    channel_.reset();
  }
}

bool SftpChannelLink::awaiting_server() const {
  if (phase_ == Phase::kDone) return false;
  return opening() || (client_ && client_->awaiting_answers());
}

}  // namespace ssh::sftp
