#!/usr/bin/env bash
# One server (memfile), two situations where an offer of the derived address
# would be refused by the server itself, so that a client would go through
# OFFER, REQUEST, NAK again and again:
#
#   class_pool        the derived address lies in a pool restricted to a
#                     client class the client does not match: no offer at all
#                     (REJECTED); a client of that class gets its address
#   held_address      another client holds the derived address: the planned
#                     client gets the server's own choice at once, and its
#                     derived address once the holder has released it
#   reclaimed_holder  the derived address holds a lease the server has already
#                     reclaimed (kept for hold-reclaimed-time): the planned
#                     client gets it, without a NAK
#   lost_store        the lease file is lost while the holder still uses the
#                     derived address: the planned client's renewal is
#                     acknowledged with the address it names, the holder
#                     keeps its own
#   bootp             a BOOTP client (Kea's libdhcp_bootp.so) gets its derived
#                     address at its first boot after the address is free
#   offer_lifetime    offers stored as leases (Kea 2.6 and later,
#                     "offer-lifetime"): a client whose old lease and the
#                     holder's ran out binds its derived address without a
#                     NAK; one that waits for its address moves with one NAK
#   offer_lifetime_reservations
#                     the same store, the reservations mode alone (the
#                     callouts off): a planned client given another address
#                     while its reserved one was held binds the reserved one
#                     without a NAK once it is free
#
# usage: tests/e2e/classes.sh path/to/libdhcp_qevlease.so SCENARIO...|all
#        tests/e2e/classes.sh --list
# Exits 77 (CTest: skipped) when the machine cannot run end-to-end tests.
# QEV_KEEP=1 keeps the temp dir.
set -uo pipefail

# shellcheck source=checks.sh
source "$(dirname "$0")/checks.sh"

PARAMS='{"byte-prefix": "02:00", "subnets": ["10.0.0.0/8"], "debug": true}'

# start_server OVERRIDES_JSON: server s, with Kea's allocation decisions
# (why it refused a REQUEST) at debug level in decisions.log.
start_server() {
    if ! qev_config s "$PARAMS" "$1" || ! qev_config_append s Dhcp4/loggers '{"name": "kea-dhcp4.alloc-engine",
        "severity": "DEBUG", "debuglevel": 50, "output_options": [{"output": "'"$(qev_dir s)"'/decisions.log"}]}'; then
        fail "no configuration"
        return 1
    fi
    qev_server_start s || { fail "kea-dhcp4 did not start"; dump s; return 1; }
}

records_of() {  # MAC: the library's records about MAC, Cltt masked
    debug_masked s | awk -v mark="$RECORD_MARK" -v m="$(hw_field "$1")" '
        index($0, mark) == 1 { keep = index($0, m) > 0 }
        keep'
}

# offers MAC / naks MAC: how often the server offered MAC an address / sent
# it a NAK (the library's send record of a response that hands out nothing).
offers() { grep -c "$(qev_offer_log_id) \[hwtype=1 $1\]" "$(qev_kealog s)"; }
naks() { qev_debug_records s | grep -cxF "$(send_record "$1" "$(derived_text "$1")" 0.0.0.0)"; }
refused_requests() { grep -c "$1" "$(qev_dir s)/decisions.log"; }  # ALLOC_ENGINE_... ID

# release MAC ADDRESS: MAC's DHCPRELEASE of ADDRESS, as busybox udhcpc -R
# sends it (no client identifier).
release() {
    ip netns exec "$QEV_CLI_NS" "$QEV_PYTHON" - "$QEV_CLI_IF" "$1" "$2" <<'EOF'
import random, sys
from scapy.config import conf
conf.verb = 0
from scapy.all import BOOTP, DHCP, IP, UDP, Ether, get_if_hwaddr, sendp
iface, mac, addr = sys.argv[1:]
chaddr = bytes(int(b, 16) for b in mac.split(":")).ljust(16, b"\0")
sendp(Ether(src=get_if_hwaddr(iface), dst="ff:ff:ff:ff:ff:ff")
      / IP(src=addr, dst="10.0.0.1") / UDP(sport=68, dport=67)
      / BOOTP(op=1, htype=1, hlen=6, xid=random.randint(1, 0xFFFFFFFF), ciaddr=addr, chaddr=chaddr)
      / DHCP(options=[("message-type", "release"), ("server_id", "10.0.0.1"), "end"]),
      iface=iface)
EOF
}

# wait_leases EXPECTED: waits up to 2 s for the server's leases (qev_leases)
# to read EXPECTED, as a release takes effect a moment after it is sent.
wait_leases() {
    local i
    for ((i = 0; i < 40; i++)); do
        [ "$(qev_leases s)" = "$1" ] && break
        sleep 0.05
    done
}

# --- scenarios ----------------------------------------------------------------

scenario_class_pool() {
    # 10.0.0.5 - 10.0.0.99 only for class "lab" (vendor class "lab", udhcpc
    # -V lab); 10.0.0.100 - 10.0.0.200 for everyone.
    start_server '{
        "client-classes": [{"name": "lab", "test": "option[60].text == '"'lab'"'"}],
        "subnet4": [{"id": 1, "subnet": "10.0.0.0/24", "pools": [
            {"pool": "10.0.0.5 - 10.0.0.99", "client-class": "lab"},
            {"pool": "10.0.0.100 - 10.0.0.200"}]}]}' || return
    local outsider=02:00:0a:00:00:14 member=02:00:0a:00:00:15 got n
    # Three DISCOVERs; a NAK would make udhcpc start over until the timeout.
    if got=$(QEV_CLIENT_TIMEOUT=6 qev_udhcpc $outsider); then
        fail "$outsider, outside class lab, got $got"
    fi
    n=$(records_of $outsider | grep -c .)
    [ "$n" -ge 2 ] || fail "$n records for $outsider: one REJECTED per DISCOVER expected"
    check_eq "records for $outsider" "" \
        "$(records_of $outsider | grep -vxF "$(rejected_record lease4_select $outsider 10.0.0.20)")"
    check_eq "offers to $outsider" 0 "$(offers $outsider)"
    check_eq "NAKs to $outsider" 0 "$(naks $outsider)"

    got=$(qev_udhcpc $member -V lab) || fail "$member, in class lab, got no lease"
    check_eq "address of $member" 10.0.0.21 "$got"
    got=$(qev_udhcpc $outsider -V lab) || fail "$outsider, now in class lab, got no lease"
    check_eq "address of $outsider in class lab" 10.0.0.20 "$got"
    check_eq "REQUESTs refused as out of pool" 0 "$(refused_requests ALLOC_ENGINE_V4_REQUEST_OUT_OF_POOL)"
    check_eq "lease file" $'10.0.0.20 02:00:0a:00:00:14 0\n10.0.0.21 02:00:0a:00:00:15 0' "$(qev_leases s)"
}

scenario_held_address() {
    start_server '{}' || return
    local holder=52:54:00:00:00:05 planned=02:00:0a:00:00:05 got first events="$QEV_TMP/events"
    got=$(qev_udhcpc $holder -r 10.0.0.5) || fail "$holder got no lease"
    check_eq "address of $holder" 10.0.0.5 "$got"

    # The planned client asks while 10.0.0.5 is held: the server's choice,
    # at once. It stays to renew.
    qev_udhcpc_bg $planned "$events"
    local pid=$QEV_LAST_CLIENT_PID
    first=$(qev_wait_event "$events" bound 5) || { fail "$planned got no lease while 10.0.0.5 was held"; return; }
    if ! in_pool "$first" || [ "$first" = 10.0.0.5 ]; then fail "$planned got '$first'"; fi
    sleep 1   # a NAK and a second binding would show by now
    {
        held_record lease4_select $planned 10.0.0.5 "$first"   # the offer
        send_record $planned 10.0.0.5 "$first"
        held_record lease4_select $planned 10.0.0.5 "$first"   # the acknowledgement
        send_record $planned 10.0.0.5 "$first"
    } >"$QEV_TMP/expected"
    records_of $planned >"$QEV_TMP/actual"
    check_text "records while 10.0.0.5 was held" "$QEV_TMP/expected" "$QEV_TMP/actual"
    check_eq "REQUESTs refused as in use" 0 "$(refused_requests ALLOC_ENGINE_V4_REQUEST_IN_USE)"

    # The holder lets it go. The planned client's next renewal is NAKed before
    # Kea allocates (the library asks for 10.0.0.5 in it, which Kea judges as
    # an INIT-REBOOT of a client whose lease is elsewhere): no error, nothing
    # stored. It starts over at once: the DISCOVER is answered with its
    # current lease moved to 10.0.0.5 (lease4_renew), the REQUEST makes a new
    # lease there (lease4_select) and Kea drops the old one.
    release $holder 10.0.0.5
    wait_leases "$first $planned 0"
    check_eq "leases after the release" "$first $planned 0" "$(qev_leases s)"
    kill -USR1 "$pid"
    got=$(qev_wait_event "$events" bound 10 2) || fail "$planned did not bind again after the release"
    check_eq "address of $planned after the release" 10.0.0.5 "$got"
    qev_udhcpc_stop "$pid"
    check_eq "client events" "deconfig |bound $first|nak 0.0.0.0|deconfig |bound 10.0.0.5" \
        "$(paste -sd'|' "$events")"
    # udhcpc may send its unicast REQUEST again before the NAK reaches it.
    local naked
    naked=$(naks $planned)
    if [ "$naked" -lt 1 ] || [ "$naked" -gt 3 ]; then fail "$naked NAKs to $planned's renewal"; fi
    {
        for ((i = 0; i < naked; i++)); do
            moved_record $planned 10.0.0.5 "$first"   # the renewal
            send_record $planned 10.0.0.5 0.0.0.0
        done
        ok_record lease4_renew $planned 10.0.0.5 "$first"     # the offer
        send_record $planned 10.0.0.5 10.0.0.5
        ok_record lease4_select $planned 10.0.0.5 10.0.0.5    # the acknowledgement
        send_record $planned 10.0.0.5 10.0.0.5
    } >"$QEV_TMP/expected"
    records_of $planned | tail -n +5 >"$QEV_TMP/actual"
    check_text "records after the release" "$QEV_TMP/expected" "$QEV_TMP/actual"
    check_eq "leases at the end" "10.0.0.5 $planned 0" "$(qev_leases s)"
    check_no_kea_errors s
}

scenario_reclaimed_holder() {
    # Leases of 4 s, reclaimed within a second of expiring, then kept. The
    # pool starts below 10.0.0.5, so that Kea's own choice for the planned
    # client is another address and the library's decision is what counts.
    start_server '{"valid-lifetime": 4, "renew-timer": 2, "rebind-timer": 3,
        "subnet4": [{"id": 1, "subnet": "10.0.0.0/24", "pools": [{"pool": "10.0.0.2 - 10.0.0.200"}]}],
        "expired-leases-processing": {"reclaim-timer-wait-time": 1, "hold-reclaimed-time": 3600,
                                      "flush-reclaimed-timer-wait-time": 3600}}' || return
    local holder=52:54:00:00:00:05 planned=02:00:0a:00:00:05 got i expire
    got=$(qev_udhcpc $holder -r 10.0.0.5) || fail "$holder got no lease"
    check_eq "address of $holder" 10.0.0.5 "$got"
    for ((i = 0; i < 100; i++)); do
        [ "$(qev_leases s)" = "10.0.0.5 $holder 2" ] && break
        sleep 0.1
    done
    check_eq "lease of $holder once reclaimed" "10.0.0.5 $holder 2" "$(qev_leases s)"
    # Kea reclaims a lease in the second it expires, but treats it as
    # expired (free for another client) only from the next second on.
    expire=$(qev_lease_records s | awk -F, '$1 == "10.0.0.5" { e = $5 } END { print e }')
    while [ "$(date +%s)" -le "$expire" ]; do sleep 0.1; done
    # The library takes the reclaimed address (Kea offered another one); the
    # REQUEST for it makes Kea reuse the reclaimed lease, which it stores.
    got=$(QEV_CLIENT_TIMEOUT=6 qev_udhcpc $planned) || fail "$planned got no lease"
    check_eq "address of $planned" 10.0.0.5 "$got"
    check_eq "NAKs to $planned" 0 "$(naks $planned)"
    check_eq "REQUESTs refused as in use" 0 "$(refused_requests ALLOC_ENGINE_V4_REQUEST_IN_USE)"
    local original
    original=$(records_of $planned | sed -n "1s/.*Original IP lease: '\([0-9.]*\)'.*/\1/p")
    [ "$original" != 10.0.0.5 ] || fail "Kea itself offered 10.0.0.5: the library's decision went untested"
    {
        ok_record lease4_select $planned 10.0.0.5 "$original"   # the offer
        send_record $planned 10.0.0.5 10.0.0.5
        ok_record lease4_select $planned 10.0.0.5 10.0.0.5      # the acknowledgement
        send_record $planned 10.0.0.5 10.0.0.5
    } | sed 's/^Valid life:    3600$/Valid life:    4/' >"$QEV_TMP/expected"
    records_of $planned >"$QEV_TMP/actual"
    check_text "records of $planned" "$QEV_TMP/expected" "$QEV_TMP/actual"
    # Stored, reclaimed, then taken over by the planned client.
    check_eq "lease file" "10.0.0.5 $holder 0|10.0.0.5 $holder 2|10.0.0.5 $planned 0" \
        "$(qev_lease_records s | awk -F, '{ print $1, $2, $10 }' | paste -sd'|')"
}

scenario_lost_store() {
    start_server '{}' || return
    local holder=52:54:00:00:00:05 planned=02:00:0a:00:00:05 got first
    got=$(qev_udhcpc $holder -r 10.0.0.5) || fail "$holder got no lease"
    check_eq "address of $holder" 10.0.0.5 "$got"
    first=$(qev_udhcpc $planned) || { fail "$planned got no lease"; return; }
    [ "$first" != 10.0.0.5 ] || fail "$planned took the holder's address"
    # The lease file is lost; the holder still uses 10.0.0.5. The planned
    # client's renewal (one REQUEST carrying its ciaddr, sent by scapy: a
    # client that missed the answer would renew again at once, and that
    # renewal is the one that moves it) reaches lease4_select, as Kea knows
    # no lease at its ciaddr: it is acknowledged with the address it names.
    qev_server_stop s || fail "kea-dhcp4 did not stop cleanly"
    rm -f "$(qev_leasefile s)"
    qev_server_start s || { fail "kea-dhcp4 did not restart"; dump s; return; }
    check_eq "answer to $planned's renewal" "ACK $first" \
        "$(qev_scapy --chaddr $planned --mode renew --ciaddr "$first")"
    qev_debug_records s | grep -qxF "$(move_pending_record lease4_select $planned 10.0.0.5 "$first")" ||
        fail "no record keeps $first for the renewal"
    got=$(qev_udhcpc $holder -r 10.0.0.5) || fail "$holder got no lease after the loss"
    check_eq "address of $holder after the loss" 10.0.0.5 "$got"
    check_eq "answer to $planned's next renewal" "ACK $first" \
        "$(qev_scapy --chaddr $planned --mode renew --ciaddr "$first")"
    check_eq "leases" "$(printf '%s\n' "$first $planned 0" "10.0.0.5 $holder 0" | sort -t. -k4,4n)" "$(qev_leases s)"
    check_no_shared_address s
}

scenario_bootp() {
    local bootp_lib
    bootp_lib=$(first_file /usr/lib/*/kea/hooks/libdhcp_bootp.so)
    [ -n "$bootp_lib" ] || { fail "no libdhcp_bootp.so"; return; }
    if ! qev_config s "$PARAMS" '{}' ||
        ! qev_config_append s Dhcp4/hooks-libraries "{\"library\": \"$bootp_lib\"}"; then
        fail "no configuration"
        return
    fi
    qev_server_start s || { fail "kea-dhcp4 did not start"; dump s; return; }
    local holder=52:54:00:00:00:05 planned=02:00:0a:00:00:05 got first
    got=$(qev_udhcpc $holder -r 10.0.0.5) || fail "$holder got no lease"
    check_eq "address of $holder" 10.0.0.5 "$got"
    first=$(qev_scapy --chaddr $planned --mode bootp) || fail "$planned's boot got no answer: $first"
    first=${first#BOOTREPLY }
    { in_pool "$first" && [ "$first" != 10.0.0.5 ]; } || fail "$planned booted with '$first'"
    check_eq "second boot of $planned" "BOOTREPLY $first" "$(qev_scapy --chaddr $planned --mode bootp)"
    release $holder 10.0.0.5
    wait_leases "$first $planned 0"
    check_eq "boot of $planned once 10.0.0.5 is free" "BOOTREPLY 10.0.0.5" "$(qev_scapy --chaddr $planned --mode bootp)"
    check_eq "next boot of $planned" "BOOTREPLY 10.0.0.5" "$(qev_scapy --chaddr $planned --mode bootp)"
    check_eq "leases at the end" "10.0.0.5 $planned 0" "$(qev_leases s)"
    qev_debug_records s | grep -qxF "$(hinted_record $planned 10.0.0.5)" || fail "no record asks for 10.0.0.5"
    check_no_kea_errors s
}

scenario_offer_lifetime() {
    if ! qev_kea_at_least 2.6; then
        qev_log "Kea $(qev_kea_version) stores no offers: nothing to check"
        return
    fi
    # Leases of 12 s, reclaimed within a second of expiring and kept; offers
    # stored for 60 s.
    start_server '{"offer-lifetime": 60, "valid-lifetime": 12, "renew-timer": 6, "rebind-timer": 9,
        "expired-leases-processing": {"reclaim-timer-wait-time": 1, "hold-reclaimed-time": 3600,
                                      "flush-reclaimed-timer-wait-time": 3600}}' || return
    local holder=52:54:00:00:00:05 planned=02:00:0a:00:00:05 got first i
    got=$(qev_udhcpc $holder -r 10.0.0.5) || fail "$holder got no lease"
    check_eq "address of $holder" 10.0.0.5 "$got"
    first=$(qev_udhcpc $planned) || { fail "$planned got no lease while 10.0.0.5 was held"; return; }
    [ "$first" != 10.0.0.5 ] || fail "$planned took the holder's address"
    release $holder 10.0.0.5
    # Both leases run out and are reclaimed; the rows stay (Kea 2.6 keeps a
    # released lease as an expired one, which the lease file shows with valid
    # lifetime 0).
    for ((i = 0; i < 200; i++)); do
        [ "$(qev_leases s)" = "$first $planned 2" ] && break
        sleep 0.1
    done
    check_eq "leases once reclaimed" "$first $planned 2" "$(qev_leases s)"
    sleep 1
    got=$(QEV_CLIENT_TIMEOUT=8 qev_udhcpc $planned) || fail "$planned got no lease once both ran out"
    check_eq "address of $planned" 10.0.0.5 "$got"
    check_eq "NAKs to $planned" 0 "$(naks $planned)"
    check_eq "leases of $planned" "10.0.0.5" "$(qev_leases s | awk -v m=$planned '$2 == m && $3 == 0 { print $1 }')"

    # A client that waits for its held address moves with one NAK once it
    # is free.
    local waiter=02:00:0a:00:00:07 events="$QEV_TMP/events"
    got=$(qev_udhcpc $holder -r 10.0.0.7) || fail "$holder got no lease"
    check_eq "address of $holder" 10.0.0.7 "$got"
    qev_udhcpc_bg $waiter "$events"
    local pid=$QEV_LAST_CLIENT_PID
    first=$(qev_wait_event "$events" bound 5) || { fail "$waiter got no lease"; return; }
    [ "$first" != 10.0.0.7 ] || fail "$waiter took the holder's address"
    release $holder 10.0.0.7
    sleep 0.5
    kill -USR1 "$pid"
    got=$(qev_wait_event "$events" bound 10 2) || fail "$waiter did not bind again"
    check_eq "address of $waiter after the release" 10.0.0.7 "$got"
    qev_udhcpc_stop "$pid"
    local naked
    naked=$(naks $waiter)
    # udhcpc may send its unicast REQUEST again before the NAK reaches it.
    if [ "$naked" -lt 1 ] || [ "$naked" -gt 3 ]; then fail "$naked NAKs to $waiter"; fi
    check_no_shared_address s
    check_no_kea_errors s
}

scenario_offer_lifetime_reservations() {
    if ! qev_kea_at_least 2.6; then
        qev_log "Kea $(qev_kea_version) stores no offers: nothing to check"
        return
    fi
    local holder=52:54:00:00:00:05 planned=02:00:0a:00:00:05 got first
    # Before the library: the holder on 10.0.0.5.
    qev_config s null '{}' || { fail "no configuration"; return; }
    qev_server_start s || { fail "kea-dhcp4 did not start"; dump s; return; }
    got=$(qev_udhcpc $holder -r 10.0.0.5) || fail "$holder got no lease"
    check_eq "address of $holder" 10.0.0.5 "$got"
    qev_server_stop s || fail "kea-dhcp4 did not stop cleanly"
    # The reservations mode alone, offers stored for 60 s.
    PARAMS='{"byte-prefix": "02:00", "subnets": ["10.0.0.0/8"], "debug": true,
             "enabled": false, "reservations": true}' \
        start_server '{"offer-lifetime": 60}' || return
    # The planned client comes while its reserved 10.0.0.5 is held: Kea's
    # choice meanwhile. The holder lets 10.0.0.5 go.
    first=$(qev_udhcpc $planned) || { fail "$planned got no lease while 10.0.0.5 was held"; return; }
    [ "$first" != 10.0.0.5 ] || fail "$planned took the holder's address"
    release $holder 10.0.0.5
    # Back in INIT, the planned client is offered its reservation; Kea 2.6
    # alone would store that offer beside its lease on $first and refuse
    # the REQUEST for it, again and again.
    got=$(QEV_CLIENT_TIMEOUT=8 qev_udhcpc $planned) || fail "$planned got no lease once 10.0.0.5 was free"
    check_eq "address of $planned" 10.0.0.5 "$got"
    check_eq "NAKs to $planned" 0 "$(naks $planned)"
    check_eq "leases of $planned" "10.0.0.5" "$(qev_leases s | awk -v m=$planned '$2 == m && $3 == 0 { print $1 }')"
    check_no_shared_address s
    check_no_kea_errors s
}

# shellcheck disable=SC2034  # read by scenario_args (checks.sh)
ALL=(class_pool held_address reclaimed_holder lost_store bootp offer_lifetime offer_lifetime_reservations)
scenario_args "$@"
run_scenarios "${SCENARIOS[@]}"
