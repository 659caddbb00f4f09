// Every reader of a log tells the same truth: the writer's gap tally (on the words it was
// given), adlog-info --json, adlog-convert (on raw logs) and the viewer's document, on one set
// of logs with gaps at the start, in the middle and at the end, damaged ends, an empty file and
// a file that is no log.

#include "board/gap_tally.h"
#include "boardsim/boardsim_control.h"
#include "logging/log_format.h"
#include "logread/log_document.h"
#include "logread/log_probe.h"
#include "tests/support/log_words.h"
#include "tests/support/temp_directory.h"
#include "tests/tools/sim_log.h"
#include "tests/tools/tool_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using testsupport::Bytes;
using testsupport::Join;
using testsupport::Sweeps;
using testsupport::Text;

// Passed to WaitCaughtUp as the longest wait; running into it shows up as a failed expectation.
constexpr std::chrono::seconds Hung{60};

// One shape for what each reader reports, so that a single expected value serves them all. It is
// filled by position in several places, so the order of the fields matters: {34, 2, 1, 8, false,
// "healthy"} means 34 words, 2 of them invalid, 1 gap, 8 words lost, and that loss exact, not just
// a lower bound.
struct TFigures {
    uint64_t Words = 0, Invalid = 0, Gaps = 0, Lost = 0;
    bool LowerBound = false;
    std::string Verdict;
};

// The document's verdict in adlog-info's words.
TFigures FromDocument(const std::string& path) {
    TFigures figures;
    std::string error;
    auto document = logread::TLogDocument::Open(path, error);
    // A log that does not open leaves every count at zero. The verdict hangs on the error text:
    // one with "empty" in it gives "empty", any other gives "not a log", so rewording those errors
    // can change the result here.
    if (!document) {
        figures.Verdict = error.find("empty") != std::string::npos ? "empty" : "not a log";
        return figures;
    }
    document->Start(false);
    EXPECT_TRUE(document->WaitCaughtUp(Hung));
    const logread::TDocumentStatus status = document->Status();
    // The document gives a note, not a verdict: an empty note leaves "healthy", any other turns it
    // into "damaged". A record that disagrees with its log therefore has no verdict of its own
    // here.
    figures = {status.Words,     status.InvalidWords,        status.Gaps,
               status.LostWords, status.LostWordsLowerBound, "healthy"};
    if (!status.Note.empty())
        figures.Verdict = "damaged";
    return figures;
}

TFigures FromInfo(const std::string& path) {
    const tooltest::TToolRun run = tooltest::RunProgram(ADLOG_INFO_PATH, {"--json", path});
    json info = json::parse(run.Output, nullptr, false); // a missing key reads as null
    EXPECT_FALSE(info.is_discarded()) << run.Output;
    TFigures figures;
    figures.Verdict = info.value("verdict", "?");
    if (info.value("is_log", false)) {
        figures.Words = info["words"];
        figures.Invalid = info["invalid_words"];
        figures.Gaps = info["gaps"];
        figures.Lost = info["lost_words"];
        figures.LowerBound = info["lost_words_lower_bound"];
    }
    EXPECT_EQ(run.ExitCode, figures.Verdict == "healthy" ? 0 : 1) << run.Errors;
    return figures;
}

// adlog-convert reads raw logs. Its verdict in adlog-info's words (it refuses an empty file
// and one that is no log, and converts a damaged one with a warning) and, where it converts,
// what it carries into a Single-sample CSV (each line holds its whole word), counted by the
// writer's rule.
TFigures FromConvert(const std::string& path) {
    std::filesystem::remove("converted.csv");
    const tooltest::TToolRun run =
        tooltest::RunProgram(ADLOG_CONVERT_PATH, {"single", path, "converted.csv"});
    const auto says = [&run](const char* text) {
        return run.Errors.find(text) != std::string::npos;
    };
    TFigures figures;
    if (run.ExitCode == 1)
        figures.Verdict = says("' is empty\n")       ? "empty"
                          : says("' is not a log (") ? "not a log"
                                                     : run.Errors;
    else if (run.ExitCode == 0)
        figures.Verdict = run.Errors.empty()             ? "healthy"
                          : says("' is a damaged log: ") ? "damaged"
                                                         : run.Errors;
    else
        figures.Verdict = "exit status " + std::to_string(run.ExitCode) + ": " + run.Errors;
    if (run.ExitCode != 0)
        return figures;
    board::TGapTally tally;
    std::istringstream lines(testsupport::ReadFileBytes("converted.csv"));
    std::string line;
    std::getline(lines, line); // the header
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        uint32_t word = 0;
        EXPECT_TRUE(logread::ParseSingleCsvWord(line.data(), line.data() + line.size(), word))
            << line;
        tally.Word(board::TSampleWord{word});
    }
    tally.Finish();
    figures.Words = tally.Words();
    figures.Invalid = tally.InvalidWords;
    figures.Gaps = tally.Gaps;
    figures.Lost = tally.LostWords;
    figures.LowerBound = tally.LostWordsLowerBound;
    return figures;
}

// The writer's side of the comparison. Count takes a byte pointer but a length in words, not
// bytes. The verdict stays empty because a tally judges no file, so callers compare without it.
TFigures FromTally(const std::vector<uint32_t>& words) {
    board::TGapTally tally;
    tally.Count(reinterpret_cast<const uint8_t*>(words.data()), words.size());
    tally.Finish();
    return {tally.Words(),   tally.InvalidWords,        tally.Gaps,
            tally.LostWords, tally.LostWordsLowerBound, ""};
}

// Each figure has its own non-fatal check, so one run shows all that differ. Pass withVerdict as
// false for a source that cannot give the expected verdict.
void ExpectFigures(const TFigures& got, const TFigures& expected, bool withVerdict) {
    EXPECT_EQ(got.Words, expected.Words);
    EXPECT_EQ(got.Invalid, expected.Invalid);
    EXPECT_EQ(got.Gaps, expected.Gaps);
    EXPECT_EQ(got.Lost, expected.Lost);
    EXPECT_EQ(got.LowerBound, expected.LowerBound);
    if (withVerdict) {
        EXPECT_EQ(got.Verdict, expected.Verdict);
    }
}

class ReadersAgree : public testsupport::TempDirectoryTest {};

// Each case is written to a file and put through every reader that applies, all against the same
// expected figures. A sweep here is 4 words: Sweeps(8) counts as 32.
TEST_F(ReadersAgree, OnEveryKindOfLog) {
    // Two marker words for one gap. Both carry the count 8, yet the gap cost 8 words, not 16.
    // Markers with a zero count, in the uncounted case, give 2 lost words as a lower bound, one
    // for each marker.
    const std::vector<uint32_t> pair8 = {0x80000008, 0x80000008};
    // 16 + 2 + 16 = 34 words, the markers counted among them.
    const std::vector<uint32_t> middle = Join({Sweeps(4), pair8, Sweeps(4)});
    // Kept apart because the truncated case cuts this same text: without its last sweep, 34 - 4 =
    // 30 words remain.
    const std::string allCsv = Text(logging::lfAllCsv, middle);
    struct TCase {
        const char* Name;
        std::string File;
        std::string Bytes;
        std::optional<std::vector<uint32_t>> Written; // what the writer counted, where whole
        TFigures Expected;
    } cases[] = {
        {"clean", "clean Raw.bin", Bytes(Sweeps(8)), Sweeps(8), {32, 0, 0, 0, false, "healthy"}},
        {"gap at the start",
         "start Raw.bin",
         Bytes(Join({pair8, Sweeps(8)})),
         Join({pair8, Sweeps(8)}),
         {34, 2, 1, 8, false, "healthy"}},
        {"gap in the middle",
         "middle Raw.bin",
         Bytes(middle),
         middle,
         {34, 2, 1, 8, false, "healthy"}},
        {"open gap at the end",
         "end Raw.bin",
         Bytes(Join({Sweeps(8), {0x80000006, 0x80000006}})),
         Join({Sweeps(8), {0x80000006, 0x80000006}}),
         {34, 2, 1, 6, false, "healthy"}},
        {"uncounted invalid words",
         "uncounted Raw.bin",
         Bytes(Join({Sweeps(4), {0x80000000, 0x80000000}, Sweeps(4)})),
         Join({Sweeps(4), {0x80000000, 0x80000000}, Sweeps(4)}),
         {34, 2, 1, 2, true, "healthy"}},
        {"odd byte count",
         "odd Raw.bin",
         Bytes(middle) + "\x01\x02\x03",
         std::nullopt,
         {34, 2, 1, 8, false, "damaged"}},
        {"empty", "empty Raw.bin", "", std::nullopt, {0, 0, 0, 0, false, "empty"}},
        {"all-channels CSV", "middle All.csv", allCsv, middle, {34, 2, 1, 8, false, "healthy"}},
        {"single-sample CSV",
         "middle Single.csv",
         Text(logging::lfSingleCsv, middle),
         middle,
         {34, 2, 1, 8, false, "healthy"}},
        // Cut inside its last row: the 3 rows before it are whole, the 4th sweep is not.
        {"truncated all-channels CSV",
         "cut All.csv",
         allCsv.substr(0, allCsv.size() - 9),
         std::nullopt,
         {30, 2, 1, 8, false, "damaged"}},
        {"not a log",
         "picture Raw.bin",
         std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\x01\0\0\0\x01\0\x08\x06\0\0\0", 29) +
             std::string(200, '\xff'),
         std::nullopt,
         {0, 0, 0, 0, false, "not a log"}},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        testsupport::WriteFileBytes(test.File, test.Bytes);
        // Cases whose file is cut, padded, empty or no log have no words to tally, so only the
        // readers are compared.
        if (test.Written) {
            SCOPED_TRACE("writer's tally");
            ExpectFigures(FromTally(*test.Written), test.Expected, false);
        }
        {
            SCOPED_TRACE("adlog-info --json");
            ExpectFigures(FromInfo(test.File), test.Expected, true);
        }
        {
            SCOPED_TRACE("viewer's document");
            ExpectFigures(FromDocument(test.File), test.Expected, true);
        }
        // The file name chooses this step: a raw case must end in " Raw.bin" to reach the
        // converter, and the CSV cases pass it by. The empty file and the picture carry the ending
        // too, so its refusals are covered.
        if (test.File.ends_with(" Raw.bin")) {
            SCOPED_TRACE("adlog-convert");
            ExpectFigures(FromConvert(test.File), test.Expected, true);
        }
    }
}

// On a log of the simulated board itself, the writer and every reader count what the board
// says it dropped: a fault in the gap rule they share would have them agree with each other, not
// with the board. Its gaps come in reads of their own (a gap open at a buffer's end, closed by
// the next buffer), at the start of reads of data, and at the log's end.
TEST_F(ReadersAgree, WithTheBoardOnWhatItDropped) {
    const tooltest::TBoardRunLog run = tooltest::LogBoardRunThatFallsBehind({3, 5000, 101, 20000});
    // One gap each time it fell behind, and the one the log ends in.
    ASSERT_EQ(run.BoardGaps, 5u);
    ASSERT_GT(run.BoardLostWords, 5000u + 20000u);
    boardsim::TStreamVerifier verifier(boardsim::TStreamSettings{});
    verifier.Feed(testsupport::ReadFileBytes(run.Log).data(), run.BoardWords * 4);
    EXPECT_EQ(verifier.Gaps(), run.BoardGaps) << verifier.FirstError();
    EXPECT_EQ(verifier.LostWords(), run.BoardLostWords);

    // Every gap of the board's is one marker pair.
    const TFigures board{run.BoardWords, 2 * run.BoardGaps, run.BoardGaps, run.BoardLostWords,
                         false,          "healthy"};
    {
        SCOPED_TRACE("the writer");
        ExpectFigures({run.Words, run.InvalidWords, run.Gaps, run.LostWords, false, ""}, board,
                      false);
    }
    {
        SCOPED_TRACE("adlog-info --json");
        ExpectFigures(FromInfo(run.Log), board, true);
    }
    {
        SCOPED_TRACE("viewer's document");
        ExpectFigures(FromDocument(run.Log), board, true);
    }
    {
        SCOPED_TRACE("adlog-convert");
        ExpectFigures(FromConvert(run.Log), board, true);
    }
}

// A record that disagrees with its log is told, while the counts stay the file's own.
TEST_F(ReadersAgree, RecordThatDisagrees) {
    const std::vector<uint32_t> words = Join({Sweeps(4), {0x80000008, 0x80000008}, Sweeps(4)});
    testsupport::WriteFileBytes("told Raw.bin", Bytes(words));
    // The record lies beside the log under the log's full name plus ".json". It claims 40 words
    // where the file holds 34; its invalid words and gaps agree, so the word count alone makes the
    // disagreement.
    testsupport::WriteFileBytes(
        "told Raw.bin.json",
        R"({"schema":"adlog-run/1","state":"complete","words":40,"invalid_words":2,"gaps":1})");
    const TFigures info = FromInfo("told Raw.bin");
    ExpectFigures(info, {34, 2, 1, 8, false, "disagrees with its record"}, true);
    // The verdict is left out because FromDocument cannot return "disagrees with its record"; the
    // counts must still be the file's 34 words, not the record's 40.
    ExpectFigures(FromDocument("told Raw.bin"), {34, 2, 1, 8, false, "healthy"}, false);
}

} // namespace
