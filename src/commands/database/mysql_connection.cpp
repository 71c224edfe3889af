#include "commands/database/mysql_connection.hpp"

#include <errmsg.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>

#include "util/white_space.hpp"

namespace commands {
namespace {

constexpr std::size_t kMaxHostBytes = 255;
constexpr std::size_t kMaxUserBytes = 128;
constexpr std::size_t kMaxDatabaseBytes = 128;

// mysql_library_init is not thread-safe, and mysql_init runs it on first use.
void init_client_library() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// libmariadb counts whole seconds: a shorter timeout waits one second.
unsigned int connect_timeout_seconds(std::uint64_t ms) {
  return static_cast<unsigned int>(
      std::clamp<std::uint64_t>((ms + 999) / 1000, 1, std::numeric_limits<unsigned int>::max()));
}

unsigned int seconds_option(std::uint64_t seconds) {
  return static_cast<unsigned int>(std::clamp<std::uint64_t>(seconds, 1, std::numeric_limits<unsigned int>::max()));
}

std::string timeout_text(std::uint64_t ms) {
  if (ms < 1000 || ms % 1000 != 0) return std::to_string(ms) + " 毫秒";
  return std::to_string(ms / 1000) + " 秒";
}

// Sets every option the connection depends on; nothing is left to option files or the
// library's defaults where they would differ between versions.
bool apply_options(MYSQL* conn, const MysqlOptions& o) {
  const unsigned int protocol = MYSQL_PROTOCOL_TCP;
  const unsigned int connect_timeout = connect_timeout_seconds(o.connect_timeout_ms);
  const unsigned int read_timeout = seconds_option(static_cast<std::uint64_t>(o.read_timeout.count()));
  const unsigned int write_timeout = seconds_option(static_cast<std::uint64_t>(o.write_timeout.count()));
  const unsigned int no_local_infile = 0;
  const my_bool no_reconnect = 0;
  bool ok = mysql_optionsv(conn, MYSQL_OPT_PROTOCOL, &protocol) == 0 &&
            mysql_optionsv(conn, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout) == 0 &&
            mysql_optionsv(conn, MYSQL_OPT_READ_TIMEOUT, &read_timeout) == 0 &&
            mysql_optionsv(conn, MYSQL_OPT_WRITE_TIMEOUT, &write_timeout) == 0 &&
            mysql_optionsv(conn, MYSQL_OPT_LOCAL_INFILE, &no_local_infile) == 0 &&
            mysql_optionsv(conn, MYSQL_OPT_RECONNECT, &no_reconnect) == 0 &&
            mysql_optionsv(conn, MYSQL_SET_CHARSET_NAME, "utf8mb4") == 0;
  if (!ok || !o.tls) return ok;
  // The enforce switch stops the handshake of a server without TLS only while
  // certificates are verified (see server_offers_tls for the other case).
  const my_bool enforce = 1;
  const my_bool verify = o.tls->verify ? 1 : 0;
  ok = mysql_optionsv(conn, MYSQL_OPT_SSL_ENFORCE, &enforce) == 0 &&
       mysql_optionsv(conn, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify) == 0;
  if (ok && !o.tls->ca_path.empty()) ok = mysql_optionsv(conn, MYSQL_OPT_SSL_CA, o.tls->ca_path.c_str()) == 0;
  if (ok && !o.tls->cert_path.empty() && !o.tls->key_path.empty()) {
    ok = mysql_optionsv(conn, MYSQL_OPT_SSL_CERT, o.tls->cert_path.c_str()) == 0 &&
         mysql_optionsv(conn, MYSQL_OPT_SSL_KEY, o.tls->key_path.c_str()) == 0;
  }
  return ok;
}

constexpr unsigned kClientSsl = 0x0800;

// Reads exactly `size` bytes before `deadline`.
bool read_before(int fd, char* out, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  while (size > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    const ssize_t n = ::recv(fd, out, size, 0);
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// False only when the server's greeting positively lacks the TLS capability; any
// failure to read one answers true and leaves the report to the real connection.
//
// libmariadb 3.3 refuses a server without TLS only while it verifies certificates;
// with verification off it sends the login packet (user name and password proof) in
// plain text first. So when the user turned verification off, the server is asked
// here, on a connection of our own, before libmariadb sends anything.
bool server_offers_tls(const MysqlOptions& o) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(connect_timeout_seconds(o.connect_timeout_ms));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(o.host.c_str(), std::to_string(o.port).c_str(), &hints, &found) != 0) return true;
  std::unique_ptr<addrinfo, util::CFree<&freeaddrinfo>> owner(found);
  for (addrinfo* a = found; a; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) continue;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      int error = 0;
      socklen_t len = sizeof error;
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1 ||
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
        continue;
      }
    }
    // Greeting: 3-byte length, sequence; protocol 10, version\0, id(4), scramble(8),
    // filler(1), capabilities (low 16 bits).
    char header[4];
    if (!read_before(fd, header, sizeof header, deadline)) return true;
    const std::size_t length = static_cast<unsigned char>(header[0]) |
                               static_cast<std::size_t>(static_cast<unsigned char>(header[1])) << 8 |
                               static_cast<std::size_t>(static_cast<unsigned char>(header[2])) << 16;
    if (length > 1024) return true;
    std::string payload(length, '\0');
    if (!read_before(fd, payload.data(), length, deadline) || payload.empty() || payload[0] != 10) return true;
    const std::size_t version_end = payload.find('\0', 1);
    const std::size_t caps = version_end + 1 + 4 + 8 + 1;
    if (version_end == std::string::npos || caps + 2 > payload.size()) return true;
    const unsigned flags = static_cast<unsigned char>(payload[caps]) |
                           static_cast<unsigned>(static_cast<unsigned char>(payload[caps + 1])) << 8;
    return (flags & kClientSsl) != 0;
  }
  return true;
}

}  // namespace

util::Result<MysqlOptions> mysql_options(const MysqlConfig& config) {
  const std::string_view host = util::trim_white_space(config.host);
  if (host.empty() || util::trim_white_space(config.user).empty()) return util::err("MySQL 主机和用户名不能为空");
  if (config.host.size() > kMaxHostBytes || config.user.size() > kMaxUserBytes ||
      config.database.size() > kMaxDatabaseBytes) {
    return util::err("MySQL 连接参数过长");
  }
  MysqlOptions o;
  o.host = host;
  o.port = config.port;
  o.user = config.user;
  o.password = config.password;
  if (auto db = util::trim_white_space(config.database); !db.empty()) o.database = std::string(db);
  o.connect_timeout_ms = config.connect_timeout_ms.value_or(kMysqlDefaultConnectTimeoutMs);
  if (const MysqlSsl* tls = enabled_tls(config)) {
    MysqlTlsOptions t;
    t.ca_path = util::trim_white_space(tls->ca_path);
    t.cert_path = util::trim_white_space(tls->cert_path);
    t.key_path = util::trim_white_space(tls->key_path);
    // One of the two alone is no identity; the connection goes on without one.
    if (t.cert_path.empty() || t.key_path.empty()) {
      t.cert_path.clear();
      t.key_path.clear();
    }
    t.verify = tls->reject_unauthorized;
    o.tls = std::move(t);
  }
  return o;
}

MysqlClientError mysql_client_error(MYSQL* conn) {
  MysqlClientError e;
  e.code = mysql_errno(conn);
  e.text = mysql_error(conn);
  if (e.text.empty()) e.text = "unknown MySQL client error";
  return e;
}

std::string mysql_connect_error_message(const MysqlClientError& error, std::uint64_t timeout_ms) {
  if (error.connect_timed_out) return "连接超时（" + timeout_text(timeout_ms) + "），请检查主机与端口：" + error.text;
  return "无法连接 MySQL：" + error.text;
}

std::string mysql_error_message(const MysqlClientError& error) {
  if (error.code == kMysqlQueryInterrupted) return "查询已取消";
  if (error.code == kMysqlReadOnlyTransaction) return "为保护数据库，MySQL 工具只读取数据，这条语句会修改数据";
  return error.text;
}

util::Result<MysqlConn, MysqlClientError> mysql_open(const MysqlOptions& options) {
  init_client_library();
  MysqlConn conn(mysql_init(nullptr));
  if (!conn) return util::err(MysqlClientError{CR_OUT_OF_MEMORY, "out of memory", false});
  if (!apply_options(conn.get(), options)) return util::err(mysql_client_error(conn.get()));
  const char* database = options.database ? options.database->c_str() : nullptr;
  if (options.tls && !options.tls->verify && !server_offers_tls(options)) {
    return util::err(MysqlClientError{CR_SSL_CONNECTION_ERROR,
                                      "TLS/SSL error: SSL is required, but the server does not support it"});
  }
  const auto started = std::chrono::steady_clock::now();
  if (!mysql_real_connect(conn.get(), options.host.c_str(), options.user.c_str(), options.password.c_str(), database,
                          options.port, nullptr, /*client_flag=*/0)) {
    MysqlClientError e = mysql_client_error(conn.get());
    // libmariadb gives a connect that ran out of time the code of a refused one, with the
    // errno of the pending connect in its text, and a server that never greets a lost
    // connection; only the time spent tells them apart.
    const auto waited = std::chrono::steady_clock::now() - started;
    const auto limit = std::chrono::seconds(connect_timeout_seconds(options.connect_timeout_ms));
    e.connect_timed_out = (e.code == CR_CONNECTION_ERROR || e.code == CR_CONN_HOST_ERROR || e.code == CR_SERVER_LOST) &&
                          waited >= limit - std::chrono::milliseconds(50);
    return util::err(std::move(e));
  }
  // Whatever happened during the handshake, a connection that went plain must not carry
  // the statement and its rows in the open.
  if (options.tls && mysql_get_ssl_cipher(conn.get()) == nullptr) {
    return util::err(MysqlClientError{CR_SSL_CONNECTION_ERROR, "TLS is required but the server did not use it", false});
  }
  return conn;
}

util::Result<MysqlConn> mysql_connection(const MysqlOptions& options) {
  auto conn = mysql_open(options);
  if (!conn) return util::err(mysql_connect_error_message(conn.error(), options.connect_timeout_ms));
  return std::move(*conn);
}

util::Result<MysqlConn> mysql_connection(const MysqlConfig& config) {
  auto options = mysql_options(config);
  if (!options) return util::err(std::move(options).error());
  return mysql_connection(*options);
}

util::Result<MysqlConn> mysql_read_only_connection(const MysqlOptions& options) {
  auto conn = mysql_connection(options);
  if (!conn) return conn;
  if (mysql_real_query(conn->get(), kMysqlReadOnlySql, std::char_traits<char>::length(kMysqlReadOnlySql)) != 0) {
    return util::err("无法将 MySQL 会话设为只读：" + mysql_error_message(conn->get()));
  }
  return conn;
}

}  // namespace commands
