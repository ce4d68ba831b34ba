#!/usr/bin/env bash
# Builds the Debian package and checks it on this machine (root, Debian 12):
# lintian without errors, dpkg -i, the binary, user, directories and modes,
# the systemd unit (verified offline, so systemd need not be PID 1, also with
# its credential example lines), the shipped configuration passes
# --check-config and loads as the service user, secrets from the package's
# directory and from a credentials directory, the logrotate snippet, and
# dpkg --purge leaves nothing behind.
#   scripts/package-test.sh             builds with scripts/package.sh first
#   DEB=path.deb scripts/package-test.sh   checks a built package
# Installs and purges the package "quillon" on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."

fail=0
check() { # check <what> <command...>
  local what=$1
  shift
  if "$@"; then
    echo "ok    $what"
  else
    echo "FAIL  $what"
    fail=1
  fi
}
mode_of() { stat -c '%a %U:%G' "$1" 2>/dev/null; }
leftovers() {
  find /etc /var /usr /lib /opt /run /srv -xdev \( -name '*quillon*' -o -user quillon -o -group quillon \) \
    -not -path '/var/cache/*' -print 2>/dev/null | grep -v '^/var/log/apt/\|^/var/log/dpkg.log' || true
}

scripts/install-deps.sh
deb=${DEB:-$(scripts/package.sh | tail -n 1)}
echo "package: $deb"

# A previous run or a manual install must not hide what this one leaves.
if dpkg-query -W quillon >/dev/null 2>&1; then dpkg --purge quillon >/dev/null; fi

echo "== lintian"
lintian_out=$(lintian --tag-display-limit 0 "$deb" 2>&1) || true
echo "$lintian_out"
check "lintian reports no errors" bash -c '! grep -q "^E: " <<<"$1"' _ "$lintian_out"

echo "== contents"
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/quillon ./etc/quillon/config.yaml ./lib/systemd/system/quillon.service \
  ./etc/logrotate.d/quillon ./etc/default/quillon ./usr/share/doc/quillon/configuration.md \
  ./usr/share/doc/quillon/copyright ./usr/share/doc/quillon/changelog.gz ./usr/share/doc/quillon/README.md \
  ./usr/share/doc/quillon/prometheus/prometheus.yml ./usr/share/doc/quillon/prometheus/alerts.yml \
  ./usr/share/doc/quillon/prometheus/grafana-dashboard.json ./usr/share/man/man1/quillon.1.gz \
  ./usr/share/quillon/modeler/quillon-http-task.json; do
  check "ships $f" grep -q " $f\$" <<<"$contents"
done
check "dev tools stay out" bash -c '! grep -q "devgateway\|httpecho" <<<"$1"' _ "$contents"
check "dependencies from dpkg-shlibdeps" bash -c \
  'dpkg-deb -f "$1" Depends | grep -q "libgrpc++" && dpkg-deb -f "$1" Depends | grep -q "libc6 (>="' _ "$deb"
check "configuration is a conffile" bash -c 'dpkg-deb -I "$1" conffiles | grep -qx /etc/quillon/config.yaml' _ "$deb"

echo "== cmake --install"
stage=$(mktemp -d)
build_dir=$(dirname "$(dirname "$deb")")
DESTDIR=$stage cmake --install "$build_dir" >/dev/null
for f in usr/bin/quillon etc/quillon/config.yaml lib/systemd/system/quillon.service etc/logrotate.d/quillon \
  usr/share/doc/quillon/operations.md usr/share/man/man1/quillon.1.gz usr/share/quillon/modeler/quillon-http-task.json; do
  check "installs /$f" test -f "$stage/$f"
done
check "no dev tools without --component devtools" bash -c '! ls "$1"/usr/bin | grep -qv "^quillon$"' _ "$stage"
rm -rf "$stage"

echo "== install"
check "dpkg -i" dpkg -i "$deb"
check "/usr/bin/quillon --version" bash -c '[ "$(/usr/bin/quillon --version)" = "quillon version v3.0.2" ]'
check "system user quillon" bash -c 'getent passwd quillon | grep -q ":/nonexistent:/usr/sbin/nologin$" && [ "$(id -u quillon)" -lt 1000 ]'
check "group quillon" getent group quillon
check "config 0640 root:quillon" bash -c '[ "$(stat -c "%a %U:%G" /etc/quillon/config.yaml)" = "640 root:quillon" ]'
check "/etc/default/quillon 0600 root:root" bash -c '[ "$(stat -c "%a %U:%G" /etc/default/quillon)" = "600 root:root" ]'
check "/var/log/quillon 0750 quillon:quillon" bash -c '[ "$(stat -c "%a %U:%G" /var/log/quillon)" = "750 quillon:quillon" ]'
check "/etc/quillon/secrets 0750 root:quillon" bash -c '[ "$(stat -c "%a %U:%G" /etc/quillon/secrets)" = "750 root:quillon" ]'
# The documents' references resolve on the host.
check "configuration.md points at the installed README" \
  bash -c 'grep -q "/usr/share/doc/quillon/README.md" /usr/share/doc/quillon/configuration.md && grep -q "^## Observability" /usr/share/doc/quillon/README.md'
check "man page lists --check-config and the environment" \
  bash -c 'man -l /usr/share/man/man1/quillon.1.gz 2>/dev/null | grep -q "check-config" && man -l /usr/share/man/man1/quillon.1.gz 2>/dev/null | grep -q "QUILLON_METRICS_ADDR"'
check "environment file shows the monitoring and worker settings" \
  bash -c 'for v in QUILLON_METRICS_ADDR QUILLON_JOB_LOG QUILLON_SHUTDOWN_TIMEOUT QUILLON_WORKER_CONCURRENCY QUILLON_WORKER_MAX_JOBS_ACTIVE; do grep -q "^#$v=" /etc/default/quillon || exit 1; done'
echo "   $(mode_of /usr/bin/quillon) /usr/bin/quillon"

echo "== unit"
unit=/lib/systemd/system/quillon.service
verify_out=$(SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no "$unit" 2>&1) && verify_rc=0 || verify_rc=$?
echo "$verify_out"
check "systemd-analyze verify accepts the unit" bash -c '[ "$1" -eq 0 ] && ! grep -qi "quillon.service" <<<"$2"' _ "$verify_rc" "$verify_out"
# The credential example, uncommented, must be a valid unit too.
cred_dir=$(mktemp -d)
sed -e 's/^#\(LoadCredential=\|SetCredential=\)/\1/' "$unit" >"$cred_dir/quillon.service"
check "unit has a commented LoadCredential=/SetCredential= example" bash -c \
  'grep -q "^LoadCredential=" "$1" && grep -q "^SetCredential=" "$1"' _ "$cred_dir/quillon.service"
cred_out=$(SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no "$cred_dir/quillon.service" 2>&1) && cred_rc=0 || cred_rc=$?
echo "$cred_out"
check "systemd-analyze verify accepts the credential lines" bash -c '[ "$1" -eq 0 ] && ! grep -qi "quillon.service" <<<"$2"' _ "$cred_rc" "$cred_out"
rm -rf "$cred_dir"
for line in "User=quillon" "ExecStart=/usr/bin/quillon -c /etc/quillon/config.yaml" "Restart=on-failure" \
  "TimeoutStopSec=45" "LimitNOFILE=65536" "EnvironmentFile=-/etc/default/quillon" "NoNewPrivileges=yes" "ProtectSystem=strict" \
  "ProtectHome=yes" "PrivateTmp=yes" "ReadWritePaths=/var/log/quillon" "CapabilityBoundingSet="; do
  check "unit has $line" grep -qx -- "$line" "$unit"
done

echo "== the shipped configuration, as the service user"
# PrintConfig on and Redis on a closed port: the service prints what it
# loaded and then refuses to start (status 1) without waiting for anything.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
out=$(cd / && env -i PATH=/usr/bin:/bin PRINTCONFIG=true REDIS.ADDRS=127.0.0.1:$port \
  setpriv --reuid=quillon --regid=quillon --init-groups /usr/bin/quillon -c /etc/quillon/config.yaml 2>/tmp/quillon-pkg-stderr) && rc=0 || rc=$?
echo "$out" | head -40
check "start refused for the closed Redis port (status 1)" test "$rc" -eq 1
check "printed: FlowTypeName http-task" grep -q '"FlowTypeName": "http-task"' <<<"$out"
check "printed: log file in /var/log/quillon" grep -q '"OutputFile": "/var/log/quillon/quillon.log"' <<<"$out"
check "printed: gateway 127.0.0.1:26500" grep -q '"GatewayAddress": "127.0.0.1:26500"' <<<"$out"
check "log file written as quillon" bash -c '[ "$(stat -c %U /var/log/quillon/quillon.log)" = quillon ] && [ -s /var/log/quillon/quillon.log ]'

echo "== --check-config, as the service user"
# Nothing listens on the addresses: the check connects to nothing.
as_quillon() { (cd / && env -i PATH=/usr/bin:/bin "$@" setpriv --reuid=quillon --regid=quillon --init-groups \
  /usr/bin/quillon --check-config -c /etc/quillon/config.yaml); }
out=$(as_quillon REDIS.ADDRS=127.0.0.1:$port ZEEBE_ADDRESS=127.0.0.1:$port 2>&1) && rc=0 || rc=$?
echo "$out" | tail -8
check "--check-config accepts the shipped configuration (status 0)" test "$rc" -eq 0
check "--check-config prints the effective gateway" grep -q "gateway: 127.0.0.1:$port, plaintext" <<<"$out"
# The package's secrets directory: a file readable through the service group.
install -m 0640 -o root -g quillon /dev/null /etc/quillon/secrets/alerts-token
echo pkg-s3cret >/etc/quillon/secrets/alerts-token
out=$(as_quillon QUILLON_SECRETS_DIR=/etc/quillon/secrets 2>&1) && rc=0 || rc=$?
check "secrets directory readable by the service user" bash -c '[ "$1" -eq 0 ] && grep -q "1 secret(s)" <<<"$2"' _ "$rc" "$out"
check "secret values are not printed" bash -c '! grep -q pkg-s3cret <<<"$1"' _ "$out"
# As systemd lays out credentials: a directory of the unit's user, read-only files.
creds=$(mktemp -d)
printf 'cred-s3cret' >"$creds/api.key-1"
chown -R quillon:quillon "$creds"
chmod 0500 "$creds"
chmod 0400 "$creds/api.key-1"
out=$(as_quillon CREDENTIALS_DIRECTORY="$creds" 2>&1) && rc=0 || rc=$?
check "credentials directory used without QUILLON_SECRETS_DIR" bash -c \
  '[ "$1" -eq 0 ] && grep -q "(CREDENTIALS_DIRECTORY), 1 secret(s)" <<<"$2"' _ "$rc" "$out"
rm -rf "$creds"
out=$(as_quillon QUILLON_WORKER_CONCURRENCY=0 QUILLON_SECRETS_DIR=/nope 2>&1) && rc=0 || rc=$?
check "--check-config lists every problem (status 1)" bash -c \
  '[ "$1" -eq 1 ] && grep -q "problem: QUILLON_WORKER_CONCURRENCY" <<<"$2" && grep -q "problem: QUILLON_SECRETS_DIR" <<<"$2"' _ "$rc" "$out"

echo "== log rotation"
# A forced rotation with a private state file, as the shipped snippet does it:
# the file is moved away and a new one created for the service; the
# postrotate SIGHUP goes nowhere here (no systemd) and must not fail the run.
state=$(mktemp)
check "logrotate rotates with create" bash -c \
  'logrotate -f -s "$1" /etc/logrotate.d/quillon && [ -s /var/log/quillon/quillon.log.1 ] && [ ! -s /var/log/quillon/quillon.log ] && [ "$(stat -c "%a %U:%G" /var/log/quillon/quillon.log)" = "640 quillon:quillon" ]' _ "$state"
rm -f "$state"

echo "== purge"
check "dpkg --remove" dpkg --remove quillon
check "config kept after remove" test -f /etc/quillon/config.yaml
check "dpkg --purge" dpkg --purge quillon
left=$(leftovers)
check "nothing left behind" test -z "$left"
[ -z "$left" ] || echo "$left"
check "user and group removed" bash -c '! getent passwd quillon && ! getent group quillon'
check "no stat override left" bash -c '! dpkg-statoverride --list | grep -q quillon'

if [ "$fail" -ne 0 ]; then
  echo "package-test: FAILED" >&2
  exit 1
fi
echo "package-test: ok"
