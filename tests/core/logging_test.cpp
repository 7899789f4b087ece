#include "core/logging.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

namespace zelvo {
namespace {

using testing::read_file;
using testing::temp_working_folder;

TEST(Logging, WritesOneLinePerRecordAtInfoAndAbove) {
    temp_working_folder folder;
    logging::configure_file("app.log");
    const auto& log = logging::get_logger("speech");
    log.debug("never written");
    log.info("Speech initialized: eSpeak NG");
    log.warning("careful");
    log.error("broken");
    log.critical("very broken");
    logging::get_logger("quorvel.config").info("Configuration saved to data/Zelvo.json");
    EXPECT_EQ(read_file("app.log"),
              "INFO:speech:Speech initialized: eSpeak NG\n"
              "WARNING:speech:careful\n"
              "ERROR:speech:broken\n"
              "CRITICAL:speech:very broken\n"
              "INFO:quorvel.config:Configuration saved to data/Zelvo.json\n");
    logging::close_file();
}

TEST(Logging, AppendsAcrossRunsAndFlushesAtOnce) {
    temp_working_folder folder;
    logging::configure_file("app.log");
    logging::get_logger("application").info("first run");
    // Flushed when logged: readable before the file is closed.
    EXPECT_EQ(read_file("app.log"), "INFO:application:first run\n");
    logging::close_file();
    logging::configure_file("app.log");
    logging::get_logger("application").info("second run");
    logging::close_file();
    EXPECT_EQ(read_file("app.log"), "INFO:application:first run\nINFO:application:second run\n");
}

TEST(Logging, InvalidUtf8BecomesReplacementCharacter) {
    temp_working_folder folder;
    logging::configure_file("app.log");
    logging::get_logger("gui.interface").info("Caf\xE9 FM");
    logging::close_file();
    EXPECT_EQ(read_file("app.log"), "INFO:gui.interface:Caf\xEF\xBF\xBD FM\n");
}

TEST(Logging, UnopenableFileThrows) {
    temp_working_folder folder;
    std::filesystem::create_directory("a-folder");
    EXPECT_THROW(logging::configure_file("a-folder"), std::system_error);
}

}  // namespace
}  // namespace zelvo
