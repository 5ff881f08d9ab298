#include "lease_source.h"

#include "command_line.h"

#include <cc/data.h>
#include <dhcpsrv/csv_lease_file4.h>
#include <dhcpsrv/lease_file_loader.h>
#include <dhcpsrv/memfile_lease_storage.h>
#include <log/logger_support.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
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
    int fd;
    ~Descriptor() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

std::string ask(const std::string& path, const std::string& command) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        throw UsageError{"the socket path " + path + " is too long"};
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const Descriptor socket_fd{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (socket_fd.fd < 0 ||
        connect(socket_fd.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        throw UsageError{"cannot connect to " + path + ": " + std::strerror(errno)};
    }
    // A bounded wait: a server that never answers ends the audit, not hangs it.
    const timeval timeout{30, 0};
    setsockopt(socket_fd.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    for (size_t sent = 0; sent < command.size();) {
        const ssize_t n = send(socket_fd.fd, command.data() + sent, command.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            throw UsageError{"cannot send to " + path + ": " + std::strerror(errno)};
        }
        sent += static_cast<size_t>(n);
    }
    std::string answer;
    char buffer[65536];
    for (;;) {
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

std::vector<Lease4Ptr> leases_from_csv(const std::string& path) {
    quiet_kea_logging();
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(path, ignored) || !std::ifstream(path)) {
        throw UsageError{"cannot read " + path + ": " +
                         std::strerror(errno ? errno : ENOENT)};
    }
    isc::dhcp::Lease4Storage storage;
    try {
        for (const std::string& name : {path + ".2", path + ".1", path}) {
            if (!std::filesystem::exists(name, ignored)) {
                continue;
            }
            isc::dhcp::CSVLeaseFile4 file(name);
            isc::dhcp::LeaseFileLoader::load<isc::dhcp::Lease4>(file, storage);
        }
    } catch (const std::exception& ex) {
        throw UsageError{"cannot read the leases in " + path + ": " + ex.what()};
    }
    return std::vector<Lease4Ptr>(storage.begin(), storage.end());
}

std::vector<Lease4Ptr> leases_from_socket(const std::string& path) {
    const std::string answer = ask(path, "{ \"command\": \"lease4-get-all\" }");
    ConstElementPtr top;
    try {
        top = Element::fromJSON(answer);
    } catch (const std::exception& ex) {
        throw UsageError{"the answer of " + path + " is not JSON: " + ex.what()};
    }
    // Kea answers a list when the command went through kea-ctrl-agent.
    if (top && top->getType() == Element::list && top->size() == 1) {
        top = top->get(0);
    }
    const ConstElementPtr result = top && top->getType() == Element::map ? top->get("result") : ConstElementPtr();
    if (!result || result->getType() != Element::integer) {
        throw UsageError{"unexpected answer from " + path + ": " + answer};
    }
    const int64_t code = result->intValue();
    if (code == 3) {  // CONTROL_RESULT_EMPTY: no lease at all
        return {};
    }
    if (code != 0) {
        const ConstElementPtr text = top->get("text");
        throw UsageError{"lease4-get-all failed at " + path + ": " +
                         (text && text->getType() == Element::string ? text->stringValue() : answer) +
                         (code == 2 ? " (load Kea's libdhcp_lease_cmds.so into the server)" : "")};
    }
    std::vector<Lease4Ptr> leases;
    const ConstElementPtr arguments = top->get("arguments");
    const ConstElementPtr list = arguments ? arguments->get("leases") : ConstElementPtr();
    if (!list || list->getType() != Element::list) {
        throw UsageError{"unexpected answer from " + path + ": no \"leases\""};
    }
    for (const isc::data::ElementPtr& item : list->listValue()) {
        try {
            leases.push_back(isc::dhcp::Lease4::fromElement(item));
        } catch (const std::exception& ex) {
            throw UsageError{"a lease in the answer of " + path + " is unreadable: " + ex.what()};
        }
    }
    return leases;
}

} // namespace qevlease::cmd
