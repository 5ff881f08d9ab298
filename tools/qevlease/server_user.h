// Whether the user kea-dhcp4 runs as may write a file: asked as that user,
// so that owners, groups and modes along the whole path count as they will
// for the server.
#ifndef QEVLEASE_SERVER_USER_H
#define QEVLEASE_SERVER_USER_H

#include <filesystem>
#include <string>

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

} // namespace qevlease::cmd

#endif
