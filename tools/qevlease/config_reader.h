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

// The list `name` of a configuration map, or an empty one when the map or
// the member is absent or not a list (the hook or Kea reports that; the
// command's readers just see nothing). A template over the pointer type, so
// that a caller holding an ElementPtr binds it without a temporary.
template <typename ElementPointer>
const std::vector<isc::data::ElementPtr>& list_member(const ElementPointer& map,
                                                      const char* name) {
    static const std::vector<isc::data::ElementPtr> none;
    const isc::data::ConstElementPtr value = map ? map->get(name) : isc::data::ConstElementPtr();
    return value && value->getType() == isc::data::Element::list ? value->listValue() : none;
}

struct ConfigText {
    isc::data::ConstElementPtr top;
    // Each starting with "FILE:LINE.COLUMN: " as Kea writes positions: what
    // kea-dhcp4 itself warns about while reading (its dialect), and what it
    // reads silently although it hurts (a relative include path).
    std::vector<std::string> kea_warnings;
    std::vector<std::string> warnings;
    // What kea-dhcp4 refuses in text that is good JSON: a key written twice
    // in one map ("" when none is), in Kea's words.
    std::string refusal;
    std::string main_text;  // the main file as read, to hand standard input on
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

// libkea-cc's JSON reader descends one level of recursion per object or
// list, with a large frame each: about 15 000 levels exhaust a thread's
// 8 MiB stack. A configuration nests a handful of levels (a "user-context"
// a few more), so deeper text is refused before it reaches that reader.
constexpr size_t MAX_NESTING = 1000;

// The deepest nesting of objects and lists in JSON `text` (strings skipped).
size_t json_nesting(const std::string& text);

// `path` "-" reads standard input. Throws UsageError when the file or an
// included file cannot be read, the text is not a JSON value or it nests
// deeper than MAX_NESTING. For a kea-dhcp4 configuration the syntax error
// is Kea's own text when kea-dhcp4 is at hand (kea_syntax.h).
ConfigText read_config(const std::string& path);

// How a file is named in messages: "<stdin>" for "-".
std::string source_name(const std::string& path);

} // namespace qevlease::cmd

#endif
