/*
 * Gathers IPv4 leases either from Kea's lease files or from a running server through its control
 * socket. Both ways fill a LeaseRead with the leases, the number of rows seen and the rows
 * skipped: one bad row is noted and passed over, while a source that fails as a whole throws
 * UsageError. File rows are replayed into a lease storage where later ones win; the socket's
 * answer is taken over lease by lease.
 */
#include "lease_source.h"

#include "command_line.h"
#include "config_reader.h"

#include <cc/data.h>
#include <dhcpsrv/csv_lease_file4.h>
#include <dhcpsrv/lease_file_loader.h>
#include <dhcpsrv/memfile_lease_storage.h>
#include <log/logger_support.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace qevlease::cmd {

using isc::data::ConstElementPtr;
using isc::data::Element;
using isc::dhcp::Lease4Ptr;

namespace {

// Kea's loader logs through Kea's logging, which must be set up; only fatal
// messages would show.
void quiet_kea_logging() {
    if (!isc::log::isLoggingInitialized()) {
        isc::log::initLogger("qevlease", isc::log::FATAL);
    }
}

// Closes the socket however the exchange ends.
struct Descriptor {
    // Holds -1 when socket() failed, and then there is nothing to close.
    int fd;
    ~Descriptor() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// How many skipped rows are named one by one.
constexpr size_t SKIPPED_SHOWN = 3;

// Every skipped row is counted but only the first three leave a text: after five, skipped is 5 and
// skipped_first holds 3.
void note_skipped(LeaseRead& read, const std::string& why) {
    if (++read.skipped <= SKIPPED_SHOWN) {
        read.skipped_first.push_back(why);
    }
}

// LeaseFileLoader::load's loop (a later row replaces the lease of its
// address, valid lifetime 0 deletes it), counting the rows it skips.
void load_file(const std::string& name, isc::dhcp::Lease4Storage& storage, LeaseRead& read) {
    isc::dhcp::CSVLeaseFile4 file(name);
    file.open();
    for (;;) {
        isc::dhcp::Lease4Ptr lease;
        // next() returns false for a row it cannot read, and true with a null lease at the end of
        // the file. The two must be told apart in this order, or a bad row would end the reading
        // early.
        if (!file.next(lease)) {
            ++read.rows;
            note_skipped(read, name + " row " + decimal(file.getReads()) + ": " +
                                   printable(file.getReadMsg()));
            continue;
        }
        if (!lease) {
            break;
        }
        ++read.rows;
        // Rows for one address with lifetimes 3600, 0 and 600 insert, erase and insert again,
        // leaving one lease of 600 and three rows counted. A lifetime of 0 for an address not in
        // the storage changes nothing.
        const auto at = storage.find(lease->addr_);
        if (at == storage.end()) {
            if (lease->valid_lft_ > 0) {
                storage.insert(lease);
            }
        } else if (lease->valid_lft_ == 0) {
            storage.erase(at);
        } else {
            storage.replace(at, lease);
        }
    }
    file.close();
}

// Sends one command and reads until the server closes the connection, which is what marks the end
// of the answer. Failures throw UsageError, and Descriptor closes the socket on those paths too.
std::string ask(const std::string& path, const std::string& command, unsigned timeout_seconds) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating zero, so one exactly as long as sun_path is refused
    // as well.
    if (path.size() >= sizeof(address.sun_path)) {
        throw UsageError{"the socket path " + path + " is too long"};
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const Descriptor socket_fd{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (socket_fd.fd < 0 ||
        connect(socket_fd.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        throw UsageError{"cannot connect to " + path + ": " + std::strerror(errno)};
    }
    // One deadline for the whole exchange: a server that never answers, or
    // answers a byte at a time, ends the audit, not hangs it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    // Called before each send and recv with whatever remains of the shared deadline. A poll error
    // is reported like a timeout.
    const auto wait = [&](short events) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{socket_fd.fd, events, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            throw UsageError{"no answer from " + path + " within " + decimal(timeout_seconds) +
                             " s (--timeout SECONDS waits longer)"};
        }
    };
    for (size_t sent = 0; sent < command.size();) {
        wait(POLLOUT);
        // send may take only part of the command, so the loop goes on from `sent`. MSG_NOSIGNAL
        // turns a connection closed by the peer into an error return, where SIGPIPE would end the
        // process.
        const ssize_t n = send(socket_fd.fd, command.data() + sent, command.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            throw UsageError{"cannot send to " + path + ": " + std::strerror(errno)};
        }
        sent += static_cast<size_t>(n);
    }
    std::string answer;
    char buffer[65536];
    for (;;) {
        wait(POLLIN);
        const ssize_t n = recv(socket_fd.fd, buffer, sizeof(buffer), 0);
        if (n < 0) {
            throw UsageError{"no answer from " + path + ": " + std::strerror(errno)};
        }
        if (n == 0) {
            break;
        }
        answer.append(buffer, static_cast<size_t>(n));
    }
    return answer;
}

} // namespace

LeaseRead leases_from_csv(const std::string& path) {
    quiet_kea_logging();
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(path, ignored) || !std::ifstream(path)) {
        throw UsageError{"cannot read " + path + ": " +
                         std::strerror(errno ? errno : ENOENT)};
    }
    isc::dhcp::Lease4Storage storage;
    LeaseRead read;
    try {
        // The order runs from older to newer: Kea's lease file cleanup leaves its result in ".2"
        // and the file it set aside in ".1", and the bare path takes the current rows. All share
        // one storage, so reading them in another order would let old rows replace new ones. Files
        // that do not exist are passed over.
        for (const std::string& name : {path + ".2", path + ".1", path}) {
            if (std::filesystem::exists(name, ignored)) {
                load_file(name, storage, read);
            }
        }
    } catch (const std::exception& ex) {
        // A file of another kind: its header's bytes come back in Kea's message.
        throw UsageError{"cannot read the leases in " + path + ": " + printable(ex.what(), 200)};
    }
    read.leases.assign(storage.begin(), storage.end());
    return read;
}

LeaseRead leases_from_socket(const std::string& path, unsigned timeout_seconds) {
    const std::string answer = ask(path, "{ \"command\": \"lease4-get-all\" }", timeout_seconds);
    ConstElementPtr top;
    // The depth is checked before parsing because fromJSON recurses with each level, and a deeply
    // nested answer could exhaust the stack.
    if (json_nesting(answer) > MAX_NESTING) {
        throw UsageError{"the answer of " + path + " nests more than " + decimal(MAX_NESTING) +
                         " levels deep: it is no answer of Kea's"};
    }
    try {
        top = Element::fromJSON(answer);
    } catch (const std::exception& ex) {
        throw UsageError{"the answer of " + path + " is not JSON: " + printable(ex.what(), 200)};
    }
    // Kea answers a list when the command went through kea-ctrl-agent.
    if (top && top->getType() == Element::list && top->size() == 1) {
        top = top->get(0);
    }
    const ConstElementPtr result = top && top->getType() == Element::map ? top->get("result") : ConstElementPtr();
    if (!result || result->getType() != Element::integer) {
        throw UsageError{"unexpected answer from " + path + ": " + printable(answer, 200)};
    }
    const int64_t code = result->intValue();
    if (code == 3) {  // CONTROL_RESULT_EMPTY: no lease at all
        return LeaseRead{};
    }
    if (code != 0) {
        // The server's own "text" is preferred, and the raw answer stands in when there is none.
        // Code 2 is Kea's result for an unsupported command, hence the hint about the library that
        // supplies lease4-get-all.
        const ConstElementPtr text = top->get("text");
        throw UsageError{"lease4-get-all failed at " + path + ": " +
                         printable(text && text->getType() == Element::string ? text->stringValue() : answer, 200) +
                         (code == 2 ? " (load Kea's libdhcp_lease_cmds.so into the server)" : "")};
    }
    LeaseRead read;
    const ConstElementPtr arguments = top->get("arguments");
    const ConstElementPtr list = arguments ? arguments->get("leases") : ConstElementPtr();
    if (!list || list->getType() != Element::list) {
        throw UsageError{"unexpected answer from " + path + ": no \"leases\""};
    }
    // rows is raised before the conversion, so messages count leases from 1 and a skipped one
    // keeps its number. Nothing is merged by address here, unlike in load_file.
    for (const isc::data::ElementPtr& item : list->listValue()) {
        ++read.rows;
        try {
            read.leases.push_back(isc::dhcp::Lease4::fromElement(item));
        } catch (const std::exception& ex) {
            note_skipped(read, "lease " + decimal(read.rows) + " of the answer: " +
                                   printable(ex.what()));
        }
    }
    return read;
}

} // namespace qevlease::cmd
