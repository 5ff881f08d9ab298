// Loads into HooksManager and does nothing; see tests/CMakeLists.txt.
#include <hooks/hooks.h>

extern "C" __attribute__((visibility("default"))) int version() {
    return KEA_HOOKS_VERSION;
}
