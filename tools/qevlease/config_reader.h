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
    // What kea-dhcp4 would warn about while reading, each starting with
    // "FILE:LINE.COLUMN: " as Kea writes positions.
    std::vector<std::string> warnings;
};

// `path` "-" reads standard input. Throws UsageError when the file or an
// included file cannot be read or the text is not a JSON value.
ConfigText read_config(const std::string& path);

// How a file is named in messages: "<stdin>" for "-".
std::string source_name(const std::string& path);

} // namespace qevlease::cmd

#endif
