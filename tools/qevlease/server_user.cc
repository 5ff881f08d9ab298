#include "server_user.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace qevlease::cmd {

const char* const DEBIAN_SERVER_USER = "_kea";

namespace {

// What the hook's std::fstream::open(out | app) needs: write access to the
// file, or to its folder when the file does not exist yet.
bool may_write_here(const std::filesystem::path& file) {
    std::error_code ignored;
    if (std::filesystem::exists(file, ignored)) {
        return access(file.c_str(), W_OK) == 0;
    }
    std::filesystem::path folder = file.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    return access(folder.c_str(), W_OK | X_OK) == 0;
}

} // namespace

Access user_may_write(const std::string& user, const std::filesystem::path& file) {
    const passwd* entry = getpwnam(user.c_str());
    if (!entry) {
        return Access::NO_SUCH_USER;
    }
    const uid_t uid = entry->pw_uid;
    const gid_t gid = entry->pw_gid;
    if (geteuid() == uid && getegid() == gid) {
        return may_write_here(file) ? Access::WRITABLE : Access::NOT_WRITABLE;
    }
    if (geteuid() != 0) {
        return Access::UNTESTED;
    }
    int count = 64;
    std::vector<gid_t> groups(count);
    if (getgrouplist(user.c_str(), gid, groups.data(), &count) < 0) {
        groups.resize(count);
        getgrouplist(user.c_str(), gid, groups.data(), &count);
    }
    // A child takes on the user's identity (access() tests the real ids)
    // and answers through its exit status.
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(count, groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
            _exit(2);
        }
        _exit(may_write_here(file) ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) > 1) {
        return Access::UNTESTED;
    }
    return WEXITSTATUS(status) == 0 ? Access::WRITABLE : Access::NOT_WRITABLE;
}

} // namespace qevlease::cmd
