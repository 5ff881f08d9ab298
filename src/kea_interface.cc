// Entry points and configuration loading.
#include "kea_interface.h"

#include "callouts.h"
#include "lease_callout_switch.h"
#include "host_source.h"
#include "fastpath.h"
#include "messages.h"
#include "parameters.h"
#include "records.h"
#include "renewal_watch.h"
#include "report.h"
#include "runtime_changes.h"
#include "statistics.h"
#include "subnets.h"
#include "surface.h"

#include <exceptions/exceptions.h>
#include <hooks/library_handle.h>
#include "kea_compat.h"

#include <boost/lexical_cast.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

using isc::BadValue;
using isc::asiolink::IOAddress;
using isc::data::ConstElementPtr;
using isc::data::Element;

namespace {

// The system's words for the last failure, or `fallback` when the stream
// failed without setting errno (an open refused because a file is still
// attached from an earlier load).
std::string failure_reason(const char* fallback) {
    return errno != 0 ? std::strerror(errno) : fallback;
}

// Throws load()'s message for parameter `id` unless `param` has its type.
void require_type(const ConstElementPtr& param, qevlease::ParameterId id) {
    const qevlease::ParameterInfo& info = qevlease::PARAMETERS[id];
    if (param->getType() != info.type) {
        isc_throw(BadValue, info.type_message);
    }
}

// Opens the debug log for appending and writes the start records; on
// failure tells Kea's log the path and the system's reason, since the
// server itself reports only that load() returned 1.
int open_debug_log(const qevlease::Config& config) {
    // std::fstream::open clears the state on success and sets failbit on
    // failure, including when a file is still attached from an earlier load.
    const bool attached_before = debug_logfile.is_open();
    errno = 0;
    debug_logfile.open(config.log_path, std::ios::out | std::ios::app);
    if (!qevlease::debug_log_usable()) {
        LOG_ERROR(qevlease::hook_logger, qevlease::QEVLEASE_DEBUG_LOG_OPEN_FAILED)
            .arg(config.log_path)
            .arg(failure_reason(attached_before ? "a debug log is still open from an earlier load"
                                                : "open failed"));
        return KEA_FAILURE;
    }
    errno = 0;
    qevlease::record::start(qevlease::DebugLog(debug_logfile), config.logger_name, config.enabled);
    if (!qevlease::debug_log_usable()) {
        LOG_ERROR(qevlease::hook_logger, qevlease::QEVLEASE_DEBUG_LOG_WRITE_FAILED)
            .arg(config.log_path).arg(failure_reason("write failed"));
        return KEA_FAILURE;
    }
    qevlease::record::opened(config.log_path);
    return KEA_SUCCESS;
}

// The filter's first entries, enough to recognise it in Kea's log; a long
// filter would make one line of thousands of characters.
std::string filter_summary(const std::vector<boost::shared_ptr<isc::dhcp::Subnet4>>& subnets) {
    constexpr size_t SHOWN = 10;
    if (subnets.empty()) {
        return "none: every address passes";
    }
    std::string text;
    for (size_t k = 0; k < subnets.size() && k < SHOWN; ++k) {
        text += (k ? ", " : "") + subnets[k]->toText();
    }
    if (subnets.size() > SHOWN) {
        text += ", and " + std::to_string(subnets.size() - SHOWN) + " more";
    }
    return text;
}

// How planned machines are placed, as the operators' guide names the modes:
// "enabled" alone says nothing of the reservations.
const char* mode_text(qevlease::Mode mode) {
    switch (mode) {
    case qevlease::Mode::callouts:
        return "callouts";
    case qevlease::Mode::reservations:
        return "reservations";
    case qevlease::Mode::both:
        return "callouts and reservations";
    case qevlease::Mode::off:
        break;
    }
    return "none";
}

void log_loaded(const qevlease::Settings& settings) {
    std::string prefix;
    qevlease::texts::append_hex_bytes(prefix, settings.byte_prefix);
    LOG_INFO(qevlease::hook_logger, qevlease::QEVLEASE_LOADED)
        .arg(settings.enabled ? "true" : "false")
        .arg(prefix.empty() ? std::string("(none: every MAC qualifies)") : prefix)
        .arg(settings.subnets.size())
        .arg(filter_summary(settings.subnets))
        .arg(settings.debug ? settings.log_path : std::string("off"))
        .arg(mode_text(settings.mode()));
}

} // namespace

namespace qevlease {

void append_subnet_entry(const ConstElementPtr& entry,
                         std::vector<boost::shared_ptr<isc::dhcp::Subnet4>>& subnets) {
    const std::string text = entry->stringValue();
    const std::pair<IOAddress, int> parsed = parse_subnet_prefix(text);
    const IOAddress& address = parsed.first;
    const int length = parsed.second;
    if (!address.isV4() || address == IOAddress::IPV4_ZERO_ADDRESS() ||
        length < 1 || length > 32) {
        isc_throw(BadValue, "unable to parse invalid IPv4 prefix " << text);
    }
    subnets.push_back(create_subnet4(text));
}

void install_settings(Config config) {
    std::shared_ptr<const Settings> settings = std::make_shared<const Settings>(
        std::move(config), read_server_layout(), DebugLog(debug_logfile));
    // The surface is written from the published settings only; the
    // library itself reads the settings.
    write_surface(*settings);
    publish_settings(std::move(settings));
}

void apply_parameters(const ParameterGetter& get, Config& config) {
    // Every parameter is fetched before any is examined.
    std::array<ConstElementPtr, PARAM_COUNT> param;
    for (std::size_t id = 0; id < PARAM_COUNT; ++id) {
        param[id] = get(PARAMETERS[id].name);
    }

    // Examined in this order, which is not the fetch order: "logger-name"
    // comes last, so it decides the message only when all else is right.
    if (const ConstElementPtr& enabled = param[PARAM_ENABLED]) {
        require_type(enabled, PARAM_ENABLED);
        config.enabled = enabled->boolValue();
    }
    if (const ConstElementPtr& byte_prefix = param[PARAM_BYTE_PREFIX]) {
        require_type(byte_prefix, PARAM_BYTE_PREFIX);
        isc::util::str::decodeFormattedHexString(byte_prefix->stringValue(), config.byte_prefix);
        if (config.byte_prefix.size() != 0 && config.byte_prefix.size() != 2) {
            isc_throw(BadValue, "Wrong byte prefix - should be zero or two bytes!");
        }
    }
    if (const ConstElementPtr& subnets = param[PARAM_SUBNETS]) {
        require_type(subnets, PARAM_SUBNETS);
        for (size_t i = 0; i < subnets->size(); ++i) {
            append_subnet_entry(subnets->get(i), config.subnets);
        }
    }
    if (const ConstElementPtr& debug = param[PARAM_DEBUG]) {
        require_type(debug, PARAM_DEBUG);
        config.debug = debug->boolValue();
    }
    if (const ConstElementPtr& log_path = param[PARAM_DEBUG_LOGFILE]) {
        require_type(log_path, PARAM_DEBUG_LOGFILE);
        config.log_path = log_path->stringValue();
    }
    if (const ConstElementPtr& logger_name = param[PARAM_LOGGER_NAME]) {
        require_type(logger_name, PARAM_LOGGER_NAME);
        config.logger_name = logger_name->stringValue();
    }
    // Examined last: configurations without it keep their messages.
    if (const ConstElementPtr& reservations = param[PARAM_RESERVATIONS]) {
        require_type(reservations, PARAM_RESERVATIONS);
        config.reservations = reservations->boolValue();
    }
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
    // A second load without unload() in between starts from what the
    // exported state holds (an absent parameter keeps its value, the
    // subnets are appended); after unload(), which leaves nothing of the
    // library's behind, it starts from the mapping values, as in a fresh
    // mapping.
    qevlease::Config config =
        qevlease::settings_published() ? qevlease::surface_state() : qevlease::Config();
    // No timer of an earlier load outlives this one should it fail.
    qevlease::statistics::stop_batching();
    try {
        qevlease::apply_parameters(
            [&handle](const std::string& name) { return handle.getParameter(name); }, config);
    } catch (...) {
        // A refused parameter keeps what was applied before it, on the
        // surface as in the settings; no host source is turned on.
        config.reservations = false;
        qevlease::install_settings(std::move(config));
        throw;
    }
    qevlease::declare_statistics();
    const int result = config.debug ? open_debug_log(config) : KEA_SUCCESS;
    // A failed load leaves no host source behind: the server may unmap the
    // code without calling unload().
    config.reservations = config.reservations && result == KEA_SUCCESS;
    qevlease::install_settings(std::move(config));
    const qevlease::Settings& settings = qevlease::current_settings();
    if (result == KEA_SUCCESS) {
        log_loaded(settings);
    }
    qevlease::register_callouts(handle, settings);
    qevlease::hosts::on_load(handle, settings.reservations);
    qevlease::changes::on_load(handle, settings.mode() != qevlease::Mode::off);
    // Only once the load has succeeded: the server may unmap a library whose
    // load failed without calling unload(), and the timer calls this code.
    if (result == KEA_SUCCESS && qevlease::watch::multi_threaded_server()) {
        qevlease::statistics::batch_counts();
    }
    return result;
}

int unload() {
    if (qevlease::debug_log_usable()) {
        qevlease::record::closing(qevlease::DebugLog(debug_logfile));
        debug_logfile.close();
    }
    qevlease::watch::on_unload();
    qevlease::lease_switch::on_unload();
    qevlease::statistics::release();
    qevlease::hosts::on_unload();
    qevlease::release_settings();
    return KEA_SUCCESS;
}

} // extern "C"
