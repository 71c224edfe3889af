/*
 * Keeps each session's browser and owner in one map behind an async lock: insert replaces any
 * entry, remove hands the browser back whoever owns it, and get checks the owner before handing
 * the browser out.
 */
#include "ssh/sftp/registry.hpp"

namespace ssh::sftp {

net::awaitable<void> SftpRegistry::insert(util::Uuid session_id, known_hosts::HostOwner owner,
                                          std::shared_ptr<SftpBrowser> browser) {
  std::shared_ptr<SftpBrowser> replaced;
  {
    auto map = co_await map_->lock();
    auto& entry = (*map)[session_id];
    // The previous browser moves into `replaced`, which is declared outside the locked block, so
    // it is dropped only after the lock has been released.
    replaced = std::exchange(entry.browser, std::move(browser));
    entry.owner = std::move(owner);
  }
}

net::awaitable<std::shared_ptr<SftpBrowser>> SftpRegistry::remove(util::Uuid session_id) {
  auto map = co_await map_->lock();
  auto it = map->find(session_id);
  if (it == map->end()) co_return nullptr;
  auto browser = std::move(it->second.browser);
  map->erase(it);
  co_return browser;
}

net::awaitable<SftpResult<std::shared_ptr<SftpBrowser>>> SftpRegistry::get(known_hosts::HostOwner owner,
                                                                           util::Uuid session_id) {
  auto map = co_await map_->lock();
  auto it = map->find(session_id);
  if (it == map->end()) co_return util::err(SftpError::NotReady);
  if (!(it->second.owner == owner)) co_return util::err(SftpError::WrongOwner);
  co_return it->second.browser;
}

}  // namespace ssh::sftp
