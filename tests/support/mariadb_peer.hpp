#pragma once
// The MariaDB server that scripts/test.sh starts (scripts/peers/mariadb.sh). Tests that
// need it call `mariadb_peer()`, which fails the test when the peer's variables are
// missing.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "commands/database/mysql_connection.hpp"
#include "util/json.hpp"
#include "util/random.hpp"

namespace test_support {

struct MariadbPeer {
  std::string host, user, password, database, wide_database, ca;
  // An account whose sessions run with sql_mode NO_BACKSLASH_ESCAPES.
  std::string nbe_user;
  // An account whose sessions read statements as gbk (character_set_client).
  std::string gbk_user;
  std::uint16_t port = 0;

  commands::MysqlConfig config() const {
    commands::MysqlConfig c;
    c.host = host;
    c.port = port;
    c.user = user;
    c.password = password;
    c.database = database;
    return c;
  }
  util::Json config_json() const {
    return util::Json{{"host", host}, {"port", port}, {"user", user}, {"password", password}, {"database", database}};
  }
};

// nullopt (and a test failure) when the peer is not running.
inline std::optional<MariadbPeer> mariadb_peer() {
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  MariadbPeer p;
  p.host = env("KAVO_TEST_MYSQL_HOST");
  const std::string port = env("KAVO_TEST_MYSQL_PORT");
  if (p.host.empty() || port.empty()) {
    ADD_FAILURE() << "MariaDB test peer is not running (KAVO_TEST_MYSQL_HOST/PORT unset): run scripts/test.sh";
    return std::nullopt;
  }
  p.port = static_cast<std::uint16_t>(std::stoi(port));
  p.user = env("KAVO_TEST_MYSQL_USER");
  p.password = env("KAVO_TEST_MYSQL_PASSWORD");
  p.database = env("KAVO_TEST_MYSQL_DB");
  p.nbe_user = env("KAVO_TEST_MYSQL_NBE_USER");
  p.gbk_user = env("KAVO_TEST_MYSQL_GBK_USER");
  p.wide_database = env("KAVO_TEST_MYSQL_WIDE_DB");
  p.ca = env("KAVO_TEST_MYSQL_CA");
  return p;
}

// A plain session of the test itself (same account), for setting up and checking tables.
class MariadbAdmin {
 public:
  explicit MariadbAdmin(const MariadbPeer& p) {
    auto conn = commands::mysql_connection(p.config());
    EXPECT_TRUE(conn) << (conn ? "" : conn.error());
    if (conn) conn_ = std::move(*conn);
  }

  // Runs `sql` (fixed test text) and answers the first value of the first row, if any.
  std::string exec(const std::string& sql) {
    if (!conn_) return "";
    if (mysql_real_query(conn_.get(), sql.data(), sql.size()) != 0) {
      ADD_FAILURE() << sql << ": " << mysql_error(conn_.get());
      return "";
    }
    commands::MysqlRes result(mysql_store_result(conn_.get()));
    if (!result) return "";
    MYSQL_ROW row = mysql_fetch_row(result.get());
    return row && row[0] ? row[0] : "";
  }
  MYSQL* get() { return conn_.get(); }

 private:
  commands::MysqlConn conn_;
};

inline std::string unique_mysql_name(const std::string& prefix) {
  return prefix + "_" + util::random_hex128().substr(0, 12);
}

}  // namespace test_support
