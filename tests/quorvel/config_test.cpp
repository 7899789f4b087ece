/*
 * Drives the configuration store through its public calls and judges it by what it leaves behind:
 * exact file text, backups, permissions, log lines and directory entries. Tests built with
 * options(false) write nothing until save() or close(), while those with plain options() rely on
 * set() and remove() to write. The order of steps matters throughout, because the backup is one
 * save behind the target and loading can leave kept copies and log lines that later checks count.
 * Cases that need a real process exit, a resource limit or a kill run in a forked child, and the
 * parent then inspects the files the child left.
 */
#include "quorvel/config.h"
#include "store_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>

namespace quorvel::testing {

// A store that a child process keeps until it exits (still reachable, so
// leak checkers do not count it).
Config* kept_store = nullptr;

namespace {

using Store = store_test;

// Runs `body` in a child process and returns its exit code (-1 when it did
// not exit normally). The body ends the child itself.
int in_child(const std::function<void()>& body) {
    // Buffered stdio text would be copied into the child by fork and printed a second time when a
    // body ends with std::exit, so it is flushed first.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A body that returns instead of ending the process reaches the exit code 99 below, which
        // no caller expects; the callers here wait for 0 or 3.
        body();
        ::_exit(99);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // WEXITSTATUS has meaning only after a normal exit. A child ended by a signal gives -1, which
    // cannot be mistaken for a real exit code because those run from 0 to 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ------------------------------------------------------------------ layout

TEST_F(Store, WritesTheFileLayoutByteForByte) {
    // Autosave is off, so the single save() below writes the final state. volume is set second and
    // overwritten last, and must still come out right after streams.
    Config c(options(false));
    c.set("streams", json::parse(R"([{"name": "Caf\u00e9 \ud83c\udfb5", "url": "http://radio.invalid/a"}])"));
    c.set("volume", 0.35000000000000003);
    c.set("one", 1.0);
    c.set("count", 42);
    c.set("negative", -7);
    c.set("big", 1e100);
    // The literal is split after \x01 and \x7f because a hex escape takes in as many hex digits as
    // follow: the c of ctl and the de of del would otherwise become part of the number.
    c.set("text", std::string("tab\there \"q\" back\\slash\nnl\rcr\bbs\ffeed\x01" "ctl\x7f" "del/slash"));
    c.set("none", nullptr);
    c.set("yes", true);
    c.set("empty_list", json::array());
    c.set("empty_map", json::object());
    c.set("nested", json::parse(R"({"inner": {"deep": [1, {"k": "v"}]}})"));
    c.set("volume", 0.5);  // an overwritten key keeps its place
    c.save();

    const std::string expected =
        "{\n"
        " \"streams\": [\n"
        "  {\n"
        "   \"name\": \"Caf\\u00e9 \\ud83c\\udfb5\",\n"
        "   \"url\": \"http://radio.invalid/a\"\n"
        "  }\n"
        " ],\n"
        " \"volume\": 0.5,\n"
        " \"one\": 1.0,\n"
        " \"count\": 42,\n"
        " \"negative\": -7,\n"
        " \"big\": 1e+100,\n"
        " \"text\": \"tab\\there \\\"q\\\" back\\\\slash\\nnl\\rcr\\bbs\\ffeed\\u0001ctl\\u007fdel/slash\",\n"
        " \"none\": null,\n"
        " \"yes\": true,\n"
        " \"empty_list\": [],\n"
        " \"empty_map\": {},\n"
        " \"nested\": {\n"
        "  \"inner\": {\n"
        "   \"deep\": [\n"
        "    1,\n"
        "    {\n"
        "     \"k\": \"v\"\n"
        "    }\n"
        "   ]\n"
        "  }\n"
        " }\n"
        "}";
    EXPECT_EQ(slurp(target()), expected);

    // This value is a different double from 0.35, so the writer must give all 17 digits for it to
    // survive a reload. The neighbouring line is part of the search text to show that the key has
    // not moved.
    c.set("volume", 0.35000000000000003);
    c.save();
    EXPECT_NE(slurp(target()).find("\n \"volume\": 0.35000000000000003,\n \"one\": 1.0,\n"), std::string::npos);
}

TEST_F(Store, TextThatIsNotUtf8IsStoredAndWrittenWithReplacementCharacters) {
    Config c(options());
    c.set("name", std::string("Caf\xe9 Latin-1"));
    // Keys and texts inside a list are repaired as well as plain values. The lone \xc3 announces a
    // two-byte character that never follows, and it becomes one U+FFFD.
    c.set(std::string("key\xff"), json::array({std::string("\xc3")}));
    EXPECT_EQ(c.get_string("name", ""), "Caf\xef\xbf\xbd Latin-1");
    EXPECT_EQ(slurp(target()),
              "{\n \"name\": \"Caf\\ufffd Latin-1\",\n \"key\\ufffd\": [\n  \"\\ufffd\"\n ]\n}");

    // A value changed in place past the store's checks still never fails a save.
    c.set("streams", json::array());
    // push_back through ref() goes straight into the stored value, so the repair done by set()
    // does not happen. The bad byte has to be handled while writing, since a strict JSON dump
    // would throw on it.
    c.ref("streams").push_back(std::string("bad \xff byte"));
    EXPECT_NO_THROW(c.save());
    EXPECT_NE(slurp(target()).find("\"bad \\ufffd byte\""), std::string::npos);
}

// ------------------------------------------------------------------ reads

TEST_F(Store, ReadsFollowMappingRules) {
    Config c(options());
    // Nothing was assigned: no read writes a file.
    EXPECT_EQ(c.get("volume", 1.0), json(1.0));
    // Without a fallback a missing key reads as null, just like a stored null. Callers that must
    // tell the two apart need contains() or item(), which throws key_error for a missing key.
    EXPECT_EQ(c.get("volume"), json(nullptr));
    EXPECT_FALSE(fs::exists(target()));

    c.set("nothing", nullptr);
    EXPECT_EQ(c.get("nothing", 5), json(nullptr)) << "a stored null is a value, not a missing key";
    EXPECT_THROW(c.item("volume"), key_error);
    try {
        c.attr("volume");
        FAIL() << "no attribute error";
    } catch (const attribute_error& e) {
        EXPECT_STREQ(e.what(), "'Config' object has no attribute 'volume'");
    }

    // A key named like one of the store's own operations: member-style reads
    // give the store's member, item reads and get give the value.
    c.set("get", 1);
    c.set("_hidden", 2);
    EXPECT_EQ(c.item("get"), json(1));
    EXPECT_EQ(c.get("get"), json(1));
    EXPECT_THROW(c.attr("get"), member_error);
    EXPECT_THROW(c.attr("_hidden"), member_error);
    // attr() does return a stored null; it throws attribute_error for a key that is absent and
    // member_error for the two names above, even though both of those are stored.
    EXPECT_EQ(c.attr("nothing"), json(nullptr));

    EXPECT_EQ(c.keys(), (std::vector<std::string>{"nothing", "get", "_hidden"}));
    EXPECT_EQ(c.size(), 3u);
    EXPECT_TRUE(c.contains("get"));
}

TEST_F(Store, TypedReadsFallBackOnValuesOfAnotherType) {
    Config c(options(false));
    struct row {
        const char* what;
        json stored;
        bool as_bool;
        long long as_int;      // fallback 7
        double as_double;      // fallback 0.5
        std::string as_string; // fallback "dflt"
    };
    // The booleans follow emptiness, not meaning: zero, null, empty text and empty containers are
    // false, while the text "false" and the list [0] are true. An integer read takes whole numbers
    // that fit, so 3.0 gives 3, but 2.5, 1e300 and 18446744073709551615 (above the long long
    // maximum) give the fallback 7. A stored true is not a number and text is not parsed as one.
    const std::vector<row> rows = {
        {"false", false, false, 7, 0.5, "dflt"},
        {"true", true, true, 7, 0.5, "dflt"},
        {"zero", 0, false, 0, 0.0, "dflt"},
        {"integer", 3, true, 3, 3.0, "dflt"},
        {"whole real", 3.0, true, 3, 3.0, "dflt"},
        {"fraction", 2.5, true, 7, 2.5, "dflt"},
        {"huge real", 1e300, true, 7, 1e300, "dflt"},
        {"huge unsigned", 18446744073709551615ull, true, 7, 18446744073709551615.0, "dflt"},
        {"empty text", "", false, 7, 0.5, ""},
        {"text false", "false", true, 7, 0.5, "false"},
        {"text number", "3", true, 7, 0.5, "3"},
        {"null", nullptr, false, 7, 0.5, "dflt"},
        {"empty list", json::array(), false, 7, 0.5, "dflt"},
        {"list", json::array({0}), true, 7, 0.5, "dflt"},
        {"empty mapping", json::object(), false, 7, 0.5, "dflt"},
        {"mapping", json::object({{"a", 1}}), true, 7, 0.5, "dflt"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        c.set("k", r.stored);
        // The fallback is the opposite of the expected answer, so a read that wrongly fell back
        // would fail on every row.
        EXPECT_EQ(c.get_bool("k", !r.as_bool), r.as_bool);
        EXPECT_EQ(c.get_int("k", 7), r.as_int);
        EXPECT_EQ(c.get_double("k", 0.5), r.as_double);
        EXPECT_EQ(c.get_string("k", "dflt"), r.as_string);
    }
    c.remove("k");
    EXPECT_TRUE(c.get_bool("k", true));
    EXPECT_FALSE(c.get_bool("k", false));
    EXPECT_EQ(c.get_int("k", -1), -1);
}

TEST_F(Store, TextFormIsOneLine) {
    Config c(options(false));
    c.set("a", 1);
    c.set("b", json::parse(R"({"c": "d", "e": [true, null]})"));
    EXPECT_EQ(c.text(), R"({"a":1,"b":{"c":"d","e":[true,null]}})");
}

// ------------------------------------------------------------------ writes

TEST_F(Store, EveryAssignmentAndDeletionSaves) {
    Config c(options());
    const std::string saved = "INFO:quorvel.config:Configuration saved to " + target().string();

    c.set("volume", 0.5);
    c.set("volume", 0.5);  // the same value is written again
    EXPECT_EQ(count_log(saved), 2u);
    EXPECT_EQ(slurp(target()), "{\n \"volume\": 0.5\n}");

    c.set("device", -1);
    c.remove("volume");
    EXPECT_EQ(slurp(target()), "{\n \"device\": -1\n}");
    // The backup is the file as it stood before the deletion was saved, so it still has volume
    // beside the new device.
    EXPECT_EQ(slurp(target().string() + ".bak"), "{\n \"volume\": 0.5,\n \"device\": -1\n}");

    const auto lines_before = log_lines().size();
    EXPECT_THROW(c.remove("volume"), key_error);
    EXPECT_EQ(log_lines().size(), lines_before) << "a failed deletion saves nothing";
    EXPECT_EQ(slurp(target()), "{\n \"device\": -1\n}");

    Config quiet(config_options{.name = "Quiet", .save_on_exit = false, .custom_path = data_dir().string()});
    quiet.set("volume", 1.0);
    EXPECT_FALSE(fs::exists(data_dir() / "Quiet.json")) << "no autosave by default";
}

TEST_F(Store, MappingsBecomeNestedStoresThatSaveThroughTheRoot) {
    {
        // The inner scope ends this store before a second one loads the same file below, so the
        // second part sees only what reached the disk.
        Config c(options());
        json value = json::parse(R"({"bands": {"bass": 1}, "on": true})");
        c.set("eq", value);
        value["on"] = false;  // the assigned object is not the stored one
        ASSERT_TRUE(c.holds_store("eq"));
        Config& eq = c.child("eq");
        EXPECT_EQ(eq.parent(), &c);
        // set() turns the assigned mapping into a store but leaves the mappings inside it as plain
        // JSON. Loading converts at every depth, so bands is plain here and a store in the
        // reloaded object below. Code that calls child() on an inner mapping has to allow for
        // both.
        EXPECT_FALSE(eq.holds_store("bands")) << "the copy is one level deep";
        EXPECT_EQ(c.item("eq"), json::parse(R"({"bands": {"bass": 1}, "on": true})"));
        EXPECT_THROW(c.child("missing"), key_error);

        const std::string before = slurp(target());
        // The nested store has no file of its own: its set() makes the root write the whole tree,
        // and the root's previous file becomes the backup.
        eq.set("on", false);
        EXPECT_EQ(slurp(target()), "{\n \"eq\": {\n  \"bands\": {\n   \"bass\": 1\n  },\n  \"on\": false\n }\n}");
        EXPECT_EQ(slurp(target().string() + ".bak"), before);
    }
    Config again(options());
    ASSERT_TRUE(again.holds_store("eq"));
    EXPECT_TRUE(again.child("eq").holds_store("bands")) << "after the next start every mapping is a store";
    EXPECT_EQ(again.child("eq").child("bands").get_int("bass", 0), 1);
}

TEST_F(Store, InPlaceChangesReachTheFileWithTheNextSave) {
    Config c(options());
    c.set("streams", json::array());
    c.ref("streams").push_back(json::parse(R"({"name": "A", "url": "http://a.invalid/"})"));
    EXPECT_EQ(slurp(target()), "{\n \"streams\": []\n}");
    // Saving an unrelated key writes the whole store, which is how the station added through ref()
    // gets into the file.
    c.set("volume", 1.0);
    EXPECT_EQ(slurp(target()),
              "{\n \"streams\": [\n  {\n   \"name\": \"A\",\n   \"url\": \"http://a.invalid/\"\n  }\n ],\n"
              " \"volume\": 1.0\n}");
    c.ref("streams").push_back(json::parse(R"({"name": "B", "url": "http://b.invalid/"})"));
    c.save();
    EXPECT_EQ(json::parse(slurp(target()))["streams"].size(), 2u);
    EXPECT_THROW(c.ref("missing"), key_error);
}

TEST_F(Store, SavesKeepABackupAndOwnerOnlyPermissions) {
    Config c(options(false));
    c.set("a", 1);
    c.save();
    ASSERT_TRUE(fs::exists(target())) << "the folder is created";
    EXPECT_FALSE(fs::exists(target().string() + ".bak")) << "a first save has nothing to back up";
    EXPECT_EQ(mode_of(target()), 0600u);

    c.set("a", 2);
    c.save();
    EXPECT_EQ(slurp(target().string() + ".bak"), "{\n \"a\": 1\n}");
    EXPECT_EQ(slurp(target()), "{\n \"a\": 2\n}");
    EXPECT_EQ(mode_of(target().string() + ".bak"), 0600u);

    ::chmod((target().string() + ".bak").c_str(), 0644);
    // The mode argument applies to the target alone. The backup, loosened to 0644 just before,
    // must return to 0600 whatever mode the caller asks for.
    c.save(0640);
    EXPECT_EQ(mode_of(target()), 0640u);
    EXPECT_EQ(mode_of(target().string() + ".bak"), 0600u);
    EXPECT_TRUE(names_starting(data_dir(), "Zelvo.json.tmp").empty());
}

TEST_F(Store, WithoutACustomFolderTheUserFileIsTheSaveTarget) {
    // An empty custom_path drops the third entry from config_files(), and the last entry left, the
    // user file, takes over as the place to save.
    Config c(config_options{.name = "Zelvo", .save_on_exit = false, .autosave = true, .custom_path = {}});
    EXPECT_EQ(c.config_files(), (std::vector<std::string>{site_file().string(), user_file().string()}));
    c.set("a", 1);
    EXPECT_EQ(slurp(user_file()), "{\n \"a\": 1\n}");
}

// ------------------------------------------------------------------ failed saves

TEST_F(Store, AFailedSaveLeavesNoTemporaryFileAndKeepsTheValueInMemory) {
    struct row {
        const char* what;
        std::function<void(const store_test&)> break_it;
        bool target_is_file;
    };
    // Both rows put a non-empty directory where a file is expected. A file cannot be renamed over
    // a directory, and the entry x keeps a plain remove from clearing it; in the second row the
    // target itself can no longer be read as a file.
    const std::vector<row> rows = {
        {"the backup cannot be replaced",
         [](const store_test& t) { fs::create_directories(t.target().string() + ".bak/x"); }, true},
        {"the target cannot be read", [](const store_test& t) {
             fs::remove(t.target());
             fs::create_directories(t.target() / "x");
         }, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        std::error_code ignored;
        // Clears the directories left by the previous row, so that the first set() below can save
        // normally before break_it runs.
        fs::remove_all(data_dir(), ignored);
        Config c(options());
        c.set("volume", 0.5);
        r.break_it(*this);
        // The assignment happens before the autosave that throws, so the caller gets an exception
        // although memory already holds 0.25 and the file still says 0.5.
        EXPECT_THROW(c.set("volume", 0.25), std::system_error);
        EXPECT_EQ(c.get_double("volume", 0), 0.25) << "the value stays in memory";
        if (r.target_is_file) {
            EXPECT_EQ(slurp(target()), "{\n \"volume\": 0.5\n}") << "the target is untouched";
        }
        EXPECT_TRUE(names_starting(data_dir(), "Zelvo.json.tmp").empty());
    }

    // The folder cannot be made: a file stands where it should be.
    write(dir_ / "blocker", "x");
    Config blocked(config_options{.name = "Zelvo", .save_on_exit = false, .autosave = true,
                                  .custom_path = (dir_ / "blocker" / "data").string()});
    EXPECT_THROW(blocked.set("volume", 0.5), std::system_error);
    EXPECT_EQ(blocked.get("volume"), json(0.5));
    EXPECT_THROW(blocked.close(), std::system_error);
    EXPECT_FALSE(blocked.close()) << "a close whose save failed still marks the store closed";
}

TEST_F(Store, AWriteFailureRemovesTheTemporaryFile) {
    // The file-size limit makes the write itself fail half-way.
    const int code = in_child([&] {
        // The default action of SIGXFSZ would kill the child. Ignored, it lets the oversized write
        // return an error that save() can report as a system_error. The limit is confined to a
        // child because a lowered hard limit cannot be raised again without privileges.
        std::signal(SIGXFSZ, SIG_IGN);
        fs::create_directories(data_dir());
        Config c(options(false));
        // The text is 100000 bytes against a limit of 4096, so the write fails after the temporary
        // file has been started.
        c.set("text", std::string(100000, 'x'));
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        try {
            c.save();
        } catch (const std::system_error&) {
            ::_exit(0);
        }
        ::_exit(1);
    });
    EXPECT_EQ(code, 0) << "the save must fail with a system error";
    // The prefix covers the target, its backup and temporary names alike, so an empty result means
    // that the failed first save left nothing of the store behind.
    EXPECT_TRUE(names_starting(data_dir(), "Zelvo.json").empty()) << "no temporary file and no target";
}

// ------------------------------------------------------------------ loading

TEST_F(Store, MergesSiteUserAndDataFilesInThatOrderWithoutSaving) {
    write(site_file(), R"({"volume": 0.1, "site_only": "s", "eq": {"a": 1, "b": 2}})");
    write(user_file(), R"({"volume": 0.2, "eq": {"c": 3}, "user_only": 1})");
    // Written without a space after the colon, unlike the store's own layout, so even a rewrite
    // with equal values would show up in the byte comparison below.
    const std::string data = R"({"volume":0.3})";
    write(target(), data);

    Config c(options());
    EXPECT_EQ(c.config_files(),
              (std::vector<std::string>{site_file().string(), user_file().string(), target().string()}));
    // A key keeps the place given by the first file that names it, while its value comes from the
    // last: volume goes from 0.1 to 0.2 to 0.3 and stays first.
    EXPECT_EQ(c.keys(), (std::vector<std::string>{"volume", "site_only", "eq", "user_only"}));
    EXPECT_EQ(c.get("volume"), json(0.3));
    EXPECT_EQ(c.item("eq"), json::parse(R"({"c": 3})")) << "a later mapping replaces an earlier one whole";
    EXPECT_EQ(slurp(target()), data) << "loading writes nothing";
    EXPECT_FALSE(fs::exists(target().string() + ".bak"));
    EXPECT_TRUE(names_starting(data_dir(), "Zelvo.json.").empty());

    c.save();
    EXPECT_EQ(slurp(target()),
              "{\n \"volume\": 0.3,\n \"site_only\": \"s\",\n \"eq\": {\n  \"c\": 3\n },\n \"user_only\": 1\n}");
}

TEST_F(Store, UnreadableFilesAreLoggedAndSkipped) {
    // A parser that calls itself once per level could run out of stack on 100000 nested lists; the
    // file must be refused like the other bad ones.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    struct row {
        const char* what;
        std::string content;
    };
    const std::vector<row> rows = {
        {"syntax error", R"({"volume": 0.2,)"},
        {"not an object", "[1, 2]"},
        {"empty", ""},
        {"deeply nested", deep},
        {"a folder", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        std::error_code ignored;
        fs::remove_all(user_file(), ignored);
        if (std::string(r.what) == "a folder")
            fs::create_directories(user_file());
        else
            write(user_file(), r.content);
        write(site_file(), R"({"site": true})");
        write(target(), R"({"data": true})");
        zelvo::logging::configure_file((dir_ / "test.log").string());
        // The log is emptied for each row just before construction, so the single line demanded
        // below can only come from this load.
        fs::resize_file(dir_ / "test.log", 0);

        Config c(options());
        EXPECT_EQ(c.keys(), (std::vector<std::string>{"site", "data"}));
        const auto lines = log_lines();
        ASSERT_EQ(lines.size(), 1u);
        // rfind with position 0 succeeds only at the start of the line, which makes this a prefix
        // check; the reason after the colon differs by row and is left open.
        EXPECT_EQ(lines[0].rfind("ERROR:quorvel.config:Error loading configuration from " + user_file().string() + ": ", 0),
                  0u)
            << lines[0];
        EXPECT_TRUE(names_starting(user_file().parent_path(), "config.json.broken").empty())
            << "only the save target is kept aside";
    }
}

TEST_F(Store, NestingIsLimitedAtAnyLengthOfList) {
    const auto nested = [](int levels) {
        // The file's own object is the first level.
        return "{\"a\": " + std::string(levels - 1, '[') + "1" + std::string(levels - 1, ']') + "}";
    };
    struct row {
        const char* what;
        std::string content;
        bool loads;
    };
    // nested(256) has 255 lists inside the object and loads; nested(257) has 256 lists and does
    // not. The third row holds 1000 brackets within a text, followed by an escaped quote and a
    // brace: a scan that took the escaped quote for the end of the text would misjudge what
    // follows.
    const std::vector<row> rows = {
        {"at the limit", nested(256), true},
        {"one level more", nested(257), false},
        {"brackets inside texts do not count", "{\"a\": \"" + std::string(1000, '[') + "\\\"{\"}", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        write(target(), r.content);
        fs::resize_file(dir_ / "test.log", 0);
        Config c(options(false));
        EXPECT_EQ(c.contains("a"), r.loads);
        if (!r.loads) {
            // Only the first line is examined, because an unreadable save target also logs the
            // copy that was kept of it.
            ASSERT_FALSE(log_lines().empty());
            EXPECT_NE(log_lines()[0].find("nesting deeper than 256 levels"), std::string::npos) << log_lines()[0];
        }
    }

    // Long lists cost time in proportion to their length: 480 000 stations
    // took over a minute while the limit rescanned the list for every entry.
    std::string big = "{\"streams\": [";
    for (int i = 0; i < 480000; ++i) {
        if (i) big += ',';
        big += "{\"name\": \"Station " + std::to_string(i) + "\", \"url\": \"http://s.invalid/" + std::to_string(i) + "\"}";
    }
    big += "], \"volume\": 0.5}";
    write(target(), big);
    // Building and writing the large text stay outside the measured span, so the bound applies to
    // loading alone.
    const auto start = std::chrono::steady_clock::now();
    Config c(options(false));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(c.item("streams").size(), 480000u);
    EXPECT_EQ(c.item("streams")[479999]["name"], "Station 479999");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__OPTIMIZE__)
    const auto bound = std::chrono::seconds(150);  // unoptimised or sanitized builds run many times slower
#else
    const auto bound = std::chrono::seconds(20);
#endif
    EXPECT_LT(took, bound) << "does not hang";
}

TEST_F(Store, AMissingFileIsNoError) {
    Config c(options());
    EXPECT_EQ(c.size(), 0u);
    EXPECT_TRUE(log_lines().empty()) << "the missing-file line is DEBUG and never reaches the log";
}

TEST_F(Store, AnUnreadableSaveTargetIsKeptBeforeItIsRewritten) {
    // The list and the outer object are never closed, so the file does not parse although a person
    // could still recover the station from it.
    const std::string broken = "{\"streams\": [{\"name\": \"Mine\", \"url\": \"http://m.invalid/\"}\n";
    write(target(), broken);

    Config c(options());
    EXPECT_EQ(c.size(), 0u);
    EXPECT_EQ(slurp(target()), broken) << "construction does not rewrite it";
    const fs::path copy = only_kept_copy(broken);
    ASSERT_FALSE(copy.empty());

    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("ERROR:quorvel.config:Error loading configuration from " + target().string() + ": ", 0), 0u)
        << lines[0];
    EXPECT_EQ(lines[1], "ERROR:quorvel.config:Kept a copy of the unreadable configuration file as " + copy.string());

    // The first save moves the broken text into the backup and the second replaces that backup
    // with the empty list. After two saves the kept copy is the one place that still has the
    // stations.
    c.set("streams", json::array());
    EXPECT_EQ(slurp(target().string() + ".bak"), broken);
    c.set("streams", json::array());
    EXPECT_EQ(slurp(target().string() + ".bak"), "{\n \"streams\": []\n}");
    EXPECT_EQ(slurp(copy), broken) << "the user's stations survive both saves";

    // A second start with the same broken file (say, a save that never
    // happened) keeps a second copy rather than overwriting the first.
    write(target(), broken);
    Config again(options());
    EXPECT_EQ(names_starting(data_dir(), "Zelvo.json.broken-").size(), 2u);
}

TEST_F(Store, HandEditedBytesThatAreNotUtf8ReadAsReplacementCharacters) {
    write(target(), std::string("{\"name\": \"Caf\xe9\"}"));
    Config c(options());
    EXPECT_EQ(c.get_string("name", ""), "Caf\xef\xbf\xbd");
}

TEST_F(Store, BytesThatAreNotUtf8AreKeptAsACopyBeforeTheFirstSaveReplacesThem) {
    const std::string hand_edited = "{\"streams\": [{\"name\": \"Caf\xe9 M\xfcnchen\", \"url\": \"http://m.invalid/\"}]}";
    write(target(), hand_edited);

    Config c(options());
    EXPECT_EQ(c.item("streams")[0]["name"], "Caf\xef\xbf\xbd M\xef\xbf\xbdnchen") << "read with U+FFFD";
    EXPECT_EQ(slurp(target()), hand_edited) << "construction does not rewrite it";
    const fs::path copy = only_kept_copy(hand_edited);
    ASSERT_FALSE(copy.empty());
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "ERROR:quorvel.config:Text that is not UTF-8 in " + target().string() +
                            " is read with U+FFFD in its place");
    EXPECT_EQ(lines[1], "ERROR:quorvel.config:Kept a copy of the unreadable configuration file as " + copy.string());

    c.save();
    c.save();
    EXPECT_EQ(slurp(copy), hand_edited) << "the original bytes survive two saves";

    // Files that are not saved to are only read; a valid target is not copied.
    write(user_file(), "{\"user\": \"\xff\"}");
    write(target(), "{\"data\": \"Caf\xc3\xa9\"}");
    Config again(options());
    EXPECT_EQ(again.get_string("user", ""), "\xef\xbf\xbd");
    // The count stays at one: the user file has a bad byte but is not the save target, and the
    // target now holds valid UTF-8, where C3 A9 is one character.
    EXPECT_EQ(names_starting(data_dir(), "Zelvo.json.broken-").size(), 1u);
    EXPECT_TRUE(names_starting(user_file().parent_path(), "config.json.broken").empty());

    // Bytes that are not UTF-8 in a file that does not parse either: one copy.
    write(target(), "{\"a\": \"\xff\",");
    Config broken(options());
    EXPECT_EQ(names_starting(data_dir(), "Zelvo.json.broken-").size(), 2u);
}

// A save killed half-way leaves its temporary file; the next start removes
// the store's own leftovers and nothing else.
TEST_F(Store, StartUpRemovesLeftoverTemporaryFilesOfTheStoreOnly) {
    // The names to be removed end in exactly six letters or digits. The near misses below have
    // three or seven characters, a punctuation mark, something after the suffix, or a different
    // start.
    const std::vector<std::string> leftovers = {"Zelvo.json.tmp-a1B2c3", "Zelvo.json.tmp-ZZZZZZ"};
    const std::vector<std::string> unrelated = {
        "Zelvo.json.tmp-abc",      "Zelvo.json.tmp-abc1234", "Zelvo.json.tmp-abc12!", "Zelvo.json.tmp-a1B2c3.txt",
        "Other.json.tmp-a1B2c3",   "Zelvo.json.bak",         "Zelvo.json.broken-1",   "notes.txt",
        "xZelvo.json.tmp-a1B2c3",
    };
    for (const auto& n : leftovers) write(data_dir() / n, "{\"half");
    for (const auto& n : unrelated) write(data_dir() / n, "keep");
    // The endings folder and link01 are also six letters or digits, so the names match; the
    // directory and the symbolic link must survive because they are not regular files.
    fs::create_directories(data_dir() / "Zelvo.json.tmp-folder");
    fs::create_symlink(data_dir() / "notes.txt", data_dir() / "Zelvo.json.tmp-link01");
    write(user_file().string() + ".tmp-a1B2c3", "not the save target's folder");

    Config c(options());
    for (const auto& n : leftovers) EXPECT_FALSE(fs::exists(data_dir() / n)) << n;
    for (const auto& n : unrelated) EXPECT_EQ(slurp(data_dir() / n), "keep") << n;
    EXPECT_TRUE(fs::is_directory(data_dir() / "Zelvo.json.tmp-folder"));
    EXPECT_TRUE(fs::is_symlink(data_dir() / "Zelvo.json.tmp-link01"));
    EXPECT_TRUE(fs::exists(user_file().string() + ".tmp-a1B2c3"));
    EXPECT_TRUE(log_lines().empty());

    // Without a custom folder the user file is the save target, and its folder is cleaned.
    Config user_target(config_options{.name = "Zelvo", .save_on_exit = false, .autosave = true, .custom_path = {}});
    EXPECT_FALSE(fs::exists(user_file().string() + ".tmp-a1B2c3"));
}

TEST_F(Store, SavesKilledHalfWayLeaveNoTemporaryFilesAfterTheNextStart) {
    // Big enough that a save takes a while, so most kills land inside one.
    json streams = json::array();
    // A braced list of pairs that each begin with a text becomes a JSON object, so every entry is
    // a mapping with name and url, not a list of lists.
    for (int i = 0; i < 20000; ++i) streams.push_back({{"name", "Station " + std::to_string(i)}, {"url", "http://s.invalid/"}});
    // The wait before the kill grows by 7 ms a trial, from 20 ms to 153 ms at trial 19, so the
    // kills fall at different points of the child's endless save loop.
    for (int trial = 0; trial < 20; ++trial) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            Config c(options(false));
            c.set("streams", streams);
            for (int i = 0;; ++i) {
                c.set("volume", i);
                c.save();
            }
        }
        ::usleep(static_cast<useconds_t>(20000 + 7000 * trial));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);

        // The child has been waited for by now, so nothing can create another temporary file while
        // this construction cleans the folder.
        Config c(options(false));
        EXPECT_TRUE(names_starting(data_dir(), "Zelvo.json.tmp").empty()) << "trial " << trial;
        // An early kill may come before the first save has finished, in which case there is no
        // target. One that exists must be complete JSON, whether it is the old or the new version.
        if (fs::exists(target())) {
            EXPECT_TRUE(json::accept(slurp(target()))) << "trial " << trial;
        }
    }
}

TEST_F(Store, UserFolderFollowsXdgConfigHome) {
    Config::set_user_config_home(std::nullopt);
    const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
    // The value is copied because setenv may invalidate the pointer from getenv, and the optional
    // keeps unset apart from empty, which mean different things here.
    const std::optional<std::string> saved_xdg = old_xdg ? std::optional<std::string>(old_xdg) : std::nullopt;
    const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";

    ::setenv("XDG_CONFIG_HOME", "", 1);
    EXPECT_EQ(Config::user_config_home(), "");
    Config c(config_options{.name = "Zelvo", .save_on_exit = false, .autosave = false, .custom_path = {}});
    EXPECT_EQ(c.config_files()[1], "Zelvo/config.json") << "an empty value means the working folder";

    ::setenv("XDG_CONFIG_HOME", "/somewhere/cfg", 1);
    EXPECT_EQ(Config::user_config_home(), "/somewhere/cfg");

    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", "/home/listener", 1);
    EXPECT_EQ(Config::user_config_home(), "/home/listener/.config");

    ::setenv("HOME", saved_home.c_str(), 1);
    // The environment belongs to the whole test process, so it is put back for the tests that run
    // later.
    if (saved_xdg)
        ::setenv("XDG_CONFIG_HOME", saved_xdg->c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(Store, GivenDataIsUsedAsItIs) {
    write(target(), R"({"from_file": 1})");
    {
        Config c(options(), json::parse(R"({"x": {"y": 1}, "z": 2})"));
        EXPECT_EQ(c.keys(), (std::vector<std::string>{"x", "z"})) << "no files are read";
        // Mappings read from files become nested stores, but data handed to the constructor stays
        // plain JSON, so child() is not available for x here.
        EXPECT_FALSE(c.holds_store("x")) << "no conversion";
        EXPECT_EQ(c.item("x"), json::parse(R"({"y": 1})"));
    }
    EXPECT_EQ(slurp(target()), R"({"from_file": 1})") << "no exit-time save";
    EXPECT_THROW(Config(options(), json::array()), std::invalid_argument);
}

// ------------------------------------------------------------------ close and exit

TEST_F(Store, CloseSavesOnce) {
    Config c(options(false));
    c.set("a", 1);
    EXPECT_TRUE(c.close());
    EXPECT_EQ(slurp(target()), "{\n \"a\": 1\n}");
    // A closed store still accepts changes in memory; close() then returns false and the new value
    // 2 does not reach the file.
    c.set("a", 2);
    EXPECT_FALSE(c.close());
    EXPECT_EQ(slurp(target()), "{\n \"a\": 1\n}") << "the second close writes nothing";
}

TEST_F(Store, ExitTimeSave) {
    // A normal exit saves, even with nothing changed since the last save.
    write(target(), R"({"volume": 0.5})");
    // std::exit destroys no heap objects, so the destructor of the store held by kept_store does
    // not run and the save has to come from the exit-time hook.
    EXPECT_EQ(in_child([&] {
                  kept_store = new Config(options(false, true));
                  std::exit(0);
              }),
              0);
    // The input was on one line, so the indented layout proves that the file was rewritten
    // although its value is unchanged.
    EXPECT_EQ(slurp(target()), "{\n \"volume\": 0.5\n}");

    // Changes made without autosave reach the file at exit.
    EXPECT_EQ(in_child([&] {
                  auto* c = kept_store = new Config(options(false, true));
                  c->set("volume", 0.25);
                  std::exit(0);
              }),
              0);
    EXPECT_EQ(slurp(target()), "{\n \"volume\": 0.25\n}");

    // An immediate exit runs no exit handler.
    EXPECT_EQ(in_child([&] {
                  auto* c = kept_store = new Config(options(false, true));
                  c->set("volume", 0.75);
                  ::_exit(0);
              }),
              0);
    EXPECT_EQ(slurp(target()), "{\n \"volume\": 0.25\n}");

    // close withdraws the exit-time save.
    EXPECT_EQ(in_child([&] {
                  auto* c = kept_store = new Config(options(false, true));
                  c->close();
                  // Any save after close() would replace this marker text, which makes a leftover
                  // exit-time save visible to the parent.
                  write(target(), "closed");
                  std::exit(0);
              }),
              0);
    EXPECT_EQ(slurp(target()), "closed");

    // A failing exit-time save does not stop the exit.
    fs::remove(target().string() + ".bak");
    // The backup must be removed first, since a directory cannot be made where a file stands. With
    // it in place the exit-time save fails, and the code 3 shows that the process still ended as
    // requested.
    fs::create_directories(target().string() + ".bak/x");
    write(target(), "{}");
    EXPECT_EQ(in_child([&] {
                  kept_store = new Config(options(false, true));
                  std::exit(3);
              }),
              3);
}

TEST_F(Store, AStoreThatEndsBeforeTheProcessSavesThen) {
    {
        Config c(options(false, true));
        // Neither autosave nor an explicit save() is in play, so the file can only come from the
        // store's destruction at the end of the scope.
        c.set("a", 1);
    }
    EXPECT_EQ(slurp(target()), "{\n \"a\": 1\n}");
}

// ------------------------------------------------------------------ threads

TEST_F(Store, SavesFromTwoThreadsAreSerialised) {
    Config c(options());
    c.set("streams", json::array());
    std::atomic<bool> failed{false};
    auto writer = [&](const std::string& key) {
        for (int i = 0; i < 50; ++i) {
            try {
                c.set(key, i);
                // The writers store 0 to 49, so a negative result can only be the fallback -1,
                // meaning that the key just set was not found.
                if (c.get_int(key, -1) < 0) failed = true;
            } catch (...) {
                // An exception that left the thread function would end the whole process, so it is
                // recorded in the flag and reported after the joins.
                failed = true;
            }
        }
    };
    std::thread a(writer, "volume");
    std::thread b(writer, "eq_bass");
    std::thread reader([&] {
        for (int i = 0; i < 200; ++i) (void)c.text();
    });
    a.join();
    b.join();
    reader.join();
    EXPECT_FALSE(failed);
    const json saved = json::parse(slurp(target()));
    // Both keys must show their last value, 49, in one file: a save that wrote an outdated view of
    // the other thread's key after that key's final save would lose it.
    EXPECT_EQ(saved["volume"], 49);
    EXPECT_EQ(saved["eq_bass"], 49);
    EXPECT_TRUE(names_starting(data_dir(), "Zelvo.json.tmp").empty());
}

}  // namespace
}  // namespace quorvel::testing
