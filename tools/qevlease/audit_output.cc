#include "audit_output.h"

#include "command_line.h"

#include <cc/data.h>

#include <iostream>

namespace qevlease::cmd {

using isc::data::Element;
using isc::data::ElementPtr;

namespace {

// "1 lease", "2 leases".
std::string counted(size_t count, const std::string& one, const std::string& many) {
    return decimal(count) + ' ' + (count == 1 ? one : many);
}

std::string summary(const Audit& audit) {
    return counted(audit.planned, "planned client", "planned clients") + " with a lease: " +
           decimal(audit.on_derived) + " on their derived address, " + decimal(audit.elsewhere) +
           " elsewhere; " +
           counted(audit.shared.size(), "derived address", "derived addresses") +
           " carried by more than one MAC" +
           (audit.on_planned ? "; " + decimal(audit.on_planned) +
                                   " on another planned MAC's derived address (" +
                                   decimal(audit.owners_leased) + " of those MACs leased)"
                             : "") +
           (audit.skipped ? "; " + counted(audit.skipped, "unreadable lease", "unreadable leases") +
                                " skipped"
                              : "");
}

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) {
        text += (text.empty() ? "" : " ") + item;
    }
    return text;
}

// Quotes a field only when it holds a comma, a quote or a newline, and doubles the quotes inside:
// a "b" becomes "a ""b""".
std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (char c : text) {
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return quoted + "\"";
}

} // namespace

void print_text(const Audit& audit) {
    for (const Finding& f : audit.findings) {
        std::cout << f.mac << (f.client_id.empty() ? "" : " (client-id " + f.client_id + ")")
                  << " has " << f.address << ", not " << f.derived << ": " << f.reason << ": "
                  << f.detail << '\n';
    }
    for (const auto& [text, macs] : audit.shared) {
        std::cout << text << " is derived from " << decimal(macs.size())
                  << " leased MACs: " << joined(macs) << '\n';
    }
    std::cout << summary(audit) << '\n';
}

void print_csv(const Audit& audit) {
    std::cout << "mac,address,derived,reason,detail\n";
    for (const Finding& f : audit.findings) {
        // Only the detail is free text and goes through csv_field. The other columns are written
        // as they are, so they must hold no comma, quote or newline.
        std::cout << f.mac << ',' << f.address << ',' << f.derived << ',' << f.reason << ','
                  << csv_field(f.detail) << '\n';
    }
    for (const auto& [text, macs] : audit.shared) {
        // One row for each MAC, so an address shared by two gives two rows. The address column
        // stays empty, and the detail of every row lists all the MACs, its own included.
        for (const std::string& mac : macs) {
            std::cout << mac << ",," << text << ",shared," << csv_field("derived from " + joined(macs))
                      << '\n';
        }
    }
}

// Optional keys are left out rather than written empty, so a reader must expect them to be
// missing. The clients and shared lists are there even when they have no items.
void print_json(const Audit& audit) {
    ElementPtr top = Element::createMap();
    ElementPtr clients = Element::createList();
    for (const Finding& f : audit.findings) {
        // A new map for each finding, because the list keeps the pointer and not a copy; reusing
        // one would overwrite earlier entries.
        ElementPtr item = Element::createMap();
        item->set("mac", Element::create(f.mac));
        if (!f.client_id.empty()) {
            item->set("client-id", Element::create(f.client_id));
        }
        item->set("address", Element::create(f.address));
        item->set("derived", Element::create(f.derived));
        item->set("reason", Element::create(f.reason));
        item->set("detail", Element::create(f.detail));
        if (!f.holder.empty()) {
            item->set("held-by", Element::create(f.holder));
        }
        // Zero means that no time is known, so no date is written for it.
        if (f.until) {
            item->set("until", Element::create(utc_text(f.until)));
        }
        if (!f.owner.empty()) {
            item->set("owner", Element::create(f.owner));
        }
        if (!f.owner_lease.empty()) {
            item->set("owner-lease", Element::create(f.owner_lease));
        }
        clients->add(item);
    }
    ElementPtr shared = Element::createList();
    for (const auto& [text, macs] : audit.shared) {
        ElementPtr item = Element::createMap();
        item->set("derived", Element::create(text));
        ElementPtr list = Element::createList();
        for (const std::string& mac : macs) {
            list->add(Element::create(mac));
        }
        item->set("macs", list);
        shared->add(item);
    }
    ElementPtr counts = Element::createMap();
    // Element::create is overloaded for several number types, and the casts pick the 64-bit
    // integer one.
    counts->set("planned", Element::create(static_cast<int64_t>(audit.planned)));
    counts->set("on-derived", Element::create(static_cast<int64_t>(audit.on_derived)));
    counts->set("elsewhere", Element::create(static_cast<int64_t>(audit.elsewhere)));
    // Here "shared" is the number of addresses, while the key of the same name at the top level
    // holds their list.
    counts->set("shared", Element::create(static_cast<int64_t>(audit.shared.size())));
    if (audit.on_planned) {
        counts->set("on-planned-address", Element::create(static_cast<int64_t>(audit.on_planned)));
        counts->set("owners-leased", Element::create(static_cast<int64_t>(audit.owners_leased)));
    }
    if (audit.skipped) {
        counts->set("skipped", Element::create(static_cast<int64_t>(audit.skipped)));
    }
    top->set("clients", clients);
    top->set("shared", shared);
    top->set("summary", counts);
    isc::data::prettyPrint(top, std::cout);
    std::cout << '\n';
}

} // namespace qevlease::cmd
