/*
 * Sends records through named loggers to app.log in a fresh folder and compares the file byte for
 * byte with the expected lines. The path is relative, so the folder has to be set up before
 * configure_file. Tests that opened a log close it before their folder goes away.
 */
#include "core/logging.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

namespace zelvo {
namespace {

using testing::read_file;
using testing::temp_working_folder;
using namespace std::string_literals;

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
    // Read while the log is still open, so the records must already be flushed. The debug record
    // is absent because it lies below INFO.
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
    // 0xE9 opens a three-byte UTF-8 sequence, but a space follows instead of a continuation byte.
    // That one byte becomes U+FFFD (EF BF BD) and the space stays.
    logging::get_logger("gui.interface").info("Caf\xE9 FM");
    logging::close_file();
    EXPECT_EQ(read_file("app.log"), "INFO:gui.interface:Caf\xEF\xBF\xBD FM\n");
}

// Texts from servers (URLs, error replies) reach the log: a control character
// in them must not start a line of its own that looks like another record.
TEST(Logging, ControlCharactersAreEscapedSoEveryRecordStaysOneLine) {
    struct row {
        const char* what;
        std::string message;
        std::string written;
    };
    const row rows[] = {
        {"forged record", "HTTP GET failed for http://a/\nERROR:remote:forged", "HTTP GET failed for http://a/\\nERROR:remote:forged"},
        {"carriage return", "a\r\nb", "a\\r\\nb"},
        {"tab", "a\tb", "a\\tb"},
        {"other C0 controls", "nul\0bel\x07" "esc\x1b[2J"s, "nul\\x00bel\\x07esc\\x1b[2J"},
        {"delete", "a\x7f" "b", "a\\x7fb"},
        {"C1 next line", "a\xc2\x85" "b", "a\\u0085b"},
        {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", "a\\u2028b\\u2029c"},
        {"printable UTF-8 as it is", "Caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x93\xbb \\n", "Caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x93\xbb \\n"},
        {"invalid UTF-8 then a newline", "Caf\xe9\n", "Caf\xef\xbf\xbd\\n"},
    };
    for (const auto& r : rows) {
        // A new folder per row gives an empty log; configure_file would append to the previous
        // row's.
        temp_working_folder folder;
        logging::configure_file("app.log");
        logging::get_logger("radio_search").error(r.message);
        logging::close_file();
        EXPECT_EQ(read_file("app.log"), "ERROR:radio_search:" + r.written + "\n") << r.what;
    }
}

TEST(Logging, UnopenableFileThrows) {
    temp_working_folder folder;
    // A folder cannot be opened for writing, even by root, so the failure is certain.
    std::filesystem::create_directory("a-folder");
    EXPECT_THROW(logging::configure_file("a-folder"), std::system_error);
}

}  // namespace
}  // namespace zelvo
