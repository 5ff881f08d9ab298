// What `qevlease check` finds besides the hook's own refusal: warnings (the
// hook's, fatal with --strict; Kea's dialect, fatal only with --strict=all),
// notes, and errors, where the server refuses the configuration for certain.
#ifndef QEVLEASE_FINDINGS_H
#define QEVLEASE_FINDINGS_H

#include <cstddef>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace qevlease::cmd {

class Findings {
public:
    // How many warnings of one kind are printed before the rest are counted:
    // a configuration with 24 000 subnets would otherwise give 48 000 lines.
    static constexpr size_t SHOWN_PER_KIND = 3;

    explicit Findings(bool show_all = false) : show_all_(show_all) {}

    void warn(const std::string& text) {
        std::cerr << "qevlease check: warning: " << text << '\n';
        ++warnings_;
    }
    // A warning that may repeat for many parts of the configuration: the
    // first few of `kind` are printed, the others counted for finish().
    void warn(const std::string& kind, const std::string& text) {
        ++warnings_;
        if (show_all_ || ++shown_[kind] <= SHOWN_PER_KIND) {
            std::cerr << "qevlease check: warning: " << text << '\n';
        } else {
            ++held_back_[kind];
        }
    }
    void kea_warning(const std::string& text) {
        std::cerr << "qevlease check: warning: " << text << '\n';
        ++kea_warnings_;
    }
    void note(const std::string& text) { std::cerr << "qevlease check: note: " << text << '\n'; }
    // Printed as "REFUSED: TEXT" lines in place of "OK".
    void error(const std::string& text) { errors_.push_back(text); }

    // One line per kind of warning that was cut short.
    void finish() const {
        for (const auto& [kind, count] : held_back_) {
            std::cerr << "qevlease check: warning: ... and " << count << " more like the last ("
                      << kind << "); 'qevlease check --all' lists them all\n";
        }
    }

    size_t warnings() const { return warnings_; }
    size_t kea_warnings() const { return kea_warnings_; }
    const std::vector<std::string>& errors() const { return errors_; }

private:
    bool show_all_;
    size_t warnings_ = 0;
    size_t kea_warnings_ = 0;
    std::map<std::string, size_t> shown_;
    std::map<std::string, size_t> held_back_;
    std::vector<std::string> errors_;
};

} // namespace qevlease::cmd

#endif
