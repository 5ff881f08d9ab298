// gtest main that first sets up Kea's logging, which HooksManager needs.
#include <log/logger_support.h>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    isc::log::initLogger("qevlease-test", isc::log::WARN);
    return RUN_ALL_TESTS();
}
