// load(), unload(), version() and the debug log.
#include "test_support.h"

#include "subnets.h"

using namespace qevlease_test;

namespace {

TEST(MappedState, HoldsInitialValuesBeforeLoad) {
    // The parent never loads, so it still sees the state as mapped.
    EXPECT_TRUE(kea_qevlease4_enabled);
    EXPECT_TRUE(kea_qevlease4_byte_prefix.empty());
    EXPECT_TRUE(kea_qevlease4_subnets.empty());
    EXPECT_EQ(0, KEA_SUCCESS);
    EXPECT_EQ(1, KEA_FAILURE);
    EXPECT_FALSE(qevlease::debug_log_usable());
    EXPECT_FALSE(debug_logfile.is_open());
    EXPECT_EQ(20200, version());
}

TEST(Load, NoParametersKeepsDefaultsAndOpensNothing) {
    in_fresh_process([] {
        EXPECT_EQ(0, load_with("{}"));
        EXPECT_TRUE(kea_qevlease4_enabled);
        EXPECT_TRUE(kea_qevlease4_byte_prefix.empty());
        EXPECT_TRUE(kea_qevlease4_subnets.empty());
        EXPECT_FALSE(debug_logfile.is_open());
        EXPECT_EQ(20200, version());
    });
}

struct SubnetEntryCase {
    const char* entry;
    int length;           // accepted with this length, or 0
    const char* message;  // refused with this message, or nullptr
};

const std::string PREFIX_MSG = "unable to parse invalid prefix ";
const std::string IPV4_MSG = "unable to parse invalid IPv4 prefix ";

TEST(Load, SubnetEntriesAreAcceptedOrRefusedWithTheirMessage) {
    const SubnetEntryCase cases[] = {
        {"10.0.0.0/24", 24, nullptr},
        {"10.0.0.0/1", 1, nullptr},
        {"10.0.0.0/32", 32, nullptr},
        {"10.0.0.0/+24", 24, nullptr},
        {"10.0.0.0/024", 24, nullptr},
        {"10.0.0.5/24", 24, nullptr},
        {"10.0.0.0/0", 0, "ipv4"},
        {"10.0.0.0/33", 0, "ipv4"},
        {"10.0.0.0/264", 0, "ipv4"},
        {"10.0.0.0/-8", 0, "ipv4"},
        {"10.0.0.0/-248", 0, "ipv4"},
        {"0.0.0.0/8", 0, "ipv4"},
        {"fd00::/64", 0, "ipv4"},
        {"10.0.0.0/2147483648", 0, "prefix"},
        {"10.0.0.0/24 ", 0, "prefix"},
        {"10.0.0.0/ 24", 0, "prefix"},
        {"10.0.0.0/2a", 0, "prefix"},
        {"10.0.0.0/+", 0, "prefix"},
        {"10.0.0.0/--5", 0, "prefix"},
        {"10.0.0.0/24/8", 0, "prefix"},
        {"10.0.0.0", 0, "prefix"},
        {"/24", 0, "prefix"},
        {"10.0.0.0/", 0, "prefix"},
        {"", 0, "prefix"},
        {"10.0.0.300/24", 0, "prefix"},
    };
    for (const SubnetEntryCase& c : cases) {
        SCOPED_TRACE(std::string("entry '") + c.entry + "'");
        in_fresh_process([&c] {
            const std::string params =
                std::string("{\"subnets\": [\"") + c.entry + "\"]}";
            if (c.message == nullptr) {
                EXPECT_EQ(0, load_with(params));
                ASSERT_EQ(1u, kea_qevlease4_subnets.size());
                EXPECT_EQ(c.length, kea_qevlease4_subnets[0]->get().second);
            } else {
                const std::string& phrase =
                    std::string(c.message) == "ipv4" ? IPV4_MSG : PREFIX_MSG;
                EXPECT_EQ(phrase + c.entry, load_error(params));
                EXPECT_TRUE(kea_qevlease4_subnets.empty());
            }
        });
    }
}

TEST(Load, ParsedPrefixKeepsTheAddressFamilyAndLength) {
    const auto v6 = parse_subnet_prefix("fd00::/64");
    EXPECT_EQ("fd00::", v6.first.toText());
    EXPECT_EQ(64, v6.second);
    const auto zero = parse_subnet_prefix("0.0.0.0/-2147483648");
    EXPECT_EQ("0.0.0.0", zero.first.toText());
    EXPECT_EQ(-2147483648LL, zero.second);
}

TEST(Load, WrongParameterTypesAreRefusedInExaminationOrder) {
    const struct {
        const char* params;
        const char* message;
    } cases[] = {
        {R"({"enabled": "true"})", "Parameter 'enabled' must be a boolean!"},
        {R"({"enabled": 1})", "Parameter 'enabled' must be a boolean!"},
        {R"({"byte-prefix": 2})", "Parameter 'byte-prefix' must be a string!"},
        {R"({"subnets": "10.0.0.0/8"})", "Parameter 'subnets' must be a list!"},
        {R"({"debug": "yes"})", "Parameter 'debug' must be a boolean!"},
        {R"({"debug-logfile": 5})", "Parameter 'debug-logfile' must be a string!"},
        {R"({"logger-name": true})", "Parameter 'logger-name' must be a string!"},
        // Several wrong: the first in the order of examination wins, and
        // "logger-name" is examined last although it is fetched fourth.
        {R"({"logger-name": 1, "debug-logfile": 2})", "Parameter 'debug-logfile' must be a string!"},
        {R"({"subnets": 1, "enabled": 1})", "Parameter 'enabled' must be a boolean!"},
        {R"({"logger-name": 1, "debug": 1, "subnets": ["bad"]})", "unable to parse invalid prefix bad"},
        {R"({"byte-prefix": "02", "subnets": 7})", "Wrong byte prefix - should be zero or two bytes!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        in_fresh_process([&c] { EXPECT_EQ(c.message, load_error(c.params)); });
    }
}

TEST(Load, BytePrefixMustDecodeToZeroOrTwoBytes) {
    const struct {
        const char* text;
        std::vector<uint8_t> bytes;
        bool accepted;
    } cases[] = {
        {"", {}, true},
        {"02:00", {0x02, 0x00}, true},
        {"0x0a0b", {0x0a, 0x0b}, true},
        {"fe ed", {0xfe, 0xed}, true},
        {"02", {0x02}, false},
        {"02:00:01", {0x02, 0x00, 0x01}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("byte-prefix '") + c.text + "'");
        in_fresh_process([&c] {
            const std::string params = std::string(R"({"enabled": false, "byte-prefix": ")") +
                                       c.text + "\"}";
            EXPECT_EQ(c.accepted ? "" : "Wrong byte prefix - should be zero or two bytes!",
                      load_error(params));
            // Refused or not, the decoded bytes stay, and "enabled" was
            // applied before the prefix was looked at.
            EXPECT_EQ(c.bytes, kea_qevlease4_byte_prefix);
            EXPECT_FALSE(kea_qevlease4_enabled);
        });
    }
}

TEST(Load, UndecodableBytePrefixLeavesLoadWithTheDecodersException) {
    in_fresh_process([] {
        EXPECT_THROW(load_with(R"({"byte-prefix": "zz:00"})"), isc::Exception);
    });
}

TEST(Load, FailedEntryKeepsWhatWasAppliedBeforeIt) {
    in_fresh_process([] {
        const std::string params = R"({"enabled": false, "byte-prefix": "02:00",
            "subnets": ["10.0.0.0/8", "bad", "192.168.0.0/16"], "debug": true,
            "debug-logfile": "/tmp/qevlease-never-opened.log"})";
        EXPECT_EQ("unable to parse invalid prefix bad", load_error(params));
        ASSERT_EQ(1u, kea_qevlease4_subnets.size());
        EXPECT_EQ("10.0.0.0/8", kea_qevlease4_subnets[0]->toText());
        EXPECT_FALSE(kea_qevlease4_enabled);
        EXPECT_EQ(std::vector<uint8_t>({0x02, 0x00}), kea_qevlease4_byte_prefix);
        EXPECT_FALSE(debug_logfile.is_open());
        EXPECT_FALSE(file_exists("/tmp/qevlease-never-opened.log"));
    });
}

TEST(Load, SubnetsAppendAcrossLoadsInListOrder) {
    in_fresh_process([] {
        EXPECT_EQ(0, load_with(R"({"subnets": ["10.0.0.0/8", "10.1.0.0/16"]})"));
        EXPECT_EQ(0, load_with(R"({"subnets": []})"));
        EXPECT_EQ(0, load_with(R"({})"));
        EXPECT_EQ(0, load_with(R"({"subnets": ["10.0.0.0/8"], "enabled": false})"));
        EXPECT_EQ("10.0.0.0/8, 10.1.0.0/16, 10.0.0.0/8",
                  print_qevlease4_subnets(kea_qevlease4_subnets));
        EXPECT_FALSE(kea_qevlease4_enabled);
        // An absent "enabled" keeps what the last load set.
        EXPECT_EQ(0, load_with(R"({"byte-prefix": "02:00"})"));
        EXPECT_FALSE(kea_qevlease4_enabled);
    });
}

TEST(DebugLog, RunsAccumulateStartAndClosingRecordsInOneFile) {
    TempDir dir;
    const std::string log = dir.file("debug.log");
    const std::string params = R"({"debug": true, "debug-logfile": ")" + log + "\"}";
    in_fresh_process([&] {
        EXPECT_EQ(0, load_with(params));
        EXPECT_TRUE(qevlease::debug_log_usable());
        // Records are flushed at once: the file is current before unload.
        EXPECT_EQ(start_records(), read_file(log));
        EXPECT_EQ(0, unload());
        EXPECT_FALSE(debug_logfile.is_open());
        // A second unload finds the log closed and writes nothing.
        EXPECT_EQ(0, unload());
        // unload leaves the state in place.
        EXPECT_TRUE(kea_qevlease4_enabled);
    });
    in_fresh_process([&] {
        EXPECT_EQ(0, load_with(R"({"enabled": false, "logger-name": "", "debug": true,
                                   "debug-logfile": ")" + log + "\"}"));
        EXPECT_EQ(0, unload());
    });
    EXPECT_EQ(start_records() + CLOSING_RECORD + start_records("", "DISABLED") + CLOSING_RECORD,
              read_file(log));
}

TEST(DebugLog, CustomLoggerNameStartsTheFirstRecord) {
    TempDir dir;
    const std::string log = dir.file("debug.log");
    in_fresh_process([&] {
        EXPECT_EQ(0, load_with(R"({"logger-name": "edge-7", "debug": true, "debug-logfile": ")" +
                               log + "\"}"));
    });
    EXPECT_EQ(start_records("edge-7"), read_file(log));
}

TEST(DebugLog, UnopenableOrUnwritableLogGivesFailureWithEveryParameterApplied) {
    TempDir dir;
    const std::string missing = dir.file("no-such-folder/debug.log");
    for (const std::string& path : {missing, std::string("/dev/full"), std::string("")}) {
        SCOPED_TRACE("log path '" + path + "'");
        in_fresh_process([&] {
            const std::string params = R"({"enabled": false, "byte-prefix": "02:00",
                "subnets": ["10.0.0.0/8"], "logger-name": "x", "debug": true,
                "debug-logfile": ")" + path + "\"}";
            EXPECT_EQ(1, load_with(params));
            EXPECT_FALSE(kea_qevlease4_enabled);
            EXPECT_EQ(std::vector<uint8_t>({0x02, 0x00}), kea_qevlease4_byte_prefix);
            EXPECT_EQ(1u, kea_qevlease4_subnets.size());
            EXPECT_FALSE(qevlease::debug_log_usable());
            EXPECT_EQ(0, unload());
        });
    }
    EXPECT_FALSE(file_exists(missing));
}

TEST(DebugLog, ResultCodesAreReadWhenReturning) {
    TempDir dir;
    in_fresh_process([&] {
        KEA_SUCCESS = 40;
        KEA_FAILURE = 41;
        EXPECT_EQ(40, load_with("{}"));
        EXPECT_EQ(41, load_with(R"({"debug": true, "debug-logfile": "/dev/full"})"));
        EXPECT_EQ(40, unload());
    });
}

TEST(DebugLog, SecondLoadWhileTheLogIsOpenFailsAndWritesNothing) {
    TempDir dir;
    const std::string log = dir.file("debug.log");
    in_fresh_process([&] {
        const std::string params = R"({"debug": true, "debug-logfile": ")" + log + "\"}";
        EXPECT_EQ(0, load_with(params));
        EXPECT_EQ(1, load_with(params));
        EXPECT_TRUE(debug_logfile.is_open());
        EXPECT_FALSE(qevlease::debug_log_usable());
        // unload finds the log unusable and leaves it open.
        EXPECT_EQ(0, unload());
        EXPECT_TRUE(debug_logfile.is_open());
    });
    EXPECT_EQ(start_records(), read_file(log));
}

TEST(DebugLog, LogPathIsIgnoredWhileDebugIsOff) {
    TempDir dir;
    const std::string log = dir.file("debug.log");
    in_fresh_process([&] {
        EXPECT_EQ(0, load_with(R"({"debug": false, "debug-logfile": ")" + log + "\"}"));
        EXPECT_EQ(0, unload());
    });
    EXPECT_FALSE(file_exists(log));
}

} // namespace
