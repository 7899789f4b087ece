// A fresh temporary folder, made the working folder for the test's lifetime.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace zelvo::testing {

class temp_working_folder {
public:
    temp_working_folder() {
        char pattern[] = "/tmp/zelvo-test.XXXXXX";
        path_ = ::mkdtemp(pattern);
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(path_);
        // Keep the user's own configuration out of the tests.
        ::setenv("XDG_CONFIG_HOME", (path_ / "xdg").c_str(), 1);
    }
    ~temp_working_folder() {
        std::filesystem::current_path(previous_);
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::filesystem::path previous_;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace zelvo::testing
