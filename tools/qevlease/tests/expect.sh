# shellcheck shell=bash
# Shared by the command's test scripts: run qevlease and compare its exit
# status, standard output and standard error with what is expected.
# The sourcing script sets Q (the command) and calls finish at its end.
tmp=$(mktemp -d /tmp/qevlease-cmd-test.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
failures=0
cases=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# expect RC STDOUT STDERR -- ARGS...   (compared exactly; "*" takes anything)
expect() {
    local want_rc=$1 want_out=$2 want_err=$3
    shift 4
    cases=$((cases + 1))
    local out err rc
    out=$("$Q" "$@" 2>"$tmp/err")
    rc=$?
    err=$(cat "$tmp/err")
    if [ "$rc" != "$want_rc" ]; then
        fail "qevlease $*: exit $rc, expected $want_rc (stderr: $err)"
    fi
    if [ "$want_out" != "*" ] && [ "$out" != "$want_out" ]; then
        fail "qevlease $*: stdout differs"
        diff <(printf '%s\n' "$want_out") <(printf '%s\n' "$out") | sed 's/^/    /'
    fi
    if [ "$want_err" != "*" ] && [ "$err" != "$want_err" ]; then
        fail "qevlease $*: stderr differs"
        diff <(printf '%s\n' "$want_err") <(printf '%s\n' "$err") | sed 's/^/    /'
    fi
}

# usage_error SUBCOMMAND MESSAGE -- ARGS...: exit 2, the message, the hint.
usage_error() {
    local sub=$1 message=$2
    shift 3
    local hint="Try 'qevlease --help'."
    local label="qevlease"
    if [ -n "$sub" ]; then
        hint="Try 'qevlease $sub --help'."
        label="qevlease $sub"
    fi
    expect 2 "" "$label: $message
$hint" -- "$@"
}

finish() {
    echo "$cases cases, $failures failed"
    [ "$failures" = 0 ]
}
