#!/usr/bin/env bash
# A RabbitMQ node of one test's own, for a test that freezes or stops its broker without touching
# the node the other tests share. Prints "url=<amqp URL>" and "vm_pid=<Erlang VM pid>" once the
# node is up, then keeps it until SIGTERM or until its parent (the test) is gone, and stops it.
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=scripts/broker.sh
source "$root/scripts/broker.sh"

dir=$(mktemp -d /tmp/quillon-fault-broker.XXXXXX)
finish() {
  # A frozen node answers no stop request: let it run again first.
  [ -s "$dir/rabbitmq.pid" ] && kill -CONT "$(cat "$dir/rabbitmq.pid")" 2>/dev/null
  broker_stop
  rm -rf "$dir"
  exit 0
}
trap finish TERM INT

if ! broker_start "$dir" "quillon-fault-$$" "fault-$$-secret"; then
  broker_stop
  rm -rf "$dir"
  exit 1
fi
echo "url=$BROKER_URL"
echo "vm_pid=$(cat "$dir/rabbitmq.pid")"

parent=$PPID
while kill -0 "$parent" 2>/dev/null; do
  sleep 1 &
  wait $!
done
finish
