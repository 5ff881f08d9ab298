// Shared helpers for the library's tests.
#ifndef QEVLEASE_TEST_SUPPORT_H
#define QEVLEASE_TEST_SUPPORT_H

#include "kea_interface.h"

#include <cc/data.h>
#include <hooks/callout_manager.h>
#include <hooks/hooks_manager.h>
#include <hooks/library_handle.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace qevlease_test {

// The library never resets its state while it is mapped, and the tests link
// it in. Every case that changes the state runs in a forked child, which
// starts from the state as mapped; the parent only checks that the child
// passed (its failures are printed by the child's own gtest).
inline void in_fresh_process(const std::function<void()>& body) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Nothing may escape the child: an exception caught by gtest further
        // up would let the child go on running the parent's remaining tests.
        try {
            body();
        } catch (const std::exception& ex) {
            ADD_FAILURE() << "exception in the child: " << ex.what();
        } catch (...) {
            ADD_FAILURE() << "unknown exception in the child";
        }
        std::fflush(nullptr);
        // _exit: log4cplus (under Kea's logging) would wait at exit for
        // worker threads that a forked child does not have.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the case failed in its child process (see above)";
}

// Calls the library's load() with exactly these parameters, as the server
// would hand them over. Exceptions leave it as they leave load().
inline int load_with(const std::string& params_json) {
    isc::hooks::HookLibsCollection libraries;
    libraries.push_back(std::make_pair(std::string(PARAM_CARRIER_SO),
                                       isc::data::Element::fromJSON(params_json)));
    if (!isc::hooks::HooksManager::loadLibraries(libraries)) {
        ADD_FAILURE() << "the parameter carrier did not load";
        return -1;
    }
    boost::shared_ptr<isc::hooks::CalloutManager> manager(new isc::hooks::CalloutManager(1));
    isc::hooks::LibraryHandle handle(*manager, 1);
    return load(handle);
}

// The message of the isc::BadValue that load() throws, or "" when it returns.
inline std::string load_error(const std::string& params_json) {
    try {
        load_with(params_json);
    } catch (const isc::BadValue& ex) {
        return ex.what();
    }
    return "";
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

inline bool file_exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// A fresh folder under /tmp, removed with the object.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/qevlease-test-XXXXXX";
        const char* made = mkdtemp(pattern);
        path_ = made ? made : "";
    }
    ~TempDir() {
        if (!path_.empty()) {
            const std::string command = "rm -rf '" + path_ + "'";
            if (std::system(command.c_str()) != 0) {
                // Leftovers under /tmp are harmless.
            }
        }
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline std::string start_records(const std::string& logger = "kea-qevlease-dhcp4",
                                 const std::string& state = "ENABLED") {
    return "DEBUG> [KEA-DHCP4 STARTED]: " + logger + "\nDEBUG> qevlease hook: " + state + "\n";
}

const char* const CLOSING_RECORD = "DEBUG> [KEA-DHCP4 ENDED]\n\n";

} // namespace qevlease_test

#endif
