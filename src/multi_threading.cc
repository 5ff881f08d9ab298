// The one addition of libdhcp_qevlease_mt.so: Kea asks a library whether its
// callouts may run on several packet threads at once and refuses, with
// multi-threading on, one that does not answer. Nothing the callouts share
// changes after load() but the debug log, whose records are written whole
// under a lock (records.cc), and the renewal watch, which a multi-threaded
// server gets at load() rather than while packets run (callouts.cc).
// Kea finds it by this plain name (hooks/hooks.h: MULTI_THREADING_COMPATIBLE_FUNCTION_NAME).
extern "C" {

__attribute__((visibility("default"))) int multi_threading_compatible() {
    return 1;
}

}
