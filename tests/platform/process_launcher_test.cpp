// Starting the external player: no shell, the arguments exactly as given,
// the system's text on failure, SIGTERM, and no zombies left behind.
#include "platform/process_launcher.h"

#include <gtest/gtest.h>

#include "polling.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace zelvo::platform {
namespace {

namespace fs = std::filesystem;
using zelvo::testing::wait_until;

class ProcessLauncher : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("zelvo-launch-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string script(const std::string& name, const std::string& body) {
        const fs::path p = dir_ / name;
        std::ofstream(p) << "#!/bin/sh\n" << body;
        ::chmod(p.c_str(), 0755);
        return p.string();
    }

    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    fs::path dir_;
};

TEST_F(ProcessLauncher, PassesTheArgumentUnchangedWithoutAShell) {
    const fs::path out = dir_ / "args.txt";
    const std::string player = script("player.sh", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out.string() + "'\n");
    // Characters a shell would act on arrive as they are.
    const std::string url = "http://h/a b;echo x|$(id)&'q\"";
    child_process p = launch(player, {url});
    ASSERT_TRUE(p.valid());
    ASSERT_TRUE(wait_until([&] { return !p.running(); }));
    EXPECT_EQ(read(out), url + "\n");
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(p.pid())));  // reaped, no zombie
}

TEST_F(ProcessLauncher, PlayerInheritsOnlyTheStandardStreams) {
    // A descriptor without close-on-exec, such as a socket a library opened.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const fs::path out = dir_ / "fds.txt";
    const std::string player = script("player.sh", "ls /proc/$$/fd > '" + out.string() + ".tmp'; mv '" +
                                                        out.string() + ".tmp' '" + out.string() + "'\n");
    [[maybe_unused]] child_process p = launch(player, {});  // kept until the listing is read
    ASSERT_TRUE(wait_until([&] { return fs::exists(out); }));
    ::close(fds[0]);
    ::close(fds[1]);
    std::istringstream listed(read(out));
    std::string fd;
    while (listed >> fd) {
        // The shell's own descriptors for the listing and the script are fine.
        if (fd == "0" || fd == "1" || fd == "2") continue;
        EXPECT_NE(fd, std::to_string(fds[0]));
        EXPECT_NE(fd, std::to_string(fds[1]));
    }
}

TEST_F(ProcessLauncher, FailuresCarryTheSystemsText) {
    struct failure_case {
        std::string program;
        std::errc code;
    };
    const std::vector<failure_case> cases = {
        {dir_.string(), std::errc::permission_denied},                 // a folder
        {(dir_ / "missing").string(), std::errc::no_such_file_or_directory},
        {"sh", std::errc::no_such_file_or_directory},                  // no PATH search
    };
    for (const auto& c : cases) {
        try {
            launch(c.program, {"http://x/"});
            ADD_FAILURE() << c.program << " started";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::make_error_code(c.code)) << c.program;
            EXPECT_EQ(e.code().message(), std::make_error_code(c.code).message());
        }
    }
}

TEST_F(ProcessLauncher, TerminateEndsARunningPlayerAndIsHarmlessAfterItEnded) {
    const std::string player = script("long.sh", "exec sleep 300\n");
    child_process p = launch(player, {"http://x/"});
    EXPECT_TRUE(p.running());
    EXPECT_TRUE(p.terminate());
    ASSERT_TRUE(wait_until([&] { return !p.running(); }));
    // Reaped: a second terminate sends nothing (the number may be reused).
    EXPECT_FALSE(p.terminate());
}

TEST_F(ProcessLauncher, ReapFinishedCollectsForgottenPlayers) {
    const std::string player = script("quick.sh", "exit 0\n");
    pid_t pid;
    {
        child_process p = launch(player, {"http://x/"});
        pid = p.pid();
    }  // forgotten, like a player left running on "Stop"
    ASSERT_TRUE(wait_until([&] {
        reap_finished();
        return !fs::exists("/proc/" + std::to_string(pid));
    }));
}

}  // namespace
}  // namespace zelvo::platform
