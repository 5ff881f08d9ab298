// A hook library that registers the same four callouts as libdhcp_qevlease
// and does nothing in them. Loaded into kea-dhcp4 it measures the floor that
// any library at these hook points pays in the server's hooks framework
// (callout lookup, handle and argument set-up), so that the benchmark can
// tell the framework's share from the library's own.
#include <hooks/hooks.h>

using isc::hooks::CalloutHandle;
using isc::hooks::LibraryHandle;

extern "C" {

int version() {
    return KEA_HOOKS_VERSION;
}

int load(LibraryHandle&) {
    return 0;
}

int unload() {
    return 0;
}

int pkt4_receive(CalloutHandle&) {
    return 0;
}

int lease4_select(CalloutHandle&) {
    return 0;
}

int lease4_renew(CalloutHandle&) {
    return 0;
}

int pkt4_send(CalloutHandle&) {
    return 0;
}

} // extern "C"
