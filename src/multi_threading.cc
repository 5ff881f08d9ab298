// The one addition of libdhcp_qevlease_mt.so: Kea asks a library whether its
// callouts may run on several packet threads at once and refuses, with
// multi-threading on, one that does not answer (it looks for this plain
// name, hooks/hooks.h). What the callouts share does not change after load()
// but the debug log, whose records are written whole under a lock
// (records.cc), the statistics, counted under the statistics manager's lock
// (statistics.cc), and the renewal watch, which the server's main thread
// adds with the packet threads stopped (renewal_watch.cc).
extern "C" {

__attribute__((visibility("default"))) int multi_threading_compatible() {
    return 1;
}

}
