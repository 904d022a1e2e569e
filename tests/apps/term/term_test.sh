#!/bin/bash
# `ykmodem term` driven from a pipe, as a script drives it: the AT dialogue,
# a dial and data through the network peer, the diagnostic port's loop, and
# the errors a user can make. Usage: term_test.sh PATH_TO_YKMODEM
set -u
tool="$1"
# shellcheck source=../support/checks.sh
source "$(dirname "$0")/../support/checks.sh"

out=$(printf 'AT\nATE0\nAT+CGMI\nAT+CSQ\nATD*99#\nhello modem\n' | "$tool" term COM5 2>/dev/null | tr -d '\r')
status=$?
check "term exits 0 after the input" test "$status" -eq 0
check "AT is echoed and answered" has "$out" $'AT\nOK'
check "+CGMI answered" has "$out" $'\nYK\n'
check "+CSQ answered" has "$out" '+CSQ: 20,99'
check "the dial connects" has "$out" 'CONNECT'
check "data comes back from the network" has "$out" 'hello modem'
check "echo off: ATE0's later lines not echoed" bash -c '! grep -q "AT+CGMI" <<<"$0"' "$out"

# The last line's answer comes late (the escape's 1 s guard time after a
# quiet second): it is still waited for. The escape is sent once the dial
# has connected, however long the tool took to start.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkfifo "$work/in"
"$tool" term COM5 <"$work/in" >"$work/out" 2>/dev/null &
term_pid=$!
exec 3>"$work/in"
printf 'ATD*99#\n' >&3
for _ in $(seq 200); do
    grep -q CONNECT "$work/out" && break
    sleep 0.1
done
sleep 1.2
printf '+++' >&3
exec 3>&-
wait "$term_pid"
out=$(tr -d '\r' <"$work/out")
check "the escape's late OK is waited for (got: $out)" has "$out" $'CONNECT\n\nOK'

out=$(printf 'loop me\r\n' | "$tool" term '\\.\COM6' 2>/dev/null)
check "the diagnostic port loops the line back with one CR" test "$out" = $'loop me\r'

err=$("$tool" term COM9 2>&1 </dev/null)
status=$?
check "a port the modem lacks fails" test "$status" -ne 0
check "with one line" test "$(wc -l <<<"$err")" -eq 1
check "naming the port" has "$err" 'COM9'

err=$("$tool" term LPT1 2>&1 </dev/null)
status=$?
check "a name that is no port fails" test "$status" -ne 0
check "with one line" test "$(wc -l <<<"$err")" -eq 1

err=$("$tool" term --bogus 2>&1 </dev/null)
check "an unknown option fails" test $? -ne 0
check "with one line" test "$(wc -l <<<"$err")" -eq 1

help=$("$tool" term --help)
check "--help exits 0" test $? -eq 0
check "--help shows the usage" has "$help" 'usage: ykmodem term [PORT]'
check "the tool's help lists term" has "$("$tool" --help)" 'term [PORT]'

finish
