/*
 * Runs kea-dhcp4 -t on a configuration and cuts the syntax error out of what it prints.
 * kea_syntax_error chooses the binary and puts standard input into a temporary file; run_check
 * starts the child and gathers its output under a time limit. A binary that cannot run, a timeout
 * and output without a syntax error all give "", so callers need a message of their own for that
 * case.
 */
#include "kea_syntax.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

extern char** environ;

namespace qevlease::cmd {
namespace {

const char* const DEFAULT_KEA_DHCP4 = "/usr/sbin/kea-dhcp4";
// A parse ends well inside this; a server that hangs must not hang the command.
constexpr auto KEA_TIME_LIMIT = std::chrono::seconds(10);
const std::string_view FAILED_HEAD = "Syntax check failed with: ";

// The output of `binary -t path` (both streams), or "" when it cannot run
// or outlives KEA_TIME_LIMIT.
std::string run_check(const std::string& binary, const std::string& path) {
    int out[2];
    // Close-on-exec drops both pipe ends from the child at exec, while the dup2 copies on its
    // standard output and error lack the flag and survive.
    if (pipe2(out, O_CLOEXEC) != 0) {
        return "";
    }
    const pid_t pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        return "";
    }
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        // The child reads from /dev/null so that it cannot consume the command's own standard
        // input.
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
        }
        // No lock file for Kea's logging: the check must leave nothing behind.
        setenv("KEA_LOCKFILE_DIR", "none", 1);
        execl(binary.c_str(), binary.c_str(), "-t", path.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and the stdio buffers
        // copied from the parent, which would otherwise be written twice.
        _exit(127);
    }
    // The parent must give up its write end, or read would never see end of file after the child
    // exits.
    close(out[1]);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + KEA_TIME_LIMIT;
    bool ended = false;
    while (!ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd wait_for{out[0], POLLIN, 0};
        // The time left is worked out anew each round, so a child that keeps printing slowly
        // cannot stretch the limit. A timeout or a poll error leaves `ended` false.
        if (left.count() <= 0 || poll(&wait_for, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char buffer[4096];
        const ssize_t n = read(out[0], buffer, sizeof(buffer));
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
        } else {
            ended = true;
        }
    }
    close(out[0]);
    // The kill must come before waitpid, which would otherwise block on a hanging child. Partial
    // output is dropped, so a cut-off message is never reported.
    if (!ended) {
        kill(pid, SIGKILL);
        text.clear();
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return text;
}

} // namespace

std::string kea_syntax_error(const std::string& name, const std::string& text) {
    const char* configured = std::getenv("QEVLEASE_KEA_DHCP4");
    // Setting the variable to an empty string turns the check off: the binary's name is then empty
    // and the function returns "".
    const std::string binary = configured ? configured : DEFAULT_KEA_DHCP4;
    if (binary.empty() || access(binary.c_str(), X_OK) != 0) {
        return "";
    }
    // Standard input is handed over in a file of its own, named back below.
    std::string path = name;
    std::string temporary;
    if (name == "<stdin>") {
        // mkstemp writes the chosen name over the X's in this array, so the path is copied from it
        // only after the call.
        char pattern[] = "/tmp/qevlease-stdin.XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd < 0) {
            return "";
        }
        temporary = path = pattern;
        const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        if (!written) {
            unlink(temporary.c_str());
            return "";
        }
    }
    const std::string output = run_check(binary, path);
    if (!temporary.empty()) {
        unlink(temporary.c_str());
    }
    const size_t at = output.find(FAILED_HEAD);
    if (at == std::string::npos) {
        return "";
    }
    std::string message = output.substr(at + FAILED_HEAD.size());
    message = message.substr(0, message.find('\n'));
    // Kea puts the same head before errors in settings that parse well. Only these three kinds
    // count as syntax errors; others give "".
    if (message.find("syntax error") == std::string::npos &&
        message.find("Comment not closed") == std::string::npos &&
        message.find("nested include") == std::string::npos) {
        return "";
    }
    // Puts "<stdin>" back wherever the message names the temporary file. Without such a file the
    // search starts at npos and the loop does not run.
    for (size_t k = temporary.empty() ? std::string::npos : message.find(temporary);
         k != std::string::npos; k = message.find(temporary, k)) {
        message.replace(k, temporary.size(), name);
    }
    return message;
}

} // namespace qevlease::cmd
