/*
 * Drives run control through whole runs against a simulated board and a fake window, and checks
 * what reaches the board, the memo, the controls and the log files. A test sets the window's
 * fields and the board's forced answers first, then clicks Go, since Go reads both. The
 * acquisition thread works meanwhile and its messages wait in the window's pump, so a line it
 * posts can be expected only after a message round. Stop or a close request ends the run, and the
 * log is then compared with the stream the board generates. The board is state shared by the
 * tests, so the fixture resets it before and after each one.
 */
#include "acquisition/run_control.h"

#include "acquisition/data_thread.h"

#include "board/dma_command.h"
#include "boardsim/boardsim_control.h"
#include "fake_window.h"
#include "tests/support/board_stream_log.h"
#include "tests/support/log_format_reference.h"
#include "tests/support/temp_directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// Each test runs in the temporary directory of its base class, where the run puts its logs. The
// window is declared before the control that holds a reference to it, so it is built first and
// destroyed last.
class RunControlTest : public testsupport::TempDirectoryTest {
protected:
    void SetUp() override {
        boardsim::Reset();
        boardsim::EnableJournal(true);
        // Without this link the pump would have no run control to hand a posted queue depth to for
        // the automatic halt.
        FWindow.Messages.RunControl = &FControl;
    }
    void TearDown() override {
        // Some tests return with the run still going, and it has to end before the board under it
        // is reset. A run whose Stop button is already disabled is left alone here.
        if (FControl.HasDataThread() && FWindow.StopIsEnabled)
            FControl.StopButtonClick();
        boardsim::Reset();
    }

    // The calls the main thread made, without the acquisition thread's reads.
    static std::vector<std::string> MainThreadCalls() {
        std::vector<std::string> calls;
        // The acquisition thread's calls fall between the main thread's at varying places, so
        // exact sequences can be compared only without them. The filter goes by function name, not
        // by thread: a main-thread call to one of these three would be dropped as well.
        for (const auto& call : boardsim::JournalCalls())
            if (call.Function != "PIO_GetDeviceHandle" && call.Function != "PIO_DMAPiongIn" &&
                call.Function != "CancelIo")
                calls.push_back(call.Line);
        return calls;
    }

    // Lets the run record something before it is stopped.
    void WaitForData() {
        // Any three depths: under a sanitizer the writer may fall behind, so the queue need
        // not come back down to 1.
        ASSERT_TRUE(FWindow.PumpUntil([&] { return FWindow.Depths.size() >= 3; }));
    }

    // The log files of the test, each with its run record beside it and nothing else.
    std::vector<std::string> LogFiles() {
        const auto names = testsupport::ListDirectory();
        std::vector<std::string> logs;
        for (const std::string& name : names)
            if (!name.ends_with(".json"))
                logs.push_back(name);
        for (const std::string& log : logs)
            EXPECT_NE(std::find(names.begin(), names.end(), log + ".json"), names.end()) << log;
        // The loop above finds a log without its record; this count finds a record without its
        // log. One log and two records make 3 names where 2 are expected.
        EXPECT_EQ(names.size(), 2 * logs.size()) << testing::PrintToString(names);
        return logs;
    }

    std::string OnlyLogFile() {
        const auto names = LogFiles();
        EXPECT_EQ(names.size(), 1u);
        // The expectation above doesn't end the test, so an empty directory must not reach
        // front(); the caller then gets an empty name and fails on that.
        return names.empty() ? std::string() : names.front();
    }

    TFakeWindow FWindow;
    acquisition::TRunControl FControl{FWindow};
};

// Follows one run with the window's defaults from Go to its log, and fixes the order in which the
// board is programmed: stop command, resets, transfer size, ranges, rate, start command, then the
// control words.
TEST_F(RunControlTest, GoProgramsTheBoardAndStopEndsTheRun) {
    FControl.GoButtonClick();

    // Register 0x20 counts units of 8 bytes: 0xF00 is 3840, times 8 is 30720 bytes, the 7800 in
    // hex that the memo shows. The last two writes carry the memo's stop word FCEE with 0x20000
    // and then 0x30000 added.
    EXPECT_THAT(MainThreadCalls(),
                ElementsAre("BRD_Reset(0)", "PIO_DMAPiongControl(0, [0x10], 1)", "BRD_Reset(0)",
                            "PIO_Out32(0, 0x20, 0xF00)", "PIO_In32(0, 0x20)",
                            "ADC_SetRange1(0, 0, -1, 1)", "ADC_SetRange1(0, 1, -1, 1)",
                            "ADC_SetRate(0, 0, 62500)", "PIO_DMAPiongControl(0, [0x11], 1)",
                            "PIO_Out32(0, 0x40, 0x10)", "PIO_Out32(0, 0x3C, 0x2FCEE)",
                            "PIO_Out32(0, 0x38, 0x3FCEE)"));
    EXPECT_THAT(FWindow.Memo, ElementsAre("DMADataSize = 7800", "Start/Stop = FCEF/FCEE"));
    EXPECT_FALSE(FWindow.SettingsEnabled);
    EXPECT_TRUE(FWindow.StopIsEnabled);
    EXPECT_EQ(FControl.Settings().DMADataSize, 30720u);
    EXPECT_EQ(FControl.Settings().LogFormat, logging::lfAllCsv);

    WaitForData();
    // Drops the calls made by Go, so that the first four calls below are the ones Stop makes.
    boardsim::ClearJournal();
    FControl.StopButtonClick();

    const auto stopCalls = MainThreadCalls();
    // The order matters here: register 0x40 is cleared and the plain stop word written before the
    // stop command is given. Later calls are left open.
    EXPECT_THAT(std::vector<std::string>(stopCalls.begin(), stopCalls.begin() + 4),
                ElementsAre("PIO_Out32(0, 0x40, 0x0)", "PIO_Out32(0, 0x38, 0xFCEE)",
                            "PIO_PollForIRQ(0, 0)", "PIO_DMAPiongControl(0, [0x10], 1)"));
    EXPECT_TRUE(FWindow.MemoHas("Done."));
    // "Done." is in the memo when Stop returns, but the thread's own last line is a posted
    // message, so one round without waiting delivers it before it is looked for.
    FWindow.ProcessMessages(std::chrono::milliseconds(0));
    EXPECT_TRUE(FWindow.MemoHas("Worker thread was stopped."));
    EXPECT_TRUE(FWindow.SettingsEnabled);
    EXPECT_FALSE(FWindow.StopIsEnabled);
    EXPECT_FALSE(FControl.HasDataThread());
    // The last depth reported must be 0: the writer emptied the queue before the run counted as
    // ended.
    EXPECT_EQ(FWindow.Depths.back(), 0);

    const std::string name = OnlyLogFile();
    EXPECT_THAT(name, testing::EndsWith(" 62500 Hz @ 1 All.csv"));
    EXPECT_THAT(testsupport::ReadFileBytes(name),
                testing::StartsWith("\"Row#\",\"Ch0\",\"Ch1\",\"Ch2\""));
}

// One row of window settings with the outcome of Go. A row without an error must give a log name,
// because the test then matches the file name's end against it.
struct TSettingsCase {
    const char* Channels;
    bool Differential;
    const char* Rate;
    int32_t Format;
    const char* Error; // nullptr: the run starts
    const char* LogName = nullptr;
};

class GoSettingsTest : public RunControlTest, public testing::WithParamInterface<TSettingsCase> {};

// A refused setting must leave no trace but the error box: the controls stay idle, the memo stays
// empty and no thread exists.
TEST_P(GoSettingsTest, RejectsOrStarts) {
    const TSettingsCase& setting = GetParam();
    FWindow.Channels = setting.Channels;
    FWindow.IsDifferential = setting.Differential;
    FWindow.Rate = setting.Rate;
    FWindow.Format = setting.Format;

    FControl.GoButtonClick();

    if (setting.Error) {
        EXPECT_THAT(FWindow.Errors, ElementsAre(setting.Error));
        EXPECT_TRUE(FWindow.SettingsEnabled);
        EXPECT_FALSE(FWindow.StopIsEnabled);
        EXPECT_FALSE(FControl.HasDataThread());
        // The whole journal is compared, the thread's calls included. One reset is all that may
        // reach the board, so the settings are judged after it and before anything is programmed.
        EXPECT_THAT(boardsim::Journal(), ElementsAre("BRD_Reset(0)"));
        EXPECT_TRUE(FWindow.Memo.empty());
    } else {
        EXPECT_TRUE(FWindow.Errors.empty());
        EXPECT_TRUE(FWindow.StopIsEnabled);
        // Stop follows at once, without waiting for data, so the log file must exist even for a
        // run that may have recorded nothing.
        FControl.StopButtonClick();
        EXPECT_THAT(OnlyLogFile(), testing::EndsWith(setting.LogName));
    }
}

// The order of the checks shows in the rows. "-3" is refused as odd before its size counts, while
// the even "-4" wraps to 4294967296 - 4 = 4294967292 and is refused as too many. "abc" with "xyz"
// reports the channels only, so they are read before the rate. The limit is 16 channels, or 8 when
// differential: 10 is refused there. Rates of 0 and -5 are accepted and go into the file name as
// typed.
INSTANTIATE_TEST_SUITE_P(
    Table, GoSettingsTest,
    testing::Values(TSettingsCase{"1", false, "62500", 1, "Can't acquire odd number of channels."},
                    TSettingsCase{"-3", false, "62500", 1, "Can't acquire odd number of channels."},
                    TSettingsCase{"0", false, "62500", 1, "Can't acquire 0 channels."},
                    TSettingsCase{"18", false, "62500", 1, "Can't acquire 18 channels."},
                    TSettingsCase{"10", true, "62500", 1, "Can't acquire 10 channels."},
                    TSettingsCase{"-4", false, "62500", 1, "Can't acquire 4294967292 channels."},
                    TSettingsCase{"abc", false, "xyz", 1, "'abc' is not a valid integer value."},
                    TSettingsCase{"16", false, "6,5", 1,
                                  "'6,5' is not a valid floating point value."},
                    TSettingsCase{"16", false, "62500", -1, "Invalid log format #-1."},
                    TSettingsCase{"16", false, "62500", 0, nullptr, " 62500 Hz @ 1 Raw.bin"},
                    TSettingsCase{"8", true, "1000.5", 1, nullptr, " 1000.5 Hz @ 1D All.csv"},
                    TSettingsCase{"2", false, "0", 1, nullptr, " 0 Hz @ 1 All.csv"},
                    TSettingsCase{"$10", false, "-5", 1, nullptr, " -5 Hz @ 1 All.csv"}));

// Command 0x10 is the first thing Go sends after its first reset. When it fails Go gives up there,
// so the memo has no transfer size line and the controls are idle again.
TEST_F(RunControlTest, GoStopCommandFailureLeavesTheWindowIdle) {
    boardsim::ForceDMACommandResult(0x10, 5);
    FControl.GoButtonClick();

    EXPECT_THAT(FWindow.Memo, ElementsAre("Error 5 stopping."));
    EXPECT_TRUE(FWindow.SettingsEnabled);
    EXPECT_FALSE(FWindow.StopIsEnabled);
    EXPECT_FALSE(FControl.HasDataThread());
}

// Register20 is what the board reads back, in units of 8 bytes, and Line shows the same size in
// bytes, in hex.
struct TTransferSizeCase {
    uint32_t Register20;
    const char* Line;
    bool Starts;
};

class TransferSizeTest : public RunControlTest,
                         public testing::WithParamInterface<TTransferSizeCase> {};

// The size comes from what the board reads back, not from what Go asked for. A size below 2048
// bytes is refused with a second memo line and the window goes back to idle.
TEST_P(TransferSizeTest, ComesFromRegister20) {
    boardsim::SetRegister20Readback(GetParam().Register20);
    FControl.GoButtonClick();

    EXPECT_EQ(FWindow.Memo.at(0), GetParam().Line);
    EXPECT_EQ(FControl.HasDataThread(), GetParam().Starts);
    if (GetParam().Starts) {
        EXPECT_EQ(FControl.Settings().DMADataSize, GetParam().Register20 * 8);
        FControl.StopButtonClick();
    } else {
        EXPECT_THAT(FWindow.Memo, ElementsAre(GetParam().Line, "DMADataSize is too small."));
        EXPECT_TRUE(FWindow.SettingsEnabled);
        const auto journal = boardsim::Journal();
        // Both resets belong to the normal start and come before the size is written, so the
        // refusal adds none of its own.
        EXPECT_EQ(std::count(journal.begin(), journal.end(), std::string("BRD_Reset(0)")), 2);
    }
}

// The limit lies between the last two rows: 256 x 8 = 2048 bytes (800 in hex) starts, 255 x 8 =
// 2040 (7F8) does not.
INSTANTIATE_TEST_SUITE_P(Table, TransferSizeTest,
                         testing::Values(TTransferSizeCase{0x0F00, "DMADataSize = 7800", true},
                                         TTransferSizeCase{256, "DMADataSize = 800", true},
                                         TTransferSizeCase{255, "DMADataSize = 7F8", false}));

// A transfer that would take longer than a second to fill is asked for again, sized to fill in
// about a second (never below 2048 bytes); the memo shows only the size used. A second answer
// below 2048 bytes leaves the first one in force, and the board is asked for it again.
struct TSlowRunCase {
    // Becomes part of the test's name, so it may hold only letters and digits and must differ from
    // row to row.
    const char* Name;
    const char* Channels;
    const char* Rate;
    std::optional<uint32_t> Register20; // what the board answers, when it ignores the request
    // The expected writes and reads of register 0x20, in order. A last write with no read after it
    // is the return to the first request: its answer is already known and isn't read again.
    std::vector<std::string> TransferCalls;
    const char* Line;
    // Requests the board answers with a size of its own: request, answer.
    std::vector<std::pair<uint32_t, uint32_t>> Answers = {};
};

class SlowRunTransferTest : public RunControlTest,
                            public testing::WithParamInterface<TSlowRunCase> {};

TEST_P(SlowRunTransferTest, AsksForATransferThatFillsInASecond) {
    const TSlowRunCase& run = GetParam();
    // This fixes one answer for every request, while the pairs below change the answer to single
    // requests only. Both must be in place before Go, which does all the asking.
    if (run.Register20)
        boardsim::SetRegister20Readback(*run.Register20);
    for (const auto& [request, answer] : run.Answers)
        boardsim::AnswerRegister20(request, answer);
    FWindow.Channels = run.Channels;
    FWindow.Rate = run.Rate;
    FControl.GoButtonClick();

    std::vector<std::string> transferCalls;
    // Matching the text "0x20" picks the transfer size register and passes over control words such
    // as 0x2FCEE.
    for (const std::string& call : MainThreadCalls())
        if (call.find("0x20") != std::string::npos)
            transferCalls.push_back(call);
    EXPECT_EQ(transferCalls, run.TransferCalls);
    // Together these two checks say that the size in use is the memo's first line and is not
    // repeated; a first size that was given up would otherwise come before it.
    EXPECT_EQ(std::count(FWindow.Memo.begin(), FWindow.Memo.end(), std::string(run.Line)), 1);
    EXPECT_EQ(FWindow.Memo.front(), run.Line);
    EXPECT_TRUE(FWindow.StopIsEnabled);
    FControl.StopButtonClick();
}

// Two channels at 1000 Hz make 2000 words or 8000 bytes a second, which is 1000 units: 0x3E8. At
// 100 Hz it would be 800 bytes, so the floor of 2048 bytes applies and 0x100 is asked for. An
// answer of 0x200 is used as 4096 bytes, one of 0xFF is 2040 and too small. In the last row the
// register gets the request 0xF00 again, not the answer 0x800, and the size stays 0x800 x 8 =
// 16384 bytes, 4000 in hex.
INSTANTIATE_TEST_SUITE_P(
    Table, SlowRunTransferTest,
    testing::Values(
        TSlowRunCase{"TwoChannelsAt100Hz",
                     "2",
                     "100",
                     std::nullopt,
                     {"PIO_Out32(0, 0x20, 0xF00)", "PIO_In32(0, 0x20)", "PIO_Out32(0, 0x20, 0x100)",
                      "PIO_In32(0, 0x20)"},
                     "DMADataSize = 800"},
        TSlowRunCase{"TwoChannelsAt1000Hz",
                     "2",
                     "1000",
                     std::nullopt,
                     {"PIO_Out32(0, 0x20, 0xF00)", "PIO_In32(0, 0x20)", "PIO_Out32(0, 0x20, 0x3E8)",
                      "PIO_In32(0, 0x20)"},
                     "DMADataSize = 1F40"},
        // 7680 words a second fill 30720 bytes in exactly a second: the request stands.
        TSlowRunCase{"FillsInOneSecond",
                     "2",
                     "3840",
                     std::nullopt,
                     {"PIO_Out32(0, 0x20, 0xF00)", "PIO_In32(0, 0x20)"},
                     "DMADataSize = 7800"},
        TSlowRunCase{"FullSpeed",
                     "16",
                     "62500",
                     std::nullopt,
                     {"PIO_Out32(0, 0x20, 0xF00)", "PIO_In32(0, 0x20)"},
                     "DMADataSize = 7800"},
        // A board that keeps its own size is taken at its word.
        TSlowRunCase{"BoardKeepsItsSize",
                     "2",
                     "100",
                     0x0F00,
                     {"PIO_Out32(0, 0x20, 0xF00)", "PIO_In32(0, 0x20)", "PIO_Out32(0, 0x20, 0x100)",
                      "PIO_In32(0, 0x20)"},
                     "DMADataSize = 7800"},
        TSlowRunCase{"SecondAnswerOfItsOwn",
                     "2",
                     "100",
                     std::nullopt,
                     {"PIO_Out32(0, 0x20, 0xF00)", "PIO_In32(0, 0x20)", "PIO_Out32(0, 0x20, 0x100)",
                      "PIO_In32(0, 0x20)"},
                     "DMADataSize = 1000",
                     {{0x100, 0x200}}},
        TSlowRunCase{"SecondAnswerTooSmall",
                     "2",
                     "100",
                     std::nullopt,
                     {"PIO_Out32(0, 0x20, 0xF00)", "PIO_In32(0, 0x20)", "PIO_Out32(0, 0x20, 0x100)",
                      "PIO_In32(0, 0x20)", "PIO_Out32(0, 0x20, 0xF00)"},
                     "DMADataSize = 7800",
                     {{0x100, 0xFF}}},
        TSlowRunCase{"SecondAnswerZero",
                     "2",
                     "100",
                     std::nullopt,
                     {"PIO_Out32(0, 0x20, 0xF00)", "PIO_In32(0, 0x20)", "PIO_Out32(0, 0x20, 0x100)",
                      "PIO_In32(0, 0x20)", "PIO_Out32(0, 0x20, 0xF00)"},
                     "DMADataSize = 7800",
                     {{0x100, 0}}},
        // The first answer is the board's own size too: that one stays.
        TSlowRunCase{"BothAnswersOfItsOwnSecondTooSmall",
                     "2",
                     "100",
                     std::nullopt,
                     {"PIO_Out32(0, 0x20, 0xF00)", "PIO_In32(0, 0x20)", "PIO_Out32(0, 0x20, 0x100)",
                      "PIO_In32(0, 0x20)", "PIO_Out32(0, 0x20, 0xF00)"},
                     "DMADataSize = 4000",
                     {{0xF00, 0x800}, {0x100, 0x80}}}),
    [](const auto& info) { return std::string(info.param.Name); });

// Stop in the middle of a transfer that fills slowly: the words the board delivered into it
// reach the log, in order, as every format writes them.
struct TStopMidTransferCase {
    const char* Name;
    int32_t Format; // the window's item: 0 raw, 1 all channels
};

class StopMidTransferTest : public RunControlTest,
                            public testing::WithParamInterface<TStopMidTransferCase> {};

// Two channels at 100 Hz give 200 words a second, so the transfer of 512 words needs 2.56 s to
// fill and a stop after 301 words falls inside the first one.
TEST_P(StopMidTransferTest, KeepsTheWordsTheBoardDelivered) {
    FWindow.Channels = "2";
    FWindow.Rate = "100";
    FWindow.Format = GetParam().Format;
    FControl.GoButtonClick();
    ASSERT_EQ(FControl.Settings().DMADataSize, 2048u);
    // 301 words: the first transfer (512 words) is part full, and the last word is an odd one
    // out that the board's 8-byte DMA has not moved yet. A slow machine may stop later; the
    // log must hold what the board had made then, in whole transfers and the part of one.
    ASSERT_TRUE(boardsim::WaitUntilProduced(0, 301, std::chrono::seconds(20))); // 1.5 s of run
    FControl.StopButtonClick();

    constexpr uint64_t TransferWords = 512;
    // Read after Stop, when the count no longer grows. The board moves pairs of 4-byte words, so
    // an odd last word stays behind: 301 made means 300 in the log.
    const uint64_t held = boardsim::BoardState(0).ProducedWords & ~uint64_t{1};
    ASSERT_GE(held, 300u);
    std::vector<uint32_t> stream(held);
    // These settings must match the run's, two channels and not differential, or the generated
    // words would not be those the board made.
    boardsim::GenerateStream(boardsim::TStreamSettings{2, false, 1}, 0, stream.data(), held);
    const std::string bytes = testsupport::ReadFileBytes(OnlyLogFile());
    if (GetParam().Format == 0) {
        // Ends the test on a wrong size, so that the comparison below can't read past the shorter
        // of the two.
        ASSERT_EQ(bytes.size(), held * 4);
        EXPECT_EQ(std::memcmp(bytes.data(), stream.data(), bytes.size()), 0);
    } else {
        // Rows end with each buffer, as the writer converts them one by one.
        logging::TReferenceConverter reference(logging::lfAllCsv);
        std::string expected = "\"Row#\",\"Ch0\",\"Ch1\",\"Ch2\",\"Ch3\",\"Ch4\",\"Ch5\",\"Ch6\","
                               "\"Ch7\",\"Ch8\",\"Ch9\",\"ChA\",\"ChB\",\"ChC\",\"ChD\",\"ChE\","
                               "\"ChF\"\r\n";
        // Goes through the stream in steps of one transfer and takes what is left in the last one:
        // with 300 words held there is a single step of 300 x 4 = 1200 bytes.
        for (uint64_t first = 0; first < held; first += TransferWords) {
            std::string rows;
            reference.ConvertBuffer(reinterpret_cast<const uint8_t*>(stream.data() + first),
                                    std::min(TransferWords, held - first) * 4, rows);
            expected += rows;
        }
        EXPECT_EQ(bytes, expected);
    }
    ASSERT_TRUE(FControl.LastRunRecord());
    EXPECT_EQ(FControl.LastRunRecord()->Words, held);
    // Rounds up, since a part-filled buffer counts as one: 300 words give (300 + 511) / 512 = 1,
    // and 514 words give 2.
    EXPECT_EQ(FControl.LastRunRecord()->Buffers, (held + TransferWords - 1) / TransferWords);
}

INSTANTIATE_TEST_SUITE_P(Formats, StopMidTransferTest,
                         testing::Values(TStopMidTransferCase{"Raw", 0},
                                         TStopMidTransferCase{"AllChannels", 1}),
                         [](const auto& info) { return std::string(info.param.Name); });

// Unlike a failing stop command, a failing start command 0x11 doesn't end Go. The error stands
// between the two usual lines and the run is under way; the fixture's clean-up stops it.
TEST_F(RunControlTest, StartCommandFailureIsReportedAndTheRunStartsAnyway) {
    boardsim::ForceDMACommandResult(0x11, 31);
    FControl.GoButtonClick();

    EXPECT_THAT(FWindow.Memo,
                ElementsAre("DMADataSize = 7800", "Error 31 starting.", "Start/Stop = FCEF/FCEE"));
    EXPECT_TRUE(FWindow.StopIsEnabled);
    EXPECT_TRUE(FControl.HasDataThread());
}

// Differential input changes the control word from FCEE to E4EE, and the same word must appear in
// the memo and in the last two writes of Go.
TEST_F(RunControlTest, DifferentialControlWord) {
    FWindow.Channels = "8";
    FWindow.IsDifferential = true;
    FControl.GoButtonClick();

    EXPECT_EQ(FWindow.Memo.at(1), "Start/Stop = E4EF/E4EE");
    const auto calls = MainThreadCalls();
    EXPECT_THAT(std::vector<std::string>(calls.end() - 2, calls.end()),
                ElementsAre("PIO_Out32(0, 0x3C, 0x2E4EE)", "PIO_Out32(0, 0x38, 0x3E4EE)"));
}

// A failed stop gives the controls back but keeps the thread, so a run is left over behind an
// idle-looking window. The next Go has to end it before it starts its own, and both runs must
// leave complete logs.
TEST_F(RunControlTest, FailedStopKeepsTheThreadAndTheNextGoEndsIt) {
    FWindow.Format = 0; // raw, so the leftover run's file can be checked against the board
    FControl.GoButtonClick();
    WaitForData();
    boardsim::ForceDMACommandResult(0x10, 1229);
    FControl.StopButtonClick();

    EXPECT_EQ(FWindow.Memo.back(), "Error 1229 stopping.");
    EXPECT_TRUE(FWindow.SettingsEnabled);
    EXPECT_TRUE(FControl.HasDataThread());

    // Replaces the forced error: command 0x10 now reports success and is carried out, so the next
    // Go can end the leftover run.
    boardsim::ForceDMACommandResult(0x10, 0, /*stillPerform=*/true);
    FWindow.Memo.clear();
    FWindow.Rate = "62501"; // a name of its own, even within the same second
    FControl.GoButtonClick();
    EXPECT_TRUE(FWindow.StopIsEnabled);
    EXPECT_TRUE(FWindow.MemoHas("DMADataSize = 7800"));
    FControl.StopButtonClick();
    FWindow.ProcessMessages(std::chrono::milliseconds(0));
    // One line from the leftover run's thread and one from the new run's. The memo was cleared
    // before the second Go, so neither can date from earlier.
    EXPECT_EQ(std::count(FWindow.Memo.begin(), FWindow.Memo.end(),
                         std::string("Worker thread was stopped.")),
              2)
        << testing::PrintToString(FWindow.Memo);

    // The leftover run's log is complete: the board's stream, no gap, and the part of a buffer
    // the stop ended in the board's 8-byte units.
    const auto names = LogFiles();
    ASSERT_EQ(names.size(), 2u);
    // Makes sure the log checked next is the leftover run's, whose rate is 62500, and not that of
    // the run at 62501.
    ASSERT_THAT(names.front(), testing::EndsWith(" 62500 Hz @ 1 Raw.bin"));
    testsupport::ExpectLogIsBoardStream(names.front());
}

TEST_F(RunControlTest, GoEndsALeftoverRunWithoutHandlingMessages) {
    FControl.GoButtonClick();
    WaitForData();
    boardsim::ForceDMACommandResult(0x10, 5);
    FControl.StopButtonClick();
    ASSERT_TRUE(FControl.HasDataThread());

    // A close request or a status line handled in the middle of Go would interleave with it.
    boardsim::ForceDMACommandResult(0x10, 0, /*stillPerform=*/true);
    int rounds = 0;
    // Each message round would count itself and ask to close, so a Go that handled messages would
    // show in both the count and the close calls.
    FWindow.OnProcessMessages = [&] {
        ++rounds;
        FControl.CloseQuery();
    };
    FWindow.Memo.clear();
    FWindow.Rate = "62501";
    FControl.GoButtonClick();
    FWindow.OnProcessMessages = nullptr;

    EXPECT_EQ(rounds, 0);
    EXPECT_EQ(FWindow.CloseWindowCalls, 0);
    // The leftover thread's last line isn't here yet, because Go handled no messages. It arrives
    // after the next Stop, which is why two such lines are counted below.
    EXPECT_THAT(FWindow.Memo, ElementsAre("DMADataSize = 7800", "Start/Stop = FCEF/FCEE"));
    EXPECT_TRUE(FWindow.StopIsEnabled);
    FControl.StopButtonClick();
    FWindow.ProcessMessages(std::chrono::milliseconds(0));
    EXPECT_EQ(std::count(FWindow.Memo.begin(), FWindow.Memo.end(),
                         std::string("Worker thread was stopped.")),
              2)
        << testing::PrintToString(FWindow.Memo);
}

// The thread fails to get its device handle and ends by itself, while the Stop button stays
// enabled. Stop must then finish as usual instead of waiting for a thread that is gone.
TEST_F(RunControlTest, StopAfterTheThreadEndedOnItsOwnCompletes) {
    boardsim::FailDeviceHandle(6);
    FControl.GoButtonClick();
    ASSERT_TRUE(
        FWindow.PumpUntil([&] { return FWindow.MemoHas("Error 6 getting device handle."); }));
    FControl.StopButtonClick();

    EXPECT_EQ(FWindow.Memo.back(), "Done.");
    EXPECT_TRUE(FWindow.SettingsEnabled);
    EXPECT_FALSE(FControl.HasDataThread());
}

// The halt comes at a depth of 256 with this transfer size, so 255 must leave the run alone. The
// depths are handed straight to run control, so no real backlog is needed.
TEST_F(RunControlTest, AutomaticHaltStopsTheRunOnce) {
    FControl.GoButtonClick();
    FControl.QueueDepthChanged(255);
    EXPECT_TRUE(FWindow.StopIsEnabled);

    // More deep queues arriving while the halt's Stop waits change nothing.
    FWindow.OnProcessMessages = [&] { FControl.QueueDepthChanged(300); };
    // The halt runs Stop inside this call, and the message rounds of its wait call back with 300.
    // That nested call must not start a second halt.
    FControl.QueueDepthChanged(256);
    FWindow.OnProcessMessages = nullptr;

    const auto haltLines =
        std::count(FWindow.Memo.begin(), FWindow.Memo.end(),
                   std::string("Logging too backed up, risk of memory overflow. Halting."));
    EXPECT_EQ(haltLines, 1);
    // The first two memo lines are those of Go, so the halt's two lines are the third and fourth.
    EXPECT_THAT(std::vector<std::string>(FWindow.Memo.begin() + 2, FWindow.Memo.begin() + 4),
                ElementsAre("Logging too backed up, risk of memory overflow. Halting.",
                            "May need to use a smaller log format(raw is smallest), or log to a "
                            "faster drive."));
    EXPECT_EQ(FWindow.Memo.back(), "Done.");
    EXPECT_FALSE(FControl.HasDataThread());

    FControl.QueueDepthChanged(400); // Stop disabled: nothing
    EXPECT_EQ(FWindow.Memo.back(), "Done.");
}

TEST_F(RunControlTest, AQueueGrowingTowardsTheHaltIsForecastAndTheMemoSaysItOnce) {
    const std::chrono::steady_clock::time_point start{};
    std::chrono::steady_clock::time_point now = start;
    // The clock returns the test's own variable by reference, so assigning to it moves time on. It
    // is set before Go so that the whole run forecasts on scripted time.
    FControl.ForecastClock = [&] { return now; };
    FControl.GoButtonClick();
    ASSERT_TRUE(FWindow.StopIsEnabled);
    FControl.QueueDepthChanged(2);
    now = start + std::chrono::seconds(10);
    // 10 buffers in 10 s, 244 to go to the halt at 256.
    FControl.QueueDepthChanged(12);
    // From 2 to 12 in 10 s is one buffer a second; 256 - 12 = 244 s remain, which is 4 whole
    // minutes.
    EXPECT_EQ(FControl.QueueForecastText(now), "Queue 12 and rising: halt in about 4 min");
    now = start + std::chrono::seconds(20);
    FControl.QueueDepthChanged(22);
    const auto said = std::count(FWindow.Memo.begin(), FWindow.Memo.end(),
                                 std::string("Queue 12 and rising: halt in about 4 min."));
    EXPECT_EQ(said, 1) << testing::PrintToString(FWindow.Memo);
    // A second forecast would carry other numbers, such as a queue of 22, and escape the exact
    // count above. Counting by the first word finds it too.
    const auto forecasts =
        std::count_if(FWindow.Memo.begin(), FWindow.Memo.end(),
                      [](const std::string& line) { return line.starts_with("Queue "); });
    EXPECT_EQ(forecasts, 1) << testing::PrintToString(FWindow.Memo);
    EXPECT_TRUE(FWindow.StopIsEnabled);
}

// The depth the halt comes at, by the board's transfer size: 256 buffers, fewer for transfers
// so large that a queue of 256 would take the run's pool past 64 MiB, but never fewer than 4.
struct THaltDepthCase {
    const char* Name;
    uint32_t TransferBytes;
    int32_t HaltDepth;
};

class HaltDepthTest : public RunControlTest, public testing::WithParamInterface<THaltDepthCase> {};

// Tests both sides of the limit: one buffer less leaves the run going, the limit itself stops it
// and ends the thread. The size is divided by 8 because the register counts 8-byte units.
TEST_P(HaltDepthTest, ComesAtTheDepthForTheTransferSize) {
    boardsim::SetRegister20Readback(GetParam().TransferBytes / 8);
    FControl.GoButtonClick();
    ASSERT_TRUE(FWindow.StopIsEnabled);
    FControl.QueueDepthChanged(GetParam().HaltDepth - 1);
    EXPECT_TRUE(FWindow.StopIsEnabled);
    FControl.QueueDepthChanged(GetParam().HaltDepth);
    EXPECT_FALSE(FWindow.StopIsEnabled);
    EXPECT_TRUE(FWindow.MemoHas("Logging too backed up, risk of memory overflow. Halting."));
    EXPECT_FALSE(FControl.HasDataThread());
}

// For 256 KiB and 1 MiB the depth is ten below what 64 MiB holds: 256 - 10 = 246 and 64 - 10 = 54.
// For 8 MiB that would fall below zero, so the floor of 4 applies, and for the two smallest sizes
// the cap of 256 does.
INSTANTIATE_TEST_SUITE_P(Table, HaltDepthTest,
                         testing::Values(THaltDepthCase{"Smallest", 2048, 256},
                                         THaltDepthCase{"Default", 30720, 256},
                                         THaltDepthCase{"QuarterMegabyte", 256 << 10, 246},
                                         THaltDepthCase{"Megabyte", 1 << 20, 54},
                                         THaltDepthCase{"EightMegabytes", 8 << 20, 4}),
                         [](const auto& info) { return std::string(info.param.Name); });

// Transfers of 8 MiB, raw, to a writer that keeps up: the run goes on until Stop, and the log
// holds the board's stream.
TEST_F(RunControlTest, LargeTransfersDoNotHaltAHealthyRun) {
    // 8 MiB are 2097152 words, which 16 channels at 500000 Hz fill in about 0.26 s, so the five
    // buffers below take a little over a second. The halt depth for this size is only 4.
    constexpr uint32_t Bytes = 8 << 20;
    boardsim::SetRegister20Readback(Bytes / 8);
    // A quarter of a second of the board's words: loss is not what this is about.
    boardsim::SetFifoWords(1 << 21);
    FWindow.Format = 0;
    FWindow.Rate = "500000";
    FControl.GoButtonClick();
    ASSERT_TRUE(FWindow.StopIsEnabled);
    // Waits for five buffers or for a halt, whichever comes first, so an unwanted halt fails the
    // checks below at once instead of using up the time limit. The counters are read only while
    // Stop is still enabled.
    ASSERT_TRUE(FWindow.PumpUntil(
        [&] { return !FWindow.StopIsEnabled || FControl.LiveCounters()->Buffers.load() >= 5; }));
    EXPECT_FALSE(FWindow.MemoHas("Logging too backed up, risk of memory overflow. Halting."))
        << testing::PrintToString(FWindow.Memo);
    EXPECT_TRUE(FWindow.StopIsEnabled);
    FControl.StopButtonClick();

    ASSERT_TRUE(FControl.LastRun());
    EXPECT_EQ(FControl.LastRun()->Ending, "stopped");
    testsupport::ExpectLogIsBoardStream(OnlyLogFile(),
                                        {.MinimumBuffers = 5, .TransferBytes = Bytes});
}

// The close request itself stops the run and answers true only once the thread has gone. The
// board's clock and engine must be off by then and the log whole.
TEST_F(RunControlTest, ClosingDuringARunStopsItFirst) {
    FWindow.Format = 0;
    FControl.GoButtonClick();
    WaitForData();

    EXPECT_TRUE(FControl.CloseQuery());
    EXPECT_FALSE(FControl.HasDataThread());
    EXPECT_TRUE(FWindow.MemoHas("Done."));
    EXPECT_FALSE(boardsim::BoardState(0).ClockRunning);
    EXPECT_FALSE(boardsim::BoardState(0).EngineRunning);
    testsupport::ExpectLogIsBoardStream(OnlyLogFile());
}

TEST_F(RunControlTest, ClosingWhileStopWaitsClosesWhenTheRunHasEnded) {
    FControl.GoButtonClick();
    bool answered = true;
    // Asks to close from inside Stop's wait, and stops asking after the first refusal. The
    // variable starts as true, so if no message round came the check for false below would fail.
    FWindow.OnProcessMessages = [&] {
        if (answered)
            answered = FControl.CloseQuery();
    };
    FControl.StopButtonClick();
    FWindow.OnProcessMessages = nullptr;

    EXPECT_FALSE(answered);
    // The refused request is remembered: run control closes the window itself, once, when the run
    // has ended. A new request is then granted directly.
    EXPECT_EQ(FWindow.CloseWindowCalls, 1);
    EXPECT_FALSE(FControl.HasDataThread());
    EXPECT_TRUE(FControl.CloseQuery());
}

TEST_F(RunControlTest, ClosingEndsARunWhoseStopCommandFailed) {
    // The reads never complete and the stop command fails: the thread's wait still ends on the
    // terminate request, and its clean-up cancels the reads, so closing need not give up on it.
    FWindow.Format = 0;
    FWindow.Rate = "0";
    FControl.GoButtonClick();
    // At a rate of 0 no word arrives, so the four reads stay pending. Waiting for all four makes
    // sure the clean-up has reads to cancel.
    ASSERT_TRUE(boardsim::WaitUntilPending(0, 4, std::chrono::seconds(30)));
    boardsim::ForceDMACommandResult(0x10, 5);
    // The count belongs to the process, not to this run, so it is compared with its value before
    // closing and not with zero.
    const std::size_t abandonedBefore = acquisition::AbandonedTransferCount();

    EXPECT_TRUE(FControl.CloseQuery());
    FWindow.ProcessMessages(std::chrono::milliseconds(0));
    EXPECT_THAT(FWindow.Memo, testing::Contains("Error 5 stopping."));
    EXPECT_THAT(FWindow.Memo, testing::Contains("Worker thread was stopped."));
    EXPECT_THAT(FWindow.Memo, testing::Not(testing::Contains(
                                  "The acquisition thread did not end; closing without it.")));
    EXPECT_FALSE(FControl.HasDataThread());
    EXPECT_EQ(boardsim::PendingReads(0), 0u);
    EXPECT_EQ(acquisition::AbandonedTransferCount(), abandonedBefore);
    // No word was recorded, and the raw format writes no heading line, so the log exists but is
    // empty.
    EXPECT_EQ(testsupport::ReadFileBytes(OnlyLogFile()), "");
}

// With no run to end the answer is true, and run control doesn't close the window itself: that is
// left to whoever asked.
TEST_F(RunControlTest, ClosingIdleWindowClosesAtOnce) {
    EXPECT_TRUE(FControl.CloseQuery());
    EXPECT_EQ(FWindow.CloseWindowCalls, 0);
}

} // namespace
