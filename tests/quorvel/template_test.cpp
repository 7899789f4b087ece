/*
 * Checks how the options declared by a settings type act on a store: validators guard assignments
 * and values from files, defaults answer item reads without being stored, and mapping defaults
 * become nested templates. Two sample types, one derived from the other, show which of these
 * effects pass from a base to a derived type. The tests that build a store do so over the
 * fixture's folder and then look at its contents, the saved file or the log.
 */
#include "quorvel/template.h"
#include "store_fixture.h"

#include <gtest/gtest.h>

namespace quorvel::testing {
namespace {

using Template = store_test;

// is_number comes first because get<double> throws on text or null. Both ends belong to the range:
// 1.0 passes, 1.5 does not.
bool unit_interval(const json& v) { return v.is_number() && v.get<double>() >= 0.0 && v.get<double>() <= 1.0; }

struct player_settings : declares<player_settings> {
    using declares::declares;
    // The order matters to the tests: the first one picks volume and mode by index 0 and 1.
    static option_list declared_options() {
        return {
            {"volume", {.default_value = 1.0, .name = "Volume", .description = "Output level", .validator = unit_interval}},
            {"mode", {.default_value = "plain", .name = "Mode", .validator = [](const json& v) {
                          // A value of another type simply compares unequal, so this validator
                          // needs no type check of its own.
                          return v == "plain" || v == "night";
                      }}},
            {"station", {.default_value = nullptr, .name = "Station"}},
            {"eq", {.default_value = json::parse(R"({"bass": 0, "treble": 0})"), .name = "Equaliser",
                    .validator = [](const json& v) { return v.is_object(); }}},
        };
    }
};

struct radio_settings : declares<radio_settings, player_settings> {
    using declares::declares;
    // Lists this type's own option only. Reading "volume" still works, because the second argument
    // of declares names player_settings as the base to search.
    static option_list declared_options() {
        return {{"bands", {.default_value = json::parse(R"({"low": 1})"), .name = "Bands"}}};
    }
    // Places a template store under a key without an option, as data handed
    // to a template at construction may hold one.
    void place_template(const std::string& key, json data) { put_template(key, std::move(data)); }
};

// The pointer form of the cast gives null for a plain store, where the reference form would throw.
bool is_template(Config& c) { return dynamic_cast<ConfigTemplate*>(&c) != nullptr; }

TEST_F(Template, ValidateReturnsTheValueOrRefusesItWithItsText) {
    // No validator is set, so null, text, list and mapping all pass. Comparing addresses shows
    // that validate returns its argument by reference and not a copy.
    const ConfigOption open{.default_value = 0, .name = "Anything"};
    for (const json& v : {json(nullptr), json("x"), json::array({1}), json::object({{"a", 1}})}) {
        EXPECT_EQ(&open.validate(v), &v) << "the very value it was given";
    }

    // The list is kept in a local because volume and mode refer into it.
    const auto options = player_settings::declared_options();
    const ConfigOption& volume = options[0].second;
    const ConfigOption& mode = options[1].second;
    EXPECT_EQ(volume.description, "Output level");
    const json fine = 0.5;
    EXPECT_EQ(&volume.validate(fine), &fine);
    struct row {
        const ConfigOption& option;
        json value;
        const char* text;
    };
    // Text appears bare in the message, as in "loud", while other values appear as JSON, so the
    // "a" inside the list keeps its quotes.
    const std::vector<row> rows = {
        {volume, 1.5, "Validation failed for Volume: 1.5"},
        {volume, "loud", "Validation failed for Volume: loud"},
        {volume, nullptr, "Validation failed for Volume: null"},
        {mode, "day", "Validation failed for Mode: day"},
        {mode, json::array({"a", 2}), "Validation failed for Mode: [\"a\",2]"},
    };
    for (const auto& r : rows) {
        try {
            r.option.validate(r.value);
            // Records the failure without leaving the test, so the remaining rows are still tried.
            ADD_FAILURE() << "accepted " << r.value.dump();
        } catch (const invalid_value_error& e) {
            EXPECT_STREQ(e.what(), r.text);
        }
    }
}

TEST_F(Template, ARefusedAssignmentChangesNeitherStoreNorFile) {
    player_settings s(options());
    s.set("volume", 0.5);
    // Taken after a good assignment has been saved, so any later write or log line from a refused
    // one would show as a difference.
    const std::string file = slurp(target());
    const auto lines = log_lines().size();

    EXPECT_THROW(s.set("volume", 2), invalid_value_error);
    EXPECT_THROW(s.set("mode", "day"), invalid_value_error);
    EXPECT_EQ(s.item("volume"), json(0.5));
    EXPECT_FALSE(s.contains("mode"));
    EXPECT_EQ(slurp(target()), file);
    EXPECT_EQ(log_lines().size(), lines) << "nothing saved";

    s.set("mode", "night");
    s.set("anything", "goes");  // keys without an option take every value
    // Both sides are parsed, so spacing does not count. "eq" is in the file although it was not
    // assigned, since its nested template came with the store.
    EXPECT_EQ(json::parse(slurp(target())), json::parse(R"({"eq": {"bass": 0, "treble": 0}, "volume": 0.5,
                                                           "mode": "night", "anything": "goes"})"));
}

TEST_F(Template, OptionDefaultsAreReadByItemReadOnly) {
    player_settings s(options());
    EXPECT_EQ(s.item("volume"), json(1.0));
    EXPECT_EQ(s.item("station"), json(nullptr));
    EXPECT_EQ(s.get("volume", 0.25), json(0.25)) << "get knows nothing of options";
    EXPECT_FALSE(s.contains("volume")) << "reading the default stores nothing";
    EXPECT_FALSE(fs::exists(target()));
    EXPECT_THROW(s.item("unknown"), key_error);

    // A member-style read of an option's key names the option itself.
    EXPECT_THROW(s.attr("volume"), member_error);
    // A stored value makes no difference: attr refuses the key as long as an option has that name.
    s.set("volume", 0.5);
    EXPECT_THROW(s.attr("volume"), member_error);
    ASSERT_NE(s.option("volume"), nullptr);
    EXPECT_EQ(s.option("volume")->name, "Volume");
    EXPECT_EQ(s.option("unknown"), nullptr);
    try {
        s.attr("unknown");
        FAIL() << "no attribute error";
    } catch (const attribute_error& e) {
        // The message says Config although the object is a player_settings.
        EXPECT_STREQ(e.what(), "'Config' object has no attribute 'unknown'");
    }
    s.set("other", 3);
    EXPECT_EQ(s.attr("other"), json(3));
}

TEST_F(Template, MappingDefaultsBecomeNestedTemplates) {
    player_settings s(options());
    ASSERT_TRUE(s.holds_store("eq"));
    Config& eq = s.child("eq");
    EXPECT_TRUE(is_template(eq));
    // The root was built with autosave on, so the nested template does not take that setting over.
    EXPECT_FALSE(eq.autosave());
    EXPECT_EQ(eq.parent(), &s);
    EXPECT_EQ(s.item("eq"), json::parse(R"({"bass": 0, "treble": 0})"));
    EXPECT_FALSE(fs::exists(target())) << "put in place without a save";

    // The nested template does not save by itself; the root's next save
    // writes its changes.
    eq.set("bass", 3);
    EXPECT_FALSE(fs::exists(target()));
    s.save();
    EXPECT_EQ(json::parse(slurp(target()))["eq"], json::parse(R"({"bass": 3, "treble": 0})"));

    // Assigning a mapping to the option validates it and replaces the nested
    // template by a plain store of only the assigned entries.
    EXPECT_THROW(s.set("eq", 5), invalid_value_error);
    // From here on the child is fetched anew, because the store that the eq reference named has
    // been replaced under its key.
    s.set("eq", json::parse(R"({"mids": 2})"));
    ASSERT_TRUE(s.holds_store("eq"));
    EXPECT_FALSE(is_template(s.child("eq")));
    EXPECT_EQ(s.item("eq"), json::parse(R"({"mids": 2})"));
}

TEST_F(Template, AMappingAssignedToATemplateWithoutAnOptionMerges) {
    radio_settings r(options());
    r.place_template("extra", json::parse(R"({"a": 1, "b": 2})"));
    // The address is kept to show that merging works inside the existing store and does not put a
    // new one in its place.
    Config* before = &r.child("extra");
    const auto lines = log_lines().size();

    r.set("extra", json::parse(R"({"a": 5})"));
    EXPECT_EQ(&r.child("extra"), before) << "the same nested template stays under the key";
    // Only "a" was assigned: it goes from 1 to 5, and "b" keeps its 2.
    EXPECT_EQ(r.item("extra"), json::parse(R"({"a": 5, "b": 2})"));
    EXPECT_EQ(log_lines().size(), lines) << "a nested template does not autosave";

    r.set("extra", 7);  // anything else replaces it
    EXPECT_FALSE(r.holds_store("extra"));
}

TEST_F(Template, DerivedTypesFindBaseOptionsButGetNestedTemplatesOnlyForTheirOwn) {
    radio_settings r(options());
    EXPECT_EQ(r.item("volume"), json(1.0));
    EXPECT_THROW(r.set("volume", -1), invalid_value_error);
    EXPECT_THROW(r.attr("mode"), member_error);

    EXPECT_FALSE(r.holds_store("eq")) << "the base's mapping default is not made a template";
    // No store exists under the key, so item answers with the default declared by the base, as
    // plain JSON.
    EXPECT_EQ(r.item("eq"), json::parse(R"({"bass": 0, "treble": 0})"));
    ASSERT_TRUE(r.holds_store("bands"));
    EXPECT_TRUE(is_template(r.child("bands")));

    // A ConfigTemplate used directly declares no options, so it starts empty and knows no default
    // for "volume".
    ConfigTemplate bare(options());
    EXPECT_EQ(bare.size(), 0u);
    EXPECT_THROW(bare.item("volume"), key_error);
}

TEST_F(Template, FileValuesPassTheValidators) {
    // Member order counts here: "station" stands before the refused "volume" and is kept, "later"
    // stands after it and is dropped.
    write(user_file(), R"({"station": "http://s.invalid/", "volume": 5, "later": 1})");
    write(target(), R"({"mode": "night", "eq": {"bass": 4}, "other": {"x": {"y": 1}}})");
    player_settings s(options());

    EXPECT_EQ(s.item("station"), json("http://s.invalid/")) << "members before the refused one stay";
    EXPECT_FALSE(s.contains("volume"));
    EXPECT_FALSE(s.contains("later")) << "the rest of that file is not merged";
    EXPECT_EQ(s.item("mode"), json("night")) << "the next file is still read";
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "ERROR:quorvel.config:Error loading configuration from " + user_file().string() +
                            ": Validation failed for Volume: 5");

    // A mapping read for a mapping-default option is kept, in a nested template.
    ASSERT_TRUE(s.holds_store("eq"));
    EXPECT_TRUE(is_template(s.child("eq")));
    // The mapping from the file takes the place of the whole default, so no "treble" is filled in.
    EXPECT_EQ(s.item("eq"), json::parse(R"({"bass": 4})"));
    // Other mappings from files are plain stores, at every depth.
    ASSERT_TRUE(s.holds_store("other"));
    EXPECT_FALSE(is_template(s.child("other")));
    EXPECT_TRUE(s.child("other").holds_store("x"));

    // Compared as raw text, so even a rewrite of equal data with other spacing would be noticed.
    EXPECT_EQ(slurp(target()), R"({"mode": "night", "eq": {"bass": 4}, "other": {"x": {"y": 1}}})")
        << "loading writes nothing";
}

TEST_F(Template, GivenDataGetsTheNestedTemplatesToo) {
    player_settings s(options(), json::parse(R"({"volume": 0.1, "x": 1})"));
    // The given keys keep their order, and the mapping default that was absent from the data is
    // added after them.
    EXPECT_EQ(s.keys(), (std::vector<std::string>{"volume", "x", "eq"}));
    EXPECT_TRUE(is_template(s.child("eq")));
    EXPECT_THROW(s.set("volume", 3), invalid_value_error);
}

}  // namespace
}  // namespace quorvel::testing
