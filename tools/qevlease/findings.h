// What `qevlease check` finds besides the hook's own refusal: warnings (the
// hook's, fatal with --strict; Kea's dialect, fatal only with --strict=all),
// notes, and errors, where the server refuses the configuration for certain.
#ifndef QEVLEASE_FINDINGS_H
#define QEVLEASE_FINDINGS_H

#include <iostream>
#include <string>
#include <vector>

namespace qevlease::cmd {

class Findings {
public:
    void warn(const std::string& text) {
        std::cerr << "qevlease check: warning: " << text << '\n';
        ++warnings_;
    }
    void kea_warning(const std::string& text) {
        std::cerr << "qevlease check: warning: " << text << '\n';
        ++kea_warnings_;
    }
    void note(const std::string& text) { std::cerr << "qevlease check: note: " << text << '\n'; }
    // Printed as "REFUSED: TEXT" lines in place of "OK".
    void error(const std::string& text) { errors_.push_back(text); }

    size_t warnings() const { return warnings_; }
    size_t kea_warnings() const { return kea_warnings_; }
    const std::vector<std::string>& errors() const { return errors_; }

private:
    size_t warnings_ = 0;
    size_t kea_warnings_ = 0;
    std::vector<std::string> errors_;
};

} // namespace qevlease::cmd

#endif
