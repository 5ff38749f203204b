#!/usr/bin/env bash
# The whole service on this machine, piece by piece, for the scripts that run it (sandbox, bench,
# soak): a private RabbitMQ node, the fake network as a process of its own, and quillon instances
# with every setting pointing at them. Sourced:
#
#   source scripts/stack.sh
#   stack_build BUILD_DIR [TARGETS...] # quillon, the sandbox tool and TARGETS built into BUILD_DIR,
#                                      # unless the run comes from a finished build
#                                      # (QUILLON_SANDBOX_BUILT=1, as the tests set it)
#   stack_init TOOL QUILLON [NAME]     # a private work directory, /tmp/quillon-NAME.*, in $STACK_WORK
#                                      # (NAME, "stack" by default, also names the broker node)
#   stack_start_broker                 # a private node; its URL in $STACK_WORK/broker-url (mode 0600)
#   stack_start_network [ARGS...]      # the fake network (`quillon_sandbox network FILE ARGS...`);
#                                      # its endpoint settings sourced into this shell
#   stack_start_instance LOG [URLS]    # one quillon process; its PID in $STACK_LAST_PID (URLS: a
#                                      # file with its broker URL setting, default the broker-url file)
#   stack_start_supervisor I [URLS]    # instance I started, and started again whenever it ends,
#                                      # by a supervisor in the background (see stack_supervise)
#   stack_stop_supervisors             # every supervisor and its instance, each by PID
#   stack_start_capture DIR            # a copy of every message on the service's exchanges in DIR
#   stack_scan_secrets PATH...         # every spelling of every secret looked for under PATH...;
#                                      # status 0 only when none was found (see `quillon_sandbox scan`)
#   stack_stop                         # every process started here, by PID; the broker; the directory
#   stack_stop_on_exit                 # stack_stop on every way out (Ctrl-C included), status kept
#
# Secrets (the keeper keypair, the broker password, the API keys, the key in the endpoints' URL
# paths) live in files of mode 0600 and in quillon's environment, never on a command line (visible
# to every user).

stack_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$stack_root/scripts/broker.sh"

STACK_WORK=""
STACK_NAME=stack
STACK_TOOL=""
STACK_QUILLON=""
# CPUs every quillon instance is confined to (a `taskset -c` list); empty: no confinement.
STACK_QUILLON_CPUS=""
STACK_PIDS=()
STACK_NETWORK_PID=""
STACK_LAST_PID=""
STACK_PASSWORD=""
STACK_INTAKE_EXCHANGE=sandbox.intake
STACK_INTAKE_QUEUE=sandbox.intake
STACK_CHECKPOINT_EXCHANGE=sandbox.checkpoints
STACK_COMPLETION_EXCHANGE=sandbox.completions
# Not secrets of any real service, but treated as secrets all the same: the runs check that they
# never reach an output.
STACK_AGGREGATOR_KEY=sandbox-aggregator-key
STACK_JITO_KEY=sandbox-jito-key

stack_build() {
  local build_dir=$1
  shift
  [ -z "${QUILLON_SANDBOX_BUILT:-}" ] || return 0
  bash "$stack_root/scripts/setup.sh"
  echo "Building quillon and the sandbox tool (a first build takes several minutes)..."
  cmake -S "$stack_root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${QUILLON_BUILD_TYPE:-RelWithDebInfo} >/dev/null
  cmake --build "$build_dir" -j "${QUILLON_BUILD_JOBS:-$(nproc)}" --target quillon quillon_sandbox "$@" \
    | stack_build_progress
  return "${PIPESTATUS[0]}"
}

# Ninja's "[done/total] ..." lines as a line per tenth of the way; any other line (a compiler's
# error) as it comes.
stack_build_progress() {
  awk '
    /^\[[0-9]+\/[0-9]+\]/ {
      split(substr($1, 2), n, "/")
      step = int(10 * n[1] / n[2])
      if (step > shown) { shown = step; printf "  %d%% (%d of %d build steps)\n", 10 * step, n[1], n[2]; fflush() }
      next
    }
    { print; fflush() }'
}

stack_init() {
  STACK_TOOL=$(realpath "$1")
  STACK_QUILLON=$(realpath "$2")
  STACK_NAME=${3:-stack}
  # QUILLON_STACK_PARENT puts the run's directory elsewhere than /tmp (a test that looks for the
  # processes of its own run only).
  STACK_WORK=$(mktemp -d "${QUILLON_STACK_PARENT:-/tmp}/quillon-$STACK_NAME.XXXXXX")
  # Others may pass through (the broker runs as its own user) but not list it; the secret files
  # in it are readable by their owner only.
  chmod 711 "$STACK_WORK"
  "$STACK_TOOL" keeper "$STACK_WORK/keeper"
  (umask 077
   printf '%s\n' "$STACK_AGGREGATOR_KEY" > "$STACK_WORK/aggregator-key"
   printf '%s\n' "$STACK_JITO_KEY" > "$STACK_WORK/jito-key"
   # Every endpoint of the fake network answers under this key in its URL path, as providers that
   # put an API key there do; the secret scan looks for it like any other secret.
   head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' > "$STACK_WORK/url-path-key")
}

stack_start_broker() {
  STACK_PASSWORD=$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
  broker_start "$STACK_WORK/broker" "quillon-$STACK_NAME-$$" "$STACK_PASSWORD" || return 1
  (umask 077; printf '%s\n' "$BROKER_URL" > "$STACK_WORK/broker-url")
}

stack_start_network() {
  rm -f "$STACK_WORK/network.env"
  (cd "$STACK_WORK" && exec "$STACK_TOOL" network "$STACK_WORK/network.env" --path-key-file "$STACK_WORK/url-path-key" "$@") \
    > "$STACK_WORK/network.log" 2>&1 &
  STACK_NETWORK_PID=$!
  STACK_PIDS+=("$STACK_NETWORK_PID")
  for _ in $(seq 1 100); do
    [ -s "$STACK_WORK/network.env" ] && break
    if ! kill -0 "$STACK_NETWORK_PID" 2>/dev/null; then
      echo "The fake network did not start:" >&2
      cat "$STACK_WORK/network.log" >&2
      return 1
    fi
    sleep 0.1
  done
  [ -s "$STACK_WORK/network.env" ] || { echo "The fake network did not start in 10 s" >&2; return 1; }
  source "$STACK_WORK/network.env"
}

# The settings reach quillon through its environment only.
stack_start_instance() {
  local log=$1 urls=${2:-$STACK_WORK/broker-url}
  (
    cd "$STACK_WORK"
    export SOLANA_KEEPER_KEYPAIR
    SOLANA_KEEPER_KEYPAIR=$(cat "$STACK_WORK/keeper")
    export SOLANA_RPC_URL SOLANA_QUOTE_URL TX_RPCS JITO_RPCS TRELK_WORKER_URL BLS_SIGNATURE_SERVER_BASE_URL HEARTBEAT_URL
    export SOLANA_ADDRESS_LOOKUP_TABLE_ADDRESSES
    [ -z "${JITO_REQUESTS_PER_SECOND:-}" ] || export JITO_REQUESTS_PER_SECOND
    [ -z "${METRICS_ADDRESS:-}" ] || export METRICS_ADDRESS
    export ZORVEX_SWAP_INTERNAL_KEY=$STACK_AGGREGATOR_KEY
    export JITO_API_KEY=$STACK_JITO_KEY
    export MAX_ACCOUNTS_TO_QUOTE=64
    export JITO_TIP_MAX_AMOUNT=100000
    export INTENT_EXECUTION_AMQP_URL
    INTENT_EXECUTION_AMQP_URL=$(cat "$urls")
    export INTENT_EXECUTION_EXCHANGE=$STACK_INTAKE_EXCHANGE
    export CHECKPOINT_EVENTS_EXCHANGE=$STACK_CHECKPOINT_EXCHANGE
    export INTENT_COMPLETION_EXCHANGE=$STACK_COMPLETION_EXCHANGE
    export INTENT_EXECUTION_QUEUE=$STACK_INTAKE_QUEUE
    export HEARTBEAT_INTERVAL_MS=5000
    export EXCLUDE_DEXES=
    export QUILLON_LOG=${QUILLON_LOG:-info}
    if [ -n "$STACK_QUILLON_CPUS" ]; then exec taskset -c "$STACK_QUILLON_CPUS" "$STACK_QUILLON"; fi
    exec "$STACK_QUILLON"
  ) > "$log" 2>&1 &
  STACK_LAST_PID=$!
  STACK_PIDS+=("$STACK_LAST_PID")
}

# Runs instance I for the rest of the run as an operator's supervisor would: starts it (with the
# broker URL setting in URLS, default the broker-url file), and starts it again a second after it
# ended, whatever the status. Its PID is in $STACK_WORK/instance-I.pid; every end goes into
# $STACK_WORK/exits as "TIME instance=I run=R pid=P status=S", its log is
# $STACK_WORK/quillon-I.R.log. On SIGTERM it stops the running instance and waits 5 s for it; an
# instance that is still there then has hung and is killed ($STACK_WORK/hangs).
stack_supervise() {
  local i=$1 urls=${2:-} run=0 child="" status
  stop_child() {
    if [ -n "$child" ]; then
      kill "$child" 2>/dev/null || true
      local _
      for _ in $(seq 1 50); do kill -0 "$child" 2>/dev/null || break; sleep 0.1; done
      if kill -0 "$child" 2>/dev/null; then
        echo "$(date +%s.%N) instance=$i pid=$child did not end within 5 s of SIGTERM" >> "$STACK_WORK/hangs"
        kill -9 "$child" 2>/dev/null || true
      fi
    fi
    exit 0
  }
  trap stop_child TERM
  trap '' INT
  while true; do
    run=$((run + 1))
    stack_start_instance "$STACK_WORK/quillon-$i.$run.log" ${urls:+"$urls"}
    child=$STACK_LAST_PID
    printf '%s\n' "$child" > "$STACK_WORK/instance-$i.pid"
    status=0
    { wait "$child"; } 2>/dev/null || status=$?
    echo "$(date +%s.%N) instance=$i run=$run pid=$child status=$status" >> "$STACK_WORK/exits"
    child=""
    sleep 1
  done
}

STACK_SUPERVISOR_PIDS=()
stack_start_supervisor() {
  stack_supervise "$@" &
  STACK_SUPERVISOR_PIDS+=("$!")
}

stack_stop_supervisors() {
  local pid
  for pid in "${STACK_SUPERVISOR_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${STACK_SUPERVISOR_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  STACK_SUPERVISOR_PIDS=()
}

# The arguments every `quillon_sandbox drive`-like command needs to find the broker and the names.
stack_broker_args() {
  printf '%s\n' --broker-url-file "$STACK_WORK/broker-url" --intake-exchange "$STACK_INTAKE_EXCHANGE" \
    --intake-queue "$STACK_INTAKE_QUEUE" --checkpoint-exchange "$STACK_CHECKPOINT_EXCHANGE" \
    --completion-exchange "$STACK_COMPLETION_EXCHANGE"
}

stack_start_capture() {
  local dir=$1
  mkdir -p "$dir"
  "$STACK_TOOL" capture --broker-url-file "$STACK_WORK/broker-url" --intake-exchange "$STACK_INTAKE_EXCHANGE" \
    --checkpoint-exchange "$STACK_CHECKPOINT_EXCHANGE" --completion-exchange "$STACK_COMPLETION_EXCHANGE" \
    --out "$dir" > "$dir/capture.out" 2>&1 &
  STACK_PIDS+=("$!")
  local _
  for _ in $(seq 1 300); do
    [ -e "$dir/ready" ] && return 0
    sleep 0.1
  done
  echo "The message capture did not start in 30 s:" >&2
  cat "$dir/capture.out" >&2
  return 1
}

stack_scan_secrets() {
  "$STACK_TOOL" scan --keeper "$STACK_WORK/keeper" --url-file "$STACK_WORK/broker-url" \
    --secret "aggregator API key=$STACK_WORK/aggregator-key" --secret "block-engine API key=$STACK_WORK/jito-key" \
    --secret "URL path key=$STACK_WORK/url-path-key" "$@"
}

stack_stop() {
  local pid
  for pid in "${STACK_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${STACK_PIDS[@]}"; do
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  STACK_PIDS=()
  broker_stop
  [ -n "$STACK_WORK" ] && rm -rf "$STACK_WORK"
  STACK_WORK=""
}

stack_exit() {
  local status=$?
  trap - EXIT INT TERM
  stack_stop
  exit "$status"
}

stack_stop_on_exit() {
  trap stack_exit EXIT
  trap 'exit 130' INT TERM
}
