/*
 * Tests how the settings of a log are recovered, from its file name or from the JSON run record
 * beside it, and which of the two wins. SettingsFromName is driven by a table of names. The
 * RecordSettings tests put records on disk and compare what SettingsForLog and ReadRunRecord
 * report: Source says where the values came from, and the error text says why a record was passed
 * over. The RunDescription tests need no files, since they hand JSON text straight to
 * ParseRunRecord.
 */
#include "logging/run_record.h"
#include "logread/log_settings.h"
#include "tests/support/temp_directory.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <map>

#include <sys/stat.h>

namespace {

using logread::TSettingsSource;

// When Recognised is false only the source and the rate are checked, so rejected rows leave the
// other fields at zero.
struct TNameCase {
    const char* Name;
    bool Recognised;
    double Rate;
    int64_t Range;
    double FullScale; // NaN: unknown
    bool Differential;
    int LogFormat; // -1: none
};

// A D after the range number means differential, and a counter such as (12) before the suffix is
// skipped. Suffixes map to formats: Raw 1, Single 2, All 3, Clear All 4. Ranges 0 to 6 have a
// known full scale, while 7 is recognised without one. 4294967295, the largest unsigned 32-bit
// number, is still accepted; one more rejects the whole name. So do a rate that is no number, a
// trailing .json and a date of seven digits.
const TNameCase NameCases[] = {
    {"20261215_142509 62500 Hz @ 1 All.csv", true, 62500, 1, 5.0, false, 3},
    {"/some/dir/20261215_142509 62500 Hz @ 1D Raw.bin", true, 62500, 1, 5.0, true, 1},
    {"20261215_142509 1000.5 Hz @ 0 Single.csv", true, 1000.5, 0, 12.0, false, 2},
    {"20261215_142509 -5 Hz @ 6D Clear All.txt", true, -5, 6, 10.0, true, 4},
    {"20261215_142509 1E-5 Hz @ 5 Raw.bin", true, 1e-5, 5, 0.3125, false, 1},
    {"20261215_142509 62500 Hz @ 4 (2) All.csv", true, 62500, 4, 0.625, false, 3},
    {"20261215_142509 62500 Hz @ 3D (12) Raw.bin", true, 62500, 3, 1.25, true, 1},
    {"20261215_142509 62500 Hz @ 2", true, 62500, 2, 2.5, false, -1}, // code above 4: no suffix
    {"20261215_142509 62500 Hz @ 7 Raw.bin", true, 62500, 7, NAN, false, 1},
    {"20261215_142509 62500 Hz @ 4294967295 Raw.bin", true, 62500, 4294967295, NAN, false, 1},
    {"20261215_142509 62500 Hz @ 4294967296 Raw.bin", false, 0, 0, 0, false, 0},
    {"recording.bin", false, 0, 0, 0, false, 0},
    {"20261215_142509 fast Hz @ 1 Raw.bin", false, 0, 0, 0, false, 0},
    {"20261215_142509 62500 Hz @ 1 Raw.bin.json", false, 0, 0, 0, false, 0},
    {"2026121_142509 62500 Hz @ 1 Raw.bin", false, 0, 0, 0, false, 0},
};

TEST(SettingsFromName, TableOfNames) {
    for (const TNameCase& c : NameCases) {
        SCOPED_TRACE(c.Name);
        const logread::TLogSettings s = logread::SettingsFromName(c.Name);
        if (!c.Recognised) {
            EXPECT_EQ(s.Source, TSettingsSource::None);
            EXPECT_FALSE(s.RateHz.has_value());
            // Skips the dereferences below, which are undefined on an empty optional.
            continue;
        }
        // ASSERT leaves the whole test, later rows included, before any value of a wrongly
        // rejected name is dereferenced.
        ASSERT_EQ(s.Source, TSettingsSource::Name);
        EXPECT_DOUBLE_EQ(*s.RateHz, c.Rate);
        EXPECT_EQ(*s.RangeIndex, c.Range);
        // NaN in the table stands for an empty optional. Presence is compared first because NaN
        // equals nothing, itself included, so a value comparison could not express it.
        EXPECT_EQ(s.FullScaleVolts.has_value(), !std::isnan(c.FullScale));
        if (s.FullScaleVolts) {
            EXPECT_DOUBLE_EQ(*s.FullScaleVolts, c.FullScale);
        }
        EXPECT_EQ(*s.Differential, c.Differential);
        // An empty format becomes -1, which is how the row ending in "@ 2" passes.
        EXPECT_EQ(s.LogFormat ? int(*s.LogFormat) : -1, c.LogFormat);
        // A name carries no channel count, so this stays open even for recognised names.
        EXPECT_FALSE(s.Channels.has_value());
        // One value serves the whole table because each recognised row starts with the same stamp.
        // It has neither milliseconds nor a UTC offset, unlike the start time in a record.
        EXPECT_EQ(s.Started, "2026-12-15T14:25:09");
    }
}

class RecordSettings : public testsupport::TempDirectoryTest {};

// Name and record differ in rate (62500 against 1000.5), range (1 against 2) and differential, so
// these values show which source was used. The format is 3 in both.
TEST_F(RecordSettings, RecordWinsOverName) {
    const std::string log = "20261215_142509 62500 Hz @ 1 All.csv";
    testsupport::WriteFileBytes(log, "");
    testsupport::WriteFileBytes(
        logging::RunRecordName(log),
        R"j({"schema":"adlog-run/1","log_format":{"code":3,"name":"All Channels (.csv)"},)j"
        R"("range":{"index":2,"text":"\u00b12.5V","full_scale_volts":2.5},"differential":true,)"
        R"("channels":8,"rate_hz":1000.5,"started":"2026-12-15T14:25:09.120+01:00"})");
    const logread::TLogSettings s = logread::SettingsForLog(log);
    ASSERT_EQ(s.Source, TSettingsSource::Record);
    EXPECT_EQ(*s.LogFormat, 3);
    EXPECT_DOUBLE_EQ(*s.RateHz, 1000.5);
    EXPECT_EQ(*s.RangeIndex, 2);
    EXPECT_DOUBLE_EQ(*s.FullScaleVolts, 2.5);
    EXPECT_TRUE(*s.Differential);
    EXPECT_EQ(*s.Channels, 8u);
    EXPECT_EQ(s.Started, "2026-12-15T14:25:09.120+01:00");
}

// A record that names another log (copied or planted beside this one) is not believed: the
// settings come from the log's own name, and every reader is told why.
TEST_F(RecordSettings, ARecordOfAnotherLogIsNotBelieved) {
    const std::string log = "20261215_142509 62500 Hz @ 1 Raw.bin";
    testsupport::WriteFileBytes(log, "");
    struct TCase {
        const char* LogFile; // nullptr: the record names no log
        bool Believed;
    };
    // The second name is one second later than the log's, the smallest difference its time stamp
    // can show.
    for (const TCase test :
         {TCase{"20261215_142509 62500 Hz @ 1 Raw.bin", true},
          TCase{"20261215_142510 62500 Hz @ 1 Raw.bin", false}, TCase{nullptr, true}}) {
        SCOPED_TRACE(test.LogFile ? test.LogFile : "none");
        std::string text = R"({"schema":"adlog-run/1",)";
        if (test.LogFile)
            text += std::string(R"("log_file":")") + test.LogFile + "\",";
        // The name table gives range 5 a full scale of 0.3125, so 12 can only be the figure
        // written in the record, not one derived from its index.
        text += R"("range":{"index":5,"text":"\u00b112V","full_scale_volts":12.0}})";
        testsupport::WriteFileBytes(logging::RunRecordName(log), text);
        std::string error;
        const logread::TLogSettings s = logread::SettingsForLog(log, &error);
        EXPECT_EQ(s.Source, test.Believed ? TSettingsSource::Record : TSettingsSource::Name);
        EXPECT_EQ(*s.FullScaleVolts, test.Believed ? 12.0 : 5.0);
        // The name in the message is fixed, which works because just one case is not believed.
        EXPECT_EQ(error, test.Believed ? ""
                                       : log + ".json: the run record of another log "
                                               "(20261215_142510 62500 Hz @ 1 Raw.bin)");
    }
}

TEST_F(RecordSettings, AChannelCountNoLogCanHaveIsLeftOpen) {
    const std::string record = "a Raw.bin.json";
    // 4294967298 is 2^32 + 2: cut to 32 bits it would pass as 2 channels, so the count has to be
    // checked before it is narrowed. A bad count costs only itself; the record still counts as the
    // source.
    for (const char* channels : {"0", "3", "18", "4294967298"}) {
        SCOPED_TRACE(channels);
        testsupport::WriteFileBytes(record, std::string(R"({"schema":"adlog-run/1","channels":)") +
                                                channels + "}");
        const logread::TLogSettings s = logread::ReadRunRecord(record).Settings;
        ASSERT_EQ(s.Source, TSettingsSource::Record);
        EXPECT_FALSE(s.Channels.has_value());
    }
}

TEST_F(RecordSettings, BrokenOrMissingRecordFallsBackToName) {
    const std::string log = "20261215_142509 62500 Hz @ 1D Raw.bin";
    // Neither log nor record has been written yet, so the name alone is enough for an answer.
    EXPECT_EQ(logread::SettingsForLog(log).Source, TSettingsSource::Name);

    // Why is only a part of the expected message. The contents are cut-off JSON, valid JSON that
    // is an array, an object of another schema, and an empty file.
    const struct {
        const char* Content;
        const char* Why;
    } broken[] = {
        {"{\"schema\":\"adlog-run/1\",", "not a JSON object"},
        {"[1,2]", "not a JSON object"},
        {"{\"schema\":\"other/1\"}", "not a run record"},
        {"", "not a JSON object"},
    };
    for (const auto& b : broken) {
        SCOPED_TRACE(b.Content);
        testsupport::WriteFileBytes(logging::RunRecordName(log), b.Content);
        const logread::TRecordedRun run = logread::ReadRunRecord(logging::RunRecordName(log));
        // Present means that the file was there, even if unusable. The missing file at the end
        // gives false and no error, so callers can tell the two apart.
        EXPECT_TRUE(run.Present);
        EXPECT_EQ(run.Settings.Source, TSettingsSource::None);
        EXPECT_NE(run.Error.find(b.Why), std::string::npos) << run.Error;
        std::string forLogError;
        const logread::TLogSettings s = logread::SettingsForLog(log, &forLogError);
        EXPECT_EQ(s.Source, TSettingsSource::Name);
        // The D in the name shows that the fallback really read it.
        EXPECT_TRUE(*s.Differential);
        // ReadRunRecord leaves the file out of its message; SettingsForLog puts the record's name
        // in front.
        EXPECT_EQ(forLogError, "20261215_142509 62500 Hz @ 1D Raw.bin.json: " + run.Error);
    }
    const logread::TRecordedRun absent = logread::ReadRunRecord("absent.json");
    EXPECT_FALSE(absent.Present);
    EXPECT_EQ(absent.Settings.Source, TSettingsSource::None);
    EXPECT_EQ(absent.Error, "");
}

// What lies beside a log under its record's name is anybody's: a FIFO would block the reader
// until someone writes to it, a huge file would take its memory. Neither is read.
TEST_F(RecordSettings, OnlyARegularFileOfRecordSizeIsRead) {
    const std::string log = "20261215_142509 62500 Hz @ 1D Raw.bin";
    const std::string record = logging::RunRecordName(log);
    const std::string valid = R"({"schema":"adlog-run/1","channels":4})";
    // The padding is trailing spaces, which JSON allows, so size alone decides: 16 << 20 =
    // 16777216 bytes are read and one byte more is refused.
    const struct {
        const char* Name;
        std::string Content; // empty: a FIFO
        const char* Error;   // empty: read as the record
    } cases[] = {
        {"FIFO", "", "20261215_142509 62500 Hz @ 1D Raw.bin.json: not a regular file"},
        {"16 MiB", valid + std::string((16u << 20) - valid.size(), ' '), ""},
        {"16 MiB + 1", valid + std::string((16u << 20) - valid.size() + 1, ' '),
         "20261215_142509 62500 Hz @ 1D Raw.bin.json: too large for a run record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The FIFO of the first round must go before the next write, since opening it for writing
        // would wait for a reader. On the first round there is nothing to remove, so the result is
        // ignored.
        std::remove(record.c_str());
        if (c.Content.empty())
            ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
        else
            testsupport::WriteFileBytes(record, c.Content);
        std::string error;
        const logread::TLogSettings s = logread::SettingsForLog(log, &error);
        EXPECT_EQ(error, c.Error);
        // Tests the first character of the expected error: an empty text means that the record was
        // used.
        EXPECT_EQ(s.Source, *c.Error ? TSettingsSource::Name : TSettingsSource::Record);
    }
}

} // namespace

namespace {

// What the user said of a run goes into its record and comes back out as it went in: each
// channel the run recorded (in the board's numbers: 4 channels are 0, 1, 8 and 9), texts in
// UTF-8, the session's fields.
TEST(RunDescription, TheRecordGivesBackWhatTheUserSaid) {
    logging::TRunDescription said;
    // Given out of order, and with channel 3, which a run of 4 channels does not record.
    said.Channels = {{8, "Druck \xC2\xB5", "kPa", 0.5, -2.25},
                     {0, "Force", "N", 25.5, -1.25},
                     {3, "not recorded", "A", 2, 0}};
    said.Session = {"mouse 7", "J. Smith", "first line\nsecond\tline", {{"cage", "A3"}}};
    logging::TRunRecord record;
    record.Channels = 4;
    record.ChannelsInfo = logging::RunChannels(said, 4);
    record.Session = logging::RunSession(said.Session);

    const logread::TRecordedRun read = logread::ParseRunRecord(logging::RunRecordJson(record));
    ASSERT_EQ(read.Error, "");
    // Comes back sorted by index, without channel 3. Channels 1 and 9, of which nothing was said,
    // get the defaults: no name, unit V, scale 1, offset 0.
    const std::vector<logging::TChannelInfo> expected = {{0, "Force", "N", 25.5, -1.25},
                                                         {1, "", "V", 1, 0},
                                                         {8, "Druck \xC2\xB5", "kPa", 0.5, -2.25},
                                                         {9, "", "V", 1, 0}};
    EXPECT_EQ(read.Settings.ChannelsInfo, expected);
    EXPECT_EQ(read.Settings.Session.Subject, "mouse 7");
    EXPECT_EQ(read.Settings.Session.Experimenter, "J. Smith");
    // Notes keep their line break and tab, whereas the next test expects a line break in the
    // subject to become a space.
    EXPECT_EQ(read.Settings.Session.Notes, "first line\nsecond\tline");
    // The outer parentheses keep the macro from splitting its argument at the comma between the
    // template parameters.
    EXPECT_EQ(read.Settings.Session.Fields, (std::map<std::string, std::string>{{"cage", "A3"}}));
    EXPECT_EQ(read.Json->at("schema"), "adlog-run/1");
}

// A record may come from anywhere: what is not of the logger's shape is passed over, texts are
// cleaned (control characters, C1's among them, as spaces; cut to their bounds), and a record made
// before any of this was kept has none of it.
TEST(RunDescription, ARecordOfAnyShapeGivesOnlyCleanDescriptions) {
    struct TCase {
        std::string Record;
        std::vector<logging::TChannelInfo> Channels;
        const char* Subject;
    };
    // Entries without a usable index (16, none, or a bare 7) are dropped. Entries with a bad field
    // stay and take its default: a scale of 0 gives 1 and drops the offset 3 as well, a scale
    // given as text gives 1, an empty unit gives V. A unit is cut to 16 bytes.
    const TCase cases[] = {
        {R"({"schema":"adlog-run/1","channels":2})", {}, ""},
        {R"({"schema":"adlog-run/1","channels_info":[{"index":1,"name":"a\u001b[2Jb","unit":"m\u0085V"}],)"
         R"("session":{"subject":"x\ny"}})",
         {{1, "a [2Jb", "m V", 1, 0}},
         "x y"},
        // Cut at a character's start: 63 letters and a two-byte one make 65 bytes.
        {R"({"schema":"adlog-run/1","channels_info":[{"index":0,"name":")" + std::string(63, 'a') +
             "\xC2\xB5\"}]}",
         {{0, std::string(63, 'a'), "V", 1, 0}},
         ""},
        {R"({"schema":"adlog-run/1","channels_info":[{"index":16},{"name":"no index"},7,)"
         R"({"index":2,"scale":0,"offset":3},{"index":5,"scale":"2"},{"index":6,"unit":""}],)"
         R"("session":[1]})",
         {{2, "", "V", 1, 0}, {5, "", "V", 1, 0}, {6, "", "V", 1, 0}},
         ""},
        {R"({"schema":"adlog-run/1","channels_info":[{"index":3,"unit":"0123456789abcdefXYZ"}]})",
         {{3, "", "0123456789abcdef", 1, 0}},
         ""},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Record);
        const logread::TRecordedRun read = logread::ParseRunRecord(test.Record);
        // Odd parts are passed over silently; they do not make the record an error.
        ASSERT_EQ(read.Error, "");
        EXPECT_EQ(read.Settings.ChannelsInfo, test.Channels);
        EXPECT_EQ(read.Settings.Session.Subject, test.Subject);
    }
}

} // namespace
