#include "command_line.h"

#include "fastpath.h"

#include <charconv>

namespace qevlease::cmd {

std::string Arguments::value(const std::string& name) const {
    const auto found = options.find(name);
    return found == options.end() ? std::string() : found->second;
}

// A repeated option keeps its last value, because the map entry is overwritten, but a check sees
// every value given.
Arguments parse_arguments(const std::vector<std::string>& words,
                          std::initializer_list<OptionRule> options) {
    Arguments args;
    bool options_done = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& arg = words[i];
        if (options_done || arg == "-" || arg.empty() || arg[0] != '-') {
            args.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            args.help = true;
            continue;
        }
        const std::string::size_type equals = arg.find('=');
        // Without a '=' equals is npos, and substr() takes the whole word; --format=csv gives
        // --format.
        const std::string name = arg.substr(0, equals);
        const OptionRule* rule = nullptr;
        for (const OptionRule& option : options) {
            if (name == option.name) {
                rule = &option;
            }
        }
        if (!rule) {
            throw UsageError{"unknown option " + arg};
        }
        std::string value;
        if (!rule->takes_value) {
            if (equals != std::string::npos && !rule->value_optional) {
                throw UsageError{"option " + name + " takes no value"};
            }
            if (equals != std::string::npos) {
                value = arg.substr(equals + 1);
            }
        } else if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < words.size()) {
            // The next word is taken as it is, even if it starts with '-', and ++i keeps the loop
            // from reading it again.
            value = words[++i];
        } else {
            throw UsageError{"option " + name + " needs a value"};
        }
        // For a flag given without a value, check receives an empty string.
        if (rule->check) {
            rule->check(value);
        }
        args.options[name] = value;
    }
    return args;
}

void check_format(const std::string& value) {
    if (value != "text" && value != "csv") {
        throw UsageError{"unknown format '" + value + "' (text or csv)"};
    }
}

bool wants_csv(const Arguments& args) {
    return args.value("--format") == "csv";
}

std::string decimal(uint64_t value) {
    // The largest uint64_t, 18446744073709551615, has exactly 20 digits. to_chars() writes no
    // terminator, so the string ends at end.ptr.
    char digits[20];
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof(digits), value);
    return std::string(digits, end.ptr);
}

std::string printable(const std::string& text, size_t limit) {
    static const char digits[] = "0123456789abcdef";
    std::string shown;
    for (size_t i = 0; i < text.size(); ++i) {
        // Tested before a byte is added; an escape adds four characters, so shown can pass the
        // limit by up to three.
        if (shown.size() >= limit) {
            return shown + "... (" + decimal(text.size()) + " bytes in all)";
        }
        const auto byte = static_cast<unsigned char>(text[i]);
        // The backslash itself becomes \x5c, so every backslash in the result starts an escape.
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            shown += static_cast<char>(byte);
        } else {
            shown += "\\x";
            shown += digits[byte >> 4];
            shown += digits[byte & 0xf];
        }
    }
    return shown;
}

std::string hex_text(const std::vector<uint8_t>& bytes) {
    std::string text;
    qevlease::texts::append_hex_bytes(text, bytes);
    return text;
}

} // namespace qevlease::cmd
