#!/bin/bash
# The ykmodem command line: every command has --help; a wrong command,
# option, port name or device file gives one line on standard error and a
# non-zero exit. Usage: cli_test.sh PATH_TO_YKMODEM
set -u
tool="$1"
# shellcheck source=../support/checks.sh
source "$(dirname "$0")/../support/checks.sh"

for command in demo probe term pty bench; do
    out=$("$tool" "$command" --help 2>&1)
    status=$?
    check "$command --help exits 0" test "$status" -eq 0
    check "$command --help shows the usage" has "$out" "usage: ykmodem $command"
done
out=$("$tool" --help)
check "--help lists every command" bash -c 'for c in demo probe term pty bench; do grep -q "^  $c" <<<"$0" || exit 1; done' "$out"

# ARGUMENTS|WHAT THE LINE NAMES
while IFS='|' read -r args expect; do
    err=$(eval "\"$tool\" $args" 2>&1 >/dev/null </dev/null)
    status=$?
    check "ykmodem $args: fails" test "$status" -ne 0
    check "ykmodem $args: one line (got: $err)" test "$(wc -l <<<"$err")" -eq 1
    check "ykmodem $args: names \"$expect\"" has "$err" "$expect"
done <<'TABLE'
dial|"dial"
--bogus|"--bogus"
demo --verbos|--verbos
demo extra|extra
demo --verbose extra|extra
bench --bogus|--bogus
bench --ports 5x|--ports
bench --busy 0|--busy
probe|needs a device file
probe --bogus|--bogus
probe /nonexistent/modem.json|/nonexistent/modem.json
probe a.json b.json|one device file
term COM9|COM9
term LPT1|LPT1
term --bogus|--bogus
term COM5 COM6|too many arguments
pty --bogus|--bogus
pty --device|--device needs a value
pty --device /nonexistent/modem.json|/nonexistent/modem.json
TABLE

finish
