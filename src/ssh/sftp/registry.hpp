#pragma once
// The SFTP clients of the open sessions: session id → (owner, shared client). A cheap
// handle; copies share the map. The lock is held only for a lookup, an insert or a
// removal, never across a request.

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>

#include "platform/async_locked.hpp"
#include "ssh/host_owner.hpp"
#include "ssh/sftp/browser.hpp"
#include "util/random.hpp"

namespace ssh::sftp {

class SftpRegistry {
 public:
  SftpRegistry() : map_(std::make_shared<platform::AsyncLocked<Map>>()) {}

  // Replaces (and drops) an entry already stored under the id.
  net::awaitable<void> insert(util::Uuid session_id, known_hosts::HostOwner owner,
                              std::shared_ptr<SftpBrowser> browser);
  // Whatever its owner; null when none was registered.
  net::awaitable<std::shared_ptr<SftpBrowser>> remove(util::Uuid session_id);
  // NotReady without an entry, WrongOwner for another owner's entry.
  net::awaitable<SftpResult<std::shared_ptr<SftpBrowser>>> get(known_hosts::HostOwner owner, util::Uuid session_id);

 private:
  struct Entry {
    known_hosts::HostOwner owner;
    std::shared_ptr<SftpBrowser> browser;
  };
  using Map = std::map<util::Uuid, Entry>;
  std::shared_ptr<platform::AsyncLocked<Map>> map_;
};

}  // namespace ssh::sftp
