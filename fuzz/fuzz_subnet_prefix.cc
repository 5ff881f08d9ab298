// Fuzzes parse_subnet_prefix and the checks that load() runs on each entry
// of "subnets", with arbitrary text.
//
// Invariants:
//  - the only isc::BadValue texts are "unable to parse invalid prefix " and
//    "unable to parse invalid IPv4 prefix ", each followed by the whole text;
//    no other exception leaves either function (libFuzzer reports it);
//  - parse_subnet_prefix accepts exactly the texts whose first '/' is neither
//    first nor last, whose address part converts and whose length part is an
//    optional sign and decimal digits within the int range (prefix_model.h),
//    and returns those two values;
//  - an entry is appended exactly when it parses to a non-zero IPv4 address
//    with a length of 1 to 32; the new member is not empty, has that length
//    and holds its own address; a refused entry leaves the filter alone.
#include "fuzz_common.h"
#include "prefix_model.h"
#include "subnets.h"

#include <cc/data.h>

#include <cstdint>
#include <optional>

using isc::BadValue;
using isc::asiolink::IOAddress;
using namespace qevlease_fuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    init_kea_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto expected = model_parse(text);

    std::optional<std::pair<IOAddress, int>> parsed;
    try {
        parsed = parse_subnet_prefix(text);
    } catch (const BadValue& ex) {
        check(ex.what() == as_what(expected::invalid_prefix_message(text)),
              "parse_subnet_prefix threw BadValue '" + std::string(ex.what()) + "'");
    }

    check(parsed.has_value() == expected.has_value(),
          std::string("parse_subnet_prefix ") + (parsed ? "accepted" : "refused") +
              " a text the length/address rules " + (expected ? "accept" : "refuse"));
    if (parsed) {
        check(parsed->first == expected->first, "parsed address differs");
        check(parsed->second == expected->second, "parsed length differs");
    }

    // The entry checks, as load() runs them on one entry of "subnets".
    reset_library_state();
    const std::string want_error = model_entry_error(text);
    try {
        qevlease::append_subnet_entry(isc::data::Element::create(text), kea_qevlease4_subnets);
    } catch (const BadValue& ex) {
        check(ex.what() == as_what(want_error), "entry check threw BadValue '" + std::string(ex.what()) +
                                           "', expected '" + want_error + "'");
        check(kea_qevlease4_subnets.empty(), "a refused entry left a member behind");
        return 0;
    }
    check(want_error.empty(), "entry check accepted an entry it must refuse");
    check(kea_qevlease4_subnets.size() == 1, "an accepted entry did not add one member");
    const auto& member = kea_qevlease4_subnets.front();
    check(member != nullptr, "empty filter member");
    check(member->get().second == parsed->second, "member length differs from the entry");
    check(member->inRange(parsed->first), "member does not hold its own address");
    check(is_qevlease4_in_range(parsed->first, kea_qevlease4_subnets),
          "filter does not hold the entry's address");
    check(print_qevlease4_subnets(kea_qevlease4_subnets) == member->toText(),
          "one-member filter text differs from the member's text");
    return 0;
}
