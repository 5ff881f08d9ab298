#include "config_tokens.h"

#include "command_line.h"

#include <map>

namespace qevlease::cmd {
namespace {

// Kea's parser has a syntactic context for each map of the configuration,
// named after the key that holds it (or the list of them), and reads the
// values of a few keys as free JSON, where its context is "JSON".
const char* const FREE_JSON = "JSON";

std::string context_of(const std::string& key) {
    static const std::map<std::string, std::string> renamed = {
        {"hosts-databases", "hosts-database"},
        {"config-databases", "config-database"},
        {"output_options", "output-options"},
    };
    if (key == "parameters" || key == "user-context") {
        return FREE_JSON;
    }
    const auto found = renamed.find(key);
    return found == renamed.end() ? key : found->second;
}

struct Frame {
    bool map;
    std::string context;                        // for a list: that of its maps
    std::map<std::string, std::string> values;  // key -> where Kea puts its value
    const Token* key = nullptr;                 // the key whose value comes next
};

// The context of the outermost map: a whole configuration's, an entry of
// "hooks-libraries" given alone, or the hook's bare parameters (free JSON).
std::string top_context(const std::vector<const Token*>& tokens) {
    size_t depth = 0;
    std::string context = FREE_JSON;
    for (size_t k = 0; k + 1 < tokens.size(); ++k) {
        const std::string& text = tokens[k]->text;
        if (tokens[k]->kind == Token::PUNCTUATION) {
            depth += text == "{" || text == "[";
            depth -= depth > 0 && (text == "}" || text == "]");
        } else if (depth == 1 && tokens[k + 1]->text == ":") {
            if (text == "\"Dhcp4\"") {
                return "toplevel";
            }
            if (text == "\"library\"" || text == "\"parameters\"") {
                context = "hooks-libraries";
            }
        }
    }
    return context;
}

std::string position(const Token& token, const std::vector<SourceFile>& files) {
    return files[token.file].name + ':' + decimal(token.line) + ':' + decimal(token.column);
}

} // namespace

std::string duplicate_key_error(const std::vector<const Token*>& tokens,
                                const std::vector<SourceFile>& files) {
    std::vector<Frame> frames;
    for (size_t k = 0; k < tokens.size(); ++k) {
        const Token& token = *tokens[k];
        Frame* frame = frames.empty() ? nullptr : &frames.back();
        const bool opens = token.kind == Token::PUNCTUATION && (token.text == "{" || token.text == "[");
        if (token.kind == Token::PUNCTUATION && (token.text == "}" || token.text == "]")) {
            if (!frames.empty()) {
                frames.pop_back();
            }
            continue;
        }
        if (frame && frame->map && !frame->key && token.kind == Token::STRING && k + 1 < tokens.size() &&
            tokens[k + 1]->text == ":") {
            frame->key = &token;
            ++k;  // the colon
            continue;
        }
        if (token.kind == Token::PUNCTUATION && !opens) {
            continue;  // a comma
        }
        // A value: of the key before it, or an item of a list.
        std::string context = frame ? frame->context : top_context(tokens);
        if (frame && frame->map && frame->key) {
            const Token& key = *frame->key;
            const std::string name = key.text.substr(1, key.text.size() - 2);
            const bool free_json = frame->context == FREE_JSON;
            // Kea places a value of its own keywords that is a map or a list
            // at the keyword, any other value where it stands.
            const std::string place =
                opens && !free_json && context_of(name) != FREE_JSON ? position(key, files)
                                                                     : position(token, files);
            const auto previous = frame->values.find(name);
            if (previous != frame->values.end()) {
                if (name == "user-context" && !free_json) {
                    return files[key.file].name + ':' + decimal(key.line) + '.' +
                           decimal(key.column) + '-' +
                           decimal(key.column + key.text.size() - 1) +
                           ": duplicate user-context entries (previous at " + previous->second + ")";
                }
                return position(key, files) + ": duplicate " + name + " entries in " +
                       frame->context + " map (previous at " + previous->second + ")";
            }
            frame->values.emplace(name, place);
            frame->key = nullptr;
            context = free_json ? FREE_JSON : context_of(name);
        }
        if (opens) {
            frames.push_back(Frame{token.text == "{", context, {}});
        }
    }
    return "";
}

} // namespace qevlease::cmd
