// The tokens config_reader.cc cuts a kea-dhcp4 configuration into, each with
// the place Kea gives it, shared with the readers of the token stream.
#ifndef QEVLEASE_CONFIG_TOKENS_H
#define QEVLEASE_CONFIG_TOKENS_H

#include <cstddef>
#include <string>
#include <vector>

namespace qevlease::cmd {

struct Token {
    enum Kind { PUNCTUATION, STRING, WORD } kind;
    std::string text;
    size_t file;      // index into the reader's source files
    unsigned line;    // from 1, as Kea counts
    unsigned column;  // byte in the line, from 1, as Kea counts
};

struct SourceFile {
    std::string name;  // as Kea names it: the path given or the one in the directive
    size_t parent;     // the including file (npos for the main file)
    unsigned parent_line;
};

// The name fromJSON is given for the plain text, found again in its messages.
extern const std::string PLAIN_TEXT_NAME;

// Kea's parser refuses a key written twice in one map, its first such key
// in reading order: the message kea-dhcp4 gives for it, or "" when every
// map's keys differ. `tokens` are those of the plain text (without the
// extraneous commas).
std::string duplicate_key_error(const std::vector<const Token*>& tokens,
                                const std::vector<SourceFile>& files);

} // namespace qevlease::cmd

#endif
