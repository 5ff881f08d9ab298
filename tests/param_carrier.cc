// Loads into HooksManager and does nothing but carry a parameter map, which
// load() then reads through its LibraryHandle. The unit tests and the
// fuzzers both load it (see tests/CMakeLists.txt).
#include <hooks/hooks.h>

extern "C" __attribute__((visibility("default"))) int version() {
    return KEA_HOOKS_VERSION;
}
