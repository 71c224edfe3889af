#include "commands/database/postgres_connection.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "util/random.hpp"
#include "util/unique_fd.hpp"
#include "util/white_space.hpp"

namespace commands {
namespace {

using Bio = std::unique_ptr<BIO, util::CFree<&BIO_free>>;
using X509Ptr = std::unique_ptr<X509, util::CFree<&X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, util::CFree<&EVP_PKEY_free>>;

constexpr std::uint64_t kMinTimeoutMs = 1000;
constexpr std::uint64_t kMaxTimeoutMs = 120000;

std::string openssl_error() {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

util::Result<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::err(std::error_code(errno, std::generic_category()).message());
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return util::err(std::error_code(errno, std::generic_category()).message());
  return out.str();
}

// A file handed to libpq (which reads it only while connecting) that exists only in
// this process's memory: a sealed memfd, named through /proc/self/fd. Nothing reaches a
// disk, so no copy of a private key outlives the process, even when it is killed while
// connecting. libpq accepts it as a key file: it is a regular file of ours, mode 0600.
class MemoryFile {
 public:
  static util::Result<MemoryFile> make(const char* name, const std::string& bytes) {
    util::UniqueFd fd(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) return util::err(std::string("memfd_create: ") + std::strerror(errno));
    if (::fchmod(fd.get(), 0600) != 0) return util::err(std::string("fchmod: ") + std::strerror(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return util::err(std::string("write: ") + std::strerror(errno));
      done += static_cast<std::size_t>(n);
    }
    constexpr int kSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
    if (::fcntl(fd.get(), F_ADD_SEALS, kSeals) != 0) return util::err(std::string("seal: ") + std::strerror(errno));
    return MemoryFile(std::move(fd));
  }
  // Good while this object lives, in this process only.
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_.get()); }

 private:
  explicit MemoryFile(util::UniqueFd fd) : fd_(std::move(fd)) {}
  util::UniqueFd fd_;
};

// A name that never exists: points libpq's default files (~/.postgresql/...) nowhere.
constexpr const char* kAbsent = "/proc/self/fd/-1";

// The CA file as PEM: PEM first (every certificate in it), then one DER certificate.
util::Result<std::string> ca_as_pem(const std::string& bytes) {
  std::string pem;
  {
    Bio in(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    while (X509Ptr cert{PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)}) {
      Bio out(BIO_new(BIO_s_mem()));
      PEM_write_bio_X509(out.get(), cert.get());
      char* data = nullptr;
      long len = BIO_get_mem_data(out.get(), &data);
      pem.append(data, static_cast<std::size_t>(len));
    }
    ERR_clear_error();
  }
  if (!pem.empty()) return pem;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())));
  if (!cert) return util::err(openssl_error());
  Bio out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(out.get(), cert.get());
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

int no_passphrase(char*, int, int, void*) { return 0; }

// The client certificate must match the unencrypted private key.
util::Status check_identity(const std::string& cert_pem, const std::string& key_pem) {
  Bio cert_in(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  X509Ptr cert(PEM_read_bio_X509(cert_in.get(), nullptr, nullptr, nullptr));
  if (!cert) return util::err(openssl_error());
  Bio key_in(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(key_in.get(), nullptr, &no_passphrase, nullptr));
  if (!key) return util::err(openssl_error());
  if (X509_check_private_key(cert.get(), key.get()) != 1) return util::err(openssl_error());
  return {};
}

struct Params {
  std::vector<std::string> keys, values;
  void set(std::string k, std::string v) {
    keys.push_back(std::move(k));
    values.push_back(std::move(v));
  }
};

bool numeric_address(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// libpq reads PGHOSTADDR only when hostaddr is not given, and an empty value counts as
// not given. For a named host, resolve it here so the environment cannot redirect it.
util::Status set_host(Params& params, const std::string& host) {
  const char* env = std::getenv("PGHOSTADDR");
  if (numeric_address(host)) {
    params.set("host", host);
    params.set("hostaddr", host);
    return {};
  }
  if (env == nullptr || *env == '\0' || host.starts_with('/')) {
    params.set("host", host);
    return {};
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    return util::err("无法连接 PostgreSQL：" + std::string(gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, util::CFree<&freeaddrinfo>> owner(found);
  std::string hosts, addrs;
  for (addrinfo* a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* src = a->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if (!inet_ntop(a->ai_family, src, text, sizeof text)) continue;
    hosts += (hosts.empty() ? "" : ",") + host;
    addrs += (addrs.empty() ? "" : ",") + std::string(text);
  }
  params.set("host", hosts);
  params.set("hostaddr", addrs);
  return {};
}

std::string port_list(std::uint16_t port, const std::string& hosts) {
  // One port per host entry, as libpq wants for a list.
  std::string out = std::to_string(port);
  for (char c : hosts) {
    if (c == ',') out += "," + std::to_string(port);
  }
  return out;
}

std::string trim_newlines(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

util::Result<PgConn> postgres_connection(const PostgresConfig& config) {
  const std::string host(util::trim_white_space(config.host));
  const std::string user(util::trim_white_space(config.user));
  const std::string database(util::trim_white_space(config.database));
  if (host.empty() || user.empty()) return util::err("PostgreSQL 主机和用户名不能为空");
  if (config.host.size() > 255 || config.user.size() > 128 || config.database.size() > 128) {
    return util::err("PostgreSQL 连接参数过长");
  }
  const std::uint64_t timeout_ms = config.connect_timeout_ms.value_or(kDefaultConnectTimeoutMs);
  if (timeout_ms < kMinTimeoutMs || timeout_ms > kMaxTimeoutMs) {
    return util::err("连接超时必须在 1 秒 到 120 秒 之间");
  }

  const std::string absent = kAbsent;
  // The files libpq reads while connecting; closed (and gone) when this call returns.
  std::vector<MemoryFile> files;
  auto hand_over = [&files](const char* name, const std::string& bytes) -> util::Result<std::string> {
    auto file = MemoryFile::make(name, bytes);
    if (!file) return util::err(std::move(file).error());
    files.push_back(std::move(*file));
    return files.back().path();
  };

  Params params;
  if (auto st = set_host(params, host); !st) return util::err(std::move(st).error());
  params.set("port", port_list(config.port, params.values[0]));
  params.set("user", user);
  // Password authentication never accepts an empty password, and libpq would fill an
  // empty one from PGPASSWORD or the password file: send an unguessable stand-in.
  params.set("password", config.password.empty() ? util::random_alphanumeric(40) : config.password);
  params.set("dbname", database.empty() ? user : database);  // the server's own default
  // libpq counts whole seconds.
  params.set("connect_timeout", std::to_string((timeout_ms + 999) / 1000));
  params.set("application_name", kPostgresApplicationName);
  params.set("client_encoding", "UTF8");
  params.set("options", "-c client_encoding=UTF8");
  params.set("passfile", absent);
  params.set("gssencmode", "disable");
  params.set("krbsrvname", "postgres");
  params.set("channel_binding", "prefer");
  params.set("target_session_attrs", "any");
  params.set("sslcompression", "0");
  params.set("sslsni", "1");
  params.set("ssl_min_protocol_version", "TLSv1.2");
  params.set("ssl_max_protocol_version", "TLSv1.3");
  params.set("sslcrl", absent);
  params.set("sslcrldir", absent);

  const MysqlSsl* tls = enabled_tls(config);
  std::string root = absent, cert = absent, key = absent;
  if (tls) {
    const std::string ca_path(util::trim_white_space(tls->ca_path));
    const std::string cert_path(util::trim_white_space(tls->cert_path));
    const std::string key_path(util::trim_white_space(tls->key_path));
    if (cert_path.empty() != key_path.empty()) return util::err("PostgreSQL 客户端证书和私钥必须同时提供");
    std::string ca_pem;
    if (!ca_path.empty()) {
      auto bytes = read_file(ca_path);
      if (!bytes) return util::err("无法读取 CA 证书：" + bytes.error());
      auto pem = ca_as_pem(*bytes);
      if (!pem) return util::err("无法解析 CA 证书：" + pem.error());
      ca_pem = std::move(*pem);
    }
    if (!cert_path.empty()) {
      auto cert_bytes = read_file(cert_path);
      if (!cert_bytes) return util::err("无法读取客户端证书：" + cert_bytes.error());
      auto key_bytes = read_file(key_path);
      if (!key_bytes) return util::err("无法读取客户端私钥：" + key_bytes.error());
      if (auto st = check_identity(*cert_bytes, *key_bytes); !st) {
        return util::err("无法解析 PostgreSQL 客户端证书或私钥：" + st.error());
      }
      // Private copies: libpq refuses a key file that others may read.
      auto c = hand_over("client.crt", *cert_bytes);
      auto k = c ? hand_over("client.key", *key_bytes) : c;
      if (!c || !k) return util::err("无法创建 PostgreSQL TLS 配置：" + (c ? k.error() : c.error()));
      cert = *c;
      key = *k;
    }
    if (tls->reject_unauthorized) {
      // libpq 15 trusts only one root file: the system's roots plus the given CA.
      auto system = read_file(X509_get_default_cert_file());
      auto r = hand_over("root.crt", (system ? *system : std::string()) + "\n" + ca_pem);
      if (!r) return util::err("无法创建 PostgreSQL TLS 配置：" + r.error());
      root = *r;
    }
    // verify-full checks the chain and the host name; require with no root file checks
    // neither. Neither falls back to plain text.
    params.set("sslmode", tls->reject_unauthorized ? "verify-full" : "require");
  } else {
    params.set("sslmode", "disable");
  }
  params.set("sslrootcert", root);
  params.set("sslcert", cert);
  params.set("sslkey", key);

  std::vector<const char*> keys, values;
  for (std::size_t i = 0; i < params.keys.size(); ++i) {
    keys.push_back(params.keys[i].c_str());
    values.push_back(params.values[i].c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PgConn conn(PQconnectdbParams(keys.data(), values.data(), /*expand_dbname=*/0));
  if (!conn) return util::err("无法连接 PostgreSQL：out of memory");
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    return util::err("无法连接 PostgreSQL：" + trim_newlines(PQerrorMessage(conn.get())));
  }
  return conn;
}

bool is_query_canceled(const PGresult* result) {
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  return state && std::string_view(state) == "57014";
}

std::string postgres_error_message(const PGresult* result, const PGconn* conn) {
  if (result) {
    if (is_query_canceled(result)) return "查询已取消";
    std::string text = PQresultErrorMessage(result);
    if (!text.empty()) return trim_newlines(std::move(text));
  }
  return trim_newlines(conn ? PQerrorMessage(conn) : "unknown PostgreSQL error");
}

PgResult postgres_exec(PGconn* conn, const char* sql, int n_params, const char* const* params) {
  return PgResult(PQexecParams(conn, sql, n_params, nullptr, params, nullptr, nullptr, 0));
}

bool postgres_ok(const PGresult* result) {
  auto status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

}  // namespace commands
