#!/usr/bin/env bash
# A private RabbitMQ node for one run: its own node name, free loopback ports, data and logs under
# a directory of the caller's, and a user with a password of its own, so its URL carries
# credentials as production's does. Sourced by the scripts that need a broker:
#
#   source scripts/broker.sh
#   broker_start DIR NAME PASSWORD   # sets BROKER_URL and BROKER_NODE, or returns 1 (log on stderr)
#   broker_halt                      # stops the node (as an outage would) and keeps its data
#   broker_resume                    # starts it again on the same ports and data directory
#   broker_restart                   # broker_halt, then broker_resume
#   broker_stop                      # stops the node by PID; safe to call twice or before a start
#
# A resumed node has the same URL, users, durable exchanges and queues, and the persistent
# messages that were in its queues, so clients reconnect to it as to a production broker
# that was restarted.
#
# Both the wrapper script's PID and the Erlang VM's PID (from the node's pid file) belong to the
# caller, and both are stopped by PID; nothing else on the machine is touched.

broker_pid=""
broker_dir=""
broker_epmd_before=""
BROKER_URL=""
BROKER_NODE=""

# A port that is free now, taken below the kernel's range for outgoing connections' local ports,
# so the many short connections of a test run cannot take it before the node binds it.
broker_free_port() {
  python3 - <<'PY'
import random, socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
for _ in range(1000):
    port = random.randint(10000, max(10001, low - 1))
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        continue
    finally:
        s.close()
    print(port)
    break
PY
}

broker_start() {
  broker_dir=$1
  local name=$2 password=$3
  local node="$name@localhost"
  local amqp_port dist_port
  # The node starts Erlang's port mapper daemon when none runs; then it is ours to stop too.
  broker_epmd_before=$(pgrep -x epmd || true)
  mkdir -p "$broker_dir/mnesia" "$broker_dir/log"
  echo "[]." > "$broker_dir/enabled_plugins"

  # rabbitmqctl reads the same variables, so they stay exported for the caller's later calls.
  export RABBITMQ_NODENAME="$node"
  export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
  export RABBITMQ_MNESIA_BASE="$broker_dir/mnesia"
  export RABBITMQ_LOG_BASE="$broker_dir/log"
  export RABBITMQ_CONFIG_FILE="$broker_dir/rabbitmq.conf"
  export RABBITMQ_ENABLED_PLUGINS_FILE="$broker_dir/enabled_plugins"
  export RABBITMQ_PID_FILE="$broker_dir/rabbitmq.pid"
  BROKER_NODE=$node
  # A port free when picked can still be taken by another process before the node binds it;
  # such a start is tried again on other ports.
  local attempt
  for attempt in 1 2 3 4 5; do
    amqp_port=$(broker_free_port)
    dist_port=$(broker_free_port)
    printf 'listeners.tcp.1 = 127.0.0.1:%s\nloopback_users = none\n' "$amqp_port" > "$broker_dir/rabbitmq.conf"
    export RABBITMQ_NODE_PORT="$amqp_port"
    export RABBITMQ_DIST_PORT="$dist_port"
    # Debian's wrapper scripts run the node and rabbitmqctl as the rabbitmq user when started as root.
    if [ "$(id -u)" -eq 0 ] && id rabbitmq >/dev/null 2>&1; then
      chown -R rabbitmq:rabbitmq "$broker_dir"
    fi
    broker_launch 2>"$broker_dir/launch.err" && break
    if [ "$attempt" -lt 5 ] && grep -qiE "eaddrinuse|address already in use" "$broker_dir/log/server.out"; then
      echo "RabbitMQ's ports $amqp_port/$dist_port were taken before it bound them; trying others" >&2
      broker_halt
      mv "$broker_dir/log/server.out" "$broker_dir/log/server.out.ports-taken-$attempt"
      continue
    fi
    cat "$broker_dir/launch.err" >&2
    return 1
  done
  rabbitmqctl -n "$node" add_user quillon "$password" >/dev/null
  rabbitmqctl -n "$node" set_permissions -p / quillon ".*" ".*" ".*" >/dev/null
  rabbitmqctl -n "$node" set_user_tags quillon administrator >/dev/null
  BROKER_URL="amqp://quillon:$password@127.0.0.1:$amqp_port/%2f"
}

# Starts the node configured by broker_start (the RABBITMQ_* variables) and waits until it
# serves; returns 1 with its log on stderr when it does not within two minutes.
broker_launch() {
  # Each start appends, so the log keeps every run of the node.
  rabbitmq-server >> "$broker_dir/log/server.out" 2>&1 &
  broker_pid=$!
  local _
  for _ in $(seq 1 120); do
    if ! kill -0 "$broker_pid" 2>/dev/null; then break; fi
    if timeout 30 rabbitmqctl -n "$BROKER_NODE" await_startup >/dev/null 2>&1; then return 0; fi
    sleep 1
  done
  echo "RabbitMQ did not start; its log follows" >&2
  cat "$broker_dir/log/server.out" >&2 || true
  return 1
}

broker_halt() {
  [ -n "$broker_pid" ] || return 0
  local pids="$broker_pid"
  [ -s "$broker_dir/rabbitmq.pid" ] && pids="$pids $(cat "$broker_dir/rabbitmq.pid")"
  timeout 30 rabbitmqctl -n "$BROKER_NODE" stop >/dev/null 2>&1 || true
  kill $pids 2>/dev/null || true
  local _
  for _ in $(seq 1 50); do kill -0 $pids 2>/dev/null || break; sleep 0.2; done
  kill -9 $pids 2>/dev/null || true
  rm -f "$broker_dir/rabbitmq.pid"
  broker_pid=""
}

broker_resume() {
  [ -z "$broker_pid" ] || return 0
  [ -n "$BROKER_NODE" ] || { echo "broker_resume: no node was started" >&2; return 1; }
  broker_launch
}

broker_restart() {
  broker_halt
  broker_resume
}

broker_stop() {
  if [ -n "$broker_pid" ] || [ -n "$BROKER_NODE" ]; then
    broker_halt
    BROKER_NODE=""
    local epmd
    epmd=$(pgrep -x epmd || true)
    if [ -z "$broker_epmd_before" ] && [ -n "$epmd" ] && ! epmd -names 2>/dev/null | grep -q "^name "; then
      kill $epmd 2>/dev/null || true
    fi
  fi
}
