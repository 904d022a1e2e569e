# The app test scripts' checks, sourced by each: `check WHAT COMMAND...`
# counts a failed command and names it; `has TEXT PART` looks for a literal
# part; `finish` ends the script with the tally.
failures=0
check() {  # check WHAT CONDITION...
    local what="$1"
    shift
    if ! "$@"; then
        echo "FAILED: $what"
        failures=$((failures + 1))
    fi
}
has() { [[ "$1" == *"$2"* ]]; }  # a literal part, which may span lines
finish() {
    if [ "$failures" -ne 0 ]; then
        echo "$failures check(s) failed"
        exit 1
    fi
    echo "all checks passed"
    exit 0
}
