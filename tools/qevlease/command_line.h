// The command line of qevlease: exit statuses, the usage error, options.
#ifndef QEVLEASE_COMMAND_LINE_H
#define QEVLEASE_COMMAND_LINE_H

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace qevlease::cmd {

// Exit statuses: 0 done, 1 the hook would refuse the configuration (check,
// or a warning under --strict), 2 the command could not do its job (usage,
// unreadable or malformed input).
constexpr int EXIT_REFUSED = 1;
constexpr int EXIT_USAGE = 2;

// Thrown for anything the user has to fix on the command line or in the
// input; main() prints it with a hint and exits with EXIT_USAGE.
struct UsageError {
    std::string message;
};

// One option of a subcommand: "--name VALUE" / "--name=VALUE", or a flag.
// `check` (if set) refuses a value with a UsageError as soon as it is read,
// so errors come in the order of the command line. A flag with
// `value_optional` also takes "--name=VALUE" (never "--name VALUE", which
// would swallow the next argument).
struct OptionRule {
    const char* name;
    bool takes_value;
    void (*check)(const std::string& value) = nullptr;
    bool value_optional = false;
};

struct Arguments {
    bool help = false;
    std::map<std::string, std::string> options;  // given options; "" for flags
    std::vector<std::string> positional;

    bool has(const std::string& name) const { return options.count(name) != 0; }
    std::string value(const std::string& name) const;
};

// Options may stand anywhere before "--"; "-" alone is an argument (stdin,
// or the dash of a range written as three words); -h and --help ask for help.
Arguments parse_arguments(const std::vector<std::string>& words,
                          std::initializer_list<OptionRule> options);

// The --format option of mac and ip: text (default) or csv.
void check_format(const std::string& value);
bool wants_csv(const Arguments& args);

// Small text helpers shared by the subcommands.
std::string decimal(uint64_t value);
std::string hex_text(const std::vector<uint8_t>& bytes);  // 02:00:0a, the hook's form
// `text` with bytes other than printable ASCII (and '\\') written as \xNN,
// cut after about `limit` characters: input echoed in a message can be
// anything, a binary file's bytes or a megabyte-long line.
std::string printable(const std::string& text, size_t limit = 120);

} // namespace qevlease::cmd

#endif
