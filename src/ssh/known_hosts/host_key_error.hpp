#pragma once
// The one failure type of host-key handling: storage, validation and the user's
// decisions. Its text is the user-facing message; `Changed` also carries both
// fingerprints so the interface can show what differs.

#include <string>
#include <string_view>

namespace ssh::known_hosts {

struct HostKeyError {
  enum class Kind {
    InvalidHost,
    InvalidPort,
    InvalidAlgorithm,
    InvalidKey,
    Changed,
    Rejected,
    DecisionTimeout,
    DecisionCanceled,
    WrongOwner,
    UnknownChallenge,
    PublisherClosed,
    InvalidStore,
    Storage,
  };
  Kind kind = Kind::Storage;
  // Only for Kind::Changed: the stored key's and the presented key's fingerprints.
  std::string old_fingerprint_sha256;
  std::string new_fingerprint_sha256;

  static HostKeyError changed(std::string old_fp, std::string new_fp) {
    return HostKeyError{Kind::Changed, std::move(old_fp), std::move(new_fp)};
  }
  std::string_view text() const;
  friend bool operator==(const HostKeyError&, const HostKeyError&) = default;
};

inline HostKeyError host_error(HostKeyError::Kind kind) { return HostKeyError{kind, {}, {}}; }

}  // namespace ssh::known_hosts
