#!/usr/bin/env bash
# The one test command: installs packages, builds (the test build and a Release build of the
# executable), starts a private RabbitMQ node, runs ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh

build_dir=${QUILLON_BUILD_DIR:-$root/build}
jobs=${QUILLON_JOBS:-$(nproc)}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${QUILLON_BUILD_TYPE:-RelWithDebInfo} ${QUILLON_CMAKE_ARGS:-}
cmake --build "$build_dir" -j "$jobs"

# An operator's optimised build must compile too (-O3 warns where -O2 does not, and warnings are
# errors): the executable and every library it links, in a build directory of its own.
release_dir=${QUILLON_RELEASE_BUILD_DIR:-$build_dir-release}
cmake -S . -B "$release_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release ${QUILLON_CMAKE_ARGS:-}
cmake --build "$release_dir" -j "$jobs" --target quillon

# --- private broker node -----------------------------------------------------------------
work=$(mktemp -d /tmp/quillon-test.XXXXXX)
broker_pid=""
node="quillon-test-$$@localhost"

stop_broker() {
  if [ -n "$broker_pid" ]; then
    # The wrapper's PID and the Erlang VM's PID (from the node's pid file) are both ours.
    local pids="$broker_pid"
    [ -s "$work/rabbitmq.pid" ] && pids="$pids $(cat "$work/rabbitmq.pid")"
    timeout 30 rabbitmqctl -n "$node" stop >/dev/null 2>&1 || true
    kill $pids 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 $pids 2>/dev/null || break; sleep 0.2; done
    kill -9 $pids 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap stop_broker EXIT INT TERM

free_port() {
  python3 - <<'PY'
import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()
PY
}

amqp_port=$(free_port)
dist_port=$(free_port)
mkdir -p "$work/mnesia" "$work/log"
cat > "$work/rabbitmq.conf" <<CONF
listeners.tcp.1 = 127.0.0.1:$amqp_port
loopback_users = none
CONF
echo "[]." > "$work/enabled_plugins"
# Debian's wrapper scripts run the node and rabbitmqctl as the rabbitmq user when started as root.
if [ "$(id -u)" -eq 0 ] && id rabbitmq >/dev/null 2>&1; then
  chown -R rabbitmq:rabbitmq "$work"
fi

export RABBITMQ_NODENAME="$node"
export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
export RABBITMQ_NODE_PORT="$amqp_port"
export RABBITMQ_DIST_PORT="$dist_port"
export RABBITMQ_MNESIA_BASE="$work/mnesia"
export RABBITMQ_LOG_BASE="$work/log"
export RABBITMQ_CONFIG_FILE="$work/rabbitmq.conf"
export RABBITMQ_ENABLED_PLUGINS_FILE="$work/enabled_plugins"
export RABBITMQ_PID_FILE="$work/rabbitmq.pid"

rabbitmq-server > "$work/log/server.out" 2>&1 &
broker_pid=$!
started=""
for _ in $(seq 1 120); do
  if ! kill -0 "$broker_pid" 2>/dev/null; then break; fi
  if timeout 30 rabbitmqctl -n "$node" await_startup >/dev/null 2>&1; then started=yes; break; fi
  sleep 1
done
if [ -z "$started" ]; then
  echo "RabbitMQ did not start; its log follows" >&2
  cat "$work/log/server.out" >&2 || true
  exit 1
fi
# A user with a password of its own, so tests see credentials in the URL like production.
rabbitmqctl -n "$node" add_user quillon "test-$$-secret" >/dev/null
rabbitmqctl -n "$node" set_permissions -p / quillon ".*" ".*" ".*" >/dev/null
rabbitmqctl -n "$node" set_user_tags quillon administrator >/dev/null

export QUILLON_TEST_AMQP_URL="amqp://quillon:test-$$-secret@127.0.0.1:$amqp_port/%2f"
export QUILLON_TEST_RABBITMQ_NODE="$node"

cd "$build_dir"
ctest --output-on-failure -j "$jobs" --timeout 600
