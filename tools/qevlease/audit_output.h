// The three forms of `qevlease audit`'s report: text, CSV, JSON.
#ifndef QEVLEASE_AUDIT_OUTPUT_H
#define QEVLEASE_AUDIT_OUTPUT_H

#include "audit_reasons.h"

namespace qevlease::cmd {

void print_text(const Audit& audit);
void print_csv(const Audit& audit);
void print_json(const Audit& audit);

} // namespace qevlease::cmd

#endif
