#pragma once
// The PostgreSQL server that scripts/test.sh starts (scripts/peers/postgres.sh). Tests
// that need it call `postgres_peer()`, which fails the test when the peer's variables
// are missing.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "commands/database/server_config.hpp"
#include "util/json.hpp"
#include "util/random.hpp"

namespace test_support {

struct PostgresPeer {
  std::string host, user, password, database, nsc_database, cert_user;
  std::uint16_t port = 0;
  std::string ca, ca_der, client_cert, client_key;

  commands::PostgresConfig config() const {
    commands::PostgresConfig c;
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

inline std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// nullopt (and a test failure) when the peer is not running.
inline std::optional<PostgresPeer> postgres_peer() {
  PostgresPeer p;
  p.host = env_or_empty("KAVO_TEST_PG_HOST");
  const std::string port = env_or_empty("KAVO_TEST_PG_PORT");
  if (p.host.empty() || port.empty()) {
    ADD_FAILURE() << "PostgreSQL test peer is not running (KAVO_TEST_PG_HOST/PORT unset): run scripts/test.sh";
    return std::nullopt;
  }
  p.port = static_cast<std::uint16_t>(std::stoi(port));
  p.user = env_or_empty("KAVO_TEST_PG_USER");
  p.password = env_or_empty("KAVO_TEST_PG_PASSWORD");
  p.database = env_or_empty("KAVO_TEST_PG_DB");
  p.nsc_database = env_or_empty("KAVO_TEST_PG_NSC_DB");
  p.cert_user = env_or_empty("KAVO_TEST_PG_CERT_USER");
  p.ca = env_or_empty("KAVO_TEST_PG_CA");
  p.ca_der = env_or_empty("KAVO_TEST_PG_CA_DER");
  p.client_cert = env_or_empty("KAVO_TEST_PG_CLIENT_CERT");
  p.client_key = env_or_empty("KAVO_TEST_PG_CLIENT_KEY");
  return p;
}

// A plain libpq session of the test itself, for setting up and checking tables.
class PostgresAdmin {
 public:
  explicit PostgresAdmin(const PostgresPeer& p, const std::string& database = "") {
    const std::string port = std::to_string(p.port);
    const std::string db = database.empty() ? p.database : database;
    const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", nullptr};
    const char* values[] = {p.host.c_str(), port.c_str(), p.user.c_str(), p.password.c_str(),
                            db.c_str(),     "disable",    nullptr};
    conn_ = PQconnectdbParams(keys, values, 0);
    EXPECT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
  }
  ~PostgresAdmin() { PQfinish(conn_); }
  PostgresAdmin(const PostgresAdmin&) = delete;
  PostgresAdmin& operator=(const PostgresAdmin&) = delete;

  // Runs `sql` (fixed test text) and answers the first value of the first row, if any.
  std::string exec(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    auto status = PQresultStatus(r);
    EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) << sql << ": " << PQresultErrorMessage(r);
    std::string out = PQntuples(r) > 0 && PQnfields(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return out;
  }

 private:
  PGconn* conn_;
};

// A table name no other test uses.
inline std::string unique_name(const std::string& prefix) { return prefix + "_" + util::random_hex128().substr(0, 12); }

}  // namespace test_support
