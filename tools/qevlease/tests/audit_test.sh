#!/usr/bin/env bash
# Tests of qevlease audit on lease files and control-socket answers made
# here: every reason with its exact text, the three formats, derived
# addresses carried by two MACs, Kea's loading rules for the lease file
# (later rows replace, lifetime 0 deletes, FILE.2 and FILE.1 first), the
# leases that do not count, and usage errors. tests/e2e/audit.sh runs it on
# lease files a real kea-dhcp4 wrote.
#   audit_test.sh PATH_TO_QEVLEASE
set -uo pipefail
Q=$(realpath "${1:?usage: audit_test.sh PATH_TO_QEVLEASE}")
# shellcheck source=expect.sh
. "$(dirname "$0")/expect.sh"
# The command's own reader's words are tested here (bad_input_test.sh has
# kea-dhcp4's, which the command gives for a syntax error where it can).
export QEVLEASE_KEA_DHCP4=/nonexistent/kea-dhcp4

# Leases end in an hour; the texts name that time as the command prints it.
expire=$(($(date +%s) + 3600))
until_text=$(date -u -d "@$expire" '+%Y-%m-%d %H:%M:%S UTC')
HEADER=address,hwaddr,client_id,valid_lifetime,expire,subnet_id,fqdn_fwd,fqdn_rev,hostname,state,user_context
# lease ADDRESS MAC [STATE] [CLIENT_ID] [LIFETIME] [EXPIRE]: one row of Kea 2.2's lease file.
lease() {
    echo "$1,$2,${4:-},${5:-3600},${6:-$expire},1,0,0,,${3:-0},"
}
past=$(($(date +%s) - 60))

cat >"$tmp/kea.json" <<'EOF2'
{ "Dhcp4": {
  "client-classes": [
    { "name": "qev-planned", "test": "substring(pkt4.mac, 0, 2) == 0x0200" },
    { "name": "qev-other", "test": "not member('qev-planned')" } ],
  "subnet4": [ { "id": 1, "subnet": "10.0.0.0/24",
    "pools": [ { "pool": "10.0.0.20 - 10.0.0.99", "client-class": "qev-planned" },
               { "pool": "10.0.0.100 - 10.0.0.200", "client-class": "qev-other" } ],
    "reservations": [ { "hw-address": "52:54:00:00:00:09", "ip-address": "10.0.0.48" } ] },
    { "id": 2, "subnet": "10.1.0.0/24", "pools": [ { "pool": "10.1.0.10 - 10.1.0.20" } ] } ],
  "hooks-libraries": [ { "library": "/x/libdhcp_qevlease.so",
    "parameters": { "byte-prefix": "02:00", "subnets": [ "10.0.0.0/8" ] } } ] } }
EOF2

{
    echo "$HEADER"
    lease 10.0.0.20 02:00:0a:00:00:14                     # on its derived address
    lease 10.0.0.21 52:54:00:00:00:01                     # not planned: the holder of .21
    lease 10.0.0.22 02:00:0a:00:00:15 0 01:02:03          # held (by 52:54:00:00:00:01)
    lease 10.0.0.23 "" 1                                  # a declined address
    lease 10.0.0.24 02:00:0a:00:00:17                     # declined
    lease 10.0.0.25 02:00:0a:00:00:05                     # no pool
    lease 10.0.0.26 02:00:0a:00:00:96                     # a pool of another class
    lease 10.0.0.27 02:00:0a:00:00:30                     # reserved for another
    lease 10.0.0.28 02:00:0a:00:00:31                     # nothing in the way
    lease 10.0.0.29 02:00:0a:09:00:01                     # in no subnet
    lease 10.0.0.30 02:00:c0:a8:00:01                     # outside the filter
    lease 10.0.0.31 02:00:0a:01:00:0c                     # in another subnet than Kea chose
    lease 10.0.0.32 02:00:0a:00:00:ff                     # a broadcast address
    lease 10.0.0.33 02:00:0a:00:00:32 2 "" 3600 $past     # reclaimed: does not count
    lease 10.0.0.50 52:54:00:00:00:02 2 "" 3600 $past     # reclaimed holder of .50
    lease 10.0.0.34 02:00:0a:00:00:32                     # nothing in the way (the holder is gone)
    lease 10.0.0.35 02:00:0a:00:00:33                     # replaced below by its derived address
    lease 10.0.0.35 02:00:0a:00:00:33 0 "" 0              # ... deleted
    lease 10.0.0.51 02:00:0a:00:00:33
} >"$tmp/leases4.csv"

none="nothing in the leases or the configuration stands in the way: the client should move there at a later exchange"
refuses="the hook refuses the client's requests for it"
# sits CLIENT ADDRESS DERIVED OWNER: the second line of a planned client
# whose lease lies in the filter, on the derived address of OWNER, a MAC
# without a lease.
sits() {
    echo "$1 has $2, not $3: on-planned-address: $2 is the derived address of $4, which has no lease: that machine, once it comes, finds its address held"
}
expect 1 "02:00:0a:00:00:15 (client-id 01:02:03) has 10.0.0.22, not 10.0.0.21: held: it is leased to 52:54:00:00:00:01 until $until_text
$(sits "02:00:0a:00:00:15 (client-id 01:02:03)" 10.0.0.22 10.0.0.21 02:00:0a:00:00:16)
02:00:0a:00:00:17 has 10.0.0.24, not 10.0.0.23: declined: a client declined it: Kea keeps it out of use until $until_text
$(sits "02:00:0a:00:00:17" 10.0.0.24 10.0.0.23 02:00:0a:00:00:18)
02:00:0a:00:00:05 has 10.0.0.25, not 10.0.0.5: no-pool: it lies in no pool of subnet 10.0.0.0/24: $refuses
$(sits "02:00:0a:00:00:05" 10.0.0.25 10.0.0.5 02:00:0a:00:00:19)
02:00:0a:00:00:96 has 10.0.0.26, not 10.0.0.150: no-pool: it lies only in pools of subnet 10.0.0.0/24 closed to the client by \"client-class\" (\"qev-other\"): $refuses
$(sits "02:00:0a:00:00:96" 10.0.0.26 10.0.0.150 02:00:0a:00:00:1a)
02:00:0a:00:00:30 has 10.0.0.27, not 10.0.0.48: reserved: it is reserved for hw-address 52:54:00:00:00:09
$(sits "02:00:0a:00:00:30" 10.0.0.27 10.0.0.48 02:00:0a:00:00:1b)
02:00:0a:00:00:31 has 10.0.0.28, not 10.0.0.49: none-found: $none
$(sits "02:00:0a:00:00:31" 10.0.0.28 10.0.0.49 02:00:0a:00:00:1c)
02:00:0a:09:00:01 has 10.0.0.29, not 10.9.0.1: no-pool: it lies in no subnet of \"subnet4\" or \"shared-networks\": $refuses
$(sits "02:00:0a:09:00:01" 10.0.0.29 10.9.0.1 02:00:0a:00:00:1d)
02:00:c0:a8:00:01 has 10.0.0.30, not 192.168.0.1: outside-filter: it lies outside the hook's \"subnets\" (10.0.0.0/8): Kea chooses for it
$(sits "02:00:c0:a8:00:01" 10.0.0.30 192.168.0.1 02:00:0a:00:00:1e)
02:00:0a:01:00:0c has 10.0.0.31, not 10.1.0.12: no-pool: it lies in subnet 10.1.0.0/24 (id 2), not in subnet id 1, which Kea chose for the client: the hook refuses it
$(sits "02:00:0a:01:00:0c" 10.0.0.31 10.1.0.12 02:00:0a:00:00:1f)
02:00:0a:00:00:ff has 10.0.0.32, not 10.0.0.255: no-pool: it is the broadcast address of subnet 10.0.0.0/24: $refuses
$(sits "02:00:0a:00:00:ff" 10.0.0.32 10.0.0.255 02:00:0a:00:00:20)
02:00:0a:00:00:32 has 10.0.0.34, not 10.0.0.50: none-found: $none
$(sits "02:00:0a:00:00:32" 10.0.0.34 10.0.0.50 02:00:0a:00:00:22)
13 planned clients with a lease: 2 on their derived address, 11 elsewhere; 0 derived addresses carried by more than one MAC; 11 on another planned MAC's derived address (0 of those MACs leased)" "" \
    -- audit --config "$tmp/kea.json" --leases "$tmp/leases4.csv"

# The mode the configuration sets decides the reasons: with "reservations"
# on (alone or with the callouts) the library's reservation makes Kea hand
# the address out anywhere in its subnet, so what holds it comes first and
# pools do not matter; a derived address the library reserves for nobody
# (no subnet, another subnet, a network or broadcast address) is no-host.
{
    cat "$tmp/leases4.csv"
    lease 10.0.0.10 "" 1                                  # a declined address outside the pools
    lease 10.0.0.36 02:00:0a:00:00:0a                     # declined (callouts: no pool)
} >"$tmp/modes.csv"
nobody="the library reserves it for nobody there, so Kea chooses"
for mode in '"enabled": false, "reservations": true' '"reservations": true'; do
    sed "s|\"subnets\": \[ \"10.0.0.0/8\" \]|&, $mode|" "$tmp/kea.json" >"$tmp/modes.json"
    expect 1 "02:00:0a:00:00:15 (client-id 01:02:03) has 10.0.0.22, not 10.0.0.21: held: it is leased to 52:54:00:00:00:01 until $until_text
$(sits "02:00:0a:00:00:15 (client-id 01:02:03)" 10.0.0.22 10.0.0.21 02:00:0a:00:00:16)
02:00:0a:00:00:17 has 10.0.0.24, not 10.0.0.23: declined: a client declined it: Kea keeps it out of use until $until_text
$(sits "02:00:0a:00:00:17" 10.0.0.24 10.0.0.23 02:00:0a:00:00:18)
02:00:0a:00:00:05 has 10.0.0.25, not 10.0.0.5: none-found: $none
$(sits "02:00:0a:00:00:05" 10.0.0.25 10.0.0.5 02:00:0a:00:00:19)
02:00:0a:00:00:96 has 10.0.0.26, not 10.0.0.150: none-found: $none
$(sits "02:00:0a:00:00:96" 10.0.0.26 10.0.0.150 02:00:0a:00:00:1a)
02:00:0a:00:00:30 has 10.0.0.27, not 10.0.0.48: reserved: it is reserved for hw-address 52:54:00:00:00:09
$(sits "02:00:0a:00:00:30" 10.0.0.27 10.0.0.48 02:00:0a:00:00:1b)
02:00:0a:00:00:31 has 10.0.0.28, not 10.0.0.49: none-found: $none
$(sits "02:00:0a:00:00:31" 10.0.0.28 10.0.0.49 02:00:0a:00:00:1c)
02:00:0a:09:00:01 has 10.0.0.29, not 10.9.0.1: no-host: it lies in no subnet of \"subnet4\" or \"shared-networks\": $nobody
$(sits "02:00:0a:09:00:01" 10.0.0.29 10.9.0.1 02:00:0a:00:00:1d)
02:00:c0:a8:00:01 has 10.0.0.30, not 192.168.0.1: outside-filter: it lies outside the hook's \"subnets\" (10.0.0.0/8): Kea chooses for it
$(sits "02:00:c0:a8:00:01" 10.0.0.30 192.168.0.1 02:00:0a:00:00:1e)
02:00:0a:01:00:0c has 10.0.0.31, not 10.1.0.12: no-host: it lies in subnet 10.1.0.0/24 (id 2), not in subnet id 1, which Kea chose for the client: $nobody
$(sits "02:00:0a:01:00:0c" 10.0.0.31 10.1.0.12 02:00:0a:00:00:1f)
02:00:0a:00:00:ff has 10.0.0.32, not 10.0.0.255: no-host: it is the broadcast address of subnet 10.0.0.0/24: $nobody
$(sits "02:00:0a:00:00:ff" 10.0.0.32 10.0.0.255 02:00:0a:00:00:20)
02:00:0a:00:00:32 has 10.0.0.34, not 10.0.0.50: none-found: $none
$(sits "02:00:0a:00:00:32" 10.0.0.34 10.0.0.50 02:00:0a:00:00:22)
02:00:0a:00:00:0a has 10.0.0.36, not 10.0.0.10: declined: a client declined it: Kea keeps it out of use until $until_text
$(sits "02:00:0a:00:00:0a" 10.0.0.36 10.0.0.10 02:00:0a:00:00:24)
14 planned clients with a lease: 2 on their derived address, 12 elsewhere; 0 derived addresses carried by more than one MAC; 12 on another planned MAC's derived address (0 of those MACs leased)" "" \
        -- audit --config "$tmp/modes.json" --leases "$tmp/modes.csv"
done
# Neither mode: the hook steers nobody.
sed 's|"subnets": \[ "10.0.0.0/8" \]|&, "enabled": false|' "$tmp/kea.json" >"$tmp/off.json"
{ echo "$HEADER"; lease 10.0.0.24 02:00:0a:00:00:17; } >"$tmp/off.csv"
expect 1 "02:00:0a:00:00:17 has 10.0.0.24, not 10.0.0.23: disabled: the hook is off (\"enabled\" false, \"reservations\" not true): Kea chooses for every client
1 planned client with a lease: 0 on their derived address, 1 elsewhere; 0 derived addresses carried by more than one MAC" "" \
    -- audit --config "$tmp/off.json" --leases "$tmp/off.csv"
# The callouts alone judge the same declined address by the pools first.
cases=$((cases + 1))
"$Q" audit --config "$tmp/kea.json" --leases "$tmp/modes.csv" >"$tmp/out" 2>&1
grep -qxF "02:00:0a:00:00:0a has 10.0.0.36, not 10.0.0.10: no-pool: it lies in no pool of subnet 10.0.0.0/24: $refuses" "$tmp/out" ||
    fail "the callouts' reason for a declined address outside the pools"

# A planned client whose lease lies in the filter sits on the derived
# address of the MAC made of the prefix and that address: that MAC is named,
# with its own lease when it has one (a displaced machine that displaced
# another), in every mode but off; nothing is said of an address outside
# the filter. (The lines of MACs without a lease are above.)
# on_planned 'HOOK PARAMETERS' EXPECTED ROWS...: the parameters replace
# those of kea.json; without a prefix, the file holds nothing else.
on_planned() {
    local params=$1 want=$2
    shift 2
    if [[ $params == *byte-prefix* ]]; then
        sed "s|\"byte-prefix\": \"02:00\", \"subnets\": \[ \"10.0.0.0/8\" \]|$params|" "$tmp/kea.json" >"$tmp/chain.json"
    else
        echo "{$params}" >"$tmp/chain.json"
    fi
    { echo "$HEADER"; printf '%s\n' "$@"; } >"$tmp/chain.csv"
    expect 1 "$want" "" -- audit --config "$tmp/chain.json" --leases "$tmp/chain.csv"
}
chain_rows=("$(lease 10.0.0.40 52:54:00:00:00:28)"   # holds 02:00:0a:00:00:28's address
            "$(lease 10.0.0.41 02:00:0a:00:00:28)"   # displaced, on 02:00:0a:00:00:29's
            "$(lease 10.0.0.42 02:00:0a:00:00:29)")  # displaced by it, on 02:00:0a:00:00:2a's
for mode in "" ', "reservations": true' ', "enabled": false, "reservations": true'; do
    on_planned "\"byte-prefix\": \"02:00\", \"subnets\": [ \"10.0.0.0/8\" ]$mode" \
        "02:00:0a:00:00:28 has 10.0.0.41, not 10.0.0.40: held: it is leased to 52:54:00:00:00:28 until $until_text
02:00:0a:00:00:28 has 10.0.0.41, not 10.0.0.40: on-planned-address: 10.0.0.41 is the derived address of 02:00:0a:00:00:29, which has a lease on 10.0.0.42: a planned machine this client keeps off its address
02:00:0a:00:00:29 has 10.0.0.42, not 10.0.0.41: held: it is leased to 02:00:0a:00:00:28 until $until_text
$(sits 02:00:0a:00:00:29 10.0.0.42 10.0.0.41 02:00:0a:00:00:2a)
2 planned clients with a lease: 0 on their derived address, 2 elsewhere; 0 derived addresses carried by more than one MAC; 2 on another planned MAC's derived address (1 of those MACs leased)" \
        "${chain_rows[@]}"
done
off="the hook is off (\"enabled\" false, \"reservations\" not true): Kea chooses for every client"
on_planned '"byte-prefix": "02:00", "subnets": [ "10.0.0.0/8" ], "enabled": false' \
    "02:00:0a:00:00:28 has 10.0.0.41, not 10.0.0.40: disabled: $off
02:00:0a:00:00:29 has 10.0.0.42, not 10.0.0.41: disabled: $off
2 planned clients with a lease: 0 on their derived address, 2 elsewhere; 0 derived addresses carried by more than one MAC" \
    "${chain_rows[@]}"
# 10.0.0.41 and 10.0.0.42 outside the filter; 10.0.0.40 inside.
on_planned '"byte-prefix": "02:00", "subnets": [ "10.0.0.40/32", "10.0.0.128/25" ]' \
    "02:00:0a:00:00:28 has 10.0.0.41, not 10.0.0.40: held: it is leased to 52:54:00:00:00:28 until $until_text
02:00:0a:00:00:29 has 10.0.0.42, not 10.0.0.41: outside-filter: it lies outside the hook's \"subnets\" (10.0.0.40/32, 10.0.0.128/25): Kea chooses for it
2 planned clients with a lease: 0 on their derived address, 2 elsewhere; 0 derived addresses carried by more than one MAC" \
    "${chain_rows[@]}"
# Without a prefix an address is the derived address of every MAC ending
# in it: those with a lease are named.
on_planned '"subnets": [ "10.0.0.0/8" ]' \
    "52:54:0a:00:00:05 has 10.0.0.6, not 10.0.0.5: held: it is leased to 02:00:0a:00:00:05 until $until_text
52:54:0a:00:00:05 has 10.0.0.6, not 10.0.0.5: on-planned-address: 10.0.0.6 is the derived address of any MAC ending in 0a:00:00:06, and 52:54:0a:00:00:06 (on 10.0.0.7), 02:00:0a:00:00:06 (on 10.0.0.8) have leases: planned machines this client keeps off their address
52:54:0a:00:00:06 has 10.0.0.7, not 10.0.0.6: held: it is leased to 52:54:0a:00:00:05 until $until_text
52:54:0a:00:00:06 has 10.0.0.7, not 10.0.0.6: on-planned-address: 10.0.0.7 is the derived address of any MAC ending in 0a:00:00:07, none of which has a lease: such a machine, once it comes, finds its address held
02:00:0a:00:00:06 has 10.0.0.8, not 10.0.0.6: held: it is leased to 52:54:0a:00:00:05 until $until_text
02:00:0a:00:00:06 has 10.0.0.8, not 10.0.0.6: on-planned-address: 10.0.0.8 is the derived address of any MAC ending in 0a:00:00:08, and 02:00:0a:00:00:08 has a lease on 10.0.0.9: a planned machine this client keeps off its address
02:00:0a:00:00:08 has 10.0.0.9, not 10.0.0.8: held: it is leased to 02:00:0a:00:00:06 until $until_text
$(sits 02:00:0a:00:00:08 10.0.0.9 10.0.0.8 "any MAC ending in 0a:00:00:09" | sed 's/which has no lease: that machine/none of which has a lease: such a machine/')
10.0.0.5 is derived from 2 leased MACs: 02:00:0a:00:00:05 52:54:0a:00:00:05
10.0.0.6 is derived from 2 leased MACs: 02:00:0a:00:00:06 52:54:0a:00:00:06
5 planned clients with a lease: 1 on their derived address, 4 elsewhere; 2 derived addresses carried by more than one MAC; 4 on another planned MAC's derived address (2 of those MACs leased)" \
    "$(lease 10.0.0.5 02:00:0a:00:00:05)" "$(lease 10.0.0.6 52:54:0a:00:00:05)" \
    "$(lease 10.0.0.7 52:54:0a:00:00:06)" "$(lease 10.0.0.8 02:00:0a:00:00:06)" \
    "$(lease 10.0.0.9 02:00:0a:00:00:08)"
# The owner and its lease for scripts.
on_planned '"byte-prefix": "02:00", "subnets": [ "10.0.0.0/8" ]' "*" "${chain_rows[@]}"
json=$("$Q" audit --config "$tmp/chain.json" --leases "$tmp/chain.csv" --format json)
cases=$((cases + 1))
python3 - "$json" <<'EOF2' || fail "audit --format json, on-planned-address: $json"
import json, sys
got = json.loads(sys.argv[1])
rows = [(c["mac"], c["reason"], c.get("owner"), c.get("owner-lease")) for c in got["clients"]]
want = [("02:00:0a:00:00:28", "held", None, None),
        ("02:00:0a:00:00:28", "on-planned-address", "02:00:0a:00:00:29", "10.0.0.42"),
        ("02:00:0a:00:00:29", "held", None, None),
        ("02:00:0a:00:00:29", "on-planned-address", "02:00:0a:00:00:2a", None)]
summary = {"planned": 2, "on-derived": 0, "elsewhere": 2, "shared": 0,
           "on-planned-address": 2, "owners-leased": 1}
sys.exit(0 if rows == want and got["summary"] == summary else 1)
EOF2

# The other formats, on two of the clients.
{
    echo "$HEADER"
    lease 10.0.0.21 52:54:00:00:00:01
    lease 10.0.0.22 02:00:0a:00:00:15 0 01:02:03
    lease 10.0.0.30 02:00:c0:a8:00:01
} >"$tmp/two.csv"
expect 1 "mac,address,derived,reason,detail
02:00:0a:00:00:15,10.0.0.22,10.0.0.21,held,it is leased to 52:54:00:00:00:01 until $until_text
02:00:0a:00:00:15,10.0.0.22,10.0.0.21,on-planned-address,\"10.0.0.22 is the derived address of 02:00:0a:00:00:16, which has no lease: that machine, once it comes, finds its address held\"
02:00:c0:a8:00:01,10.0.0.30,192.168.0.1,outside-filter,\"it lies outside the hook's \"\"subnets\"\" (10.0.0.0/8): Kea chooses for it\"
02:00:c0:a8:00:01,10.0.0.30,192.168.0.1,on-planned-address,\"10.0.0.30 is the derived address of 02:00:0a:00:00:1e, which has no lease: that machine, once it comes, finds its address held\"" "" \
    -- audit --config "$tmp/kea.json" --leases "$tmp/two.csv" --format csv
json=$("$Q" audit --config "$tmp/kea.json" --leases "$tmp/two.csv" --format json)
cases=$((cases + 1))
python3 - "$json" "$until_text" <<'EOF2' || fail "audit --format json: $json"
import json, sys
got = json.loads(sys.argv[1])
until = sys.argv[2]
want = {
    "clients": [
        {"mac": "02:00:0a:00:00:15", "client-id": "01:02:03", "address": "10.0.0.22",
         "derived": "10.0.0.21", "reason": "held", "held-by": "52:54:00:00:00:01",
         "until": until, "detail": "it is leased to 52:54:00:00:00:01 until " + until},
        {"mac": "02:00:0a:00:00:15", "client-id": "01:02:03", "address": "10.0.0.22",
         "derived": "10.0.0.21", "reason": "on-planned-address", "owner": "02:00:0a:00:00:16",
         "detail": "10.0.0.22 is the derived address of 02:00:0a:00:00:16, which has no lease: "
                   "that machine, once it comes, finds its address held"},
        {"mac": "02:00:c0:a8:00:01", "address": "10.0.0.30", "derived": "192.168.0.1",
         "reason": "outside-filter",
         "detail": "it lies outside the hook's \"subnets\" (10.0.0.0/8): Kea chooses for it"},
        {"mac": "02:00:c0:a8:00:01", "address": "10.0.0.30", "derived": "192.168.0.1",
         "reason": "on-planned-address", "owner": "02:00:0a:00:00:1e",
         "detail": "10.0.0.30 is the derived address of 02:00:0a:00:00:1e, which has no lease: "
                   "that machine, once it comes, finds its address held"}],
    "shared": [],
    "summary": {"planned": 2, "on-derived": 0, "elsewhere": 2, "shared": 0,
                "on-planned-address": 2, "owners-leased": 0}}
sys.exit(0 if got == want else 1)
EOF2

# Everyone on the derived address: only the summary, exit 0.
printf '%s\n%s\n' "$HEADER" "$(lease 10.0.0.20 02:00:0a:00:00:14)" >"$tmp/good.csv"
expect 0 "1 planned client with a lease: 1 on their derived address, 0 elsewhere; 0 derived addresses carried by more than one MAC" "" \
    -- audit --config "$tmp/kea.json" --leases "$tmp/good.csv"

# Without a prefix every MAC is planned, and two can carry one address.
echo '{"subnets": ["10.0.0.0/8"]}' >"$tmp/noprefix.json"
printf '%s\n%s\n%s\n' "$HEADER" "$(lease 10.0.0.5 02:00:0a:00:00:05)" "$(lease 10.0.0.6 52:54:0a:00:00:05)" >"$tmp/shared.csv"
expect 1 "52:54:0a:00:00:05 has 10.0.0.6, not 10.0.0.5: held: it is leased to 02:00:0a:00:00:05 until $until_text
52:54:0a:00:00:05 has 10.0.0.6, not 10.0.0.5: on-planned-address: 10.0.0.6 is the derived address of any MAC ending in 0a:00:00:06, none of which has a lease: such a machine, once it comes, finds its address held
10.0.0.5 is derived from 2 leased MACs: 02:00:0a:00:00:05 52:54:0a:00:00:05
2 planned clients with a lease: 1 on their derived address, 1 elsewhere; 1 derived address carried by more than one MAC; 1 on another planned MAC's derived address (0 of those MACs leased)" "" \
    -- audit --config "$tmp/noprefix.json" --leases "$tmp/shared.csv"

# What lease file cleanup leaves: FILE.2 and FILE.1 are read first.
printf '%s\n%s\n' "$HEADER" "$(lease 10.0.0.21 52:54:00:00:00:01)" >"$tmp/lfc.csv.2"
printf '%s\n%s\n' "$HEADER" "$(lease 10.0.0.22 02:00:0a:00:00:15)" >"$tmp/lfc.csv.1"
echo "$HEADER" >"$tmp/lfc.csv"
expect 1 "02:00:0a:00:00:15 has 10.0.0.22, not 10.0.0.21: held: it is leased to 52:54:00:00:00:01 until $until_text
$(sits 02:00:0a:00:00:15 10.0.0.22 10.0.0.21 02:00:0a:00:00:16)
1 planned client with a lease: 0 on their derived address, 1 elsewhere; 0 derived addresses carried by more than one MAC; 1 on another planned MAC's derived address (0 of those MACs leased)" "" \
    -- audit --config "$tmp/kea.json" --leases "$tmp/lfc.csv"

# By default, the configuration's memfile.
sed "s|\"subnet4\"|\"lease-database\": {\"type\": \"memfile\", \"name\": \"$tmp/good.csv\"}, \"subnet4\"|" "$tmp/kea.json" >"$tmp/memfile.json"
expect 0 "*" "" -- audit --config "$tmp/memfile.json"

# The control socket: lease4-get-all answered by a stand-in server.
serve() {  # SOCKET ANSWER: answers one connection with ANSWER, records the command
    python3 - "$@" <<'EOF2' &
import os, socket, sys
path, answer = sys.argv[1], sys.argv[2]
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
server.listen(1)
server.settimeout(20)
conn, _ = server.accept()
conn.settimeout(10)
with open(path + ".command", "wb") as f:
    f.write(conn.recv(65536))
conn.sendall(answer.encode())
conn.close()
server.close()
os.unlink(path)
EOF2
    for _ in $(seq 50); do [ -S "$1" ] && return; sleep 0.1; done
}
answer='{"arguments": {"leases": [
  {"ip-address": "10.0.0.21", "hw-address": "52:54:00:00:00:01", "valid-lft": 3600, "cltt": '$((expire - 3600))', "subnet-id": 1, "state": 0, "fqdn-fwd": false, "fqdn-rev": false, "hostname": ""},
  {"ip-address": "10.0.0.22", "hw-address": "02:00:0a:00:00:15", "valid-lft": 3600, "cltt": '$((expire - 3600))', "subnet-id": 1, "state": 0, "fqdn-fwd": false, "fqdn-rev": false, "hostname": ""}]},
  "result": 0, "text": "2 IPv4 lease(s) found."}'
serve "$tmp/kea.sock" "$answer"
expect 1 "02:00:0a:00:00:15 has 10.0.0.22, not 10.0.0.21: held: it is leased to 52:54:00:00:00:01 until $until_text
$(sits 02:00:0a:00:00:15 10.0.0.22 10.0.0.21 02:00:0a:00:00:16)
1 planned client with a lease: 0 on their derived address, 1 elsewhere; 0 derived addresses carried by more than one MAC; 1 on another planned MAC's derived address (0 of those MACs leased)" "" \
    -- audit --config "$tmp/kea.json" --socket "$tmp/kea.sock"
wait
cases=$((cases + 1))
[ "$(cat "$tmp/kea.sock.command")" = '{ "command": "lease4-get-all" }' ] || fail "command sent: $(cat "$tmp/kea.sock.command")"
# A server without a lease leaves nothing to audit: exit 2, as for an
# empty lease file (bad_input_test.sh).
serve "$tmp/kea.sock" '{"result": 3, "text": "0 IPv4 lease(s) found."}'
usage_error audit "no lease to audit: the source holds none" \
    -- audit --config "$tmp/kea.json" --socket "$tmp/kea.sock"
wait
serve "$tmp/kea.sock" '{"result": 2, "text": "'"'"'lease4-get-all'"'"' command not supported."}'
usage_error audit "lease4-get-all failed at $tmp/kea.sock: 'lease4-get-all' command not supported. (load Kea's libdhcp_lease_cmds.so into the server)" \
    -- audit --config "$tmp/kea.json" --socket "$tmp/kea.sock"
wait

# The same MAC under two client identifiers (netboot firmware, then its OS):
# the library takes the machine's old lease over at its next exchange, in
# every mode but off.
{
    echo "$HEADER"
    lease 10.0.0.44 02:00:0a:00:00:2c 0 01:02:00:0a:00:00:2c
    lease 10.0.0.60 02:00:0a:00:00:2c 0 ff:00:00:00:01
} >"$tmp/client-ids.csv"
for mode in "" ', "reservations": true' ', "enabled": false, "reservations": true'; do
    sed "s|\"subnets\": \[ \"10.0.0.0/8\" \]|&$mode|" "$tmp/kea.json" >"$tmp/client-ids.json"
    expect 1 "02:00:0a:00:00:2c (client-id ff:00:00:00:01) has 10.0.0.60, not 10.0.0.44: own-old-lease: it is leased to the same MAC under another client-id (02:00:0a:00:00:2c (client-id 01:02:00:0a:00:00:2c)) until $until_text: the client takes that lease over at its next exchange
$(sits "02:00:0a:00:00:2c (client-id ff:00:00:00:01)" 10.0.0.60 10.0.0.44 02:00:0a:00:00:3c)
2 planned clients with a lease: 1 on their derived address, 1 elsewhere; 0 derived addresses carried by more than one MAC; 1 on another planned MAC's derived address (0 of those MACs leased)" "" \
        -- audit --config "$tmp/client-ids.json" --leases "$tmp/client-ids.csv"
done

# Nothing audited: exit 2.
usage_error audit "--config FILE is needed" -- audit --leases "$tmp/good.csv"
usage_error audit "--leases and --socket both give the leases: use one of them" -- audit --config "$tmp/kea.json" --leases a --socket b
usage_error audit "unknown format 'xml' (text, json or csv)" -- audit --format xml --config "$tmp/kea.json"
usage_error audit "audit takes no arguments besides its options" -- audit --config "$tmp/kea.json" extra
usage_error audit "cannot read $tmp/none.csv: No such file or directory" -- audit --config "$tmp/kea.json" --leases "$tmp/none.csv"
usage_error audit "cannot connect to $tmp/none.sock: No such file or directory" -- audit --config "$tmp/kea.json" --socket "$tmp/none.sock"
usage_error audit "$tmp/kea.json keeps its leases in no memfile and has no control socket: give --leases or --socket" -- audit --config "$tmp/kea.json"
echo '{"byte-prefix": "02"}' >"$tmp/refused.json"
usage_error audit "the hook refuses $tmp/refused.json: Wrong byte prefix - should be zero or two bytes!" -- audit --config "$tmp/refused.json" --leases "$tmp/good.csv"

finish
