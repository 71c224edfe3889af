/*
 * Reads and writes the trusted host key store as a versioned JSON document. load_known_hosts reads
 * at most one byte past the size cap, decodes through a record schema that refuses unknown fields,
 * then rebuilds every record through KnownHost::make and rejects repeated identities.
 * save_known_hosts applies the same rebuild and repeat check, builds the JSON by hand, and checks
 * the serialised size against the same cap before replacing the file. Both functions read or write
 * the whole file at once and keep no state between calls.
 */
#include "ssh/known_hosts/trust_file.hpp"

#include <set>

#include "record/record.hpp"
#include "ssh/config/file_io.hpp"
#include "util/json.hpp"

namespace ssh::known_hosts {
namespace {

// One stored record as decoded from disk; with kRefuse an unknown field makes the decode, and so
// the whole load, fail.
struct StoredHost {
  std::string host;
  std::uint16_t port = 0;
  std::string algorithm;
  std::string key_base64;
  static constexpr std::string_view kRecordName = "StoredHost";
  static constexpr record::Unknown kUnknown = record::Unknown::kRefuse;
  template <class F>
  static void fields(F& f, StoredHost& r) {
    f.required("host", r.host);
    f.required("port", r.port);
    f.required("algorithm", r.algorithm);
    f.required("key_base64", r.key_base64);
  }
};

struct KnownHostsFile {
  std::uint32_t version = 0;
  std::vector<StoredHost> hosts;
  static constexpr std::string_view kRecordName = "KnownHostsFile";
  static constexpr record::Unknown kUnknown = record::Unknown::kRefuse;
  template <class F>
  static void fields(F& f, KnownHostsFile& r) {
    f.required("version", r.version);
    f.required("hosts", r.hosts);
  }
};

HostKeyError error(HostKeyError::Kind kind) { return host_error(kind); }

}  // namespace

util::Result<std::vector<KnownHost>, HostKeyError> load_known_hosts(const std::filesystem::path& path) {
  // Asking for one byte more than the cap separates "exactly at the cap" from "over it": a file of
  // 2 MiB is accepted, while 2 MiB + 1 bytes read means the file is larger and is refused below.
  auto read = config::read_capped(path, kMaxKnownHostsBytes + 1);
  if (!read) return util::err(error(HostKeyError::Kind::Storage));
  // A successful read with nothing inside means the file does not exist, which is an empty trust
  // list rather than an error.
  if (!*read) return std::vector<KnownHost>{};
  const std::string& bytes = **read;
  if (bytes.size() > kMaxKnownHostsBytes) return util::err(error(HostKeyError::Kind::InvalidStore));

  auto file = record::decode_text<KnownHostsFile>(bytes);
  // Only version 1 is understood; a decode failure, any other version or more than kMaxKnownHosts
  // records all collapse into InvalidStore.
  if (!file || file->version != 1 || file->hosts.size() > kMaxKnownHosts) {
    return util::err(error(HostKeyError::Kind::InvalidStore));
  }
  std::vector<KnownHost> out;
  out.reserve(file->hosts.size());
  std::set<HostIdentity> seen;
  for (auto& record : file->hosts) {
    auto blob = base64_decode(record.key_base64);
    if (!blob) return util::err(error(HostKeyError::Kind::InvalidStore));
    auto host = KnownHost::make(record.host, record.port, record.algorithm, std::move(*blob));
    // A second record with an identity already seen invalidates the whole file, even when its
    // algorithm or key differ from the first.
    if (!host || !seen.insert(host->identity()).second) return util::err(error(HostKeyError::Kind::InvalidStore));
    out.push_back(std::move(*host));
  }
  return out;
}

util::Result<void, HostKeyError> save_known_hosts(const std::filesystem::path& path,
                                                  const std::vector<KnownHost>& hosts) {
  if (hosts.size() > kMaxKnownHosts) return util::err(error(HostKeyError::Kind::InvalidStore));
  util::Json records = util::Json::array();
  std::set<HostIdentity> seen;
  for (const auto& entry : hosts) {
    // Each entry is rebuilt with the same checks load applies, so a save never writes a file that
    // a later load would refuse; make's own error is returned unchanged.
    auto checked = KnownHost::make(entry.host(), entry.port(), entry.algorithm(), entry.key_blob());
    if (!checked) return util::err(std::move(checked).error());
    if (!seen.insert(checked->identity()).second) return util::err(error(HostKeyError::Kind::InvalidStore));
    util::Json r = util::Json::object();
    r["host"] = checked->host();
    r["port"] = checked->port();
    r["algorithm"] = checked->algorithm();
    r["key_base64"] = base64_encode(checked->key_blob().data(), checked->key_blob().size());
    records.push_back(std::move(r));
  }
  util::Json root = util::Json::object();
  root["version"] = 1;
  root["hosts"] = std::move(records);
  std::string text;
  // Any exception thrown while serialising is reported as Storage instead of leaving the function.
  try {
    text = root.dump(2);
  } catch (const std::exception&) {
    return util::err(error(HostKeyError::Kind::Storage));
  }
  // The same byte cap that load enforces, so whatever is written can be read back.
  if (text.size() > kMaxKnownHostsBytes) return util::err(error(HostKeyError::Kind::InvalidStore));
  if (auto written = config::replace_file(path, text); !written) return util::err(error(HostKeyError::Kind::Storage));
  return {};
}

}  // namespace ssh::known_hosts
