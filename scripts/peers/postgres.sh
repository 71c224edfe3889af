# PostgreSQL 15 on 127.0.0.1 for the database client's tests. Sourced by scripts/test.sh.
#
# Exports for the tests:
#   KAVO_TEST_PG_HOST, KAVO_TEST_PG_PORT  the server (TLS offered, not required)
#   KAVO_TEST_PG_USER, KAVO_TEST_PG_PASSWORD, KAVO_TEST_PG_DB  a password role and its database
#   KAVO_TEST_PG_NSC_DB         a database of that role with standard_conforming_strings off
#   KAVO_TEST_PG_CERT_USER      a role that may only log in over TLS with a client certificate
#   KAVO_TEST_PG_CA, KAVO_TEST_PG_CLIENT_CERT, KAVO_TEST_PG_CLIENT_KEY  TLS fixtures (PEM)
#   KAVO_TEST_PG_CA_DER         the CA certificate in DER form

PEER_PACKAGES+=(postgres)

PG_BIN=/usr/lib/postgresql/15/bin

# Runs a command as the postgres user (initdb and the server refuse root).
pg_as_postgres() {
  if [ "$(id -un)" = postgres ]; then "$@"; else runuser -u postgres -- "$@"; fi
}

pg_make_tls_fixtures() {
  local dir=$1
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Kavo Test CA" \
    -keyout "$dir/ca.key" -out "$dir/ca.crt" 2>/dev/null
  openssl x509 -in "$dir/ca.crt" -outform DER -out "$dir/ca.der"
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > "$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 2 -extfile "$dir/server.ext" -out "$dir/server.crt" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=kavo_cert" \
    -keyout "$dir/client.key.pem" -out "$dir/client.csr" 2>/dev/null
  openssl x509 -req -in "$dir/client.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 2 -out "$dir/client.crt" 2>/dev/null
  # The client key as unencrypted PKCS#8, world-readable like a key a user might keep.
  openssl pkcs8 -topk8 -nocrypt -in "$dir/client.key.pem" -out "$dir/client.key"
  chmod 644 "$dir/client.key" "$dir/client.crt" "$dir/ca.crt" "$dir/ca.der"
}

peer_postgres_start() {
  local dir="$KAVO_TEST_WORK/postgres"
  mkdir -p "$dir/tls"
  pg_make_tls_fixtures "$dir/tls"
  chown -R postgres "$dir"
  chmod 755 "$dir/tls"
  # The tests read the client files as the invoking user.
  chmod 755 "$dir"

  pg_as_postgres "$PG_BIN/initdb" -D "$dir/data" -U postgres -A trust --auth-host=scram-sha-256 \
    -E UTF8 --locale=C.UTF-8 --no-sync >"$dir/initdb.log" 2>&1
  install -o postgres -m 600 "$dir/tls/server.key" "$dir/data/server.key"
  install -o postgres -m 644 "$dir/tls/server.crt" "$dir/data/server.crt"
  install -o postgres -m 644 "$dir/tls/ca.crt" "$dir/data/root.crt"
  cat > "$dir/data/pg_hba.conf" <<'HBA'
local   all        all                      trust
hostssl all        kavo_cert 127.0.0.1/32   cert
host    all        kavo_cert 127.0.0.1/32   reject
host    all        all       127.0.0.1/32   scram-sha-256
HBA

  KAVO_TEST_PG_PORT=$(free_port)
  pg_as_postgres "$PG_BIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 \
    -o "-c listen_addresses=127.0.0.1 -p $KAVO_TEST_PG_PORT -k $dir -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c ssl=on -c ssl_ca_file=root.crt -c max_connections=200" \
    start >/dev/null

  KAVO_TEST_PG_PASSWORD="kavo-$(openssl rand -hex 12)"
  pg_as_postgres psql -q -h "$dir" -p "$KAVO_TEST_PG_PORT" -U postgres -d postgres -v ON_ERROR_STOP=1 \
    -c "CREATE ROLE kavo_app LOGIN PASSWORD '$KAVO_TEST_PG_PASSWORD'" \
    -c "CREATE DATABASE kavo_app OWNER kavo_app" \
    -c "CREATE DATABASE kavo_nsc OWNER kavo_app" \
    -c "ALTER DATABASE kavo_nsc SET standard_conforming_strings = off" \
    -c "CREATE ROLE kavo_cert LOGIN" \
    -c "GRANT CONNECT ON DATABASE kavo_app TO kavo_cert" >/dev/null

  export KAVO_TEST_PG_HOST=127.0.0.1 KAVO_TEST_PG_PORT KAVO_TEST_PG_PASSWORD
  export KAVO_TEST_PG_USER=kavo_app KAVO_TEST_PG_DB=kavo_app KAVO_TEST_PG_NSC_DB=kavo_nsc
  export KAVO_TEST_PG_CERT_USER=kavo_cert
  export KAVO_TEST_PG_CA="$dir/tls/ca.crt" KAVO_TEST_PG_CA_DER="$dir/tls/ca.der"
  export KAVO_TEST_PG_CLIENT_CERT="$dir/tls/client.crt" KAVO_TEST_PG_CLIENT_KEY="$dir/tls/client.key"
  PG_PEER_DIR=$dir
}

peer_postgres_stop() {
  [ -n "${PG_PEER_DIR:-}" ] || return 0
  pg_as_postgres "$PG_BIN/pg_ctl" -D "$PG_PEER_DIR/data" -m fast -w stop >/dev/null || true
}
