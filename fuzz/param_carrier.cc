// Loads into HooksManager and does nothing but carry a parameter map.
#include <hooks/hooks.h>

extern "C" __attribute__((visibility("default"))) int version() {
    return KEA_HOOKS_VERSION;
}
