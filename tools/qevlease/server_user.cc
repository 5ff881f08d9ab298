#include "server_user.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace qevlease::cmd {

const char* const DEBIAN_SERVER_USER = "_kea";

namespace {

const char* const UNIT = "kea-dhcp4-server.service";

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

// The words of an Environment= value: blank-separated, double quotes
// keeping blanks inside one.
void add_assignments(const std::string& value, std::vector<std::string>& settings) {
    if (value.find_first_not_of(" \t") == std::string::npos) {
        settings.clear();  // an empty assignment resets the list
        return;
    }
    std::string word;
    bool quoted = false;
    bool any = false;
    for (const char c : value + ' ') {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (any && word.find('=') != std::string::npos) {
                settings.push_back(word);
            }
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
}

void read_unit_file(const std::filesystem::path& file, std::vector<std::string>& settings) {
    std::ifstream in(file);
    const std::string key = "Environment=";
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key, 0) == 0) {
            add_assignments(line.substr(key.size()), settings);
        }
    }
}

} // namespace

Identity identity_for(const std::string& user) {
    Identity identity;
    const passwd* own = getpwuid(geteuid());
    identity.name = own ? own->pw_name : std::to_string(geteuid());
    const passwd* entry = getpwnam(user.c_str());
    if (!entry || (geteuid() != 0 && geteuid() != entry->pw_uid)) {
        return identity;
    }
    identity.name = user;
    identity.is_server_user = true;
    identity.uid = entry->pw_uid;
    identity.gid = entry->pw_gid;
    identity.switches = geteuid() != entry->pw_uid || getegid() != entry->pw_gid;
    int count = 64;
    identity.groups.resize(static_cast<size_t>(count));
    if (getgrouplist(user.c_str(), identity.gid, identity.groups.data(), &count) < 0) {
        identity.groups.resize(static_cast<size_t>(count));
        getgrouplist(user.c_str(), identity.gid, identity.groups.data(), &count);
    }
    identity.groups.resize(static_cast<size_t>(count));
    return identity;
}

bool become(const Identity& identity) {
    return !identity.switches ||
           (setgroups(identity.groups.size(), identity.groups.data()) == 0 &&
            setgid(identity.gid) == 0 && setuid(identity.uid) == 0);
}

Access user_may_write(const std::string& user, const std::filesystem::path& file) {
    if (!getpwnam(user.c_str())) {
        return Access::NO_SUCH_USER;
    }
    const Identity identity = identity_for(user);
    if (!identity.is_server_user) {
        return Access::UNTESTED;
    }
    if (!identity.switches) {
        return may_write_here(file) ? Access::WRITABLE : Access::NOT_WRITABLE;
    }
    // A child takes on the user's identity (access() tests the real ids)
    // and answers through its exit status.
    const pid_t child = fork();
    if (child == 0) {
        _exit(!become(identity) ? 2 : may_write_here(file) ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) > 1) {
        return Access::UNTESTED;
    }
    return WEXITSTATUS(status) == 0 ? Access::WRITABLE : Access::NOT_WRITABLE;
}

std::vector<std::string> unit_environment() {
    std::vector<std::string> settings;
    // QEVLEASE_SYSTEMD_DIR stands for /etc/systemd/system, alone (tests).
    const char* configured = std::getenv("QEVLEASE_SYSTEMD_DIR");
    const std::string etc = configured ? configured : "/etc/systemd/system";
    std::vector<std::string> folders = {etc};
    if (!configured) {
        folders.insert(folders.end(),
                       {"/run/systemd/system", "/usr/lib/systemd/system", "/lib/systemd/system"});
    }
    // The first folder holding the unit wins; drop-ins add to it.
    for (const std::string& folder : folders) {
        const std::filesystem::path file = std::filesystem::path(folder) / UNIT;
        std::error_code ignored;
        if (std::filesystem::is_regular_file(file, ignored)) {
            read_unit_file(file, settings);
            break;
        }
    }
    std::vector<std::filesystem::path> drop_ins;
    std::error_code ignored;
    for (const auto& item : std::filesystem::directory_iterator(
             std::filesystem::path(etc) / (std::string(UNIT) + ".d"), ignored)) {
        if (item.path().extension() == ".conf") {
            drop_ins.push_back(item.path());
        }
    }
    std::sort(drop_ins.begin(), drop_ins.end());
    for (const std::filesystem::path& file : drop_ins) {
        read_unit_file(file, settings);
    }
    return settings;
}

} // namespace qevlease::cmd
