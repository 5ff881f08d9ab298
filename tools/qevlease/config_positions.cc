#include "config_reader.h"

#include "command_line.h"
#include "config_tokens.h"

#include <algorithm>
#include <cstdio>

namespace qevlease::cmd {

std::string restore_positions(const std::vector<std::pair<std::string, unsigned>>& line_origins,
                              const std::string& message) {
    const std::string marker = PLAIN_TEXT_NAME + ":";
    std::string text;
    std::string::size_type from = 0;
    for (std::string::size_type at = message.find(marker); at != std::string::npos;
         at = message.find(marker, from)) {
        text += message.substr(from, at - from);
        from = at + marker.size();
        unsigned line = 0;
        int used = 0;
        if (std::sscanf(message.c_str() + from, "%u%n", &line, &used) == 1 && line >= 1 &&
            line <= line_origins.size()) {
            const auto& origin = line_origins[line - 1];
            text += origin.first + ':' + decimal(origin.second);
            from += static_cast<std::string::size_type>(used);
        } else {
            text += marker;
        }
    }
    return text + message.substr(from);
}

size_t json_nesting(const std::string& text) {
    size_t depth = 0;
    size_t deepest = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

std::string source_name(const std::string& path) {
    return path == "-" ? "<stdin>" : path;
}

} // namespace qevlease::cmd
