#!/usr/bin/env bash
# The demo as a person runs it, for a bounded time: the gateway comes up, readings reach
# the broker every second, the sample body, the write with its ack and its effect on the
# PLC, an alarm; then it stops everything it started.
#   demo_test.sh VARNU_DEMO_BINARY
set -uo pipefail
root="$(mktemp -d -t varnu-demo-test-XXXXXX)"
trap 'rm -rf "$root"' EXIT
"$1" --root "$root" --seconds 40 > "$root/demo.out" 2>&1
status=$?
failures=0
expect() {
  if grep -q "$1" "$root/demo.out"; then echo "ok   $2"; else echo "FAIL $2"; failures=$((failures + 1)); fi
}
[ "$status" -eq 0 ] && echo "ok   the demo ends with status 0" || { echo "FAIL the demo ended with $status"; failures=$((failures + 1)); }
expect "sample body on vrn.box.receive" "a sample body is shown"
expect "readings/s at the broker" "the live line is shown"
expect '^\[ *[0-9]*s\] *[1-9][0-9]* readings/s' "readings arrive at the broker"
expect "ack arrived on vrn.box.receive" "the write's ack arrives"
expect "the PLC now reads Setpoint = 12.5" "the write changed the PLC's value"
expect "alarm arrived on vrn.alarm.receive" "an alarm arrives"
expect "^opcua@2 *ok" "the status screen shows the connectors well"
# Nothing it started is left running: every process it started carries the root.
sleep 1
left="$(grep -lzx "VARNU_ROOT=$root" /proc/[0-9]*/environ 2> /dev/null)"
if [ -n "$left" ]; then
  echo "FAIL processes left behind:"
  for f in $left; do p="${f#/proc/}"; ps -o pid=,args= -p "${p%/environ}"; done
  failures=$((failures + 1))
else
  echo "ok   nothing left running"
fi
if [ "$failures" -ne 0 ]; then
  echo "--- demo output"; cat "$root/demo.out"
  for f in "$root"/*.out; do echo "--- $f"; tail -20 "$f"; done
  exit 1
fi
