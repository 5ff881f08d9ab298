// Reads a configuration file the way kea-dhcp4 2.2 reads its own: comments
// ('#', '//', '/* */'), extraneous commas before '}' or ']' (accepted with a
// warning), and <?include "file"?> directives. libkea-cc's JSON reader takes
// none of these, so the file is first turned into plain JSON with a map from
// every line of that text back to its file and line; errors name the place
// in the operator's files.
#ifndef QEVLEASE_CONFIG_READER_H
#define QEVLEASE_CONFIG_READER_H

#include <cc/data.h>

#include <string>
#include <vector>

namespace qevlease::cmd {

struct ConfigText {
    isc::data::ConstElementPtr top;
    // Each starting with "FILE:LINE.COLUMN: " as Kea writes positions: what
    // kea-dhcp4 itself warns about while reading (its dialect), and what it
    // reads silently although it hurts (a relative include path).
    std::vector<std::string> kea_warnings;
    std::vector<std::string> warnings;
    // For each line of the plain text the elements were read from, the file
    // and line it stands for: element positions name the plain text, and
    // messages that carry them (a wrong type found by the hook's checks)
    // are put back into the operator's terms by restore_positions().
    std::vector<std::pair<std::string, unsigned>> line_origins;
};

// `message` with every "<plain text>:LINE:COLUMN" position replaced by the
// file and line it stands for, as kea-dhcp4 names the place.
std::string restore_positions(const std::vector<std::pair<std::string, unsigned>>& line_origins,
                              const std::string& message);

// `path` "-" reads standard input. Throws UsageError when the file or an
// included file cannot be read or the text is not a JSON value.
ConfigText read_config(const std::string& path);

// How a file is named in messages: "<stdin>" for "-".
std::string source_name(const std::string& path);

} // namespace qevlease::cmd

#endif
