// A store fixture: every folder the store reads or writes lies in a fresh
// temporary folder, and the log goes to a file there.
#pragma once

#include "core/logging.h"
#include "quorvel/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quorvel::testing {

namespace fs = std::filesystem;

// Redirects the process-wide configuration homes and the log before each test and clears them
// afterwards, so that tests can compare stored files and log lines exactly. The paths given out by
// options, target, site_file and user_file derive from dir_, so SetUp has to run before a store is
// built from them. The static helpers work on plain files, while the log helpers read the file
// that SetUp opened.
class store_test : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X in place, so the pattern must be a writable array and dir_
        // can be taken from it only after the call.
        char pattern[] = "/tmp/quorvel-test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        Config::set_site_config_home((dir_ / "site").string());
        Config::set_user_config_home((dir_ / "user").string());
        zelvo::logging::configure_file((dir_ / "test.log").string());
    }

    void TearDown() override {
        // The log file lies inside dir_, so it is closed before the folder is removed.
        zelvo::logging::close_file();
        Config::set_site_config_home(std::nullopt);
        Config::set_user_config_home(std::nullopt);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

public:
    config_options options(bool autosave = true, bool save_on_exit = false) const {
        return {.name = "Zelvo", .save_on_exit = save_on_exit, .autosave = autosave,
                .custom_path = (dir_ / "data").string()};
    }

    fs::path data_dir() const { return dir_ / "data"; }
    fs::path target() const { return dir_ / "data" / "Zelvo.json"; }
    fs::path site_file() const { return dir_ / "site" / "Zelvo" / "config.json"; }
    fs::path user_file() const { return dir_ / "user" / "Zelvo" / "config.json"; }

    static std::string slurp(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        // A file that cannot be opened yields an empty string, not an exception.
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    static void write(const fs::path& path, const std::string& content) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }

    static unsigned mode_of(const fs::path& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return 0;
        // The mask drops the file type bits, so a regular file reads as 0600 and not 0100600.
        return st.st_mode & 07777;
    }

    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        std::istringstream in(slurp(dir_ / "test.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    std::size_t count_log(const std::string& line) const {
        std::size_t n = 0;
        for (const auto& l : log_lines()) n += l == line;
        return n;
    }

    // Names in `folder` that start with `prefix`.
    static std::vector<std::string> names_starting(const fs::path& folder, const std::string& prefix) {
        std::vector<std::string> out;
        std::error_code ec;
        // With the error code a missing folder gives an empty loop instead of an exception.
        for (const auto& e : fs::directory_iterator(folder, ec)) {
            const std::string name = e.path().filename().string();
            if (name.rfind(prefix, 0) == 0) out.push_back(name);
        }
        return out;
    }

    // The one copy of the save target kept beside it: same bytes, owner-only.
    fs::path only_kept_copy(const std::string& content) const {
        const auto copies = names_starting(data_dir(), "Zelvo.json.broken-");
        EXPECT_EQ(copies.size(), 1u);
        // EXPECT_EQ above lets the method go on, so this check keeps copies[0] from being read in
        // an empty list.
        if (copies.empty()) return {};
        const fs::path copy = data_dir() / copies[0];
        EXPECT_EQ(slurp(copy), content);
        EXPECT_EQ(mode_of(copy), 0600u);
        return copy;
    }

    fs::path dir_;
};

}  // namespace quorvel::testing
