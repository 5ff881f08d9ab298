// The parameters (apply_parameters and the entry checks), load(), unload(),
// version() and the debug log, called directly.
#include "library_calls.h"
#include "test_support.h"

#include "subnets.h"

using namespace qevlease_test;

namespace {

// Drives the library's parameter parsing, loading and debug logging with JSON texts and compares
// results with fixed expected texts. Parameter tests work on a LocalState and need no load. Load
// and log tests go through load_with(), load_error() and unload(), which act on the library's
// global variables; they take a FreshLibraryState first, because subnets, flags and the open log
// carry over from one load to the next.
TEST(Load, NoParametersKeepsDefaultsAndOpensNothing) {
    const FreshLibraryState fresh;
    EXPECT_EQ(0, load_with("{}"));
    EXPECT_TRUE(kea_qevlease4_enabled);
    EXPECT_TRUE(kea_qevlease4_byte_prefix.empty());
    EXPECT_TRUE(kea_qevlease4_subnets.empty());
    EXPECT_FALSE(debug_logfile.is_open());
    EXPECT_EQ(QEVLEASE_KEA_HOOKS_VERSION, version());
}

TEST(Parameters, SubnetEntriesAreAcceptedOrRefusedWithTheirMessage) {
    // The refusals mark two stages: not_a_prefix means the text did not split into address and
    // length, not_ipv4 that it split but the result was turned down.
    enum Verdict { accepted, not_a_prefix, not_ipv4 };
    const struct {
        const char* entry;
        Verdict verdict;
        int length;  // when accepted
    } cases[] = {
        {"10.0.0.0/24", accepted, 24},
        {"10.0.0.0/1", accepted, 1},
        {"10.0.0.0/32", accepted, 32},
        {"10.0.0.0/+24", accepted, 24},
        {"10.0.0.0/024", accepted, 24},
        {"10.0.0.5/24", accepted, 24},
        {"10.0.0.0/0", not_ipv4, 0},
        {"10.0.0.0/33", not_ipv4, 0},
        {"10.0.0.0/264", not_ipv4, 0},
        {"10.0.0.0/-8", not_ipv4, 0},
        {"10.0.0.0/-248", not_ipv4, 0},
        {"0.0.0.0/8", not_ipv4, 0},
        {"fd00::/64", not_ipv4, 0},
        {"10.0.0.0/2147483648", not_a_prefix, 0},
        {"10.0.0.0/24 ", not_a_prefix, 0},
        {"10.0.0.0/ 24", not_a_prefix, 0},
        {"10.0.0.0/2a", not_a_prefix, 0},
        {"10.0.0.0/+", not_a_prefix, 0},
        {"10.0.0.0/--5", not_a_prefix, 0},
        {"10.0.0.0/24/8", not_a_prefix, 0},
        {"10.0.0.0", not_a_prefix, 0},
        {"/24", not_a_prefix, 0},
        {"10.0.0.0/", not_a_prefix, 0},
        {"", not_a_prefix, 0},
        {"10.0.0.300/24", not_a_prefix, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("entry '") + c.entry + "'");
        LocalState state;
        const std::string error =
            state.apply_error(std::string("{\"subnets\": [\"") + c.entry + "\"]}");
        switch (c.verdict) {
        case accepted:
            EXPECT_EQ("", error);
            ASSERT_EQ(1u, state.subnets.size());
            // The row with /024 expects 24, which holds only if the length is read as decimal; as
            // octal it would be 20.
            EXPECT_EQ(c.length, state.subnets[0]->get().second);
            break;
        case not_a_prefix:
            EXPECT_EQ(expected::invalid_prefix_message(c.entry), error);
            EXPECT_TRUE(state.subnets.empty());
            break;
        case not_ipv4:
            EXPECT_EQ(expected::invalid_ipv4_prefix_message(c.entry), error);
            EXPECT_TRUE(state.subnets.empty());
            break;
        }
    }
}

TEST(Parameters, ParsedPrefixKeepsTheAddressFamilyAndLength) {
    // Splitting checks neither family nor range: the same text is refused in the table above, by a
    // later check.
    const auto v6 = parse_subnet_prefix("fd00::/64");
    EXPECT_EQ("fd00::", v6.first.toText());
    EXPECT_EQ(64, v6.second);
    // The smallest 32-bit int still parses, although no prefix can have that length.
    const auto zero = parse_subnet_prefix("0.0.0.0/-2147483648");
    EXPECT_EQ("0.0.0.0", zero.first.toText());
    EXPECT_EQ(-2147483648LL, zero.second);
}

TEST(Parameters, WrongParameterTypesAreRefusedInExaminationOrder) {
    using expected::wrong_type_message;
    const struct {
        const char* params;
        std::string message;
    } cases[] = {
        {R"({"enabled": "true"})", wrong_type_message("enabled")},
        {R"({"enabled": 1})", wrong_type_message("enabled")},
        {R"({"byte-prefix": 2})", wrong_type_message("byte-prefix")},
        {R"({"subnets": "10.0.0.0/8"})", wrong_type_message("subnets")},
        {R"({"debug": "yes"})", wrong_type_message("debug")},
        {R"({"debug-logfile": 5})", wrong_type_message("debug-logfile")},
        {R"({"logger-name": true})", wrong_type_message("logger-name")},
        {R"({"reservations": "true"})", wrong_type_message("reservations")},
        // Several wrong: the first in the order of examination wins, and
        // "logger-name" is examined last although it is fetched fourth.
        {R"({"logger-name": 1, "debug-logfile": 2})", wrong_type_message("debug-logfile")},
        {R"({"subnets": 1, "enabled": 1})", wrong_type_message("enabled")},
        // "reservations" comes after every other.
        {R"({"reservations": 1, "logger-name": 1})", wrong_type_message("logger-name")},
        {R"({"logger-name": 1, "debug": 1, "subnets": ["bad"]})",
         expected::invalid_prefix_message("bad")},
        {R"({"byte-prefix": "02", "subnets": 7})", expected::BYTE_PREFIX_LENGTH_MESSAGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(c.message, LocalState().apply_error(c.params));
    }
}

TEST(Parameters, DefaultsAndGivenValuesOfTheLogSettings) {
    LocalState state;
    qevlease::apply_parameters(parameters_of("{}"), state);
    EXPECT_FALSE(state.debug);
    EXPECT_EQ(expected::DEFAULT_DEBUG_LOGFILE, state.log_path);
    EXPECT_EQ(expected::DEFAULT_LOGGER_NAME, state.logger_name);
    qevlease::apply_parameters(
        parameters_of(R"({"debug": true, "debug-logfile": "/x/y.log", "logger-name": ""})"),
        state);
    EXPECT_TRUE(state.debug);
    EXPECT_EQ("/x/y.log", state.log_path);
    EXPECT_EQ("", state.logger_name);
    EXPECT_TRUE(state.enabled);
    EXPECT_TRUE(state.byte_prefix.empty());
    EXPECT_TRUE(state.subnets.empty());
}

TEST(Parameters, BytePrefixMustDecodeToZeroOrTwoBytes) {
    // The accepted rows cover an empty text and three notations; the refused ones have one byte
    // and three, just either side of two.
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
        LocalState state;
        EXPECT_EQ(c.accepted ? "" : expected::BYTE_PREFIX_LENGTH_MESSAGE,
                  state.apply_error(std::string(R"({"enabled": false, "byte-prefix": ")") +
                                    c.text + "\"}"));
        // Refused or not, the decoded bytes stay, and "enabled" was applied
        // before the prefix was looked at.
        EXPECT_EQ(c.bytes, state.byte_prefix);
        EXPECT_FALSE(state.enabled);
    }
}

TEST(Parameters, UndecodableBytePrefixLeavesWithTheDecodersException) {
    LocalState state;
    // Called directly, not through apply_error(), because the exception's type matters here;
    // isc::Exception is the base class of Kea's exceptions.
    EXPECT_THROW(qevlease::apply_parameters(parameters_of(R"({"byte-prefix": "zz:00"})"),
                                            state),
                 isc::Exception);
}

TEST(Load, FailedEntryKeepsWhatWasAppliedBeforeIt) {
    const FreshLibraryState fresh;
    TempDir dir;
    const std::string never = dir.file("never-opened.log");
    const std::string params = R"({"enabled": false, "byte-prefix": "02:00",
        "subnets": ["10.0.0.0/8", "bad", "192.168.0.0/16"], "debug": true,
        "debug-logfile": ")" + never + "\"}";
    EXPECT_EQ(expected::invalid_prefix_message("bad"), load_error(params));
    ASSERT_EQ(1u, kea_qevlease4_subnets.size());
    EXPECT_EQ("10.0.0.0/8", kea_qevlease4_subnets[0]->toText());
    EXPECT_FALSE(kea_qevlease4_enabled);
    EXPECT_EQ(std::vector<uint8_t>({0x02, 0x00}), kea_qevlease4_byte_prefix);
    EXPECT_FALSE(debug_logfile.is_open());
    EXPECT_FALSE(file_exists(never));
}

TEST(Load, SubnetsAppendAcrossLoadsInListOrder) {
    const FreshLibraryState fresh;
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
}

// The extra text holds JSON members without a leading comma, such as "enabled": false. Both
// arguments go in unescaped, so they must already be valid inside JSON.
std::string logging_params(const std::string& log, const std::string& extra = "") {
    return R"({"debug": true, "debug-logfile": ")" + log + "\"" +
           (extra.empty() ? "" : ", " + extra) + "}";
}

TEST(DebugLog, RunsAccumulateStartAndClosingRecordsInOneFile) {
    TempDir dir;
    const std::string log = dir.file("debug.log");
    {
        const FreshLibraryState fresh;
        EXPECT_EQ(0, load_with(logging_params(log)));
        EXPECT_TRUE(qevlease::debug_log_usable());
        // Records are flushed at once: the file is current before unload.
        EXPECT_EQ(expected::start_records(), read_file(log));
        EXPECT_EQ(0, unload());
        EXPECT_FALSE(debug_logfile.is_open());
        // A second unload finds the log closed and writes nothing.
        EXPECT_EQ(0, unload());
        // unload leaves the state in place.
        EXPECT_TRUE(kea_qevlease4_enabled);
    }
    {
        const FreshLibraryState fresh;
        EXPECT_EQ(0, load_with(logging_params(log, R"("enabled": false, "logger-name": "")")));
        EXPECT_EQ(0, unload());
    }
    // The first run's records must still stand in front of the second's, so opening the log must
    // append and not truncate.
    EXPECT_EQ(expected::start_records() + expected::CLOSING_RECORD +
                  expected::start_records("", false) + expected::CLOSING_RECORD,
              read_file(log));
}

TEST(DebugLog, CustomLoggerNameStartsTheFirstRecord) {
    const FreshLibraryState fresh;
    TempDir dir;
    const std::string log = dir.file("debug.log");
    EXPECT_EQ(0, load_with(logging_params(log, R"("logger-name": "edge-7")")));
    // Read while the library is still loaded, hence no closing record.
    EXPECT_EQ(expected::start_records("edge-7"), read_file(log));
}

TEST(DebugLog, UnopenableOrUnwritableLogGivesFailureWithEveryParameterApplied) {
    TempDir dir;
    const std::string missing = dir.file("no-such-folder/debug.log");
    // Each path fails in its own way: the first lacks its folder, /dev/full opens but refuses data
    // for want of space, and the empty path names no file. Only a check made after writing can
    // notice the second.
    for (const std::string& path : {missing, std::string("/dev/full"), std::string("")}) {
        SCOPED_TRACE("log path '" + path + "'");
        // Made anew for each path, since subnets append across loads and the count below expects
        // one.
        const FreshLibraryState fresh;
        const std::string params = R"({"enabled": false, "byte-prefix": "02:00",
            "subnets": ["10.0.0.0/8"], "logger-name": "x", "debug": true,
            "debug-logfile": ")" + path + "\"}";
        EXPECT_EQ(1, load_with(params));
        EXPECT_FALSE(kea_qevlease4_enabled);
        EXPECT_EQ(std::vector<uint8_t>({0x02, 0x00}), kea_qevlease4_byte_prefix);
        EXPECT_EQ(1u, kea_qevlease4_subnets.size());
        EXPECT_FALSE(qevlease::debug_log_usable());
        EXPECT_EQ(0, unload());
    }
    EXPECT_FALSE(file_exists(missing));
}

TEST(DebugLog, ResultCodesAreReadWhenReturning) {
    const FreshLibraryState fresh;
    // Values unlike the usual 0 and 1 show that the library returns what these variables hold at
    // that moment, not a constant or an earlier copy.
    KEA_SUCCESS = 40;
    KEA_FAILURE = 41;
    EXPECT_EQ(40, load_with("{}"));
    EXPECT_EQ(41, load_with(R"({"debug": true, "debug-logfile": "/dev/full"})"));
    EXPECT_EQ(40, unload());
}

TEST(DebugLog, SecondLoadWhileTheLogIsOpenFailsAndWritesNothing) {
    TempDir dir;
    const std::string log = dir.file("debug.log");
    {
        const FreshLibraryState fresh;
        EXPECT_EQ(0, load_with(logging_params(log)));
        // The first load's log is still open, so this load fails. The stream stays open but
        // unusable, which in turn makes unload() skip both the closing record and the close.
        EXPECT_EQ(1, load_with(logging_params(log)));
        EXPECT_TRUE(debug_logfile.is_open());
        EXPECT_FALSE(qevlease::debug_log_usable());
        // unload finds the log unusable and leaves it open.
        EXPECT_EQ(0, unload());
        EXPECT_TRUE(debug_logfile.is_open());
    }
    EXPECT_EQ(expected::start_records(), read_file(log));
}

TEST(DebugLog, LogPathIsIgnoredWhileDebugIsOff) {
    const FreshLibraryState fresh;
    TempDir dir;
    const std::string log = dir.file("debug.log");
    // A writable path is given on purpose; with a bad one the absent file would prove nothing.
    EXPECT_EQ(0, load_with(R"({"debug": false, "debug-logfile": ")" + log + "\"}"));
    EXPECT_EQ(0, unload());
    EXPECT_FALSE(file_exists(log));
}

} // namespace
