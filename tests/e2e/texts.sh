# shellcheck shell=bash disable=SC2034  # sourced: the variables it sets are the sourcing scripts'
# The library's debug-log records as the end-to-end scripts expect them,
# written out here once (independently of the library's sources, so that a
# change of a text shows as a failing test). Sourced by checks.sh (and through
# it by every scenario script) and by bench/run.sh; defines nothing else.
#
# Each builder prints one whole record, its final newline included. To match
# the part of a record before a value, build it with "@" for that value and
# cut there: t=$(send_record @ @ 0.0.0.0); grep -F "${t##*@}" (the tail).

RECORD_MARK='DEBUG> '   # how every record's first line begins
# The lease text in [OK] records is Kea's own: from Kea 2.4 it names the
# lease's pool, relay and remote ids as well.
if dpkg --compare-versions "$("${QEV_KEA:-/usr/sbin/kea-dhcp4}" -v 2>/dev/null)" ge 2.4; then
    LEASE_TEXT_IDS=1
else
    LEASE_TEXT_IDS=0
fi

start_records() {  # LOGGER STATE: the two records load writes
    printf '%s[KEA-DHCP4 STARTED]: %s\n%sqevlease hook: %s\n' "$RECORD_MARK" "$1" "$RECORD_MARK" "$2"
}
START_RECORDS_ENABLED=$(start_records kea-qevlease-dhcp4 ENABLED)   # without the final newline
# unload's record, followed by a blank line (echo adds the second newline).
CLOSING_RECORD="${RECORD_MARK}[KEA-DHCP4 ENDED]"$'\n'

hw_field() {  # MAC: the client's hardware address as every record names it
    printf "HW address: 'hwtype=1 %s'" "$1"
}
ok_header() {  # HOOK MAC DERIVED: the first line of an [OK] record, up to the original
    printf "%s%s [OK]: %s, QEV HW/IP: '%s', Original IP lease: '" "$RECORD_MARK" "$1" "$(hw_field "$2")" "$3"
}
ok_record() {  # HOOK MAC DERIVED ORIGINAL [LEASE_ADDR]: Cltt as masked by mask_cltt
    printf "%s%s', Actual lease:\n" "$(ok_header "$1" "$2" "$3")" "$4"
    printf 'Address:       %s\nValid life:    3600\nCltt:          CLTT\nHardware addr: %s\n' "${5:-$3}" "$2"
    if [ "$LEASE_TEXT_IDS" = 1 ]; then
        printf 'Client id:     (none)\nSubnet ID:     1\nPool ID:       0\nState:         default\n'
        printf 'Relay ID:      (none)\nRemote ID:     (none)\n\n'
    else
        printf 'Client id:     (none)\nSubnet ID:     1\nState:         default\n\n'
    fi
}
mask_cltt() {  # filter: an [OK] record's lease time stamp as ok_record writes it
    sed 's/^Cltt:          [0-9]*$/Cltt:          CLTT/'
}
send_record() {  # MAC DERIVED LEASED (0.0.0.0 for a NAK)
    printf "%spkt4_send [OK]: %s, QEV HW/IP: '%s', Leased IP: '%s'\n" "$RECORD_MARK" "$(hw_field "$1")" "$2" "$3"
}
skipped_prefix_record() {  # HOOK MAC
    printf "%s%s [SKIPPED]: QEV address is empty (non-matching byte prefix): %s\n" "$RECORD_MARK" "$1" "$(hw_field "$2")"
}
skipped_filter_record() {  # HOOK MAC DERIVED SUBNETS
    printf "%s%s [SKIPPED]: QEV address is not in the hook's subnet range: %s, QEV HW/IP: '%s', QEV subnets: '%s'\n" \
        "$RECORD_MARK" "$1" "$(hw_field "$2")" "$3" "$4"
}
keeping_record() {  # HOOK REASON MAC DERIVED ORIGINAL: a [SKIPPED] record that keeps ORIGINAL
    printf "%s%s [SKIPPED]: %s: %s, QEV HW/IP: '%s', Original IP lease: '%s'\n" \
        "$RECORD_MARK" "$1" "$2" "$(hw_field "$3")" "$4" "$5"
}
held_record() {  # HOOK MAC DERIVED ORIGINAL: the derived address is leased to another client
    keeping_record "$1" "QEV address is leased to another client" "$2" "$3" "$4"
}
own_reservation_record() {  # HOOK MAC DERIVED ORIGINAL
    keeping_record "$1" "the client's own reservation wins over the QEV address" "$2" "$3" "$4"
}
reserved_record() {  # HOOK MAC DERIVED ORIGINAL: reserved for another client
    keeping_record "$1" "QEV address is reserved for another client" "$2" "$3" "$4"
}
move_pending_record() {  # HOOK MAC DERIVED ORIGINAL: free, the client moves at its next renewal
    keeping_record "$1" "QEV address is free, the client moves to it at its next renewal" "$2" "$3" "$4"
}
moved_record() {  # MAC DERIVED ORIGINAL: a renewal NAKed so that the client moves
    printf "%ssubnet4_select [MOVE]: renewal refused so that the client moves to its QEV address: %s, QEV HW/IP: '%s', Original IP lease: '%s'\n" \
        "$RECORD_MARK" "$(hw_field "$1")" "$2" "$3"
}
hinted_record() {  # MAC DERIVED: a DISCOVER in a shared network asks for DERIVED
    printf "%ssubnet4_select [HINT]: QEV address requested from the shared network: %s, QEV HW/IP: '%s'\n" \
        "$RECORD_MARK" "$(hw_field "$1")" "$2"
}
rejected_record() {  # HOOK MAC DERIVED
    printf "%s%s [REJECTED]: QEV address mismatches with range/pool: %s, QEV HW/IP: '%s'\n" \
        "$RECORD_MARK" "$1" "$(hw_field "$2")" "$3"
}
