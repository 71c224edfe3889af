# MariaDB 10.11 on 127.0.0.1 for the database client's MySQL tests. Sourced by
# scripts/test.sh. The server offers TLS (not required), and no account may log in
# through the Unix socket except root: a client that reached it over the socket would be
# refused.
#
# Exports for the tests:
#   KAVO_TEST_MYSQL_HOST, KAVO_TEST_MYSQL_PORT  the server (TCP only for the test account)
#   KAVO_TEST_MYSQL_USER, KAVO_TEST_MYSQL_PASSWORD, KAVO_TEST_MYSQL_DB
#                                               a password account and its database
#   KAVO_TEST_MYSQL_WIDE_DB                     a database of that account with 501 views
#   KAVO_TEST_MYSQL_NBE_USER                    an account with the same password and rights
#                                               whose sessions start with NO_BACKSLASH_ESCAPES
#                                               added to sql_mode (through init_connect)
#   KAVO_TEST_MYSQL_GBK_USER                    an account with the same password and rights
#                                               whose sessions read statements as gbk
#                                               (character_set_client, through init_connect)
#   KAVO_TEST_MYSQL_CA                          the CA of the server's certificate (PEM;
#                                               the certificate names localhost and 127.0.0.1)

PEER_PACKAGES+=(mariadb)

peer_mariadb_start() {
  local dir="$KAVO_TEST_WORK/mariadb"
  mkdir -p "$dir/tls"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Kavo MariaDB Test CA" \
    -keyout "$dir/tls/ca.key" -out "$dir/tls/ca.crt" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$dir/tls/server.key" -out "$dir/tls/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > "$dir/tls/server.ext"
  openssl x509 -req -in "$dir/tls/server.csr" -CA "$dir/tls/ca.crt" -CAkey "$dir/tls/ca.key" \
    -CAcreateserial -days 2 -extfile "$dir/tls/server.ext" -out "$dir/tls/server.crt" 2>/dev/null
  chmod 755 "$dir" "$dir/tls"
  chmod 644 "$dir/tls/ca.crt"
  mariadb-install-db --no-defaults --user=root --datadir="$dir/data" \
    --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1

  KAVO_TEST_MYSQL_PORT=$(free_port)
  mariadbd --no-defaults --user=root --datadir="$dir/data" --socket="$dir/my.sock" \
    --port="$KAVO_TEST_MYSQL_PORT" --bind-address=127.0.0.1 --pid-file="$dir/my.pid" \
    --log-error="$dir/err.log" --skip-name-resolve --skip-log-bin --innodb-buffer-pool-size=64M \
    --innodb-flush-log-at-trx-commit=0 --max-connections=200 \
    --ssl-ca="$dir/tls/ca.crt" --ssl-cert="$dir/tls/server.crt" --ssl-key="$dir/tls/server.key" \
    >"$dir/server.out" 2>&1 &
  MARIADB_PEER_PID=$!
  MARIADB_PEER_DIR=$dir
  local tries=0
  until mariadb-admin --no-defaults --socket="$dir/my.sock" -uroot ping >/dev/null 2>&1; do
    tries=$((tries + 1))
    if [ "$tries" -gt 300 ] || ! kill -0 "$MARIADB_PEER_PID" 2>/dev/null; then
      say "MariaDB did not start; its log:"
      cat "$dir/err.log" >&2
      return 1
    fi
    sleep 0.1
  done

  KAVO_TEST_MYSQL_PASSWORD="kavo-$(openssl rand -hex 12)"
  local views="" i
  for i in $(seq 1 501); do views+="CREATE VIEW kavo_wide.v$i AS SELECT $i AS n;"; done
  mariadb --no-defaults --socket="$dir/my.sock" -uroot <<SQL
CREATE USER 'kavo_app'@'127.0.0.1' IDENTIFIED BY '$KAVO_TEST_MYSQL_PASSWORD';
CREATE DATABASE kavo_app CHARACTER SET utf8mb4;
CREATE DATABASE kavo_wide CHARACTER SET utf8mb4;
GRANT ALL ON kavo_app.* TO 'kavo_app'@'127.0.0.1';
GRANT SELECT ON kavo_wide.* TO 'kavo_app'@'127.0.0.1';
CREATE USER 'kavo_nbe'@'127.0.0.1' IDENTIFIED BY '$KAVO_TEST_MYSQL_PASSWORD';
GRANT ALL ON kavo_app.* TO 'kavo_nbe'@'127.0.0.1';
CREATE USER 'kavo_gbk'@'127.0.0.1' IDENTIFIED BY '$KAVO_TEST_MYSQL_PASSWORD';
GRANT ALL ON kavo_app.* TO 'kavo_gbk'@'127.0.0.1';
SET GLOBAL init_connect = "SET SESSION sql_mode = IF(SUBSTRING_INDEX(USER(), '@', 1) = 'kavo_nbe', CONCAT_WS(',', NULLIF(@@SESSION.sql_mode, ''), 'NO_BACKSLASH_ESCAPES'), @@SESSION.sql_mode); SET SESSION character_set_client = IF(SUBSTRING_INDEX(USER(), '@', 1) = 'kavo_gbk', 'gbk', @@SESSION.character_set_client)";
$views
SQL

  export KAVO_TEST_MYSQL_HOST=127.0.0.1 KAVO_TEST_MYSQL_PORT KAVO_TEST_MYSQL_PASSWORD
  export KAVO_TEST_MYSQL_USER=kavo_app KAVO_TEST_MYSQL_DB=kavo_app KAVO_TEST_MYSQL_WIDE_DB=kavo_wide
  export KAVO_TEST_MYSQL_NBE_USER=kavo_nbe KAVO_TEST_MYSQL_GBK_USER=kavo_gbk
  export KAVO_TEST_MYSQL_CA="$dir/tls/ca.crt"
}

peer_mariadb_stop() {
  [ -n "${MARIADB_PEER_PID:-}" ] || return 0
  kill "$MARIADB_PEER_PID" 2>/dev/null || true
  wait "$MARIADB_PEER_PID" 2>/dev/null || true
}
