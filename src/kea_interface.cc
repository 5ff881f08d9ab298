// Entry points, library-wide state and configuration loading.
#include "kea_interface.h"

#include "subnets.h"

#include <exceptions/exceptions.h>
#include <hooks/library_handle.h>
#include <util/strutil.h>

#include <boost/lexical_cast.hpp>

using isc::BadValue;
using isc::asiolink::IOAddress;
using isc::data::ConstElementPtr;
using isc::data::Element;

// Order matters: static initialisation builds these top to bottom and tears
// the last three down in reverse, so the log stream (closing a file that is
// still open) goes first and the subnets last.
bool kea_qevlease4_enabled = true;
int KEA_SUCCESS = 0;
int KEA_FAILURE = 1;
std::vector<boost::shared_ptr<isc::dhcp::Subnet4>> kea_qevlease4_subnets;
std::vector<uint8_t> kea_qevlease4_byte_prefix;
std::fstream debug_logfile;

namespace {

const char* const DEFAULT_LOGFILE = "/var/log/kea-qevlease-dhcp4-debug.log";
const char* const DEFAULT_LOGGER_NAME = "kea-qevlease-dhcp4";

void require_type(const ConstElementPtr& param, Element::types type, const char* message) {
    if (param->getType() != type) {
        isc_throw(BadValue, message);
    }
}

} // namespace

namespace qevlease {

void write_record(std::initializer_list<std::string_view> pieces) {
    for (std::string_view piece : pieces) {
        debug_logfile.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
    debug_logfile.flush();
}

void append_subnet_entry(const ConstElementPtr& entry) {
    const std::string text = entry->stringValue();
    const std::pair<IOAddress, int> parsed = parse_subnet_prefix(text);
    const IOAddress& address = parsed.first;
    const int length = parsed.second;
    if (!address.isV4() || address == IOAddress::IPV4_ZERO_ADDRESS() ||
        length < 1 || length > 32) {
        isc_throw(BadValue, "unable to parse invalid IPv4 prefix " << text);
    }
    kea_qevlease4_subnets.push_back(create_subnet4(text));
}

LoadSettings apply_parameters(const ParameterGetter& get) {
    // Every parameter is fetched before any is examined.
    const ConstElementPtr enabled = get("enabled");
    const ConstElementPtr byte_prefix = get("byte-prefix");
    const ConstElementPtr subnets = get("subnets");
    const ConstElementPtr logger_name_param = get("logger-name");
    const ConstElementPtr debug = get("debug");
    const ConstElementPtr debug_logfile_param = get("debug-logfile");

    LoadSettings settings;
    settings.log_path = DEFAULT_LOGFILE;
    settings.logger_name = DEFAULT_LOGGER_NAME;
    settings.debug = false;

    if (enabled) {
        require_type(enabled, Element::boolean, "Parameter 'enabled' must be a boolean!");
        kea_qevlease4_enabled = enabled->boolValue();
    }
    if (byte_prefix) {
        require_type(byte_prefix, Element::string, "Parameter 'byte-prefix' must be a string!");
        isc::util::str::decodeFormattedHexString(byte_prefix->stringValue(),
                                                 kea_qevlease4_byte_prefix);
        if (kea_qevlease4_byte_prefix.size() != 0 && kea_qevlease4_byte_prefix.size() != 2) {
            isc_throw(BadValue, "Wrong byte prefix - should be zero or two bytes!");
        }
    }
    if (subnets) {
        require_type(subnets, Element::list, "Parameter 'subnets' must be a list!");
        for (size_t i = 0; i < subnets->size(); ++i) {
            append_subnet_entry(subnets->get(i));
        }
    }
    if (debug) {
        require_type(debug, Element::boolean, "Parameter 'debug' must be a boolean!");
        settings.debug = debug->boolValue();
    }
    if (debug_logfile_param) {
        require_type(debug_logfile_param, Element::string,
                     "Parameter 'debug-logfile' must be a string!");
        settings.log_path = debug_logfile_param->stringValue();
    }
    if (logger_name_param) {
        require_type(logger_name_param, Element::string,
                     "Parameter 'logger-name' must be a string!");
        settings.logger_name = logger_name_param->stringValue();
    }
    return settings;
}

} // namespace qevlease

std::pair<IOAddress, int> parse_subnet_prefix(const std::string& prefix) {
    const std::string::size_type slash = prefix.find('/');
    if (slash == std::string::npos || slash == 0 || slash == prefix.size() - 1) {
        isc_throw(BadValue, "unable to parse invalid prefix " << prefix);
    }
    try {
        IOAddress address(prefix.substr(0, slash));
        int length = boost::lexical_cast<int>(prefix.substr(slash + 1));
        return std::make_pair(address, length);
    } catch (...) {
        // Whatever went wrong, the operator needs to see the entry, not the
        // converter's own wording.
        isc_throw(BadValue, "unable to parse invalid prefix " << prefix);
    }
}

extern "C" {

int version() {
    return KEA_HOOKS_VERSION;
}

int load(isc::hooks::LibraryHandle& handle) {
    const qevlease::LoadSettings settings = qevlease::apply_parameters(
        [&handle](const std::string& name) { return handle.getParameter(name); });
    if (!settings.debug) {
        return KEA_SUCCESS;
    }

    // std::fstream::open clears the state on success and sets failbit on
    // failure, including when a file is still attached from an earlier load.
    debug_logfile.open(settings.log_path, std::ios::out | std::ios::app);
    if (qevlease::debug_log_usable()) {
        qevlease::write_record({"DEBUG> [KEA-DHCP4 STARTED]: ", settings.logger_name, "\n",
                                "DEBUG> qevlease hook: ",
                                kea_qevlease4_enabled ? "ENABLED" : "DISABLED", "\n"});
    }
    return qevlease::debug_log_usable() ? KEA_SUCCESS : KEA_FAILURE;
}

int unload() {
    if (qevlease::debug_log_usable()) {
        // The blank line separates this run from the next one in the file.
        debug_logfile << "DEBUG> [KEA-DHCP4 ENDED]\n\n";
        debug_logfile.close();
    }
    return KEA_SUCCESS;
}

} // extern "C"
