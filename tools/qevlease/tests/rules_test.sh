#!/usr/bin/env bash
# `mac --config` and `audit` answer as the library decides, on Kea's own
# objects: the planned machine's own reservation, a router the reservations
# never reserve, an address the operator reserves for another client, and a
# machine displaced into a pool open to every client (the guide's layout for
# the reservations, where it displaces nobody). One table per command: the
# mode, the address or lease, the exact warning or reasons.
#   rules_test.sh PATH_TO_QEVLEASE
set -uo pipefail
Q=$(realpath "${1:?usage: rules_test.sh PATH_TO_QEVLEASE}")
. "$(dirname "$0")/expect.sh"
export QEVLEASE_KEA_DHCP4=/nonexistent/kea-dhcp4

expire=$(($(date +%s) + 3600))
until_text=$(date -u -d "@$expire" '+%Y-%m-%d %H:%M:%S UTC')
HEADER=address,hwaddr,client_id,valid_lifetime,expire,subnet_id,fqdn_fwd,fqdn_rev,hostname,state,user_context
lease() {  # ADDRESS MAC: one current lease of Kea 2.2's lease file in subnet 1
    echo "$1,$2,,3600,$expire,1,0,0,,0,"
}

# The guide's layout for the reservations: planned addresses outside the
# pool, the pool open to every client; a router; the operator's own
# reservations (one for a planned machine, two of planned addresses for
# other clients, one of them in the pool).
config() {  # MODE: the hook's parameters after the filter
    cat <<EOF
{ "Dhcp4": {
  "subnet4": [ { "id": 1, "subnet": "10.0.0.0/24",
    "option-data": [ { "name": "routers", "data": "10.0.0.1" } ],
    "pools": [ { "pool": "10.0.0.100 - 10.0.0.200" } ],
    "reservations": [
      { "hw-address": "02:00:0a:00:00:05", "ip-address": "10.0.0.77" },
      { "hw-address": "52:54:00:00:00:09", "ip-address": "10.0.0.48" },
      { "hw-address": "52:54:00:00:00:0a", "ip-address": "10.0.0.150" } ] } ],
  "hooks-libraries": [ { "library": "/x/libdhcp_qevlease.so",
    "parameters": { "byte-prefix": "02:00", "subnets": [ "10.0.0.0/24" ]$1 } } ] } }
EOF
}
config "" >"$tmp/callouts.json"
config ', "enabled": false, "reservations": true' >"$tmp/reservations.json"
config ', "reservations": true' >"$tmp/both.json"

W="qevlease mac: warning:"
own="$W 10.0.0.5: its planned client keeps its own reservation (hw-address 02:00:0a:00:00:05, 10.0.0.77) rather than its derived address"
reserved_out="$W 10.0.0.48 is reserved for hw-address 52:54:00:00:00:09 in the configuration: Kea hands it to that client alone, and chooses for its planned client"
reserved_in="$W 10.0.0.150 is reserved for hw-address 52:54:00:00:00:0a in the configuration: Kea hands it to that client alone, and chooses for its planned client"
router="$W 10.0.0.1 is a router of subnet 10.0.0.0/24, which no host can use: the library reserves it for nobody, Kea chooses for its client"
no_pool="$W 10.0.0.1 lies in no pool of subnet 10.0.0.0/24: the hook refuses its client (REJECTED), which gets no address"
# MODE ADDRESS WARNING ("" for none)
mac_cases=(
    "callouts     10.0.0.5   $own"
    "reservations 10.0.0.5   $own"
    "both         10.0.0.5   $own"
    "reservations 10.0.0.48  $reserved_out"
    "both         10.0.0.48  $reserved_out"
    "callouts     10.0.0.150 $reserved_in"
    "reservations 10.0.0.150 $reserved_in"
    "both         10.0.0.150 $reserved_in"
    "reservations 10.0.0.1   $router"
    "both         10.0.0.1   $router"
    "callouts     10.0.0.1   $no_pool"
    "reservations 10.0.0.6"
    "callouts     10.0.0.151"
)
for row in "${mac_cases[@]}"; do
    read -r mode address warning <<<"$row"
    expect 0 "$("$Q" mac --prefix 02:00 "$address")" "$warning" -- mac --config "$tmp/$mode.json" "$address"
done

# A configuration Kea's parsers refuse (a pool outside its subnet) is
# compared with nothing, and said so with Kea's words (which vary by
# release) and the place.
sed 's|"pool": "10.0.0.100 - 10.0.0.200"|"pool": "10.0.1.100 - 10.0.1.200"|' "$tmp/reservations.json" >"$tmp/refused.json"
cases=$((cases + 1))
err=$("$Q" mac --config "$tmp/refused.json" 10.0.0.1 2>&1 >/dev/null)
[[ $err == "$W Kea's parsers refuse $tmp/refused.json ("*"$tmp/refused.json:"[0-9]*"): its subnets, pools and reservations are not compared" ]] ||
    fail "mac --config on a refused configuration: $err"

# audit: one lease file, read in each mode (the clients in address order).
{
    echo "$HEADER"
    lease 10.0.0.77 02:00:0a:00:00:05    # on its own reservation
    lease 10.0.0.150 02:00:0a:00:00:01   # its address is the router
    lease 10.0.0.7 52:54:00:00:00:07     # holds 02:00:0a:00:00:07's address
    lease 10.0.0.120 02:00:0a:00:00:07   # displaced into the pool
    lease 10.0.0.121 02:00:0a:00:00:30   # 10.0.0.48 is reserved for another
} >"$tmp/leases.csv"
own_line="02:00:0a:00:00:05 has 10.0.0.77, not 10.0.0.5: own-reservation: the client keeps its own reservation 10.0.0.77 (hw-address 02:00:0a:00:00:05) rather than its derived address"
router_line="02:00:0a:00:00:01 has 10.0.0.150, not 10.0.0.1: no-host: it is a router of subnet 10.0.0.0/24: the library reserves it for nobody there, so Kea chooses"
held_line="02:00:0a:00:00:07 has 10.0.0.120, not 10.0.0.7: held: it is leased to 52:54:00:00:00:07 until $until_text"
reserved_line="02:00:0a:00:00:30 has 10.0.0.121, not 10.0.0.48: reserved: it is reserved for hw-address 52:54:00:00:00:09"
summary="4 planned clients with a lease: 0 on their derived address, 4 elsewhere; 0 derived addresses carried by more than one MAC"
# In the pool open to every client no machine is planned: nobody sits on
# another's address. The callouts alone refuse what lies outside the pool.
for mode in reservations both; do
    expect 1 "$own_line
$held_line
$reserved_line
$router_line
$summary" "" -- audit --config "$tmp/$mode.json" --leases "$tmp/leases.csv"
done
refuses="the hook refuses the client's requests for it"
sits() {  # CLIENT ADDRESS DERIVED OWNER
    echo "$1 has $2, not $3: on-planned-address: $2 is the derived address of $4, which has no lease: that machine, once it comes, finds its address held"
}
expect 1 "$own_line
02:00:0a:00:00:07 has 10.0.0.120, not 10.0.0.7: no-pool: it lies in no pool of subnet 10.0.0.0/24: $refuses
$(sits 02:00:0a:00:00:07 10.0.0.120 10.0.0.7 02:00:0a:00:00:78)
02:00:0a:00:00:30 has 10.0.0.121, not 10.0.0.48: no-pool: it lies in no pool of subnet 10.0.0.0/24: $refuses
$(sits 02:00:0a:00:00:30 10.0.0.121 10.0.0.48 02:00:0a:00:00:79)
02:00:0a:00:00:01 has 10.0.0.150, not 10.0.0.1: no-pool: it lies in no pool of subnet 10.0.0.0/24: $refuses
$summary; 2 on another planned MAC's derived address (0 of those MACs leased)" "" \
    -- audit --config "$tmp/callouts.json" --leases "$tmp/leases.csv"

finish
