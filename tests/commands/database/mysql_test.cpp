// MySQL connections and queries against the MariaDB server of scripts/peers/mariadb.sh,
// and against two loopback stand-ins for what that server cannot show: a port that
// never answers a connection attempt and a server that offers no TLS.
#include "commands/database/mysql.hpp"
#include "commands/database/cell_text.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "commands/database/mysql_connection.hpp"
#include "commands/database/sql_gate.hpp"
#include "commands/database/statement_variants.hpp"
#include "support/mariadb_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace commands {
namespace {

using namespace std::chrono_literals;
using test_support::MariadbAdmin;

// Runs a query with no registration passed; confirmed defaults to false, so write statements come
// back asking for confirmation.
util::Result<DatabaseQueryOutput> run(const MysqlConfig& config, const std::string& sql, bool confirmed = false) {
  return mysql_query_registered(config, sql, confirmed, nullptr);
}

using test_cells::cell_text;

// A config that would fail loudly if anything tried to connect with it.
MysqlConfig unreachable() {
  // Nothing listens on port 1 on loopback here (see TimeoutAndRefusalTexts), so a connection
  // attempt is refused; the database is set so that checks needing one pass before any connecting.
  MysqlConfig c;
  c.host = "127.0.0.1";
  c.port = 1;
  c.user = "nobody";
  c.database = "none";
  return c;
}

// A loopback listener that never accepts: the kernel completes connections into its
// queue, and nobody ever speaks on them. With `full_queue` the queue is filled first,
// so the kernel drops further connection attempts (their SYNs) without an answer.
class Listener {
 public:
  explicit Listener(bool full_queue = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address has port 0, so bind lets the kernel pick a free loopback port, which
    // getsockname then reads back into addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, full_queue ? 0 : 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Without full_queue the backlog of 8 lets the client's connection complete in the kernel and
    // then wait for a greeting that never comes.
    if (!full_queue) return;
    // With backlog 0 the three nonblocking fillers take up the queue; their connect results are
    // ignored because a nonblocking connect returns before it completes.
    for (int& f : fillers_) {
      f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)::connect(f, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    // The pause gives the fillers' handshakes time to land in the queue before the client under
    // test tries to connect.
    std::this_thread::sleep_for(300ms);
  }
  ~Listener() {
    for (int f : fillers_) {
      if (f >= 0) ::close(f);
    }
    ::close(fd_);
  }
  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  // -1 marks a slot that was never opened, so the destructor closes only fillers that exist.
  int fillers_[3] = {-1, -1, -1};
  std::uint16_t port_ = 0;
};

// Greets like a MySQL server that has no TLS, then records what the client sends.
class NoTlsServer {
 public:
  NoTlsServer() {
    // The thread serves one client at most; if none connects, the shutdown in the destructor or in
    // received() makes accept fail and the thread ends.
    thread_ = std::thread([this] {
      int client = ::accept(listener_.fd(), nullptr, nullptr);
      if (client < 0) return;
      std::string p;
      p += '\x0a';
      p += std::string("5.7.99-stand-in") + '\0';
      p += std::string("\x07\x00\x00\x00", 4);  // connection id
      p += "abcdefgh";
      p += '\0';
      // LONG_PASSWORD | CONNECT_WITH_DB | PROTOCOL_41 | TRANSACTIONS | SECURE_CONNECTION:
      // no SSL bit.
      p += std::string("\x09\xA2", 2);
      p += '\x21';                              // utf8_general_ci
      p += std::string("\x02\x00", 2);          // autocommit
      p += std::string("\x08\x00", 2);          // PLUGIN_AUTH
      p += '\x15';                              // 21 bytes of scramble
      p += std::string(10, '\0');               // reserved
      p += std::string("ijklmnopqrst") + '\0';  // rest of the scramble
      p += std::string("mysql_native_password") + '\0';
      // Packet header: the length in the first two bytes, low byte first, then a zero third length
      // byte and sequence number 0; the greeting is far below 65536 bytes, so two bytes are
      // enough.
      std::string packet = {static_cast<char>(p.size()), static_cast<char>(p.size() >> 8), 0, 0};
      packet += p;
      (void)::send(client, packet.data(), packet.size(), MSG_NOSIGNAL);
      // One packet at most, then hang up: a client that fell back to plain text would
      // have sent its login here.
      timeval wait{3, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      char buf[512];
      // Only the first read, at most 512 bytes, is kept; the three-second receive timeout bounds
      // the wait if the client sends nothing.
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n > 0) received_.assign(buf, static_cast<std::size_t>(n));
      ::close(client);
    });
  }
  // The listener is shut down first so that a thread still blocked in accept returns and the join
  // cannot hang.
  ~NoTlsServer() {
    ::shutdown(listener_.fd(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return listener_.port(); }
  // Valid once the client has gone.
  const std::string& received() {
    ::shutdown(listener_.fd(), SHUT_RDWR);
    // Joining before returning makes the thread's write to received_ visible; a second call finds
    // the thread already joined.
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  // Declared before thread_, so the listener is open before the thread uses its descriptor.
  Listener listener_;
  std::thread thread_;
  std::string received_;
};

TEST(MysqlConnection, SettingsAndTextsBeforeConnecting) {
  struct Case {
    std::string name;
    std::function<void(MysqlConfig&)> change;
    std::string want;
  };
  // Blank means whitespace only, including the ideographic space U+3000; length is judged before
  // trimming, so 251 spaces plus "hostx" (256 characters) is refused even though it trims to five;
  // user and database are refused at 129.
  const std::vector<Case> kCases = {
      {"blank host", [](auto& c) { c.host = " \u3000"; }, "MySQL 主机和用户名不能为空"},
      {"blank user", [](auto& c) { c.user = "  "; }, "MySQL 主机和用户名不能为空"},
      {"long host", [](auto& c) { c.host = std::string(251, ' ') + "hostx"; }, "MySQL 连接参数过长"},
      {"long user", [](auto& c) { c.user = std::string(129, 'u'); }, "MySQL 连接参数过长"},
      {"long database", [](auto& c) { c.database = std::string(129, 'd'); }, "MySQL 连接参数过长"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MysqlConfig config = unreachable();
    c.change(config);
    EXPECT_EQ(mysql_options(config).error(), c.want);
    // run gives the same text, so the query path validates the settings before it connects.
    EXPECT_EQ(run(config, "select 1").error(), c.want);
  }

  MysqlConfig config = unreachable();
  config.host = " db ";
  config.user = " root";
  config.database = "  ";
  config.connect_timeout_ms = 500;
  config.ssl = MysqlSsl{true, " /ca.pem ", "", "/only.key", false};
  // The host and CA path are trimmed, the user keeps its leading space, and a database made only
  // of spaces becomes no database.
  auto options = mysql_options(config).value();
  EXPECT_EQ(options.host, "db");
  EXPECT_EQ(options.user, " root");
  EXPECT_FALSE(options.database);
  EXPECT_EQ(options.connect_timeout_ms, 500u);
  ASSERT_TRUE(options.tls);
  EXPECT_EQ(options.tls->ca_path, "/ca.pem");
  EXPECT_EQ(options.tls->key_path, "");  // a key without a certificate is no identity
  EXPECT_FALSE(options.tls->verify);
  // Turning TLS off drops the whole TLS block, not just a flag.
  config.ssl->enabled = false;
  EXPECT_FALSE(mysql_options(config)->tls);

  // The third field marks a timeout; 10000 ms is shown as 10 seconds, while 1500 ms, which is not
  // a whole number of seconds, is shown in milliseconds.
  const MysqlClientError timed_out{2002, "Can't connect to server on 'x' (110)", true};
  EXPECT_EQ(mysql_connect_error_message(timed_out, 10000),
            "连接超时（10 秒），请检查主机与端口：Can't connect to server on 'x' (110)");
  EXPECT_TRUE(mysql_connect_error_message(timed_out, 1500).starts_with("连接超时（1500 毫秒）"));
  // Other connect errors get the generic connection prefix; 1317 reads as cancelled, 1792 as the
  // read-only refusal, and any other query error passes the server's text through unchanged.
  EXPECT_EQ(mysql_connect_error_message({1045, "Access denied", false}, 10000), "无法连接 MySQL：Access denied");
  EXPECT_EQ(mysql_error_message({1317, "Query execution was interrupted", false}), "查询已取消");
  EXPECT_EQ(mysql_error_message({1792, "read only", false}), "为保护数据库，MySQL 工具只读取数据，这条语句会修改数据");
  EXPECT_EQ(mysql_error_message({1064, "You have an error", false}), "You have an error");

  // Refusals that never connect.
  EXPECT_EQ(run(unreachable(), "update t set a = 1").error(), "这是一条写语句，需要先确认后再执行");
  EXPECT_EQ(run(unreachable(), "select 1; delete from t").error(), "为保护数据库，一次只能执行一条语句");
  EXPECT_EQ(run(unreachable(), "call p()").error(),
            "为保护数据库，MySQL 工具目前只允许读取（SELECT、WITH、DESCRIBE、SHOW、EXPLAIN）和增删改数据（INSERT、"
            "UPDATE、DELETE、REPLACE）");
  // A database made only of spaces counts as none for listing tables or columns.
  MysqlConfig no_db = unreachable();
  no_db.database = " ";
  EXPECT_EQ(mysql_tables(no_db).error(), "请先指定数据库名，MySQL 需要它才能列出表和字段");
  EXPECT_EQ(mysql_columns(no_db, "t").error(), "请先指定数据库名，MySQL 需要它才能列出表和字段");
  // The empty name, 129 characters, a backtick and an embedded NUL are each refused as table names
  // before any connecting.
  for (const std::string& bad : {std::string(), std::string(129, 't'), std::string("a`b"), std::string("a\0b", 3)}) {
    EXPECT_EQ(mysql_columns(unreachable(), bad).error(), "表名无效");
  }
  MysqlConfig blank = unreachable();
  blank.host = " ";  // a note is answered before the settings matter
  auto insert = mysql_write_count(blank, "insert into t values (1)");
  ASSERT_TRUE(insert);
  // An insert gets a null estimate with a note, never a count.
  EXPECT_EQ(util::dump_compact(to_json(*insert)), R"({"estimated_rows":null,"note":"新增行数不预估"})");
}

TEST(MysqlConnection, TimeoutAndRefusalTexts) {
  MysqlConfig config = unreachable();
  // The message must name the configured 500 ms, and the 5 s bound catches a wait far beyond the
  // configured timeout.
  config.connect_timeout_ms = 500;
  // No answer to the connection attempt, and a server that never greets: both run out
  // of time (libmariadb waits whole seconds).
  for (bool full_queue : {true, false}) {
    SCOPED_TRACE(full_queue ? "SYN dropped" : "no greeting");
    Listener silent(full_queue);
    config.port = silent.port();
    const auto started = std::chrono::steady_clock::now();
    auto timed_out = test_mysql(config);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(timed_out);
    EXPECT_TRUE(timed_out.error().starts_with("连接超时（500 毫秒），请检查主机与端口：")) << timed_out.error();
    EXPECT_LT(elapsed, 5s);
  }

  config.port = 1;  // nothing listens on port 1
  auto refused = test_mysql(config);
  ASSERT_FALSE(refused);
  // A refused connection is not a timeout, so it gets the generic prefix instead.
  EXPECT_TRUE(refused.error().starts_with("无法连接 MySQL：")) << refused.error();
}

TEST(MysqlConnection, TlsRequiredRefusesAServerWithoutTls) {
  // libmariadb alone refuses such a server only while it verifies certificates.
  for (bool verify : {false, true}) {
    SCOPED_TRACE(verify ? "verified" : "unverified");
    NoTlsServer server;
    MysqlConfig config = unreachable();
    config.port = server.port();
    // The user name is distinctive, so its absence from what the server received shows that no
    // login packet went out.
    config.user = "kavo_secret_user";
    config.password = "kavo-secret-password";
    config.ssl = MysqlSsl{true, "", "", "", verify};
    // mysql_connection itself refuses, both with and without certificate verification, with the
    // same text.
    auto refused = mysql_connection(config);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "无法连接 MySQL：TLS/SSL error: SSL is required, but the server does not support it");
    // The client stopped before its login packet: the user name never went out.
    EXPECT_EQ(server.received().find("kavo_secret_user"), std::string::npos);
  }
}

TEST(MysqlQuery, ValuesAndTextOrBlob) {
  auto peer = test_support::mariadb_peer();
  if (!peer) return;
  MariadbAdmin admin(*peer);
  const std::string t = test_support::unique_mysql_name("kinds");
  admin.exec("CREATE TABLE " + t +
             " (id INT PRIMARY KEY, bin_text VARCHAR(20) COLLATE utf8mb4_bin, doc JSON, raw VARBINARY(20), "
             "big BLOB, price DECIMAL(10,2), day DATE, at DATETIME(3), flags BIT(8), yr YEAR, e ENUM('a','b'), "
             "t TEXT)");
  admin.exec("INSERT INTO " + t +
             " VALUES (1, '名前', '{\"a\": [1, 2]}', 'plain', x'00ff', 12.50, '2024-02-29', '2024-01-02 03:04:05.250', "
             "b'01000001', 2024, 'b', NULL)");

  auto out = run(peer->config(), "select * from " + t);
  ASSERT_TRUE(out) << out.error();
  // Column names come back in table order.
  EXPECT_EQ(out->columns, (std::vector<std::string>{"id", "bin_text", "doc", "raw", "big", "price", "day", "at",
                                                    "flags", "yr", "e", "t"}));
  // Cells follow storage, not content: the binary-collated VARCHAR and the JSON stay text,
  // VARBINARY and BLOB become blob cells, DECIMAL keeps its trailing zero as a number, dates stay
  // text, BIT(8) comes back as text of its one byte, and the NULL in t is a null cell.
  std::vector<std::string> got;
  for (const auto& cell : out->rows.at(0)) got.push_back(cell_text(cell));
  EXPECT_EQ(got, (std::vector<std::string>{"number:1", "text:名前", "text:{\"a\": [1, 2]}",
                                           "blob:cGxhaW4=", "blob:AP8=", "number:12.50", "text:2024-02-29",
                                           "text:2024-01-02 03:04:05.250", "text:A", "number:2024", "text:b", "null"}));
  // A read reports no affected-row count at all, not zero.
  EXPECT_FALSE(out->affected_rows);

  // Surrounding spaces are accepted, and a hex literal comes back as a blob.
  auto literals = run(peer->config(), "  select 1, null, 'a', x'ff'  ");
  ASSERT_TRUE(literals) << literals.error();
  got.clear();
  for (const auto& cell : literals->rows.at(0)) got.push_back(cell_text(cell));
  EXPECT_EQ(got, (std::vector<std::string>{"number:1", "null", "text:a", "blob:/w=="}));

  // Binary-marked columns of an introspection statement are names, not bytes.
  auto shown = run(peer->config(), "show create table " + t);
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(shown->rows.at(0).at(0).kind, CellKind::Text);
  auto columns = mysql_columns(peer->config(), t);
  ASSERT_TRUE(columns) << columns.error();
  // All twelve columns are listed; data_type carries the server's display width, as in int(11).
  ASSERT_EQ(columns->size(), 12u);
  EXPECT_EQ(util::dump_compact(to_json(columns->at(0))),
            R"j({"name":"id","data_type":"int(11)","nullable":false,"primary_key":true})j");
  EXPECT_EQ(util::dump_compact(to_json(columns->at(3))),
            R"j({"name":"raw","data_type":"varbinary(20)","nullable":true,"primary_key":false})j");
  // A missing table gives the server's error rather than an empty list.
  auto missing = mysql_columns(peer->config(), "no_such_table");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("doesn't exist"), std::string::npos) << missing.error();

  // 300000 bytes: cut at the cell limit; 1 MiB of three-byte characters: cut at a boundary.
  auto big = run(peer->config(), "select repeat('a', 300000), repeat('中', 349526), repeat(x'ff', 300000)");
  ASSERT_TRUE(big) << big.error();
  const DatabaseRow& row = big->rows.at(0);
  EXPECT_EQ(row[0].value.size(), 262144u);
  EXPECT_EQ(row[0].size_bytes, 300000u);
  EXPECT_EQ(row[1].value.size(), 262143u);
  EXPECT_EQ(row[1].size_bytes, 349526u * 3);
  EXPECT_EQ(row[2].kind, CellKind::Blob);
  EXPECT_EQ(row[2].size_bytes, 300000u);
  EXPECT_TRUE(row[2].truncated);
  // Cut cells set truncation.cells; the limit on total bytes is not reached here.
  EXPECT_TRUE(big->truncation.cells);
  EXPECT_FALSE(big->truncation.bytes);
  admin.exec("DROP TABLE " + t);
}

TEST(MysqlQuery, WritesReadOnlyReadsAndListings) {
  auto peer = test_support::mariadb_peer();
  if (!peer) return;
  MariadbAdmin admin(*peer);
  const std::string t = test_support::unique_mysql_name("rows");
  const std::string f = test_support::unique_mysql_name("sneaky");
  admin.exec("CREATE TABLE " + t + " (id INT PRIMARY KEY, a TEXT)");
  admin.exec("INSERT INTO " + t + " VALUES (1, 'x'), (2, 'y')");
  admin.exec("CREATE FUNCTION " + f + "() RETURNS INT MODIFIES SQL DATA BEGIN INSERT INTO " + t +
             " VALUES (99, 'z'); RETURN 1; END");

  // A single trailing semicolon still counts as one statement; a write reports affected rows and
  // no columns.
  auto updated = run(peer->config(), "update " + t + " set a = 'z' where id = 1;", true);
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(updated->affected_rows, 1u);
  EXPECT_TRUE(updated->columns.empty());
  // A write that matches nothing reports 0, not an absent count.
  auto none = run(peer->config(), "delete from " + t + " where id = 7", true);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->affected_rows, 0u);

  // The function inserts from inside a SELECT; it is refused with the read-only text, and the
  // table still has its two rows.
  auto sneaky = run(peer->config(), "select " + f + "()");
  ASSERT_FALSE(sneaky);
  EXPECT_EQ(sneaky.error(), "为保护数据库，MySQL 工具只读取数据，这条语句会修改数据");
  EXPECT_EQ(admin.exec("SELECT count(*) FROM " + t), "2");

  auto syntax = run(peer->config(), "select from");
  ASSERT_FALSE(syntax);
  EXPECT_NE(syntax.error().find("You have an error in your SQL syntax"), std::string::npos) << syntax.error();

  MysqlConfig wrong = peer->config();
  wrong.password = "wrong";
  // A wrong password fails at connect, with the server's access-denied text behind the generic
  // prefix.
  auto denied = run(wrong, "select 1");
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().starts_with("无法连接 MySQL：Access denied for user 'kavo_app'")) << denied.error();

  // The account exists only for 127.0.0.1: "localhost" must not mean the Unix socket.
  MysqlConfig local = peer->config();
  local.host = "localhost";
  auto over_tcp = run(local, "select 1");
  EXPECT_TRUE(over_tcp) << over_tcp.error();

  // The estimate for a plain DELETE is the exact number of matching rows, with no note; a trailing
  // semicolon and space are allowed.
  auto count = mysql_write_count(peer->config(), "delete from " + t + " where id = 1; ");
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(util::dump_compact(to_json(*count)), R"({"estimated_rows":1,"note":null})");
  // A multi-table DELETE gets the no-estimate note instead of a number.
  auto joined = mysql_write_count(peer->config(), "delete from " + t + " using " + t + " join x");
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->note, "影响行数无法预估");
  // The estimate goes to the server, so a bad column fails with the server's error naming it.
  auto bad_column = mysql_write_count(peer->config(), "delete from " + t + " where nope = 1");
  ASSERT_FALSE(bad_column);
  EXPECT_NE(bad_column.error().find("nope"), std::string::npos) << bad_column.error();

  auto tables = mysql_tables(peer->config());
  ASSERT_TRUE(tables) << tables.error();
  EXPECT_NE(std::find(tables->begin(), tables->end(), t), tables->end());

  // The test text starts with the server version and ends with the table count; the wide database
  // shows 500+, so the count is capped, and with no database there is no count and the version has
  // exactly two dots.
  auto tested = test_mysql(peer->config());
  ASSERT_TRUE(tested) << tested.error();
  EXPECT_TRUE(tested->starts_with("MySQL 10.")) << *tested;
  EXPECT_TRUE(tested->ends_with(" 张表") && tested->find("+") == std::string::npos) << *tested;
  MysqlConfig wide = peer->config();
  wide.database = peer->wide_database;
  auto many = test_mysql(wide);
  ASSERT_TRUE(many) << many.error();
  EXPECT_TRUE(many->ends_with(" · 500+ 张表")) << *many;
  MysqlConfig no_db = peer->config();
  no_db.database = "";
  auto version = test_mysql(no_db);
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(version->find("张表"), std::string::npos);
  EXPECT_EQ(std::count(version->begin(), version->end(), '.'), 2);

  admin.exec("DROP FUNCTION " + f);
  admin.exec("DROP TABLE " + t);
}

TEST(MysqlQuery, StreamsALargeResult) {
  auto peer = test_support::mariadb_peer();
  if (!peer) return;
  // ru_maxrss is the process's peak resident size, so the difference measures how much that peak
  // grew during the query.
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  // About 200 MB of rows: a client that buffered the result would hold all of it.
  auto out = run(peer->config(), "select seq, repeat('x', 200) from seq_1_to_1000000");
  ASSERT_TRUE(out) << out.error();
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  // Only 500 rows are kept and the rows flag is set; the last kept row is seq 500, so the kept
  // rows are the first ones, in order.
  EXPECT_EQ(out->rows.size(), 500u);
  EXPECT_TRUE(out->truncation.rows);
  EXPECT_FALSE(out->truncation.bytes);
  EXPECT_EQ(cell_text(out->rows.back().at(0)), "number:500");
  // The 64 MiB bound is far below the roughly 200 MB a buffered result would need.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KiB";  // ru_maxrss counts KiB

  auto exact = run(peer->config(), "select seq from seq_1_to_500");
  ASSERT_TRUE(exact) << exact.error();
  // Exactly 500 rows is not a truncation: the flag needs a row beyond the limit.
  EXPECT_EQ(exact->rows.size(), 500u);
  EXPECT_FALSE(exact->truncated);

  // The server sends 1000 rows, then the error: rows past the kept 500 are still read,
  // so the failure is not lost behind a truncated answer.
  auto late_error =
      run(peer->config(), "select seq from seq_1_to_2000 where if(seq > 1000, (select 1 union select 2), 1)");
  // The error after row 1000 still fails the whole query.
  ASSERT_FALSE(late_error);
  EXPECT_NE(late_error.error().find("Subquery returns more than 1 row"), std::string::npos) << late_error.error();
}

TEST(MysqlQuery, MultiStatementTextNeverRuns) {
  auto peer = test_support::mariadb_peer();
  if (!peer) return;
  MariadbAdmin admin(*peer);
  const std::string t = test_support::unique_mysql_name("victim");
  admin.exec("CREATE TABLE " + t + " (id INT)");
  // A direct connection from mysql_connection, queried through the raw client calls without the
  // gate, tests the server side alone.
  auto conn = mysql_connection(peer->config());
  ASSERT_TRUE(conn) << conn.error();
  // With NO_BACKSLASH_ESCAPES the server ends the literal where the gate (reading
  // backslash escapes) does not; even then the second statement must not run.
  ASSERT_EQ(mysql_query(conn->get(), "SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES'"), 0);
  const std::string text = "insert into " + t + " values ('1\\'); insert into " + t + " values (2); -- ')";
  // Under this mode the server sees two statements; a 1064 syntax error instead of two runs shows
  // that the connection sends the whole text as one statement.
  EXPECT_NE(mysql_real_query(conn->get(), text.data(), text.size()), 0);
  EXPECT_EQ(mysql_errno(conn->get()), 1064u) << mysql_error(conn->get());
  // Neither insert ran.
  EXPECT_EQ(admin.exec("SELECT count(*) FROM " + t), "0");
  admin.exec("DROP TABLE " + t);
}

// Statements whose reading by the gate and by the server once differed. Each is refused
// with the table untouched, or runs confirmed after an estimate equal to the rows it
// then changed (or after the note that no estimate is possible).
TEST(MysqlQuery, GateAndEstimateReadStatementsAsTheServerDoes) {
  auto peer = test_support::mariadb_peer();
  if (!peer) return;
  ASSERT_FALSE(peer->nbe_user.empty()) << "KAVO_TEST_MYSQL_NBE_USER unset";
  MariadbAdmin admin(*peer);
  const std::string t = test_support::unique_mysql_name("bypass");
  const std::string t2 = test_support::unique_mysql_name("bystander");
  // Versioned comments, output files and other hidden writes are all expected to get the engine's
  // general refusal text.
  const std::string refusal(refusal_text(SqlEngine::MySql));
  const std::string kMulti = "为保护数据库，一次只能执行一条语句";
  constexpr std::string_view kCounted = "counted";
  constexpr std::string_view kNoEstimate = "no estimate";
  struct Case {
    bool no_backslash_escapes;
    std::string sql;
    std::string want;  // kCounted, kNoEstimate, or the refusal text
  };
  const std::vector<Case> kCases = {
      {false, "/*!50700 INSERT INTO " + t + " VALUES (9,'z') */ DROP TABLE " + t2, refusal},
      {false, "/*!50700 SELECT 1 */ SET GLOBAL max_connections = 99", refusal},
      {false, "/*!50700 SELECT 1 */ SHUTDOWN", refusal},
      {false, "UPDATE " + t + " SET v = /*!'*/ WHERE id = 1 -- '*/", refusal},
      {false, "DELETE FROM " + t + " /*!50700 WHERE id = 1 # */", refusal},
      {false, "DELETE FROM " + t + " /*M!100000 WHERE id = 1 */", refusal},
      {false, "UPDATE " + t + " SET v = 'q' /*! WHERE id = 1 */", refusal},
      {false, "DELETE FROM " + t + std::string("\0 WHERE id = 1", 14), refusal},
      {false, "SELECT * FROM " + t + " INTO OUTFILE '/tmp/kavo-" + t + "'", refusal},
      {false, "SELECT v FROM " + t + " WHERE id = 1 INTO DUMPFILE '/tmp/kavo-" + t + "'", refusal},
      // The session reads backslashes as the server's default does: one row.
      {false, "UPDATE " + t + " SET v = 'x\\' -- ' WHERE id = 1", std::string(kCounted)},
      // With NO_BACKSLASH_ESCAPES the literal ends at the backslash and the condition is
      // a comment: every row.
      {true, "UPDATE " + t + " SET v = 'x\\' -- ' WHERE id = 1", std::string(kCounted)},
      {true, "DELETE FROM " + t + " WHERE v = 'x\\' OR id = 2 -- '", std::string(kCounted)},
      {true, "UPDATE " + t + " SET v = 'a\\' ; DELETE FROM " + t2 + " -- '", kMulti},
      {true, "SELECT 'a\\' ; SHUTDOWN -- '", kMulti},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sql);
    // Every case starts from the same five rows with t2 present, so a case that dropped or changed
    // either one shows up in the checks below.
    admin.exec("DROP TABLE IF EXISTS " + t);
    admin.exec("CREATE TABLE IF NOT EXISTS " + t2 + " (id INT)");
    admin.exec("CREATE TABLE " + t + " (id INT PRIMARY KEY, v VARCHAR(100))");
    admin.exec("INSERT INTO " + t + " VALUES (1, 'a'), (2, 'b'), (3, 'c'), (4, 'd'), (5, 'e')");
    const std::string before = admin.exec("SELECT GROUP_CONCAT(id, v ORDER BY id) FROM " + t);
    MysqlConfig config = peer->config();
    // Sessions of the second account read without backslash escapes, as checked after the loop.
    if (c.no_backslash_escapes) config.user = peer->nbe_user;

    // The estimate is taken before running, since running a counted case changes the rows it would
    // count.
    auto estimate = mysql_write_count(config, c.sql);
    auto ran = run(config, c.sql, true);
    // A counted write must be estimated at exactly the rows it changed; kNoEstimate cases need the
    // note instead.
    if (c.want == kCounted || c.want == kNoEstimate) {
      ASSERT_TRUE(estimate) << estimate.error();
      ASSERT_TRUE(ran) << ran.error();
      if (c.want == kCounted) {
        EXPECT_EQ(estimate->estimated_rows, ran->affected_rows) << estimate->note.value_or("");
      } else {
        EXPECT_EQ(estimate->note, "影响行数无法预估");
      }
      continue;
    }
    // Refused cases must fail with the exact text when confirmed and must also fail unconfirmed;
    // an estimate, if one is given, may only be the note.
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), c.want);
    EXPECT_FALSE(run(config, c.sql, false));
    if (estimate) {
      EXPECT_EQ(estimate->note, "影响行数无法预估");
    }
    // The table's content, the existence of t2 and max_connections together show that no hidden
    // part of the statement ran.
    EXPECT_EQ(admin.exec("SELECT GROUP_CONCAT(id, v ORDER BY id) FROM " + t), before);
    EXPECT_EQ(admin.exec("SELECT COUNT(*) FROM information_schema.tables WHERE table_name = '" + t2 + "'"), "1");
    EXPECT_NE(admin.exec("SELECT @@GLOBAL.max_connections"), "99");
  }
  // The second account really reads without backslash escapes.
  MysqlConfig nbe = peer->config();
  nbe.user = peer->nbe_user;
  auto mode = run(nbe, "SELECT @@SESSION.sql_mode LIKE '%NO_BACKSLASH_ESCAPES%', 'x\\'");
  ASSERT_TRUE(mode) << mode.error();
  EXPECT_EQ(cell_text(mode->rows.at(0).at(0)), "number:1");
  EXPECT_EQ(cell_text(mode->rows.at(0).at(1)), "text:x\\");
  admin.exec("DROP TABLE " + t);
  admin.exec("DROP TABLE " + t2);
}

// Ten rows (id, n, v) = (i, i, 'v' i).
const std::string kTenRows =
    "(1,1,'v1'),(2,2,'v2'),(3,3,'v3'),(4,4,'v4'),(5,5,'v5'),(6,6,'v6'),(7,7,'v7'),(8,8,'v8'),(9,9,'v9'),(10,10,'v10')";

// Statements that once ran unconfirmed or under their estimate. Each is refused, asks
// for confirmation, answers no estimate, or is counted exactly; the table is checked
// afterwards.
TEST(MysqlQuery, EstimateIsExactOrAbsent) {
  auto peer = test_support::mariadb_peer();
  if (!peer) return;
  ASSERT_FALSE(peer->gbk_user.empty()) << "KAVO_TEST_MYSQL_GBK_USER unset";
  MariadbAdmin admin(*peer);
  test_support::TempDir tmp;
  // The outfile path lies in a temporary directory and must still not exist at the end, whichever
  // case tried to write it.
  const std::string outfile = (tmp.path() / "x").string();
  const std::string t = test_support::unique_mysql_name("t14");
  const std::string kCounted = "counted", kNoEstimate = "no estimate", kConfirm = "confirm";
  const std::string kUnsure = "无法确认 MySQL 会话的 sql_mode 如何读取这条语句，为保护数据库不执行";
  struct Case {
    bool gbk;
    std::string sql, want, check, after;  // `check` answers `after` once the case ran
  };
  // The inserted rows have no NULL n, so all_null giving 0 means no case cleared n, and 10 means
  // every row's n became NULL, as an undefined @x makes the SET expression NULL.
  const std::string all_null = "SELECT COUNT(*) FROM " + t + " WHERE n IS NULL";
  const std::string rows = "SELECT COUNT(*) FROM " + t;
  const std::vector<Case> kCases = {
      // In gbk the bytes AD 5C are one character: the server sees no backslash there.
      {true, "SELECT '中\\' INTO OUTFILE '" + outfile + "' -- '", kUnsure, rows, "10"},
      {true, "UPDATE " + t + " SET v = '中\\' WHERE 1=1 -- ', n = 0 WHERE id = 1", kUnsure, all_null, "0"},
      // Without such bytes every character set reads the text alike.
      {true, "UPDATE " + t + " SET v = 'a\\' WHERE 1=1 -- ', n = 0 WHERE id = 1", kCounted,
       "SELECT COUNT(*) FROM " + t + " WHERE n = 0", "1"},
      // A variable's name takes ".", "$" and every byte from 0x80 up: no WHERE here.
      {false, "UPDATE " + t + " SET n = @x.WHERE - 1 = 0", kCounted, all_null, "10"},
      {false, "UPDATE " + t + " SET n = @x$WHERE - 1 = 0", kCounted, all_null, "10"},
      {false, "UPDATE " + t + " SET n = @x\u3000WHERE - 1 = 0", kCounted, all_null, "10"},
      {false, "UPDATE " + t + " SET n = @x\u00a0WHERE - 1 = 0", kCounted, all_null, "10"},
      {false, "UPDATE " + t + " SET n = @x\u200bWHERE - 1 = 0", kCounted, all_null, "10"},
      {false, "UPDATE " + t + " SET n = @x\u2028WHERE - 1 = 0", kCounted, all_null, "10"},
      {false, "UPDATE " + t + " SET n = @x\u0085WHERE - 1 = 0", kCounted, all_null, "10"},
      {false, "UPDATE " + t + " SET n = @x\ufeffWHERE - 1 = 0", kCounted, all_null, "10"},
      // The condition runs only once confirmed, unless it calls built-ins alone.
      {false, "DELETE FROM " + t + " WHERE id = 1 AND SLEEP(0) = 0", kNoEstimate, rows, "9"},
      {false, "DELETE FROM " + t + " WHERE IFNULL(n, 0) > 5 AND LOWER(v) LIKE 'v%'", kCounted, rows, "5"},
      {false, "SELECT GET_LOCK('kavo-estimate', 0)", kConfirm, rows, "10"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sql);
    admin.exec("DROP TABLE IF EXISTS " + t);
    admin.exec("CREATE TABLE " + t + " (id INT PRIMARY KEY, n INT, v VARCHAR(100))");
    admin.exec("INSERT INTO " + t + " VALUES " + kTenRows);
    MysqlConfig config = peer->config();
    // Sessions of the gbk account use gbk as their client character set, as checked after the
    // loop.
    if (c.gbk) config.user = peer->gbk_user;

    auto estimate = mysql_write_count(config, c.sql);
    // Every case must get an estimate answer, even the ones that are refused when run.
    ASSERT_TRUE(estimate) << estimate.error();
    // These three run only with confirmation; kConfirm is a SELECT that still asks for it and is
    // never run confirmed here.
    if (c.want == kCounted || c.want == kNoEstimate || c.want == kConfirm) {
      EXPECT_EQ(run(config, c.sql).error(), "这是一条写语句，需要先确认后再执行");
      if (c.want == kConfirm) {
        EXPECT_EQ(estimate->note, "影响行数无法预估");
      } else {
        auto ran = run(config, c.sql, true);
        ASSERT_TRUE(ran) << ran.error();
        if (c.want == kCounted) {
          EXPECT_EQ(estimate->estimated_rows, ran->affected_rows) << estimate->note.value_or("");
        } else {
          EXPECT_EQ(estimate->note, "影响行数无法预估");
        }
      }
    } else {
      EXPECT_EQ(estimate->note, "影响行数无法预估");
      // Unsure cases fail both unconfirmed and confirmed, with either the unsure text or the
      // request for confirmation.
      for (bool confirmed : {false, true}) {
        auto ran = run(config, c.sql, confirmed);
        ASSERT_FALSE(ran);
        EXPECT_TRUE(ran.error().starts_with(c.want) || ran.error() == "这是一条写语句，需要先确认后再执行")
            << ran.error();
      }
    }
    // The check query's answer shows what the case left in the table.
    EXPECT_EQ(admin.exec(c.check), c.after);
  }
  EXPECT_FALSE(std::filesystem::exists(outfile));
  // The second account really reads statements as gbk.
  MysqlConfig gbk = peer->config();
  gbk.user = peer->gbk_user;
  auto session = mysql_connection(gbk);
  ASSERT_TRUE(session) << session.error();
  // Reading character_set_client through the raw client calls shows that the account itself is set
  // up for gbk.
  ASSERT_EQ(mysql_real_query(session->get(), "SELECT @@character_set_client", 30), 0);
  MysqlRes charset(mysql_store_result(session->get()));
  MYSQL_ROW row = charset ? mysql_fetch_row(charset.get()) : nullptr;
  ASSERT_TRUE(row && row[0]);
  EXPECT_EQ(std::string(row[0]), "gbk");
  admin.exec("DROP TABLE " + t);
}

// Mutated writes and reads: nothing changes unconfirmed, no estimate is below the truth.
TEST(MysqlQuery, MutatedStatementsNeverRunUnconfirmedOrUnderTheirEstimate) {
  auto peer = test_support::mariadb_peer();
  if (!peer) return;
  MariadbAdmin admin(*peer);
  const std::string d = test_support::unique_mysql_name("d");
  // The base statements over table d are mutated into many MySQL variants.
  const auto statements = test_variants::variants(test_variants::Dialect::kMysql, test_variants::bases(d));
  // check_variants gets callbacks to estimate, to run with or without confirmation, to snapshot
  // the table and to reset it to the ten rows, and it returns how many variants it compared.
  const int compared = test_variants::check_variants(
      statements, [&](const std::string& sql) { return mysql_write_count(peer->config(), sql); },
      [&](const std::string& sql, bool confirmed) { return run(peer->config(), sql, confirmed); },
      [&] { return admin.exec("SELECT GROUP_CONCAT(id, ':', n, v ORDER BY id) FROM " + d); },
      [&] {
        admin.exec("DROP TABLE IF EXISTS " + d);
        admin.exec("CREATE TABLE " + d + " (id INT PRIMARY KEY, n INT, v VARCHAR(100))");
        admin.exec("INSERT INTO " + d + " VALUES " + kTenRows);
      });
  // Requiring at least 20 comparisons keeps the test from passing when almost nothing was
  // compared.
  EXPECT_GE(compared, 20);
  admin.exec("DROP TABLE IF EXISTS " + d);
}

// MariaDB writes a FLOAT with six significant digits on the text protocol (16777216 comes
// as 16777200); the values below survive that.
TEST(MysqlQuery, FloatsAsShortestPlainDecimals) {
  auto peer = test_support::mariadb_peer();
  if (!peer) return;
  MariadbAdmin admin(*peer);
  const std::string t = test_support::unique_mysql_name("floats");
  admin.exec("CREATE TABLE " + t + " (id INT PRIMARY KEY, f FLOAT, d DOUBLE)");
  // Worked values: FLOAT 3.4e38 comes out as 34 followed by 37 zeros, DOUBLE 1e300 as 1 followed
  // by 300 zeros, 1e-7 as 0.0000001 and FLOAT 0.1 as 0.1, all plain digits with no exponent and no
  // excess digits.
  admin.exec("INSERT INTO " + t + " VALUES (1, 3.4e38, 1e300), (2, 0.1, 1e-7), (3, -1.5, 0), (4, 123456, 0.1)");
  auto out = run(peer->config(), "select f, d from " + t + " order by id");
  ASSERT_TRUE(out) << out.error();
  std::vector<std::string> got;
  for (const auto& row : out->rows) {
    for (const auto& cell : row) got.push_back(cell_text(cell));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"number:340000000000000000000000000000000000000",
                                           "number:1" + std::string(300, '0'), "number:0.1", "number:0.0000001",
                                           "number:-1.5", "number:0", "number:123456", "number:0.1"}));
  admin.exec("DROP TABLE " + t);
}

TEST(MysqlConnection, TlsVerifiedOrRefused) {
  auto peer = test_support::mariadb_peer();
  if (!peer) return;
  // Ssl_cipher is empty on a plain connection and names a cipher under TLS, so its value tells
  // whether TLS was used.
  auto cipher = [](const MysqlConfig& c) -> util::Result<std::string> {
    auto out = run(c, "show session status like 'Ssl_cipher'");
    if (!out) return util::err(out.error());
    return out->rows.at(0).at(1).value;
  };
  auto plain = cipher(peer->config());
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, "");

  MysqlConfig verified = peer->config();
  verified.ssl = MysqlSsl{true, peer->ca, "", "", true};
  auto tls = cipher(verified);
  ASSERT_TRUE(tls) << tls.error();
  EXPECT_NE(*tls, "");
  verified.host = "localhost";
  EXPECT_TRUE(cipher(verified)) << "the certificate names localhost";

  MysqlConfig untrusted = peer->config();
  untrusted.ssl = MysqlSsl{true, "", "", "", true};
  // Verification with no CA given is refused rather than connecting anyway.
  auto refused = cipher(untrusted);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("无法连接 MySQL：")) << refused.error();

  MysqlConfig unchecked = peer->config();
  unchecked.ssl = MysqlSsl{true, "", "", peer->ca, false};  // a key alone is ignored
  auto accepted = cipher(unchecked);
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_NE(*accepted, "");

  // A CA path that cannot be read is refused, even though the same settings otherwise verify.
  MysqlConfig missing_ca = verified;
  missing_ca.ssl->ca_path = "/nonexistent/ca.pem";
  auto unreadable = cipher(missing_ca);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("无法连接 MySQL：")) << unreadable.error();
}

TEST(MysqlQuery, CancelBeforeStartNeverConnects) {
  auto map = std::make_shared<database_queries::QueryMap>();
  auto r = database_queries::Registration::pending(map, "early");
  ASSERT_TRUE(r);
  // The pending registration is cancelled before the query starts, so the query answers as
  // cancelled; with the unreachable config, any connect attempt would have given a connection
  // error text instead.
  ASSERT_TRUE(database_queries::cancel_control(*r->control()));
  EXPECT_EQ(mysql_query_registered(unreachable(), "select 1", false, &*r).error(), "查询已取消");
}

TEST(MysqlQueryCommands, CancelRunningQueryWithKillQuery) {
  auto peer = test_support::mariadb_peer();
  if (!peer) return;
  test_support::TestApp app(test_support::memory_keychain());
  auto query = app.start("tool-database", "database_mysql_query",
                         {{"config", peer->config_json()},
                          {"sql", "select sleep(30), 1"},
                          {"confirmed", false},
                          {"requestId", "mysql-sleep"}});
  MariadbAdmin admin(*peer);
  // Waits up to 200 × 25 ms = 5 s for the sleep to appear in the server's process list, so the
  // cancel hits a running query rather than one still starting.
  for (int i = 0; i < 200; ++i) {
    if (admin.exec("SELECT count(*) FROM information_schema.processlist WHERE info = 'select sleep(30), 1'") == "1") {
      break;
    }
    std::this_thread::sleep_for(25ms);
  }
  // Timing starts at the cancel: the 30 s sleep must end well within 10 s.
  const auto started = std::chrono::steady_clock::now();
  auto cancelled = app.call("tool-database", "cancel_database_query", {{"requestId", "mysql-sleep"}});
  EXPECT_TRUE(cancelled.ok()) << cancelled.value;
  auto answer = query.wait(20s);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(answer.outcome, lib::Outcome::kError);
  EXPECT_EQ(answer.value, "查询已取消");
  EXPECT_LT(elapsed, 10s);

  // Reusing the same request id succeeds after the cancelled query has answered.
  auto again = app.call(
      "tool-database", "database_mysql_query",
      {{"config", peer->config_json()}, {"sql", "select 1"}, {"confirmed", false}, {"requestId", "mysql-sleep"}});
  EXPECT_TRUE(again.ok()) << again.value;
  auto tested = app.call("tool-database", "database_test_mysql", {{"config", peer->config_json()}});
  EXPECT_TRUE(tested.ok()) << tested.value;
  // A blank host gets the same settings text through the command path.
  auto bad = app.call("tool-database", "database_test_mysql",
                      {{"config", {{"host", " "}, {"port", 3306}, {"user", "u"}, {"password", ""}}}});
  EXPECT_EQ(bad.value, "MySQL 主机和用户名不能为空");
}

// MariaDB ends a killed BENCHMARK() with its result rather than an error; the query
// still answers as cancelled.
TEST(MysqlQueryCommands, CancelledBenchmarkIsNoResult) {
  auto peer = test_support::mariadb_peer();
  if (!peer) return;
  test_support::TestApp app(test_support::memory_keychain());
  const std::string sql = "SELECT BENCHMARK(2000000000, MD5('x'))";
  auto query = app.start("tool-database", "database_mysql_query",
                         {{"config", peer->config_json()}, {"sql", sql}, {"confirmed", false}, {"requestId", "bench"}});
  MariadbAdmin admin(*peer);
  // Polls up to 400 × 25 ms = 10 s, finding BENCHMARK by its exact text in the process list.
  for (int i = 0; i < 400; ++i) {
    if (admin.exec("SELECT count(*) FROM information_schema.processlist WHERE info = \"" + sql + "\"") == "1") break;
    std::this_thread::sleep_for(25ms);
  }
  auto cancelled = app.call("tool-database", "cancel_database_query", {{"requestId", "bench"}});
  EXPECT_TRUE(cancelled.ok()) << cancelled.value;
  auto answer = query.wait(60s);
  EXPECT_EQ(answer.outcome, lib::Outcome::kError);
  EXPECT_EQ(answer.value, "查询已取消");
}

}  // namespace
}  // namespace commands
