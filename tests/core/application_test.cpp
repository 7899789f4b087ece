/*
 * Builds the application object in throwaway working folders and checks the files it leaves there,
 * its station list and its way of ending. Paths such as data/Zelvo.json are relative, so each test
 * sets up the folder first and writes any stored settings before the object is constructed. The
 * tests that run in-process close the log before the folder is removed.
 */
#include "core/application.h"
#include "core/logging.h"
#include "library_suppressions.h"  // once per test program
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

namespace zelvo {
namespace {

using testing::read_file;
using testing::temp_working_folder;

// The engine plays on "No sound" so the tests need no sound server.
void store_silent_device() {
    std::filesystem::create_directories("data");
    std::ofstream("data/Zelvo.json") << "{\n \"device\": 0\n}";
}

TEST(Application, FirstStartCreatesDataFolderLogAndConfiguration) {
    temp_working_folder folder;
    {
        // The inner scope destroys the application before the files are read, so what its
        // destructor writes is checked too.
        application app;
        EXPECT_EQ(app.path(), "data");
        EXPECT_EQ(app.name + " V" + app.version, "Zelvotune V0.53");
        EXPECT_EQ(app.window(), nullptr);
    }
    logging::close_file();
    ASSERT_TRUE(std::filesystem::is_directory("data"));
    EXPECT_EQ(read_file("data/Zelvo.json"), "{\n \"streams\": []\n}");
    struct stat st{};
    ASSERT_EQ(::stat("data/Zelvo.json", &st), 0);
    // st_mode also holds the file type; the mask leaves the permission bits, which must be read
    // and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(read_file("data/Zelvo.log").find("INFO:quorvel.config:Configuration saved to data/Zelvo.json\n"),
              std::string::npos);
}

TEST(Application, StoredStationsAreNotRewrittenAtStart) {
    temp_working_folder folder;
    std::filesystem::create_directories("data");
    const std::string stored = "{\n \"device\": 0,\n \"streams\": [\n  {\n   \"name\": \"A\",\n   \"url\": \"http://a/\"\n  }\n ]\n}";
    std::ofstream("data/Zelvo.json") << stored;
    application app;
    // Compares bytes, so even a save of equal settings in another layout would fail.
    EXPECT_EQ(read_file("data/Zelvo.json"), stored);
    EXPECT_FALSE(std::filesystem::exists("data/Zelvo.json.bak"));
    EXPECT_EQ(read_file("data/Zelvo.log").find("Configuration saved"), std::string::npos);
    logging::close_file();
}

TEST(Application, StationLookupAndAdd) {
    temp_working_folder folder;
    store_silent_device();
    application app;
    app.add_stream("Jazz", "http://one/");
    app.add_stream("Rock", "http://two/");
    app.add_stream("Jazz", "http://three/");  // names need not be unique

    // The entry is in the file as soon as add_stream returns.
    const auto saved = quorvel::json::parse(read_file("data/Zelvo.json"));
    ASSERT_EQ(saved["streams"].size(), 3u);
    EXPECT_EQ(saved["streams"][2].dump(), R"({"name":"Jazz","url":"http://three/"})");

    // With two stations named Jazz the lookup returns the one added first, not the third entry.
    auto jazz = app.get_stream("Jazz");
    ASSERT_TRUE(jazz.has_value());
    EXPECT_EQ((*jazz)["url"], "http://one/");
    EXPECT_EQ(app.find_stream("Rock"), 1);
    EXPECT_FALSE(app.get_stream("jazz").has_value());
    EXPECT_EQ(app.find_stream("Blues"), -1);
    logging::close_file();
}

TEST(Application, MissingOutputDeviceFallsBackToNoSound) {
    temp_working_folder folder;
    std::filesystem::create_directories("data");
    std::ofstream("data/Zelvo.json") << "{\n \"device\": 4242,\n \"streams\": []\n}";
    {
        application app;
        EXPECT_EQ(app.streamer().get_device(), std::optional<int>(0));
        // Playback falls back to device 0, yet the stored choice of 4242 stays in the
        // configuration.
        EXPECT_EQ(app.config().get("device"), 4242);
    }
    logging::close_file();
}

TEST(ApplicationDeathTest, StopEndsWithStatusZeroAndSkipsExitHandlers) {
    temp_working_folder folder;
    store_silent_device();
    // The statement runs in a child process, so the exit handler is registered there alone; if
    // stop() returned, the death test would fail.
    EXPECT_EXIT(
        {
            std::atexit([] { std::ofstream("exit-handler-ran") << "ran"; });
            application app;
            app.stop();
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(std::filesystem::exists("exit-handler-ran"));
}

}  // namespace
}  // namespace zelvo
