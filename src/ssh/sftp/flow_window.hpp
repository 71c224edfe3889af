#pragma once
// How many bulk requests (a copy's READs or WRITEs) to keep outstanding, sized to the
// link: the window grows while answers come back about as fast as they can, and
// shrinks once they come back later because they queued behind each other somewhere
// on the way. On loopback or a fast link it soon reaches the maximum; on a slow link
// it stays at one or two requests, so that the copy neither runs into the request time
// limit nor keeps a browsing request queued behind seconds of its data.
//
// A late answer alone is no queue: on a busy machine one pause of the server or of
// this process delays every answer in flight at that moment. The window shrinks only
// when an answer to a request sent after the first late answer is late too (the delay
// outlived the requests it hit); an answer on time to such a request ends the
// suspicion, and the window goes on growing where it stood.
//
// An answer may count for several units (a READ of many chunks' worth): the window
// then grows as it would for that many answers of one unit each.
//
// Not thread-safe: one copy feeds it (under the copy's own lock where it has one).

#include <algorithm>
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

  // Lets the window grow on up to `max` (never lowers the ceiling): for a copy that
  // has shown the link fast at the first ceiling.
  void raise_max(std::size_t max) { max_ = std::max(max_, static_cast<double>(max)); }

  // One answer came, `round_trip` after its request (worth `units`) was handed to the
  // stream.
  void on_answer(Clock::duration round_trip, Clock::time_point now = Clock::now(), std::size_t units = 1) {
    if (round_trip <= Clock::duration::zero()) return;
    base_ = std::min(base_, round_trip);
    const Clock::time_point sent = now - round_trip;
    // Only a request sent after the suspicion began tells whether the delay lasts.
    const bool tells = sent >= suspect_since_;
    if (round_trip <= base_ + kTarget) {
      if (tells) suspect_since_ = kNone;
      // While the window doubles it grows by one for each answer, later by one for
      // each window's worth; not while a delay is being looked at.
      const double step = static_cast<double>(units) * (growing_fast_ ? 1.0 : 1.0 / window_);
      if (suspect_since_ == kNone) window_ = std::min(max_, window_ + step);
      return;
    }
    if (suspect_since_ == kNone) {
      suspect_since_ = now;
      return;
    }
    if (!tells) return;  // the same delay, seen on another request already under way
    // The delay lasts: a queue. Shrink to what the link carries within the target; the
    // answers to requests sent before this cut still show the old queue, so the next
    // cut waits for a request sent after it.
    growing_fast_ = false;
    suspect_since_ = now;
    const double keep = std::chrono::duration<double>(base_ + kTarget) / std::chrono::duration<double>(round_trip);
    window_ = std::clamp(window_ * keep, 1.0, max_);
  }

 private:
  double max_;
  double window_;
  bool growing_fast_ = true;
  Clock::duration base_ = Clock::duration::max();
  static constexpr Clock::time_point kNone = Clock::time_point::max();
  Clock::time_point suspect_since_ = kNone;  // when a late answer was first seen, until cleared
};

}  // namespace ssh::sftp
