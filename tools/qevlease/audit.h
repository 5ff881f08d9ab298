// Auditing: `qevlease audit`, which planned clients hold another lease than
// their derived address, and why.
#ifndef QEVLEASE_AUDIT_H
#define QEVLEASE_AUDIT_H

#include <string>
#include <vector>

namespace qevlease::cmd {

extern const char* const AUDIT_HELP;

int run_audit(const std::vector<std::string>& words);

} // namespace qevlease::cmd

#endif
