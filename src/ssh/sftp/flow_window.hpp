#pragma once
// How many bulk requests (a copy's READs or WRITEs) to keep outstanding, sized to the
// link: the window grows while answers come back about as fast as they can, and
// shrinks once they come back later because they queued behind each other somewhere
// on the way. On loopback or a fast link it soon reaches the maximum; on a slow link
// it stays at one or two requests, so that the copy neither runs into the request time
// limit nor keeps a browsing request queued behind seconds of its data.
//
// Not thread-safe: one copy feeds it (under the copy's own lock where it has one).

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>

namespace ssh::sftp {

class FlowWindow {
 public:
  using Clock = std::chrono::steady_clock;
  // Queueing delay above the shortest round trip seen that the window accepts.
  static constexpr Clock::duration kTarget = std::chrono::milliseconds(100);

  explicit FlowWindow(std::size_t initial = 2, std::size_t max = 64)
      : max_(static_cast<double>(max)), window_(std::clamp(static_cast<double>(initial), 1.0, max_)) {}

  std::size_t size() const { return static_cast<std::size_t>(window_); }

  // One answer came, `round_trip` after its request was handed to the stream.
  void on_answer(Clock::duration round_trip, Clock::time_point now = Clock::now()) {
    if (round_trip <= Clock::duration::zero()) return;
    recent_[next_++ % recent_.size()] = round_trip;
    seen_ = std::min(seen_ + 1, recent_.size());
    base_ = std::min(base_, round_trip);
    // While the window doubles, the first late answer ends that; later, the shortest of
    // the last few decides: one late answer (a busy machine) is no queue.
    Clock::duration current = round_trip;
    if (!growing_fast_) {
      for (std::size_t i = 0; i < seen_; ++i) current = std::min(current, recent_[i]);
    }
    if (current <= base_ + kTarget) {
      window_ = std::min(max_, window_ + (growing_fast_ ? 1.0 : 1.0 / window_));
      return;
    }
    growing_fast_ = false;
    // At most one cut per round trip: the answers of requests sent before the cut
    // still show the old queue.
    if (now - last_cut_ < current) return;
    last_cut_ = now;
    const double keep = std::chrono::duration<double>(base_ + kTarget) / std::chrono::duration<double>(current);
    window_ = std::clamp(window_ * keep, 1.0, max_);
  }

 private:
  double max_;
  double window_;
  bool growing_fast_ = true;
  Clock::duration base_ = Clock::duration::max();
  std::array<Clock::duration, 3> recent_{};
  std::size_t next_ = 0, seen_ = 0;
  Clock::time_point last_cut_{};
};

}  // namespace ssh::sftp
