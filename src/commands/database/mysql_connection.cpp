#include "commands/database/mysql_connection.hpp"

#include <errmsg.h>

#include <algorithm>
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

unsigned int seconds_option(std::uint64_t seconds) {
  return static_cast<unsigned int>(
      std::clamp<std::uint64_t>(seconds, 1, std::numeric_limits<unsigned int>::max()));
}

std::string timeout_text(std::uint64_t ms) {
  if (ms < 1000 || ms % 1000 != 0) return std::to_string(ms) + " 毫秒";
  return std::to_string(ms / 1000) + " 秒";
}

// Sets every option the connection depends on; nothing is left to option files or the
// library's defaults where they would differ between versions.
bool apply_options(MYSQL* conn, const MysqlOptions& o) {
  const unsigned int protocol = MYSQL_PROTOCOL_TCP;
  // libmariadb counts whole seconds: a shorter timeout waits one second.
  const unsigned int connect_timeout = seconds_option((o.connect_timeout_ms + 999) / 1000);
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
  // Without the enforce switch libmariadb quietly goes on in plain text when the server
  // does not offer TLS; with it the handshake stops before the credentials are sent.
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
  // libmariadb reports a connect that ran out of time as a failed connect carrying
  // ETIMEDOUT, the same code as a refused one; only the errno in the text differs.
  e.connect_timed_out = (e.code == CR_CONN_HOST_ERROR || e.code == CR_CONNECTION_ERROR) &&
                        e.text.find("(110)") != std::string::npos;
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
  if (!mysql_real_connect(conn.get(), options.host.c_str(), options.user.c_str(), options.password.c_str(), database,
                          options.port, nullptr, /*client_flag=*/0)) {
    return util::err(mysql_client_error(conn.get()));
  }
  // Enforced TLS either connected with TLS or failed; check anyway, since a connection
  // that quietly went plain would carry the statement and its rows in the open.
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
