# Two OpenSSH servers on 127.0.0.1 for the SSH session tests. Sourced by scripts/test.sh.
#
# Exports for the tests:
#   KAVO_TEST_SSH_HOST, KAVO_TEST_SSH_PORT      the main server (pty, sftp, password and keys)
#   KAVO_TEST_SSH_STRICT_PORT                   a server without pty or sftp that wants a
#                                               password and then a key (partial success)
#   KAVO_TEST_SSH_NOTTY_PORT                    the same server on a second port, where one
#                                               method is enough (a refused pty); it logs at
#                                               DEBUG2, which names each signature algorithm
#   KAVO_TEST_SSH_USER, KAVO_TEST_SSH_PASSWORD  the test account
#   KAVO_TEST_SSH_KEY_ED25519                   unencrypted OpenSSH key
#   KAVO_TEST_SSH_KEY_ED25519_ENC               OpenSSH key encrypted with KAVO_TEST_SSH_KEY_PASSPHRASE
#   KAVO_TEST_SSH_KEY_RSA_ENC                   RSA OpenSSH key encrypted with the same passphrase
#   KAVO_TEST_SSH_KEY_RSA_PEM                   RSA key in PKCS#1 PEM form (authorised, but refused by us)
#   KAVO_TEST_SSH_KEY_ECDSA384                  unencrypted ECDSA P-384 OpenSSH key
#   KAVO_TEST_SSH_HOSTKEY_ED25519, _ECDSA, _RSA  the servers' public host keys ("ALG BASE64")
#   KAVO_TEST_SSH_LOG, KAVO_TEST_SSH_STRICT_LOG the servers' logs

PEER_PACKAGES+=(sshd)

# Each run points the account's home into its own work folder, so two runs at once
# (two checkouts on one machine) each need an account of their own: KAVO_SSHD_USER.
SSHD_TEST_USER=${KAVO_SSHD_USER:-kavossh}

sshd_write_config() {
  local file=$1 port=$2 name=$3 dir=$4 level=${5:-VERBOSE}
  {
    echo "Port $port"
    echo "ListenAddress 127.0.0.1"
    echo "HostKey $dir/host_ed25519"
    echo "HostKey $dir/host_ecdsa"
    echo "HostKey $dir/host_rsa"
    echo "PidFile $dir/$name.pid"
    echo "UsePAM no"
    echo "PasswordAuthentication yes"
    echo "KbdInteractiveAuthentication no"
    echo "PubkeyAuthentication yes"
    echo "AuthorizedKeysFile $dir/authorized_keys"
    echo "StrictModes no"
    echo "LogLevel $level"
  } > "$file"
}

# Starts sshd in the background; its pid is left in SSHD_LAST_PID.
sshd_start_one() {
  local config=$1 log=$2
  /usr/sbin/sshd -t -f "$config"
  /usr/sbin/sshd -D -e -f "$config" -E "$log" </dev/null >/dev/null 2>&1 &
  SSHD_LAST_PID=$!
}

sshd_wait_port() {
  local port=$1
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "sshd did not start on port $port" >&2
  return 1
}

peer_sshd_start() {
  local dir="$KAVO_TEST_WORK/sshd"
  mkdir -p "$dir/home" && chmod 755 "$dir" "$dir/home"
  mkdir -p -m 0755 /run/sshd

  if ! getent passwd "$SSHD_TEST_USER" >/dev/null; then
    useradd -M -s /bin/bash "$SSHD_TEST_USER"
  fi
  usermod -d "$dir/home" "$SSHD_TEST_USER"
  chown "$SSHD_TEST_USER" "$dir/home"
  KAVO_TEST_SSH_PASSWORD="pw-$(openssl rand -hex 8)"
  echo "$SSHD_TEST_USER:$KAVO_TEST_SSH_PASSWORD" | chpasswd

  ssh-keygen -q -t ed25519 -N '' -f "$dir/host_ed25519"
  ssh-keygen -q -t ecdsa -b 256 -N '' -f "$dir/host_ecdsa"
  ssh-keygen -q -t rsa -b 3072 -N '' -f "$dir/host_rsa"

  KAVO_TEST_SSH_KEY_PASSPHRASE="kp-$(openssl rand -hex 6)"
  ssh-keygen -q -t ed25519 -N '' -f "$dir/user_ed25519"
  ssh-keygen -q -t ed25519 -N "$KAVO_TEST_SSH_KEY_PASSPHRASE" -f "$dir/user_ed25519_enc"
  ssh-keygen -q -t rsa -b 3072 -N "$KAVO_TEST_SSH_KEY_PASSPHRASE" -f "$dir/user_rsa_enc"
  ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f "$dir/user_rsa_pem"
  ssh-keygen -q -t ecdsa -b 384 -N '' -f "$dir/user_ecdsa384"
  cat "$dir"/user_*.pub > "$dir/authorized_keys"
  chmod 644 "$dir/authorized_keys"

  KAVO_TEST_SSH_PORT=$(free_port)
  sshd_write_config "$dir/main.conf" "$KAVO_TEST_SSH_PORT" main "$dir"
  echo "Subsystem sftp internal-sftp" >> "$dir/main.conf"
  sshd_start_one "$dir/main.conf" "$dir/main.log"
  SSHD_MAIN_PID=$SSHD_LAST_PID
  sshd_wait_port "$KAVO_TEST_SSH_PORT"

  KAVO_TEST_SSH_STRICT_PORT=$(free_port)
  KAVO_TEST_SSH_NOTTY_PORT=$(free_port)
  sshd_write_config "$dir/strict.conf" "$KAVO_TEST_SSH_STRICT_PORT" strict "$dir" DEBUG2
  {
    echo "Port $KAVO_TEST_SSH_NOTTY_PORT"
    echo "PermitTTY no"
    echo "Match LocalPort $KAVO_TEST_SSH_STRICT_PORT"
    echo "  AuthenticationMethods password,publickey"
  } >> "$dir/strict.conf"
  sshd_start_one "$dir/strict.conf" "$dir/strict.log"
  SSHD_STRICT_PID=$SSHD_LAST_PID
  sshd_wait_port "$KAVO_TEST_SSH_STRICT_PORT"
  sshd_wait_port "$KAVO_TEST_SSH_NOTTY_PORT"

  export KAVO_TEST_SSH_HOST=127.0.0.1 KAVO_TEST_SSH_PORT KAVO_TEST_SSH_STRICT_PORT KAVO_TEST_SSH_NOTTY_PORT
  export KAVO_TEST_SSH_USER=$SSHD_TEST_USER KAVO_TEST_SSH_PASSWORD KAVO_TEST_SSH_KEY_PASSPHRASE
  export KAVO_TEST_SSH_KEY_ED25519="$dir/user_ed25519" KAVO_TEST_SSH_KEY_ED25519_ENC="$dir/user_ed25519_enc"
  export KAVO_TEST_SSH_KEY_RSA_ENC="$dir/user_rsa_enc" KAVO_TEST_SSH_KEY_RSA_PEM="$dir/user_rsa_pem"
  export KAVO_TEST_SSH_KEY_ECDSA384="$dir/user_ecdsa384"
  KAVO_TEST_SSH_HOSTKEY_ED25519=$(cut -d' ' -f1,2 "$dir/host_ed25519.pub")
  KAVO_TEST_SSH_HOSTKEY_ECDSA=$(cut -d' ' -f1,2 "$dir/host_ecdsa.pub")
  KAVO_TEST_SSH_HOSTKEY_RSA=$(cut -d' ' -f1,2 "$dir/host_rsa.pub")
  export KAVO_TEST_SSH_HOSTKEY_ED25519 KAVO_TEST_SSH_HOSTKEY_ECDSA KAVO_TEST_SSH_HOSTKEY_RSA
  export KAVO_TEST_SSH_LOG="$dir/main.log" KAVO_TEST_SSH_STRICT_LOG="$dir/strict.log"
}

peer_sshd_stop() {
  local pid
  for pid in ${SSHD_MAIN_PID:-} ${SSHD_STRICT_PID:-}; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
