// The probe every reader asks what a file is: format and how it is known, channels and how
// they are known, and a verdict with its reason, on small files that show each case.

#include "logread/log_probe.h"

#include "logging/log_format.h"
#include "tests/support/log_words.h"
#include "tests/support/temp_directory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using logread::TChannelsSource;
using logread::TFormatSource;
using logread::TVerdict;
using testsupport::Bytes;
using testsupport::Join;
using testsupport::Sweeps;
using testsupport::Text;

// Opens the file, probes it through the descriptor and closes it before returning, so whatever the
// tests read from the probe must not depend on the descriptor still being open.
logread::TLogProbe ProbeFile(const std::string& path, std::string& error) {
    // Without O_NONBLOCK, opening a FIFO for reading blocks until a writer appears, and the FIFO
    // test below would hang here. It changes nothing for regular files.
    const int file = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // EXPECT, since the ASSERT macros return without a value and cannot be used in a function that
    // returns one. A failed open is recorded, and the probe still runs, with -1.
    EXPECT_GE(file, 0) << path;
    logread::TLogProbe probe = logread::ProbeLog(path, file, error);
    ::close(file);
    return probe;
}

using ProbeTest = testsupport::TempDirectoryTest;

TEST_F(ProbeTest, TellsWhatEachFileIs) {
    // 16 words, a gap pair that lost 8 samples, then 16 words. At four channels the loss is two
    // sweeps, so the eight sweeps written are numbered 0-3 and 6-9, and the last CSV row begins
    // with 9.
    const std::vector<uint32_t> gapped = Join({Sweeps(4), {0x80000008, 0x80000008}, Sweeps(4)});
    const std::string all = Text(logging::lfAllCsv, gapped);
    // Past the bytes probed at the start: only the file's end shows its damage.
    const std::string longAll = Text(logging::lfAllCsv, Sweeps(4000));
    // The top bit is set as in the gap words above, but the low bits, where those carry their
    // count of 8, are zero.
    const std::vector<uint32_t> invalid(16, 0x80000000);
    // The shift binds before the or, giving 0x00310005. Sixteen equal words cannot step from
    // channel to channel.
    const std::vector<uint32_t> outOfOrder(16, 3u << 20 | 0x00010005u);
    // The rows below fill these fields by position, so a field added or moved here has to be added
    // or moved in every row.
    struct TCase {
        const char* Name;
        // A std::string keeps zero bytes and its own length. Inside the struct this name hides the
        // Bytes() helper; the rows lie outside it and still call the helper.
        std::string Bytes;
        std::string Record; // beside it, when not empty
        TVerdict Verdict;
        // Compared word for word; empty in the rows whose verdict is Log.
        const char* Reason;
        // A damaged log keeps its format, while Empty and NotALog go with lfNone.
        uint8_t Format;
        TFormatSource FormatFrom;
        // No value means the count is unknown, which does not rule out a good log: the Clear All
        // text row has the verdict Log and no channels.
        std::optional<uint32_t> Channels;
        // A record outranks the words: "recorded Raw.bin" holds four-channel sweeps, yet its
        // record makes the answer 6.
        TChannelsSource ChannelsFrom;
    } cases[] = {
        {"empty Raw.bin", "", "", TVerdict::Empty, "the file is empty", logging::lfNone,
         TFormatSource::None, std::nullopt, TChannelsSource::None},
        {"four Raw.bin", Bytes(Sweeps(8)), "", TVerdict::Log, "", logging::lfRaw,
         TFormatSource::Words, 4, TChannelsSource::Words},
        {"gapped Raw.bin", Bytes(gapped), "", TVerdict::Log, "", logging::lfRaw,
         TFormatSource::Words, 4, TChannelsSource::Words},
        {"odd Raw.bin", Bytes(Sweeps(8)) + "\x01\x02\x03", "", TVerdict::Damaged,
         "the last 3 bytes are not a whole word", logging::lfRaw, TFormatSource::Words, 4,
         TChannelsSource::Words},
        {"long odd Raw.bin", Bytes(Sweeps(5000)) + "\x01", "", TVerdict::Damaged,
         "the last byte is not a whole word", logging::lfRaw, TFormatSource::Words, 4,
         TChannelsSource::Words},
        {"recorded Raw.bin", Bytes(Sweeps(8)), R"({"schema":"adlog-run/1","channels":6})",
         TVerdict::Log, "", logging::lfRaw, TFormatSource::Words, 6, TChannelsSource::Record},
        {"short Raw.bin", "ab", "", TVerdict::NotALog, "shorter than one sample word",
         logging::lfNone, TFormatSource::None, std::nullopt, TChannelsSource::None},
        {"invalid Raw.bin", Bytes(invalid), "", TVerdict::NotALog,
         "not a raw log: most of its words are invalid", logging::lfNone, TFormatSource::None,
         std::nullopt, TChannelsSource::None},
        {"out of order Raw.bin", Bytes(outOfOrder), "", TVerdict::NotALog,
         "not a raw log: its words do not follow the board's channel order", logging::lfNone,
         TFormatSource::None, std::nullopt, TChannelsSource::None},
        // The content tells, not the name.
        {"mislabelled All.csv", Bytes(Sweeps(8)), "", TVerdict::Log, "", logging::lfRaw,
         TFormatSource::Words, 4, TChannelsSource::Words},
        {"middle All.csv", all, "", TVerdict::Log, "", logging::lfAllCsv, TFormatSource::Header, 4,
         TChannelsSource::Words},
        {"middle Single.csv", Text(logging::lfSingleCsv, gapped), "", TVerdict::Log, "",
         logging::lfSingleCsv, TFormatSource::Header, 4, TChannelsSource::Words},
        {"middle Clear All.txt", Text(logging::lfClearAllText, gapped), "", TVerdict::Log, "",
         logging::lfClearAllText, TFormatSource::Header, std::nullopt, TChannelsSource::None},
        // Its last row, "9,100,102,,,,,,,101,103,,,,,,\r\n", less 9 bytes.
        {"cut All.csv", all.substr(0, all.size() - 9), "", TVerdict::Damaged,
         "the last 22 bytes are not a whole line", logging::lfAllCsv, TFormatSource::Header, 4,
         TChannelsSource::Words},
        // "3999,100,102,,,,,,,101,103,,,,,,\r\n" less 5 bytes.
        {"long cut All.csv", longAll.substr(0, longAll.size() - 5), "", TVerdict::Damaged,
         "the last 29 bytes are not a whole line", logging::lfAllCsv, TFormatSource::Header, 4,
         TChannelsSource::Words},
        {"header All.csv", all.substr(0, 10), "", TVerdict::Damaged,
         "the file ends inside its header line", logging::lfAllCsv, TFormatSource::Header,
         std::nullopt, TChannelsSource::None},
        {"garbage All.csv", all.substr(0, all.find('\n', all.find('\n') + 1) + 1) + "1,2,\r\n", "",
         TVerdict::NotALog, "line 3 is not an all-channels CSV line", logging::lfNone,
         TFormatSource::None, std::nullopt, TChannelsSource::None},
        {"headless Single.csv", "These are notes about the experiment.\n", "", TVerdict::NotALog,
         "not a single-sample CSV log: its first line is not the header", logging::lfNone,
         TFormatSource::None, std::nullopt, TChannelsSource::None},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        // Files stay in place for the rest of the loop, so names must be unique, or a later row
        // could meet an earlier row's record.
        testsupport::WriteFileBytes(test.Name, test.Bytes);
        if (!test.Record.empty())
            testsupport::WriteFileBytes(std::string(test.Name) + ".json", test.Record);
        std::string error;
        const logread::TLogProbe probe = ProbeFile(test.Name, error);
        // Damaged or foreign content is reported by the verdict and reason; the error string stays
        // empty even then.
        EXPECT_EQ(error, "");
        EXPECT_EQ(probe.Verdict, test.Verdict);
        EXPECT_EQ(probe.Reason, test.Reason);
        EXPECT_EQ(probe.Format, test.Format);
        EXPECT_EQ(probe.FormatFrom, test.FormatFrom);
        EXPECT_EQ(probe.Channels, test.Channels);
        EXPECT_EQ(probe.ChannelsFrom, test.ChannelsFrom);
        // The whole file counts, stray tail included: "odd Raw.bin" is 32 words and 3 bytes, 131
        // in all.
        EXPECT_EQ(probe.Bytes, test.Bytes.size());
    }
}

// What the record says is taken over the name; the words still tell what they show.
TEST_F(ProbeTest, RecordSettingsAndTheWordsOwnChannels) {
    testsupport::WriteFileBytes("20261215_142509 1000 Hz @ 1 Raw.bin", Bytes(Sweeps(8)));
    // Name, record and words disagree on purpose: 1000 Hz against 500, and 6 channels against the
    // 4 in the words. Each value expected below thus shows which source it came from.
    testsupport::WriteFileBytes(
        "20261215_142509 1000 Hz @ 1 Raw.bin.json",
        R"({"schema":"adlog-run/1","state":"complete","channels":6,"rate_hz":500,"words":32})");
    std::string error;
    const logread::TLogProbe probe = ProbeFile("20261215_142509 1000 Hz @ 1 Raw.bin", error);
    EXPECT_EQ(probe.Settings.Source, logread::TSettingsSource::Record);
    EXPECT_EQ(probe.Settings.RateHz, 500.0);
    EXPECT_EQ(probe.Settings.RangeIndex, 1); // from the name: the record lacks it
    EXPECT_EQ(probe.ChannelsInWords, 4u);
    EXPECT_EQ(probe.Record.State, "complete");
    // ASSERT, because the next line dereferences Json.
    ASSERT_TRUE(probe.Record.Json);
    EXPECT_EQ(probe.Record.Json->at("words"), 32);
}

// A FIFO under a log's name has no writer: it is no log, and nothing waits for one.
TEST_F(ProbeTest, AFileThatIsNotRegularIsNotRead) {
    ASSERT_EQ(::mkfifo("fifo Raw.bin", 0600), 0);
    std::string error;
    // Returns at once only because ProbeFile opens without blocking.
    const logread::TLogProbe probe = ProbeFile("fifo Raw.bin", error);
    EXPECT_EQ(error, "");
    // Reading a FIFO that has no writer yields end of file, just like an empty file, so NotALog
    // rather than Empty shows that the file's type decided.
    EXPECT_EQ(probe.Verdict, TVerdict::NotALog);
    EXPECT_EQ(probe.Reason, "not a regular file");
}

} // namespace
