// Helpers every test binary shares: files, folders and the debug log's text.
#ifndef QEVLEASE_TEST_SUPPORT_H
#define QEVLEASE_TEST_SUPPORT_H

#include "expected_texts.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace qevlease_test {

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

inline bool file_exists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

// A fresh folder under the temp directory, removed with the object.
class TempDir {
public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "qevlease-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~TempDir() {
        if (!path_.empty()) {
            std::error_code ignored;  // leftovers under /tmp are harmless
            std::filesystem::remove_all(path_, ignored);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The records of a debug log after its two start records (default logger
// name, hook enabled or disabled), which the log must begin with.
inline std::string records_after_start(const std::string& content) {
    for (bool enabled : {true, false}) {
        const std::string start = expected::start_records(expected::DEFAULT_LOGGER_NAME, enabled);
        if (content.compare(0, start.size(), start) == 0) {
            return content.substr(start.size());
        }
    }
    ADD_FAILURE() << "the debug log does not begin with the start records:\n" << content;
    return content;
}

} // namespace qevlease_test

#endif
