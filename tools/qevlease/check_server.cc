#include "check_parts.h"

#include "check_kea.h"
#include "command_line.h"
#include "kea_compat.h"
#include "kea_model.h"
#include "parameters.h"
#include "server_user.h"

#include <filesystem>

namespace qevlease::cmd {

using isc::data::ConstElementPtr;
using isc::data::Element;

namespace {

// Keeps the last path component, so a library is recognised by its name whatever folder it is
// loaded from.
std::string file_name(const std::string& library) {
    return std::filesystem::path(library).filename().string();
}

// Gives the "place: " prefix of a message, or nothing when the element's place is unknown, so that
// a message never starts with a bare colon.
std::string at(const HookConfig& config, const ConstElementPtr& element) {
    const std::string place = place_of(config, element);
    return place.empty() ? "" : place + ": ";
}

} // namespace

void check_library_count(const HookConfig& config, Findings& findings) {
    if (config.entries.size() < 2) {
        return;
    }
    bool plain = false;
    bool threaded = false;
    for (const HookEntry& entry : config.entries) {
        plain = plain || file_name(entry.library) == LIBRARY_FILE;
        threaded = threaded || file_name(entry.library) == LIBRARY_FILE_MT;
    }
    // Two files are two libraries to the dynamic loader, each with its own
    // state: Kea loads both, and each steers the same clients by its own
    // parameters.
    if (plain && threaded) {
        findings.error(std::string(LIBRARY_FILE) + " and " + LIBRARY_FILE_MT +
                       " are both loaded: kea-dhcp4 runs two independent copies of the hook (two "
                       "QEVLEASE_LOADED, LOG_DUPLICATE_MESSAGE_ID), each steering the same "
                       "leases by its own parameters; load one of them (" + LIBRARY_FILE_MT +
                       " where multi-threading is on)");
        return;
    }
    findings.warn(decimal(config.entries.size()) + " entries load " + LIBRARY_FILE + " or " +
                  LIBRARY_FILE_MT + " into one server; they share one state and their "
                  "subnets add up");
}

void warn_about_library_paths(const HookConfig& config, Findings& findings) {
    if (!config.dhcp4) {
        return;
    }
    for (const HookEntry& entry : config.entries) {
        const std::string file = file_name(entry.library);
        if (compat::hook_folder_only) {
            // A bare name passes, as Kea then looks in its hook folder itself. A value with '/'
            // must have exactly that folder as its parent. The file check in check_kea.cc skips
            // paths outside the folder, so they are reported only here.
            if (entry.library.find('/') != std::string::npos && !in_kea_hook_folder(entry.library)) {
                findings.error(at(config, entry.library_element) + "the library path \"" +
                              entry.library + "\" is outside Kea's hook folder " + kea_hook_folder() +
                              ": this kea-dhcp4 loads hook libraries only from there (KEA_HOOKS_PATH "
                              "names another) and refuses the configuration (\"invalid path "
                              "specified\"); write " + kea_hook_folder() + "/" + file + ", or " +
                              file + " alone");
            }
        } else if (!entry.library.empty() && entry.library[0] != '/') {
            // Reached only where Kea does not confine libraries to its folder. Bare names are
            // covered too, because dlopen does not search the hook folder for them. This is a
            // warning, not an error, as the lookup may still succeed.
            findings.warn(at(config, entry.library_element) + "the library path \"" + entry.library +
                          "\" is relative: kea-dhcp4 hands it to dlopen as written, which looks "
                          "for a bare name in the system's library folders and opens a path with "
                          "'/' from the folder the server runs in, never from Kea's hook folder; "
                          "write the full path, " QEVLEASE_HOOKS_DIR "/" + file);
        }
    }
}

void check_multi_threading(const HookConfig& config, Findings& findings) {
    if (!config.dhcp4) {
        return;
    }
    // The variant declares multi-threading compatibility; the plain library
    // does not, and Kea refuses to load it into a multi-threaded server.
    const HookEntry* plain = nullptr;
    for (const HookEntry& entry : config.entries) {
        // The exact file name decides, so the multi-threaded variant under its own name does not
        // match. One plain library is enough for the refusal, hence the stop at the first.
        if (file_name(entry.library) == LIBRARY_FILE) {
            plain = &entry;
            break;
        }
    }
    if (!plain) {
        return;
    }
    const ConstElementPtr threading = config.dhcp4->get("multi-threading");
    // The type is tested first because get() by name throws on an element that is not a map. A
    // missing or malformed section leaves `enable` null, which is then treated like an unset
    // value.
    const ConstElementPtr enable =
        threading && threading->getType() == Element::map ? threading->get("enable-multi-threading")
                                                          : ConstElementPtr();
    const std::string fix = std::string("; set it to false, or load ") + LIBRARY_FILE_MT +
                            ", the library built for multi-threaded servers, in place of " +
                            LIBRARY_FILE;
    if (enable && enable->getType() == Element::boolean && enable->boolValue()) {
        findings.error(at(config, enable) + "\"multi-threading\" / \"enable-multi-threading\" is "
                       "true: " + std::string(LIBRARY_FILE) +
                       " is not multi-threading compatible, so kea-dhcp4 refuses the configuration "
                       "(HOOKS_LIBRARY_MULTI_THREADING_NOT_COMPATIBLE)" + fix);
    } else if (compat::threads_by_default && !(enable && enable->getType() == Element::boolean)) {
        // No place is given, since there may be no element to point at. An explicit false reaches
        // neither error, whatever the build's default is.
        findings.error("\"multi-threading\" / \"enable-multi-threading\" is not set: this "
                       "kea-dhcp4 enables multi-threading by default, and " +
                       std::string(LIBRARY_FILE) +
                       " is not multi-threading compatible, so kea-dhcp4 refuses the configuration "
                       "(HOOKS_LIBRARY_MULTI_THREADING_NOT_COMPATIBLE)" + fix);
    }
}

// The hook opens the debug log for appending when it loads; if it cannot,
// its load fails and the server refuses the configuration.
void check_debug_log(const Config& settings, const std::string& user, Findings& findings) {
    const std::string& path = settings.log_path;
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    std::error_code ignored;
    if (path.empty() || !std::filesystem::is_directory(folder, ignored)) {
        findings.error("the debug log " + path + " cannot be created (no folder " + folder.string() +
                       "): the hook's load would fail");
        return;
    }
    const std::string name = qevlease::PARAMETERS[qevlease::PARAM_DEBUG_LOGFILE].name;
    // Writable as a folder is no file the hook can append to.
    if (std::filesystem::is_directory(path, ignored)) {
        const std::string file = path + (path.back() == '/' ? "" : "/") + "kea-qevlease-dhcp4-debug.log";
        findings.error("the debug log " + path + " is a directory: the hook's load would fail "
                       "(QEVLEASE_DEBUG_LOG_OPEN_FAILED cannot open the debug log " + path +
                       ": Is a directory); set \"" + name + "\" to a file, such as " + file);
        return;
    }
    const bool is_default = path == qevlease::DEFAULT_DEBUG_LOGFILE;
    switch (user_may_write(user, path)) {
    case Access::WRITABLE:
        break;
    case Access::NOT_WRITABLE: {
        // The fix: a file the server's user owns, or, for the default (in
        // /var/log itself, which Debian's AppArmor profile keeps kea-dhcp4
        // from), a file in Kea's own log folder.
        const std::string elsewhere = "set \"" + name + "\" to a file under /var/log/kea/, such as " +
                                      qevlease::PARAMETERS[qevlease::PARAM_DEBUG_LOGFILE].example;
        const bool exists = std::filesystem::exists(path, ignored);
        const std::string fix =
            is_default ? elsewhere
                       : (exists ? "chown " + user + " " + path
                                 : "install -o " + user + " -m 640 /dev/null " + path) +
                             ", or " + elsewhere;
        findings.error("the server's user " + user + " cannot write the debug log " + path +
                       ": the hook's load would fail" +
                       (is_default ? "; it is the default, as \"" + name + "\" is not set" : "") +
                       "; fix: " + fix + " (--user USER checks as another server user)");
        break;
    }
    case Access::NO_SUCH_USER:
        findings.note("there is no user " + user + " here: whether the server may write the debug log " +
                      path + " was not tested (--user names the server's user)");
        break;
    case Access::UNTESTED:
        findings.note("whether the user " + user + " may write the debug log " + path +
                      " was not tested: that needs root");
        break;
    }
}

} // namespace qevlease::cmd
