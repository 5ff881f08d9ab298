// The server as Debian's kea-dhcp4-server service runs it: as which user,
// with which environment. Whether that user may write a file is asked as
// that user, so that owners, groups and modes along the whole path count as
// they will for the server.
#ifndef QEVLEASE_SERVER_USER_H
#define QEVLEASE_SERVER_USER_H

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qevlease::cmd {

// Debian's kea-dhcp4-server service runs kea-dhcp4 as this user.
extern const char* const DEBIAN_SERVER_USER;

enum class Access {
    WRITABLE,      // the user may append to the file, or create it in its folder
    NOT_WRITABLE,
    NO_SUCH_USER,
    UNTESTED,      // asking as another user needs root
};

Access user_may_write(const std::string& user, const std::filesystem::path& file);

// Who a child of the command runs as to act for the server's user: that
// user where the command may become it (as root, or as that user already),
// else the command's own user.
struct Identity {
    std::string name;  // the user's name, as messages give it
    bool is_server_user = false;
    bool switches = false;  // the child takes on the ids below
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};
Identity identity_for(const std::string& user);

// In a child: takes on `identity`'s ids; false when that fails.
bool become(const Identity& identity);

// The NAME=VALUE settings of the service unit's Environment= lines (the
// unit file, then its drop-ins in /etc), in the order systemd applies them.
// QEVLEASE_SYSTEMD_DIR names another folder to read in place of
// /etc/systemd/system and the others.
std::vector<std::string> unit_environment();

} // namespace qevlease::cmd

#endif
