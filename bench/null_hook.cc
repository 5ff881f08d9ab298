// A hook library that registers the same four callouts as libdhcp_qevlease
// and does nothing in them. Loaded into kea-dhcp4 it measures the floor that
// any library at these hook points pays in the server's hooks framework
// (callout lookup, handle and argument set-up), so that the benchmark can
// tell the framework's share from the library's own.
//
// With the parameter "lease-callouts-only": true it keeps only lease4_select
// and lease4_renew, the two callouts libdhcp_qevlease registers when its
// debug log is off: the floor of that registration.
#include <cc/data.h>
#include <hooks/hooks.h>

using isc::data::ConstElementPtr;
using isc::data::Element;
using isc::hooks::CalloutHandle;
using isc::hooks::LibraryHandle;

extern "C" {

int version() {
    return KEA_HOOKS_VERSION;
}

int load(LibraryHandle& handle) {
    // Kea registered the four exported callouts by name before load().
    const ConstElementPtr only = handle.getParameter("lease-callouts-only");
    if (only && only->getType() == Element::boolean && only->boolValue()) {
        handle.deregisterAllCallouts("pkt4_receive");
        handle.deregisterAllCallouts("pkt4_send");
    }
    return 0;
}

int unload() {
    return 0;
}

// Its callouts share nothing: it may run on Kea's packet threads, to show
// the framework's floor there too.
int multi_threading_compatible() {
    return 1;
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
