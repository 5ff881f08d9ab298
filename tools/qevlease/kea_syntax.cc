#include "kea_syntax.h"

#include "server_user.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

struct Run {
    bool ended = false;  // within KEA_TIME_LIMIT
    int status = -1;     // the exit status, or -1
    std::string output;  // both streams
};

// Runs `binary -t path`, as `identity` with `environment` added when given.
Run run_check(const std::string& binary, const std::string& path,
              const Identity* identity = nullptr,
              const std::vector<std::string>& environment = {}) {
    int out[2];
    Run run;
    if (pipe2(out, O_CLOEXEC) != 0) {
        return run;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        return run;
    }
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
        }
        for (const std::string& setting : environment) {
            putenv(const_cast<char*>(setting.c_str()));  // the child's own copy
        }
        // No lock file for Kea's logging: the check must leave nothing behind.
        setenv("KEA_LOCKFILE_DIR", "none", 1);
        if (identity && !become(*identity)) {
            _exit(126);
        }
        execl(binary.c_str(), binary.c_str(), "-t", path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string& text = run.output;
    const auto deadline = std::chrono::steady_clock::now() + KEA_TIME_LIMIT;
    bool& ended = run.ended;
    while (!ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd wait_for{out[0], POLLIN, 0};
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
    if (!ended) {
        kill(pid, SIGKILL);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        run.status = WEXITSTATUS(status);
    }
    return run;
}

// The binary to ask: QEVLEASE_KEA_DHCP4, else Debian's; "" when not there.
std::string kea_binary() {
    const char* configured = std::getenv("QEVLEASE_KEA_DHCP4");
    const std::string binary = configured ? configured : DEFAULT_KEA_DHCP4;
    return !binary.empty() && access(binary.c_str(), X_OK) == 0 ? binary : "";
}

// The file kea-dhcp4 is given for `name`: standard input is handed over in a
// file of its own (owned by `owner` when the child switches to it), which
// the destructor removes; messages name it back as `name`.
class Staged {
public:
    Staged(const std::string& name, const std::string& text, const Identity* owner)
        : name_(name), path_(name) {
        if (name != "<stdin>") {
            return;
        }
        char pattern[] = "/tmp/qevlease-stdin.XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd < 0) {
            path_.clear();
            return;
        }
        temporary_ = path_ = pattern;
        const bool written =
            write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            (!owner || !owner->switches || fchown(fd, owner->uid, owner->gid) == 0);
        close(fd);
        if (!written) {
            path_.clear();
        }
    }
    ~Staged() {
        if (!temporary_.empty()) {
            unlink(temporary_.c_str());
        }
    }
    const std::string& path() const { return path_; }  // "" when it could not be written
    std::string named_back(std::string message) const {
        for (size_t k = temporary_.empty() ? std::string::npos : message.find(temporary_);
             k != std::string::npos; k = message.find(temporary_, k)) {
            message.replace(k, temporary_.size(), name_);
        }
        return message;
    }

private:
    std::string name_;
    std::string path_;
    std::string temporary_;
};

// The line after `head` in `output`, or "".
std::string line_after(const std::string& output, std::string_view head) {
    const size_t at = output.find(head);
    if (at == std::string::npos) {
        return "";
    }
    const std::string message = output.substr(at + head.size());
    return message.substr(0, message.find('\n'));
}

// What kea-dhcp4 -t gives as its reason to refuse: its verdict line, else
// its last line that is not a log line, else its last error logged.
std::string refusal_of(const Run& run) {
    for (const std::string_view head : {FAILED_HEAD, std::string_view("Error encountered: ")}) {
        const std::string line = line_after(run.output, head);
        if (!line.empty()) {
            return line;
        }
    }
    std::string plain;
    std::string logged;
    size_t from = 0;
    while (from < run.output.size()) {
        const size_t end = std::min(run.output.find('\n', from), run.output.size());
        const std::string line = run.output.substr(from, end - from);
        from = end + 1;
        const size_t tag = line.find("] ");
        if (line.find(" ERROR [") != std::string::npos && tag != std::string::npos) {
            logged = line.substr(tag + 2);
        } else if (!line.empty() && line.find(" INFO  [") == std::string::npos &&
                   line.find(" WARN  [") == std::string::npos) {
            plain = line;
        }
    }
    return !plain.empty() ? plain : !logged.empty() ? logged
                                                     : "exit status " + std::to_string(run.status);
}

} // namespace

std::string kea_syntax_error(const std::string& name, const std::string& text) {
    const std::string binary = kea_binary();
    if (binary.empty()) {
        return "";
    }
    const Staged staged(name, text, nullptr);
    if (staged.path().empty()) {
        return "";
    }
    const Run run = run_check(binary, staged.path());
    const std::string message = run.ended ? line_after(run.output, FAILED_HEAD) : "";
    if (message.find("syntax error") == std::string::npos &&
        message.find("Comment not closed") == std::string::npos &&
        message.find("nested include") == std::string::npos) {
        return "";
    }
    return staged.named_back(message);
}

KeaVerdict kea_check(const std::string& name, const std::string& text, const std::string& user) {
    KeaVerdict verdict;
    const std::string binary = kea_binary();
    if (binary.empty()) {
        const char* configured = std::getenv("QEVLEASE_KEA_DHCP4");
        verdict.text = std::string(configured ? configured : DEFAULT_KEA_DHCP4) +
                       " is not installed";
        return verdict;
    }
    const Identity identity = identity_for(user);
    verdict.user = identity.name;
    const Staged staged(name, text, &identity);
    if (staged.path().empty()) {
        verdict.text = "standard input could not be handed over in a file";
        return verdict;
    }
    const Run run = run_check(binary, staged.path(), &identity, unit_environment());
    if (!run.ended) {
        verdict.text = "no verdict within " + std::to_string(KEA_TIME_LIMIT.count()) + " s";
    } else if (run.status == 126 || run.status == 127 || run.status < 0) {
        verdict.text = binary + " could not be run as " + identity.name;
    } else {
        verdict.outcome = run.status == 0 ? KeaVerdict::ACCEPTED : KeaVerdict::REFUSED;
        verdict.text = run.status == 0 ? "" : staged.named_back(refusal_of(run));
    }
    return verdict;
}

} // namespace qevlease::cmd
