#pragma once
// The one shared state of the native side, built once by the set-up hook and alive until
// the process ends. Commands borrow it; tasks that outlive a command take shared handles
// of what they need. Fields are never replaced, only what their locks guard.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "account/records.hpp"
#include "crypto/crypto.hpp"
#include "http/client.hpp"
#include "platform/async_locked.hpp"
#include "platform/async_mutex.hpp"
#include "platform/keychain.hpp"
#include "platform/one_shot.hpp"
#include "ssh/host_owner.hpp"
#include "ssh/known_hosts/trust_registry.hpp"
#include "ssh/session/keepalive.hpp"
#include "ssh/session/session_registry.hpp"
#include "ssh/session/time_limits.hpp"
#include "ssh/sftp/registry.hpp"
#include "ssh/transfer/registry.hpp"
#include "state/network_capture.hpp"
#include "store/store.hpp"
#include "util/guarded.hpp"

namespace database_queries {
class Control;
}

namespace state {

// What stays fixed for the life of the state. The defaults are the desktop's; tests and
// kavo-invoke choose here what they need instead of replacing fields afterwards.
struct Options {
  // The system secret store; the desktop's Secret Service when null.
  std::shared_ptr<platform::Keychain> keychain;
  // The account server's origin; http::kBaseUrl when empty.
  std::string account_base_url;
  ssh::session::KeepAlivePolicy ssh_keepalive;
  std::chrono::milliseconds ssh_auth_timeout = ssh::session::kAuthenticationTimeout;
  // PEM certificates that the decrypting capture alone trusts for servers; the system's
  // store when absent.
  std::optional<std::string> capture_upstream_trust_pem;
  // The wall clock that stamps local record edits; the system's when empty. Tests set
  // one apart from the account server's.
  std::function<std::chrono::system_clock::time_point()> clock;
  CaptureLimits capture_limits;
};

class AppState {
 public:
  // Opens the local store at `database_path`; a failure is fatal ("open local db").
  // The account-server client takes the bearer token kept in the keychain while the
  // store holds "account_user_id"; a token that cannot be read counts as none, and one
  // without a stored user id is removed.
  static std::unique_ptr<AppState> new_in(const std::string& database_path, const std::filesystem::path& data_dir,
                                          Options options = {});

  bool is_logged_in();
  // A copy of the account-server client, so that no lock is held across a request.
  http::Client client_copy();

  // The record key with the client and the sync account of the session it belongs to,
  // or none while locked. All are copied under the key lock, so a sign-in that changes
  // the token cannot pair one account's key with another account's token or records.
  struct SyncSession {
    crypto::RecordKey key;
    http::Client client;
    std::string account;  // the sync account's user id, as the store names it
  };
  std::optional<SyncSession> sync_session();
  // Makes `client` (with its token), `key` and `account` the current session, in one
  // step. REQUIRES: the store's records are already `account`'s (store::use_account).
  void install_sync_session(http::Client client, crypto::RecordKey key, std::string account);
  // Gives the client a new account's bearer token. The record key belonged to the
  // session that ends here and is dropped with it.
  void replace_token(std::string token);

  // The owner of the window's SSH objects; the first call for a label creates it.
  ssh::known_hosts::HostOwner ssh_owner_for_window(const std::string& window_label);
  // Forgets the label's owner and cancels its open host-key questions; answers the
  // owner when there was one.
  std::optional<ssh::known_hosts::HostOwner> release_ssh_owner(const std::string& window_label);

  const std::filesystem::path& data_dir() const { return data_dir_; }
  // The time on this machine's clock (Options::clock). Thread-safe.
  std::chrono::system_clock::time_point now() const {
    return clock_ ? clock_() : std::chrono::system_clock::now();
  }

  // Serialises tool-window creation (fair).
  platform::AsyncMutex window_lock;
  // Serialises the account operations (fair).
  platform::AsyncMutex account_lock;
  // Running API requests: request id → cancel signal. A plain lock, held only for a
  // lookup or an insert: a request registers on the dispatching thread, which cannot wait.
  util::Guarded<std::map<std::string, platform::OneShot<std::monostate>::Sender>> api_requests;
  // Running database queries: request id → their control.
  std::shared_ptr<util::Guarded<std::map<std::string, std::shared_ptr<database_queries::Control>>>> database_queries =
      std::make_shared<util::Guarded<std::map<std::string, std::shared_ptr<database_queries::Control>>>>();
  util::Guarded<store::Store> store;
  // The account-server client (compiled base URL, bearer token).
  util::Guarded<http::Client> client;
  // The record key while unlocked; wiped when dropped. Lock order: sync_key before
  // client, when both are held (the three calls above).
  util::Guarded<std::optional<crypto::RecordKey>> sync_key;
  util::Guarded<bool> logged_in{false};
  // The last published account snapshot.
  util::Guarded<std::optional<account::Snapshot>> snapshot;
  // Trusted host keys ("ssh/known-hosts.json") and the open host-key questions.
  std::shared_ptr<ssh::known_hosts::HostTrustRegistry> host_trust;
  // Interactive SSH sessions.
  ssh::session::SessionRegistry sessions;
  // The SFTP clients of the connected sessions.
  ssh::sftp::SftpRegistry sftp;
  // The transfer queue: selections, tasks and the 2 transfer permits.
  ssh::transfer::TransferRegistry transfers;
  // How idle sessions are checked (tests shorten it through Options).
  const ssh::session::KeepAlivePolicy ssh_keepalive;
  // How long a server may take to answer authentication (tests shorten it through
  // Options).
  const std::chrono::milliseconds ssh_auth_timeout;
  // The system secret store (the Secret Service, or the in-memory twin in tests);
  // it also keeps the account's bearer token.
  const std::shared_ptr<platform::Keychain> keychain;
  // The running network capture, if any. Lock order: this slot, then its event list,
  // then the system-proxy gate.
  platform::AsyncLocked<std::optional<NetworkCaptureRuntime>> network_capture;
  // The JSON tool's document while its window sends it in parts (a big one would
  // otherwise leave the page as one message of megabytes): the parts so far, joined.
  struct TextInParts {
    std::string text;
    std::uint32_t parts = 0;
  };
  util::Guarded<TextInParts> json_tool_parts;
  const std::optional<std::string> capture_upstream_trust_pem;
  // The capture engines' time limits (tests shorten them through Options).
  const CaptureLimits capture_limits;
  // Held while the capture's CA files are made or read (commands::load_capture_ca, on
  // a blocking thread), so that a start and an export at the same moment see one pair.
  // Taken after the capture slot when both are held.
  std::mutex capture_ca;

 private:
  AppState(store::Store store, std::filesystem::path data_dir, Options options);

  std::filesystem::path data_dir_;
  const std::function<std::chrono::system_clock::time_point()> clock_;
  // The sync account whose record key `sync_key` holds. Guarded by sync_key's lock.
  std::string sync_account_;
  util::Guarded<std::map<std::string, util::Uuid>> ssh_owners_;
};

}  // namespace state
