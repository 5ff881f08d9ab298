#include "check_kea.h"

#include "command_line.h"
#include "config_reader.h"
#include "parameters.h"

#include <asiolink/io_address.h>

#include <iostream>

namespace qevlease::cmd {

using isc::data::ConstElementPtr;
using isc::data::Element;

namespace {

// Text that does not parse makes IOAddress throw, which gives false and leaves `value` untouched;
// an IPv6 address gives false with `value` set to 0.
bool is_ipv4(const std::string& text, uint32_t& value) {
    try {
        const isc::asiolink::IOAddress address(text);
        value = address.isV4() ? address.toUint32() : 0;
        return address.isV4();
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

std::string subnet_entry_hint(const std::string& text) {
    const auto slash = text.find('/');
    uint32_t ignored = 0;
    if (slash == std::string::npos && is_ipv4(text, ignored)) {
        return "add /LENGTH, such as \"" + text + "/24\"";
    }
    if (slash == std::string::npos) {
        return "write ADDRESS/LENGTH, such as \"10.0.0.0/8\"";
    }
    const std::string address = text.substr(0, slash);
    if (address.find(':') != std::string::npos) {
        return "the filter takes IPv4 prefixes only, such as \"10.0.0.0/8\"";
    }
    if (address == "0.0.0.0") {
        return "the hook takes no entry at 0.0.0.0, an address no client can be given: write "
               "the network of the planned addresses, such as \"10.0.0.0/8\" (an empty list "
               "lets every address pass)";
    }
    return "write ADDRESS/LENGTH with a length from 1 to 32, such as \"" + address + "/24\"";
}

namespace {

// The element of `params` the hook's message is about, and what to write.
std::pair<ConstElementPtr, std::string> refusal_hint(const ConstElementPtr& params,
                                                     const std::string& message) {
    const std::string parameter_head = "Parameter '";
    if (message.rfind(parameter_head, 0) == 0) {
        // The name is what stands between the quotes: in "Parameter 'enabled' must be a boolean"
        // it starts at 11 and the closing quote is at 18, so 7 characters are taken.
        const std::string name =
            message.substr(parameter_head.size(), message.find('\'', parameter_head.size()) -
                                                      parameter_head.size());
        const ConstElementPtr value = params->get(name);
        const qevlease::ParameterInfo* info = qevlease::find_parameter(name);
        if (message.find("must be a boolean") != std::string::npos) {
            return {value, "write true or false, without quotes"};
        }
        if (message.find("must be a list") != std::string::npos) {
            return {value, "write a list of prefixes, such as " +
                               std::string(info ? info->example : "[]")};
        }
        return {value, "write a string in double quotes, such as " +
                           std::string(info ? info->example : "\"\"")};
    }
    if (message.find("byte prefix") != std::string::npos ||
        message.find("hexadecimal digits") != std::string::npos) {
        return {params->get(qevlease::PARAMETERS[qevlease::PARAM_BYTE_PREFIX].name),
                "write two bytes, such as \"02:00\" (or \"0x0200\", \"02 00\"), or \"\" for "
                "every MAC"};
    }
    const std::vector<isc::data::ElementPtr>& items =
        list_member(params, qevlease::PARAMETERS[qevlease::PARAM_SUBNETS].name);
    // This message does not say which entry it means, so the first one that is not a string is
    // taken.
    if (message.find("called on non-string Element") != std::string::npos) {
        for (const isc::data::ElementPtr& item : items) {
            if (item->getType() != Element::string) {
                return {item, "write each entry as a string, such as \"10.0.0.0/8\""};
            }
        }
    }
    for (const char* head : {"unable to parse invalid IPv4 prefix ", "unable to parse invalid prefix "}) {
        if (message.rfind(head, 0) != 0) {
            continue;
        }
        const std::string text = message.substr(std::string(head).size());
        // The rest of the message is compared with the entries as written; of duplicates, the
        // first is pointed at.
        for (const isc::data::ElementPtr& item : items) {
            if (item->getType() != Element::string || item->stringValue() != text) {
                continue;
            }
            return {item, subnet_entry_hint(text)};
        }
    }
    return {ConstElementPtr(), ""};
}

} // namespace

void print_refusal_hint(const HookConfig& config, const ConstElementPtr& params,
                        const std::string& message) {
    const auto [element, hint] = refusal_hint(params, message);
    // An empty hint marks a message that matched nothing; its element is null, so this returns
    // before place_of is asked about it.
    if (hint.empty()) {
        return;
    }
    std::cerr << "qevlease check: " << at(place_of(config, element)) << "hint: " << hint << '\n';
}

} // namespace qevlease::cmd
