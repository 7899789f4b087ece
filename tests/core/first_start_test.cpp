// Starts the real executable in an empty folder on the test display.
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace zelvo {
namespace {

using testing::read_file;
using testing::temp_working_folder;

std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

TEST(FirstStart, CreatesDataFilesAndShowsTitledWindow) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: the test command runs this under Xvfb";
    temp_working_folder folder;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl(ZELVOTUNE_BINARY, ZELVOTUNE_BINARY, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string windows;
    for (int i = 0; i < 300 && windows.find("Zelvotune V0.53") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Only the child's own windows: GUI tests running beside this one
        // show main windows of the same title on the same display.
        windows = run("xdotool search --all --pid " + std::to_string(child) +
                      " --name 'Zelvotune V0\\.53' getwindowname %@ 2>/dev/null");
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    EXPECT_NE(windows.find("Zelvotune V0.53"), std::string::npos);
    EXPECT_EQ(read_file("data/Zelvo.json"), "{\n \"streams\": []\n}");
    struct stat st{};
    ASSERT_EQ(::stat("data/Zelvo.json", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(std::filesystem::exists("data/Zelvo.log"));
}

}  // namespace
}  // namespace zelvo
