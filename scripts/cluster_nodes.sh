#!/usr/bin/env bash
# Three RabbitMQ nodes on loopback joined into one cluster, for the runs that take nodes away from
# quillon (scripts/cluster.sh and its test). Each node has its own name, ports and data directory
# under $STACK_WORK, and the cluster has its own Erlang cookie; every node is stopped by its PID.
# Sourced after scripts/stack.sh, once stack_init has made the work directory:
#
#   cluster_start          # the nodes a, b and c, one cluster; the user quillon with $STACK_PASSWORD;
#                          # node c's URL in the broker-url file (the load driver's and the scan's);
#                          # $STACK_WORK/urls-1 (a,b,c) and urls-2 (b,c,a): the setting of an instance
#   node_halt N / node_launch N   # node N stopped by PID / started again on its ports and data
#   cluster_stop           # every node
#   cluster_stop_on_exit   # on every way out (Ctrl-C included): the supervisors, the nodes, then
#                          # stack_stop; the status kept
#   queue_node             # the node leading the intake queue (a quorum queue's leader, a classic
#                          # queue's home)
#   consumers, queue_depth # consumers of the intake queue / messages in it, as node c sees them
#   instance_node I        # the node supervised instance I uses now, from its latest log
#
# URLs carry the password: they live in files of mode 0600 and in quillon's environment only.

nodes=(a b c)
declare -A node_name node_port node_dist node_pid node_url
cluster_cookie=""

# The variables a node (and rabbitmqctl, which reads the cookie from the same place) runs with.
node_env() {
  local n=$1 dir=$STACK_WORK/node-$1
  export RABBITMQ_NODENAME=${node_name[$n]} RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
  export RABBITMQ_MNESIA_BASE=$dir/mnesia RABBITMQ_LOG_BASE=$dir/log RABBITMQ_CONFIG_FILE=$dir/rabbitmq.conf
  export RABBITMQ_ENABLED_PLUGINS_FILE=$dir/enabled_plugins RABBITMQ_PID_FILE=$dir/rabbitmq.pid
  export RABBITMQ_NODE_PORT=${node_port[$n]} RABBITMQ_DIST_PORT=${node_dist[$n]}
}

ctl() {
  local n=$1
  shift
  timeout 60 rabbitmqctl -n "${node_name[$n]}" "$@"
}

node_launch() {
  local n=$1 _
  (node_env "$n"; exec rabbitmq-server >> "$STACK_WORK/node-$n/log/server.out" 2>&1) &
  node_pid[$n]=$!
  for _ in $(seq 1 120); do
    kill -0 "${node_pid[$n]}" 2>/dev/null || break
    ctl "$n" await_startup >/dev/null 2>&1 && return 0
    sleep 1
  done
  echo "RabbitMQ node $n did not start; its log follows" >&2
  cat "$STACK_WORK/node-$n/log/server.out" >&2 || true
  return 1
}

node_halt() {
  local n=$1 pids=${node_pid[$1]:-} _
  [ -n "$pids" ] || return 0
  [ -s "$STACK_WORK/node-$n/rabbitmq.pid" ] && pids="$pids $(cat "$STACK_WORK/node-$n/rabbitmq.pid")"
  ctl "$n" stop >/dev/null 2>&1 || true
  kill $pids 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 $pids 2>/dev/null || break; sleep 0.2; done
  kill -9 $pids 2>/dev/null || true
  # Reaped, so that what the node cost is counted in this shell's children's CPU time.
  wait "${node_pid[$n]}" 2>/dev/null || true
  rm -f "$STACK_WORK/node-$n/rabbitmq.pid"
  node_pid[$n]=""
}

cluster_start() {
  # The cluster's own cookie: its nodes and rabbitmqctl read it from the environment, so nothing
  # of the machine's default node is shared or changed.
  cluster_cookie=$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
  export RABBITMQ_ERLANG_COOKIE=$cluster_cookie
  local n
  for n in "${nodes[@]}"; do
    node_name[$n]="quillon-cluster-$n-$$@localhost"
    node_port[$n]=$(broker_free_port)
    node_dist[$n]=$(broker_free_port)
    mkdir -p "$STACK_WORK/node-$n/mnesia" "$STACK_WORK/node-$n/log"
    echo "[]." > "$STACK_WORK/node-$n/enabled_plugins"
    printf 'listeners.tcp.1 = 127.0.0.1:%s\nloopback_users = none\n' "${node_port[$n]}" > "$STACK_WORK/node-$n/rabbitmq.conf"
    if [ "$(id -u)" -eq 0 ] && id rabbitmq >/dev/null 2>&1; then chown -R rabbitmq:rabbitmq "$STACK_WORK/node-$n"; fi
    node_launch "$n"
  done
  for n in b c; do
    # rabbitmqctl reports the joining node's restart on standard error: kept out of the table.
    { ctl "$n" stop_app && ctl "$n" join_cluster "${node_name[a]}" && ctl "$n" start_app; } \
      >> "$STACK_WORK/cluster.log" 2>&1 || { echo "Node $n did not join the cluster:" >&2; cat "$STACK_WORK/cluster.log" >&2; exit 1; }
  done
  ctl a add_user quillon "$STACK_PASSWORD" >/dev/null
  ctl a set_permissions -p / quillon ".*" ".*" ".*" >/dev/null
  for n in "${nodes[@]}"; do node_url[$n]="amqp://quillon:$STACK_PASSWORD@127.0.0.1:${node_port[$n]}/%2f"; done
  # The load driver and the scan use the third node, which is never stopped.
  (umask 077; printf '%s\n' "${node_url[c]}" > "$STACK_WORK/broker-url")
  # Each instance tries the nodes in its own order.
  (umask 077
   printf '%s,%s,%s\n' "${node_url[a]}" "${node_url[b]}" "${node_url[c]}" > "$STACK_WORK/urls-1"
   printf '%s,%s,%s\n' "${node_url[b]}" "${node_url[c]}" "${node_url[a]}" > "$STACK_WORK/urls-2")
}

cluster_stop() {
  local n
  for n in "${nodes[@]}"; do node_halt "$n"; done
}

cluster_exit() {
  local status=$?
  trap - EXIT INT TERM
  # The instances first: a node stopped under a running instance only makes it start again.
  stack_stop_supervisors
  cluster_stop
  stack_stop
  exit "$status"
}

cluster_stop_on_exit() {
  trap cluster_exit EXIT
  trap 'exit 130' INT TERM
}

# The node (a, b or c) serving the broker port an amqp URL names.
node_of_port() {
  local n
  for n in "${nodes[@]}"; do [ "${node_port[$n]}" = "$1" ] && { echo "$n"; return; }; done
}

# The node leading the intake queue (a quorum queue's leader, a classic queue's home).
queue_node() {
  local name
  name=$(ctl c list_queues -q name leader 2>/dev/null | awk -v q="$STACK_INTAKE_QUEUE" '$1 == q { print $2 }')
  if [ -z "$name" ]; then
    name=$(ctl c list_queues -q name pid 2>/dev/null | awk -v q="$STACK_INTAKE_QUEUE" '$1 == q { print $2 }' |
      sed -n 's/^<\([^.]*\)\..*/\1/p')
  fi
  local n
  for n in "${nodes[@]}"; do [ "${node_name[$n]}" = "$name" ] && { echo "$n"; return; }; done
}

consumers() { queue_field consumers; }
# Messages in the intake queue, ready and unacknowledged.
queue_depth() { queue_field messages; }
queue_field() {
  ctl c list_queues -q name "$1" 2>/dev/null | awk -v q="$STACK_INTAKE_QUEUE" '$1 == q { print $2 }'
}

# The node instance I uses now, from its latest start's log.
instance_node() {
  local log port
  log=$(ls -t "$STACK_WORK"/quillon-"$1".*.log 2>/dev/null | head -n 1)
  port=$(sed -n 's/.*Using the broker at 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$log" 2>/dev/null | tail -n 1)
  [ -n "$port" ] && node_of_port "$port"
}

