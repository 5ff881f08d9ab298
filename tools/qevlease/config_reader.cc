#include "config_reader.h"

#include "command_line.h"
#include "config_tokens.h"
#include "kea_syntax.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string_view>
#include <utility>

namespace qevlease::cmd {

// The name fromJSON is given for the plain text, found again in its messages.
const std::string PLAIN_TEXT_NAME = "<qevlease-plain-json>";

namespace {

using isc::data::Element;

// Parser4Context::includeFile refuses a directive inside a file that is
// already the tenth nested one ("Too many nested include.").
constexpr int MAX_INCLUDE_DEPTH = 10;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// True where a word (number, true, false, null, or garbage for the JSON
// reader to refuse) ends: Kea's lexer starts another token there.
bool ends_word(const std::string& text, size_t at) {
    const char c = text[at];
    const char next = at + 1 < text.size() ? text[at + 1] : '\0';
    return is_blank(c) || std::string_view("{}[],:\"#").find(c) != std::string_view::npos ||
           (c == '/' && (next == '/' || next == '*')) || (c == '<' && next == '?');
}

// files_[0] is the main file, and tokens refer to files_ by index, which stays valid while the
// vector grows. The constructor does all the reading, so parse() works on a finished token list.
class Reader {
public:
    explicit Reader(const std::string& path) : main_(source_name(path)) {
        files_.push_back({main_, std::string::npos, 0});
        // The text must be stored before scan() runs, because invalid() may be called from there
        // and hands main_text_ to kea_syntax_error().
        main_text_ = read_main(path);
        scan(0, main_text_, 0);
    }
    ConfigText parse();

private:
    std::string read_main(const std::string& path) const;
    void scan(size_t file, const std::string& text, int depth);
    size_t include(size_t file, const std::string& text, size_t at, unsigned& line,
                   size_t& line_start, int depth);
    std::vector<const Token*> drop_extraneous_commas();
    std::string where(size_t file, unsigned line, unsigned column) const;
    // The reader's own text, or Kea's for a kea-dhcp4 configuration when
    // kea-dhcp4 is at hand: its parser knows the keywords it expected.
    [[noreturn]] void invalid(const std::string& what) const {
        // Whether Kea is asked depends on the tokens scanned so far: an error that comes before
        // the second token is reported in the reader's own words.
        const std::string kea = holds_dhcp4() ? kea_syntax_error(main_, main_text_) : "";
        throw UsageError{main_ + " is not valid JSON: " +
                         (kea.empty() ? what : kea + " (kea-dhcp4 -t)")};
    }
    // Whether the text starts as a kea-dhcp4 configuration: { "Dhcp4"
    bool holds_dhcp4() const {
        // String tokens keep their quotes, hence the quotes inside the compared text.
        return tokens_.size() >= 2 && tokens_[0].text == "{" && tokens_[1].text == "\"Dhcp4\"";
    }
    void check_nesting(const std::vector<const Token*>& tokens) const;

    std::string main_;
    std::string main_text_;
    std::vector<SourceFile> files_;
    std::vector<Token> tokens_;
    std::vector<std::string> warnings_;
    std::vector<std::string> kea_warnings_;
};

// An empty stream counts as read and gives an empty text: inserting no characters sets failbit on
// content, which is not tested here.
bool read_stream(std::istream& in, std::string& text) {
    std::ostringstream content;
    content << in.rdbuf();
    text = content.str();
    return !in.bad();
}

std::string Reader::read_main(const std::string& path) const {
    std::string text;
    if (path == "-") {
        if (!read_stream(std::cin, text)) {
            throw UsageError{"cannot read " + main_};
        }
        return text;
    }
    std::error_code ignored;
    if (std::filesystem::is_directory(path, ignored)) {
        throw UsageError{"cannot read " + path + ": it is a directory (give a file)"};
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw UsageError{"cannot read " + path + ": " + std::strerror(errno)};
    }
    if (!read_stream(file, text)) {
        throw UsageError{"cannot read " + main_};
    }
    return text;
}

// "FILE:LINE:COLUMN", and where FILE was included.
std::string Reader::where(size_t file, unsigned line, unsigned column) const {
    std::string text = files_[file].name + ':' + decimal(line) + ':' + decimal(column);
    const SourceFile& source = files_[file];
    // Only the directly including file is named. If a.conf includes b.conf and that includes
    // c.conf, a place in c.conf mentions b.conf but not a.conf.
    if (source.parent != std::string::npos) {
        text += " (included from " + files_[source.parent].name + ':' +
                decimal(source.parent_line) + ')';
    }
    return text;
}

// One pass over the text, choosing a branch by the characters at i; the word branch comes last and
// takes whatever no other branch claims. Each branch that can cross a line break has to keep line
// and line_start in step, because column() and the positions in tokens and messages are computed
// from them.
void Reader::scan(size_t file, const std::string& text, int depth) {
    unsigned line = 1;
    size_t line_start = 0;
    size_t i = 0;
    const size_t n = text.size();
    auto column = [&](size_t at) { return static_cast<unsigned>(at - line_start + 1); };
    while (i < n) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
            line_start = ++i;
        } else if (is_blank(c)) {
            ++i;
        } else if (c == '#' || text.compare(i, 2, "//") == 0) {
            // Stops at the newline rather than after it, so that the '\n' branch counts the line.
            // min() turns npos into n for a comment on a last line without a line break.
            i = std::min(text.find('\n', i), n);
        } else if (text.compare(i, 2, "/*") == 0) {
            const size_t end = text.find("*/", i + 2);
            if (end == std::string::npos) {
                if (file == 0) {
                    invalid("a /* comment is never closed");
                }
                invalid("a /* comment is never closed in " + where(file, line, column(i)));
            }
            for (; i < end + 2; ++i) {
                if (text[i] == '\n') {
                    ++line;
                    line_start = i + 1;
                }
            }
        } else if (text.compare(i, 2, "<?") == 0) {
            // line and line_start go in by reference because a directive may span several lines.
            // The returned index is the first one behind its "?>".
            i = include(file, text, i, line, line_start, depth);
        } else if (c == '"') {
            // Kea's strings end on their line; escapes are left to the JSON reader.
            size_t end = i + 1;
            while (end < n && text[end] != '"' && text[end] != '\n') {
                // A backslash takes the character after it along, so an escaped quote does not
                // close the string: in "a\"b" end goes 1, 2, 4, 5. Before a line break or at the
                // end of the text it moves one step only, so the test below still sees an unclosed
                // string.
                end += text[end] == '\\' && end + 1 < n && text[end + 1] != '\n' ? 2 : 1;
            }
            if (end >= n || text[end] != '"') {
                invalid("a string is not closed on its line in " + where(file, line, column(i)));
            }
            tokens_.push_back({Token::STRING, text.substr(i, end + 1 - i), file, line, column(i)});
            i = end + 1;
        } else if (std::string_view("{}[],:").find(c) != std::string_view::npos) {
            tokens_.push_back({Token::PUNCTUATION, std::string(1, c), file, line, column(i)});
            ++i;
        } else {
            // The first character is taken without a test, so a word is never empty and the loop
            // moves forward.
            size_t end = i + 1;
            while (end < n && !ends_word(text, end)) {
                ++end;
            }
            tokens_.push_back({Token::WORD, text.substr(i, end - i), file, line, column(i)});
            i = end;
        }
    }
}

// <?include "FILE"?>, with blanks and line breaks allowed between its parts
// as in Kea's lexer. Kea opens FILE as written: a relative path is taken from
// the server's working directory, not from the including file's folder.
size_t Reader::include(size_t file, const std::string& text, size_t at, unsigned& line,
                       size_t& line_start, int depth) {
    const unsigned directive_line = line;
    const unsigned directive_column = static_cast<unsigned>(at - line_start + 1);
    const std::string place = where(file, directive_line, directive_column);
    size_t i = at + 2;
    auto skip_blanks = [&] {
        for (; i < text.size() && is_blank(text[i]); ++i) {
            if (text[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
    };
    auto refuse = [&] { invalid("<? is not followed by include \"FILE\" ?> in " + place); };
    skip_blanks();
    if (text.compare(i, 7, "include") != 0) {
        refuse();
    }
    i += 7;
    skip_blanks();
    const size_t close = i < text.size() && text[i] == '"' ? text.find_first_of("\"\n", i + 1)
                                                           : std::string::npos;
    if (close == std::string::npos || text[close] != '"' || close == i + 1) {
        refuse();
    }
    const std::string name = text.substr(i + 1, close - i - 1);
    i = close + 1;
    if (depth >= MAX_INCLUDE_DEPTH) {
        invalid("<?include?> nested more than " + decimal(MAX_INCLUDE_DEPTH) +
                " files deep (kea-dhcp4: Too many nested include.) in " + place);
    }
    std::error_code ignored;
    if (std::filesystem::is_directory(name, ignored)) {
        throw UsageError{"cannot read " + name + ", included at " + place + ": it is a directory"};
    }
    std::ifstream in(name, std::ios::binary);
    std::string content;
    if (!in || !read_stream(in, content)) {
        throw UsageError{"cannot read " + name + ", included at " + place + ": " +
                         std::strerror(errno)};
    }
    if (name[0] != '/') {
        warnings_.push_back(files_[file].name + ':' + decimal(directive_line) + '.' +
                            decimal(directive_column) + ": <?include \"" + name +
                            "\"?> is a relative path: kea-dhcp4 opens it from the folder it "
                            "runs in (/ for the kea-dhcp4-server service), not from the folder "
                            "of " + files_[file].name + "; write the full path");
    }
    files_.push_back({name, file, directive_line});
    scan(files_.size() - 1, content, depth + 1);
    skip_blanks();
    if (text.compare(i, 2, "?>") != 0) {
        refuse();
    }
    return i + 2;
}

// Kea's grammar takes a comma after a value when a '}', ']' or another comma
// follows, and warns about it; such commas are left out of the plain text.
std::vector<const Token*> Reader::drop_extraneous_commas() {
    // The result points into tokens_, which must not change while it is in use.
    std::vector<const Token*> kept;
    for (size_t k = 0; k < tokens_.size(); ++k) {
        const Token& token = tokens_[k];
        if (token.kind == Token::PUNCTUATION && token.text == ",") {
            // The look ahead uses the raw tokens, the look back only the kept ones. In [1,,] both
            // commas go, as the second still sees the 1 before it; in [1,,2] the first goes and
            // the second stays. In [,1] the comma follows no value, so it is kept for the JSON
            // reader to judge.
            const Token* next = k + 1 < tokens_.size() ? &tokens_[k + 1] : nullptr;
            const Token* before = kept.empty() ? nullptr : kept.back();
            const bool closes = next && next->kind == Token::PUNCTUATION &&
                                (next->text == "}" || next->text == "]" || next->text == ",");
            const bool after_value = before && (before->kind != Token::PUNCTUATION ||
                                                before->text == "}" || before->text == "]");
            if (closes && after_value) {
                kea_warnings_.push_back(files_[token.file].name + ':' + decimal(token.line) + '.' +
                                    decimal(token.column) +
                                    ": Extraneous comma. A piece of configuration may have "
                                    "been omitted.");
                continue;
            }
        }
        kept.push_back(&token);
    }
    return kept;
}

// Has to run before fromJSON(), whose recursion it limits. Level 1000 passes and the opening
// bracket of level 1001 is refused. The error is thrown directly rather than through invalid(),
// since the text may well be valid JSON.
void Reader::check_nesting(const std::vector<const Token*>& tokens) const {
    size_t depth = 0;
    for (const Token* token : tokens) {
        if (token->kind != Token::PUNCTUATION) {
            continue;
        }
        if (token->text == "{" || token->text == "[") {
            if (++depth > MAX_NESTING) {
                throw UsageError{main_ + " cannot be read: objects and lists are nested more than " +
                                 decimal(MAX_NESTING) + " levels deep at " +
                                 where(token->file, token->line, token->column) +
                                 "; the command reads no deeper (nothing was checked)"};
            }
        } else if ((token->text == "}" || token->text == "]") && depth > 0) {
            --depth;
        }
    }
}

ConfigText Reader::parse() {
    // Every token goes on a line of the plain text that stands for its own
    // source line, at its own column, so a position the JSON reader reports
    // maps back through `origin` (plain line -> file and line).
    std::vector<std::pair<size_t, unsigned>> origin;
    std::string plain;
    unsigned plain_column = 1;
    const std::vector<const Token*> kept = drop_extraneous_commas();
    check_nesting(kept);
    for (const Token* token : kept) {
        const std::pair<size_t, unsigned> source(token->file, token->line);
        if (origin.empty() || origin.back() != source || plain_column > token->column) {
            if (!origin.empty()) {
                plain += '\n';
            }
            origin.push_back(source);
            plain_column = 1;
        }
        plain.append(token->column - plain_column, ' ');
        plain += token->text;
        plain_column = token->column + static_cast<unsigned>(token->text.size());
    }
    plain += '\n';

    std::istringstream json(plain);
    ConfigText result;
    try {
        result.top = Element::fromJSON(json, PLAIN_TEXT_NAME);
    } catch (const std::exception& ex) {
        std::string message = ex.what();
        const std::string marker = " in " + PLAIN_TEXT_NAME + ":";
        const std::string::size_type at = message.rfind(marker);
        unsigned line = 0;
        unsigned column = 0;
        if (at != std::string::npos &&
            std::sscanf(message.c_str() + at + marker.size(), "%u:%u", &line, &column) == 2) {
            const std::pair<size_t, unsigned> source =
                origin.empty()                  ? std::make_pair(size_t(0), 1u)
                : line >= 1 && line <= origin.size() ? origin[line - 1]
                                                : origin.back();
            message = message.substr(0, at) + " in " + where(source.first, source.second, column);
        }
        invalid(message);
    }
    // Kea's reader stops after the first value; kea-dhcp4 would refuse more.
    json >> std::ws;
    if (!json.eof()) {
        invalid("more text after the first value");
    }
    result.refusal = duplicate_key_error(kept, files_);
    result.main_text = main_text_;
    result.warnings = warnings_;
    result.kea_warnings = kea_warnings_;
    for (const std::pair<size_t, unsigned>& source : origin) {
        result.line_origins.emplace_back(files_[source.first].name, source.second);
    }
    return result;
}

} // namespace

ConfigText read_config(const std::string& path) {
    return Reader(path).parse();
}

} // namespace qevlease::cmd
