// What adlog-record's options and preset say of a run, as the run's record is to keep it.

#include "headless/description_options.h"
#include "tests/support/temp_directory.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// The arguments as a command line gives them, parsed as adlog-record parses them; the error's
// text when one is refused.
std::optional<logging::TRunDescription> Parse(std::vector<std::string> arguments,
                                              std::string& error) {
    // The program's name takes the first place, as in main's argv; without it the first option
    // under test would stand there instead. The vector is this function's own copy, so the
    // caller's arguments stay as they were.
    arguments.insert(arguments.begin(), "adlog-record");
    // Holds pointers into the strings of `arguments`, so that vector must not grow or change from
    // here on: a string that moved would leave its pointer dangling.
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    platform::TCommandLine line(static_cast<int>(argv.size()), argv.data());
    headless::TDescriptionOptions options;
    // Callers may reuse one string for several parses, as NotesKeepTheirLines does, so text left
    // from an earlier call must go: the check after the loop takes any text for a refusal.
    error.clear();
    try {
        // An option that is not taken does not end the loop. The rest are still parsed, and a
        // later refusal, returned or thrown, replaces the text, so the last one is what the caller
        // sees.
        while (line.Next())
            if (!headless::ParseDescriptionOption(line, options))
                error = "not taken: " + std::string(line.Argument());
        if (!error.empty())
            return std::nullopt;
        // Stays inside the try, so a usage error thrown while the description is put together
        // comes back as text just like one thrown by the parsing.
        return options.Description();
    } catch (const platform::EUsageError& problem) {
        error = problem.what();
        return std::nullopt;
    }
}

using DescriptionOptionsTest = testsupport::TempDirectoryTest;

// Runs each command line of the table through Parse and compares either the exact refusal or the
// resulting channels, subject and session fields. The preset files are written first, under
// relative names, because the error texts quote the path as it was typed.
TEST_F(DescriptionOptionsTest, OptionsAndPresetAsTyped) {
    // Channel 0 gives every property while channel 8 gives only a name, so the expected "V", 1 and
    // 0 for channel 8 show the defaults. The fields hold two keys so that one can be replaced by
    // an option (day, from 1 to 2) while the other (cage) survives.
    testsupport::WriteFileBytes(
        "preset.json",
        R"({"channels_info":[{"index":0,"name":"Force","unit":"N","scale":25.5,"offset":-1.25},)"
        R"({"index":8,"name":"Druck"}],)"
        R"("session":{"subject":"mouse 7","notes":"a\nb","fields":{"cage":"A3","day":"1"}}})");
    testsupport::WriteFileBytes("bad-scale.json", R"({"channels_info":[{"index":0,"scale":0}]})");
    // 16 is the first index past the highest channel, 15.
    testsupport::WriteFileBytes("bad-index.json", R"({"channels_info":[{"index":16}]})");
    // The raw string passes the backslash on, so the JSON parser turns the escape into the control
    // character 0x1B; the check has to look at the decoded text, not at the bytes of the file.
    testsupport::WriteFileBytes("control.json", R"({"session":{"subject":"a\u001bb"}})");
    testsupport::WriteFileBytes("not-json.json", "{");
    testsupport::WriteFileBytes("bad-key.json", R"({"session":{"fields":{"a b":"1"}}})");
    using TChannels = std::vector<logging::TChannelInfo>;
    using TFields = std::map<std::string, std::string>;
    // One command line and what it should give. Channels, Subject and Fields matter only for a
    // case that is taken; a refused one leaves them empty.
    struct TCase {
        std::vector<std::string> Arguments;
        const char* Error; // empty: taken
        TChannels Channels;
        const char* Subject;
        TFields Fields;
    };
    // In "--channel-name=3=x=y" the first '=' ends the option, the second ends the channel number,
    // and the rest is text, so the name is "x=y". A channel given only a scale gets an empty name
    // and the unit "V". The refused unit has 17 bytes, one over the limit. The bytes C2 9B are
    // valid UTF-8 for a control character, whereas FF can never occur in UTF-8. That subject's
    // literal is split because the hex escape would otherwise swallow the digit 1 after it.
    const TCase cases[] = {
        {{"--channel-name", "3=Temp \xC2\xB0"}, "", {{3, "Temp \xC2\xB0", "V", 1, 0}}, "", {}},
        {{"--channel-unit=3=mV", "--channel-scale", "3=1000,-0.5", "--channel-name=3=x=y"},
         "",
         {{3, "x=y", "mV", 1000, -0.5}},
         "",
         {}},
        {{"--channel-scale=15=-2e3,1e-3"}, "", {{15, "", "V", -2000, 0.001}}, "", {}},
        // Options win over the preset whatever their order; a field given adds to its fields.
        {{"--subject=rat 2", "--channel-unit=0=kN", "--preset", "preset.json", "--session",
          "day=2"},
         "",
         {{0, "Force", "kN", 25.5, -1.25}, {8, "Druck", "V", 1, 0}},
         "rat 2",
         {{"cage", "A3"}, {"day", "2"}}},
        {{"--channel-name=16=x"},
         "--channel-name takes N=TEXT, N a channel number from 0 to 15",
         {},
         "",
         {}},
        {{"--channel-name=x"},
         "--channel-name takes N=TEXT, N a channel number from 0 to 15",
         {},
         "",
         {}},
        {{"--channel-unit=2="}, "--channel-unit takes N=UNIT, UNIT not empty", {}, "", {}},
        {{"--channel-unit=2=12345678901234567"},
         "--channel-unit takes UTF-8 text of at most 16 bytes without control characters",
         {},
         "",
         {}},
        {{"--channel-name", "2=a\x1b[2J"},
         "--channel-name takes UTF-8 text of at most 64 bytes without control characters",
         {},
         "",
         {}},
        {{"--subject", "\xC2\x9B"
                       "1m"},
         "--subject takes UTF-8 text of at most 200 bytes without control characters",
         {},
         "",
         {}},
        {{"--experimenter", "\xFF"},
         "--experimenter takes UTF-8 text of at most 200 bytes without control characters",
         {},
         "",
         {}},
        {{"--channel-scale=1=0,1"},
         "--channel-scale takes N=SCALE,OFFSET: the unit's value is volts x SCALE + OFFSET, "
         "SCALE a finite number other than 0",
         {},
         "",
         {}},
        {{"--channel-scale=1=2"},
         "--channel-scale takes N=SCALE,OFFSET: the unit's value is volts x SCALE + OFFSET, "
         "SCALE a finite number other than 0",
         {},
         "",
         {}},
        {{"--channel-scale=1=inf,0"},
         "--channel-scale takes N=SCALE,OFFSET: the unit's value is volts x SCALE + OFFSET, "
         "SCALE a finite number other than 0",
         {},
         "",
         {}},
        {{"--session=a b=1"},
         "--session takes KEY=VALUE, KEY 1 to 64 letters, digits, '_', '-' or '.'",
         {},
         "",
         {}},
        {{"--session=novalue"},
         "--session takes KEY=VALUE, KEY 1 to 64 letters, digits, '_', '-' or '.'",
         {},
         "",
         {}},
        {{"--preset=missing.json"}, "--preset missing.json: No such file or directory", {}, "", {}},
        {{"--preset=."}, "--preset .: not a regular file", {}, "", {}},
        {{"--preset=not-json.json"}, "--preset not-json.json: not JSON", {}, "", {}},
        {{"--preset=bad-scale.json"},
         "--preset bad-scale.json: channel 0's scale is not a finite number other than 0",
         {},
         "",
         {}},
        {{"--preset=bad-index.json"},
         "--preset bad-index.json: a channel's index is not a channel number from 0 to 15",
         {},
         "",
         {}},
        {{"--preset=control.json"},
         "--preset control.json: session's subject is not UTF-8 text of at most 200 bytes "
         "without control characters",
         {},
         "",
         {}},
        {{"--preset=bad-key.json"},
         "--preset bad-key.json: session field key 'a b' is not 1 to 64 letters, digits, '_', "
         "'-' or '.'",
         {},
         "",
         {}},
    };
    for (const TCase& test : cases) {
        std::string trace;
        for (const std::string& argument : test.Arguments)
            trace += argument + " ";
        SCOPED_TRACE(trace);
        std::string error;
        const std::optional<logging::TRunDescription> description = Parse(test.Arguments, error);
        // Catches a wrong outcome in both directions: a taken case expects empty text, so an
        // unexpected refusal fails here, and so does a refused case that was taken.
        EXPECT_EQ(error, test.Error);
        // A refusal leaves no description to read, and its text has just been compared.
        if (!description)
            continue;
        // Compares the whole list, so an extra channel or a different order fails too.
        EXPECT_EQ(description->Channels, test.Channels);
        EXPECT_EQ(description->Session.Subject, test.Subject);
        EXPECT_EQ(description->Session.Fields, test.Fields);
    }
}

// Notes keep their lines; a preset's notes stay unless the option gives others.
TEST_F(DescriptionOptionsTest, NotesKeepTheirLines) {
    // The JSON escapes become a real newline and tab, which notes may hold although a subject may
    // not contain control characters.
    testsupport::WriteFileBytes("preset.json", R"({"session":{"notes":"a\nb\tc"}})");
    std::string error;
    const auto fromPreset = Parse({"--preset=preset.json"}, error);
    // An assertion rather than an expectation, because the next line dereferences the optional.
    ASSERT_TRUE(fromPreset) << error;
    EXPECT_EQ(fromPreset->Session.Notes, "a\nb\tc");
    // The option comes before the preset here, so a preset that simply overwrote what was read
    // earlier would fail. The option's notes replace the preset's whole text and are not appended
    // to it.
    const auto fromOption = Parse({"--notes", "x\ny", "--preset=preset.json"}, error);
    ASSERT_TRUE(fromOption) << error;
    EXPECT_EQ(fromOption->Session.Notes, "x\ny");
}

} // namespace
