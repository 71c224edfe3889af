#pragma once
#include <string>

#include "util/random.hpp"

namespace ssh::known_hosts {

// The window that owns SSH objects: its label and the id the owner map gave that label.
// A label that is released and used again gets a new id, so objects of a closed window
// never pass to the window that reuses its label.
struct HostOwner {
  std::string window_label;
  util::Uuid window_id;
  friend bool operator==(const HostOwner&, const HostOwner&) = default;
};

}  // namespace ssh::known_hosts
