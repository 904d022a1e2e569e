#!/bin/bash
# `ykmodem pty` with real Linux serial programs: pyserial (pty_test.py: the
# AT dialogue, a DTR drop by closing, line settings, 1 MiB through the
# diagnostic port), picocom in tmux (AT, a dial, a hang-up), a clean stop on
# SIGTERM and SIGHUP, and the errors a user can make.
# Usage: pty_test.sh PATH_TO_YKMODEM PYTHON_TEST
set -u
tool="$1"
pytest="$2"
# shellcheck source=../support/checks.sh
source "$(dirname "$0")/../support/checks.sh"

work=$(mktemp -d)
links="$work/links"
log="$work/pty.log"
sock="$work/tmux.sock"
cleanup() {
    tmux -S "$sock" kill-server 2>/dev/null
    [ -n "${pty_pid:-}" ] && kill "$pty_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

start_pty() {
    "$tool" pty --dir "$links" >"$log" 2>&1 &
    pty_pid=$!
    for _ in $(seq 100); do
        grep -q '^ready' "$log" && break
        sleep 0.1
    done
    check "the pty command gets ready" grep -q '^ready' "$log"
}
start_pty
for com in COM5 COM6 COM7; do
    check "$com is linked to a pty and printed" bash -c "[ -c '$links/$com' ] && grep -q '^$com: $links/$com -> /dev/pts/' '$log'"
done

# pyserial.
if ! /usr/bin/python3 "$pytest" "$links" "$log"; then
    echo "FAILED: pyserial on the pty (above)"
    failures=$((failures + 1))
fi

# picocom in tmux: type AT, see OK; dial, see data come back; escape and
# hang up, see NO CARRIER; then leave picocom.
screen_has() {  # screen_has TEXT: waits up to 5 s for TEXT on the screen
    for _ in $(seq 50); do
        tmux -S "$sock" capture-pane -p -t pico 2>/dev/null | grep -qF -- "$1" && return 0
        sleep 0.1
    done
    return 1
}
screen_oks() {  # screen_oks N: waits up to 5 s for N lines "OK" on the screen
    for _ in $(seq 50); do
        [ "$(tmux -S "$sock" capture-pane -p -t pico 2>/dev/null | tr -d '\r' | grep -cx OK)" -ge "$1" ] && return 0
        sleep 0.1
    done
    return 1
}
type_line() { tmux -S "$sock" send-keys -t pico -l "$1" && tmux -S "$sock" send-keys -t pico Enter; }
tmux -S "$sock" new-session -d -s pico -x 100 -y 30 "picocom -q $links/COM5"
sleep 0.5
type_line "AT"
check "picocom: AT answers OK" screen_has "OK"
type_line "AT+CGMM"
check "picocom: the model" screen_has "YK 3G modem"
check "picocom: and OK" screen_oks 2
type_line "ATD*99#"
check "picocom: the dial connects" screen_has "CONNECT"
type_line "hello from picocom"
check "picocom: the network echoes the line" screen_has "hello from picocom"
sleep 1.2
tmux -S "$sock" send-keys -t pico -l "+++"
sleep 1.2
check "picocom: the escape returns to command mode" screen_oks 3
type_line "ATH"
check "picocom: the hang-up ends the call" screen_has "NO CARRIER"
tmux -S "$sock" send-keys -t pico C-a C-x
for _ in $(seq 50); do
    tmux -S "$sock" has-session -t pico 2>/dev/null || break
    sleep 0.1
done
check "picocom leaves" bash -c "! tmux -S '$sock' has-session -t pico 2>/dev/null"
check "picocom leaving drops DTR" grep -q "COM5: closed by the program, DTR off" "$log"

# SIGTERM, and SIGHUP (its terminal closed): the ports close, the links go,
# the driver unloads.
for sig in TERM HUP; do
    [ "$sig" = HUP ] && start_pty
    kill -"$sig" "$pty_pid"
    wait "$pty_pid"
    status=$?
    pty_pid=
    check "the pty command exits 0 on SIG$sig" test "$status" -eq 0
    check "SIG$sig: it unloads the driver" grep -q '^driver unloaded' "$log"
    check "SIG$sig: the links are removed" test ! -e "$links/COM5"
done

# The errors: one line and a non-zero exit each.
while IFS='|' read -r what args expect; do
    err=$(eval "\"$tool\" pty $args" 2>&1 </dev/null)
    status=$?
    check "$what: fails" test "$status" -ne 0
    check "$what: one line" test "$(wc -l <<<"$err")" -eq 1
    check "$what: says \"$expect\"" has "$err" "$expect"
done <<TABLE
an unknown option|--fast|unknown argument --fast
--device without a file|--device|--device needs a value
a missing device file|--device $work/none.json|none.json
a link directory that is a file|--dir $log|$log
TABLE
help=$("$tool" pty --help)
check "--help exits 0 and shows the usage" has "$help" "usage: ykmodem pty"

finish
