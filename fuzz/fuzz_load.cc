// Fuzzes load() with the parameter map the server hands it.
//
// Input: lines "name=value". A name that is not one of the seven parameters is
// mapped onto one of them by its length, so mutated names still land
// somewhere. The value is read as JSON when it parses (any element type) and
// taken as a plain string otherwise.
//
// Each input starts from the state as mapped. Invariants, against a model of
// load() written from its documented order of checks:
//  - load returns 0 or 1, or throws exactly the exception the model predicts:
//    isc::BadValue with the expected message (the seven type messages, the
//    prefix length message, the decoder's own message, the two subnet entry
//    messages) or the element accessor's isc::data::TypeError for a
//    non-string entry of "subnets"; nothing else;
//  - after a successful load the prefix holds 0 or 2 bytes, the flag is as
//    given, the filter holds one non-empty member per entry, the host source
//    is on exactly when "reservations" is true and the load returns 0; after a throw
//    the filter holds the entries before the failing one and no log is open;
//  - the result is 1 exactly when "debug" is true and the log cannot be
//    opened or written; a usable log holds exactly the two start records and,
//    after unload, the closing record.
//
// The debug log path is never taken from the input as is: the harness maps
// the given text onto a few paths inside its own temporary folder (a regular
// file, a missing folder, a folder, the empty path, /dev/full), so that fuzzing
// writes nowhere else on the machine.
#include "expected_texts.h"
#include "fuzz_common.h"
#include "prefix_model.h"

#include <cc/data.h>
#include <hooks/callout_manager.h>
#include <hooks/hooks_manager.h>
#include <hooks/library_handle.h>
#include "kea_compat.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>

using isc::BadValue;
using isc::data::ConstElementPtr;
using isc::data::Element;
using isc::data::ElementPtr;
using namespace qevlease_fuzz;

namespace {

std::string tmp_dir;
std::string regular_log;
ElementPtr params;  // the very map HooksManager hands to getParameter
boost::shared_ptr<isc::hooks::CalloutManager> manager;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

ElementPtr parse_value(const std::string& text) {
    // Deep nesting only exercises the host's JSON parser.
    size_t opens = 0;
    for (char c : text) {
        opens += (c == '[' || c == '{');
    }
    if (opens <= 16) {
        try {
            return Element::fromJSON(text);
        } catch (const std::exception&) {
        }
    }
    return Element::create(text);
}

std::string map_log_path(const std::string& given) {
    if (given.empty()) {
        return "";
    }
    if (starts_with(given, "/dev/full")) {
        return "/dev/full";
    }
    if (given.find("missing") != std::string::npos) {
        return tmp_dir + "/missing/debug.log";
    }
    if (given == "." || given == "..") {
        return tmp_dir;
    }
    return regular_log;
}

// The exception the model expects: its kind and message, or kind "" when
// load must return.
struct Expectation {
    std::string kind;  // "", "BadValue", "TypeError"
    std::string message;
    size_t subnets_before = 0;
    bool enabled = true;
    std::vector<uint8_t> prefix;
    bool debug = false;
    std::string log_path = expected::DEFAULT_DEBUG_LOGFILE;
    std::string logger = expected::DEFAULT_LOGGER_NAME;
    bool reservations = false;
};

Expectation model_load(const std::map<std::string, ElementPtr>& given) {
    Expectation e;
    auto get = [&given](const char* name) -> ConstElementPtr {
        const auto it = given.find(name);
        return it == given.end() ? ConstElementPtr() : it->second;
    };
    auto refuse = [&e](const std::string& message) {
        e.kind = "BadValue";
        e.message = message;
        return e;
    };
    if (const auto p = get("enabled")) {
        if (p->getType() != Element::boolean) {
            return refuse(expected::wrong_type_message("enabled"));
        }
        e.enabled = p->boolValue();
    }
    if (const auto p = get("byte-prefix")) {
        if (p->getType() != Element::string) {
            return refuse(expected::wrong_type_message("byte-prefix"));
        }
        try {
            isc::util::str::decodeFormattedHexString(p->stringValue(), e.prefix);
        } catch (const BadValue& ex) {
            return refuse(ex.what());
        }
        if (e.prefix.size() != 0 && e.prefix.size() != 2) {
            return refuse(expected::BYTE_PREFIX_LENGTH_MESSAGE);
        }
    }
    if (const auto p = get("subnets")) {
        if (p->getType() != Element::list) {
            return refuse(expected::wrong_type_message("subnets"));
        }
        for (size_t i = 0; i < p->size(); ++i) {
            const auto entry = p->get(i);
            if (entry->getType() != Element::string) {
                e.kind = "TypeError";
                return e;
            }
            const std::string error = model_entry_error(entry->stringValue());
            if (!error.empty()) {
                return refuse(error);
            }
            ++e.subnets_before;
        }
    }
    if (const auto p = get("debug")) {
        if (p->getType() != Element::boolean) {
            return refuse(expected::wrong_type_message("debug"));
        }
        e.debug = p->boolValue();
    }
    if (const auto p = get("debug-logfile")) {
        if (p->getType() != Element::string) {
            return refuse(expected::wrong_type_message("debug-logfile"));
        }
        e.log_path = p->stringValue();
    }
    if (const auto p = get("logger-name")) {
        if (p->getType() != Element::string) {
            return refuse(expected::wrong_type_message("logger-name"));
        }
        e.logger = p->stringValue();
    }
    // Examined last of all.
    if (const auto p = get("reservations")) {
        if (p->getType() != Element::boolean) {
            return refuse(expected::wrong_type_message("reservations"));
        }
        e.reservations = p->boolValue();
    }
    return e;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    init_kea_logging();
    char pattern[] = "/tmp/qevlease-fuzz-load-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) {
        violated("cannot make a temporary folder");
    }
    tmp_dir = made;
    regular_log = tmp_dir + "/debug.log";

    params = Element::createMap();
    isc::hooks::HookLibsCollection libraries;
    libraries.emplace_back(std::string(PARAM_CARRIER_SO), params);
    if (!isc::hooks::HooksManager::loadLibraries(libraries)) {
        violated("the parameter carrier did not load");
    }
    manager.reset(new isc::hooks::CalloutManager(1));
    // The harness rewrites this map in place for every input; make sure the
    // library handle really reads from it.
    params->set("logger-name", Element::create(std::string("probe")));
    isc::hooks::LibraryHandle handle(*manager, 1);
    const auto probe = handle.getParameter("logger-name");
    check(probe && probe->stringValue() == "probe", "parameters do not reach the handle");
    params->remove("logger-name");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    reset_library_state();
    unlink(regular_log.c_str());

    // Build the map.
    std::map<std::string, ElementPtr> given;
    std::istringstream lines(std::string(reinterpret_cast<const char*>(data), size));
    std::string line;
    while (std::getline(lines, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        std::string name = line.substr(0, eq);
        if (!expected::find_parameter(name)) {
            name = expected::PARAMETERS[name.size() % expected::PARAMETER_COUNT].name;
        }
        given[name] = parse_value(line.substr(eq + 1));
    }
    if (given.count("debug-logfile") && given["debug-logfile"]->getType() == Element::string) {
        given["debug-logfile"] = Element::create(map_log_path(given["debug-logfile"]->stringValue()));
    }
    const auto debug = given.find("debug");
    if (!given.count("debug-logfile") && debug != given.end() &&
        debug->second->getType() == Element::boolean && debug->second->boolValue()) {
        // Never the default path under /var/log.
        given["debug-logfile"] = Element::create(regular_log);
    }
    for (const expected::Parameter& p : expected::PARAMETERS) {
        params->remove(p.name);
    }
    for (const auto& item : given) {
        params->set(item.first, item.second);
    }

    const Expectation want = model_load(given);

    isc::hooks::LibraryHandle handle(*manager, 1);
    int result = -1;
    std::string kind;
    std::string message;
    try {
        result = load(handle);
    } catch (const BadValue& ex) {
        kind = "BadValue";
        message = ex.what();
    } catch (const isc::data::TypeError& ex) {
        kind = "TypeError";
        message = ex.what();
    }
    // Any other exception leaves the harness: libFuzzer reports it.

    check(kind == want.kind, "load: got '" + kind + "' (" + message + "), expected '" +
                                 want.kind + "' (" + want.message + ")");
    for (const auto& member : kea_qevlease4_subnets) {
        check(member != nullptr, "empty filter member");
    }
    if (!kind.empty()) {
        if (kind == "BadValue") {
            check(message == as_what(want.message),
                  "load: message '" + message + "', expected '" + want.message + "'");
        }
        check(kea_qevlease4_subnets.size() == want.subnets_before,
              "after a throw the filter does not hold exactly the entries before it");
        check(!debug_logfile.is_open(), "a refused load opened the log");
        return 0;
    }

    check(kea_qevlease4_byte_prefix.size() == 0 || kea_qevlease4_byte_prefix.size() == 2,
          "prefix of neither 0 nor 2 bytes after a successful load");
    check(kea_qevlease4_byte_prefix == want.prefix, "prefix differs from the decoded text");
    check(kea_qevlease4_enabled == want.enabled, "enabled flag differs");
    check(kea_qevlease4_subnets.size() == want.subnets_before, "filter size differs");
    check(qevlease::current_settings().reservations == (want.reservations && result == 0),
          "host source on or off against \"reservations\" and the result");

    if (!want.debug) {
        check(result == 0, "load without debug did not return 0");
        check(!debug_logfile.is_open(), "load without debug opened the log");
    } else {
        const bool should_work = want.log_path == regular_log;
        check(result == (should_work ? 0 : 1),
              "load returned " + std::to_string(result) + " for log path '" + want.log_path + "'");
        check(qevlease::debug_log_usable() == should_work, "log usability differs from the result");
        const std::string start = expected::start_records(want.logger, want.enabled);
        if (should_work) {
            check(read_file(regular_log) == start, "start records differ");
        }
        check(unload() == 0, "unload did not return 0");
        if (should_work) {
            check(read_file(regular_log) == start + expected::CLOSING_RECORD,
                  "closing record differs");
            check(!debug_logfile.is_open(), "unload left a usable log open");
        }
    }
    check(unload() == 0, "unload did not return 0");
    return 0;
}
