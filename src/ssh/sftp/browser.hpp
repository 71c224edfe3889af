#pragma once
// The one SFTP client of an SSH session, shared by its listings, file operations and
// transfers (each holds a reference while it works). Besides the protocol client it
// keeps the session's one open remote directory listing (the cursor slot) and the
// lock that keeps the directory walks of uploads apart.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async_locked.hpp"
#include "platform/async_mutex.hpp"
#include "ssh/sftp/client.hpp"
#include "ssh/sftp/sftp_error.hpp"
#include "util/json.hpp"
#include "util/random.hpp"

namespace ssh::sftp {

inline constexpr std::size_t kPageEntries = 200;
inline constexpr std::uint64_t kMaxListedEntries = 10000;
// READDIR answers with no names in a row after which a listing gives up: a server
// that never says EOF must not keep the cursor slot forever.
inline constexpr int kMaxEmptyReads = 16;
inline constexpr std::size_t kMaxDeleteItems = 10000;
inline constexpr std::size_t kMaxDeleteDepth = 64;

enum class RemoteKind { kFile, kDirectory, kSymlink, kOther };
const char* to_string(RemoteKind kind);
RemoteKind kind_of(const Attrs& attrs);

struct RemoteEntry {
  std::string name;
  RemoteKind kind = RemoteKind::kOther;
  std::optional<std::uint64_t> size;
  std::optional<std::string> modified_at;  // RFC 3339, whole seconds, "+00:00"
  util::Json to_json() const;
};

struct DirectoryPage {
  std::string canonical_path;
  std::vector<RemoteEntry> entries;
  std::optional<util::Uuid> next_cursor;
  bool capped = false;
  // Entries left out so far in this listing because their names are not UTF-8 (no
  // path of ours can name them).
  std::uint64_t skipped = 0;
  util::Json to_json() const;
};

// The open listing: dropped without a request, closed through `close_cursor`.
struct DirectoryCursor {
  std::string canonical_path;
  std::string handle;
  std::deque<NameEntry> buffer;
  util::Uuid id;
  std::uint64_t delivered = 0;  // "." and ".." not counted
  bool end_of_directory = false;
  std::uint64_t skipped = 0;  // names that are not UTF-8
};

// Permission refusals of a removal are their own error; every other failure is
// OperationFailed.
SftpError delete_error(const RequestFailure& failure);

class SftpBrowser {
 public:
  // A client whose VERSION came. posix_rename is read from its extensions.
  explicit SftpBrowser(std::shared_ptr<SftpClient> client);

  SftpClient& client() { return *client_; }
  std::shared_ptr<SftpClient> shared_client() { return client_; }
  // The server announced posix-rename@openssh.com with version "1".
  bool posix_rename() const { return posix_rename_; }
  // The saved connection the session was made from (its id as text), which ties a
  // later session of it to what this one left behind; empty when unknown. Set once by
  // the session task before the client is registered, read-only afterwards.
  const std::string& connection() const { return connection_; }
  void set_connection(std::string id) { connection_ = std::move(id); }

  // `path`: "~" or "." (the starting directory), "~/…", or an absolute path.
  // `cursor`: a previous page's next_cursor, or none for a fresh listing.
  net::awaitable<SftpResult<DirectoryPage>> list_directory(std::string path, std::optional<util::Uuid> cursor);

  // Conflict when `path` exists (whatever it is), nothing when the server answers
  // NO_SUCH_FILE, OperationFailed otherwise.
  net::awaitable<SftpResult<>> ensure_absent(std::string path);
  net::awaitable<SftpResult<>> make_directory(std::string parent, std::string name);
  net::awaitable<SftpResult<>> rename(std::string parent, std::string old_name, std::string new_name);
  // Walks the target first (at most 10000 items, 64 levels below it, nothing deleted
  // yet), then deletes from the deepest entry up, re-checking before each deletion
  // that no folder above it turned into something else.
  net::awaitable<SftpResult<>> remove_confirmed(std::string target, bool recursive);

  // Closes the open listing (when no page request holds it) and shuts the client
  // down; the driver's last pump sends what is queued.
  net::awaitable<void> close();

  // Taken only by an upload's directory walk, for the whole walk.
  platform::AsyncMutex directory_creation;

 private:
  // Takes the cursor out of the held slot and sends CLOSE for it, answer ignored.
  void close_cursor(std::optional<DirectoryCursor>& slot);
  net::awaitable<SftpResult<std::string>> resolve_listing_path(const std::string& path);
  net::awaitable<SftpResult<DirectoryPage>> fill_page(std::optional<DirectoryCursor>& slot);

  std::shared_ptr<SftpClient> client_;
  platform::AsyncLocked<std::optional<DirectoryCursor>> cursor_;
  bool posix_rename_ = false;
  std::string connection_;
};

}  // namespace ssh::sftp
