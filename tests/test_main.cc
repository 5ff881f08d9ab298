// gtest main that first sets up Kea's logging, which HooksManager needs.
#include <log/logger_support.h>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // No logger lock file under /var/run/kea, which tests need not have.
    setenv("KEA_LOCKFILE_DIR", "none", 0);
    isc::log::initLogger("qevlease-test", isc::log::WARN);
    return RUN_ALL_TESTS();
}
