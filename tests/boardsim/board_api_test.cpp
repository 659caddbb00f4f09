// The driver functions other than reads: board list, names, registers, sample-clock
// conditions, DMA commands, the journal and the fault switches.

#include "sim_fixture.h"

#include "board/dma_command.h"

#include <gmock/gmock.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

namespace {

using namespace simtest;
using simtest::PrintTo;
using ::testing::ElementsAre;

class BoardList : public TSimTest {};

// The names are compared as raw bytes, with no conversion: 0xB1 is the plus-minus sign in
// Windows-1252 but no valid UTF-8 on its own, so a caller that shows such a name has to convert
// it.
TEST_F(BoardList, ThreeBoardsByDefaultOneNameWithAWindows1252Byte) {
    EXPECT_EQ(BRD_GetHighestBoardIndex(), 2);
    bool sawPlusMinus = false;
    for (int64_t board = 0; board <= 2; ++board) {
        char name[260];
        uint32_t length = sizeof name;
        ASSERT_EQ(BRD_GetNameA(board, sizeof name, name, &length), 0u);
        // Built from the returned length, so the comparison does not depend on a terminating zero
        // in the buffer.
        const std::string text(name, length);
        EXPECT_EQ(text, boardsim::DefaultBoardNames()[board]);
        EXPECT_GT(length, 5u);
        sawPlusMinus = sawPlusMinus || text.find('\xB1') != std::string::npos;
    }
    EXPECT_TRUE(sawPlusMinus);
}

TEST_F(BoardList, FollowsSetBoards) {
    // With no boards the highest index is -1, so index plus one is still the number of boards, and
    // even board 0 is refused.
    boardsim::SetBoards({});
    EXPECT_EQ(BRD_GetHighestBoardIndex(), -1);
    EXPECT_EQ(BRD_Reset(0), 87u);

    boardsim::SetBoards({"A", "B", "C", "D", "E"});
    EXPECT_EQ(BRD_GetHighestBoardIndex(), 4);
    char name[260];
    uint32_t length = sizeof name;
    ASSERT_EQ(BRD_GetNameA(4, sizeof name, name, &length), 0u);
    EXPECT_EQ(std::string(name, length), "E");
    // A list of 17 names is refused with an exception.
    EXPECT_THROW(boardsim::SetBoards(std::vector<std::string>(17, "x")), std::invalid_argument);
}

// The buffer is larger than the capacity passed and is filled with '#', so a write past the fifth
// character would show. The name is cut to five characters and length reports what was copied, not
// the full size of the name.
TEST_F(BoardList, NameCallCopiesAtMostTheCapacity) {
    char name[16];
    std::memset(name, '#', sizeof name);
    uint32_t length = 5;
    ASSERT_EQ(BRD_GetNameA(0, 5, name, &length), 0u);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(std::string(name, 5), boardsim::DefaultBoardNames()[0].substr(0, 5));
    // Neither a sixth character nor a terminating zero was written past the capacity.
    EXPECT_EQ(name[5], '#');
}

TEST_F(BoardList, NameFaults) {
    // A failing name call leaves both outputs alone: the length stays at 260 and the buffer keeps
    // its '#'.
    boardsim::FailNameCall(1, 1168);
    char name[260];
    std::memset(name, '#', sizeof name);
    uint32_t length = 260;
    EXPECT_EQ(BRD_GetNameA(1, 260, name, &length), 1168u);
    EXPECT_EQ(length, 260u);
    EXPECT_EQ(name[0], '#');
    EXPECT_EQ(BRD_GetNameA(0, 260, name, &length), 0u) << "only board 1 fails";

    // The call succeeds and copies the real name, but reports a length far beyond the 260-byte
    // buffer. Code that takes the length at its word would read past the end, so the check below
    // uses the real name's size instead.
    boardsim::ReportNameLength(2, 100000);
    std::memset(name, '#', sizeof name);
    length = 260;
    EXPECT_EQ(BRD_GetNameA(2, 260, name, &length), 0u);
    EXPECT_EQ(length, 100000u);
    const std::string real = boardsim::DefaultBoardNames()[2];
    EXPECT_EQ(std::string(name, real.size()), real);

    // A result of 0 lifts the fault set above for board 1.
    boardsim::FailNameCall(1, 0);
    EXPECT_EQ(BRD_GetNameA(1, 260, name, &length), 0u);
}

// One driver function called with a given board index and otherwise usable arguments, so that the
// index is the only ground for refusal. Expected differs by function: PIO_In32 returns the
// register's value itself and answers 0xFFFFFFFF where the others answer 87.
struct TInvalidBoardCall {
    const char* Name;
    std::function<uint32_t(int64_t)> Call;
    uint32_t Expected;
};

class InvalidBoard : public TSimTest, public ::testing::WithParamInterface<TInvalidBoardCall> {};

TEST_P(InvalidBoard, IsRefused) {
    // The indices lie just below and just above the three default boards, and far beyond them. The
    // last, 2 to the power 40, would become 0 if cut to 32 bits and pass for a valid board.
    for (int64_t board : {int64_t{-1}, int64_t{3}, int64_t{1} << 40})
        EXPECT_EQ(GetParam().Call(board), GetParam().Expected) << "board " << board;
}

// At file scope because the lambdas in the table capture nothing and would have no other way to
// reach them.
uint32_t Words[16];
// State starts at 77 as a marker: the PIO_DMAPiongIn case checks that a refused read has not
// touched it.
AsyncIoBlock Block{77, 0, 0, 0, nullptr};

// The last argument names each case after its function. GoogleTest needs these names to be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Functions, InvalidBoard,
    ::testing::Values(
        TInvalidBoardCall{"BRD_GetNameA",
                          [](int64_t b) {
                              char name[8];
                              uint32_t length = 8;
                              return BRD_GetNameA(b, 8, name, &length);
                          },
                          87},
        TInvalidBoardCall{"BRD_Reset", [](int64_t b) { return BRD_Reset(b); }, 87},
        TInvalidBoardCall{"ADC_SetRange1", [](int64_t b) { return ADC_SetRange1(b, 0, -1, 1); },
                          87},
        TInvalidBoardCall{"ADC_SetRate", [](int64_t b) { return ADC_SetRate(b, 0, 1000); }, 87},
        TInvalidBoardCall{"PIO_Out32", [](int64_t b) { return PIO_Out32(b, 0x20, 1); }, 87},
        TInvalidBoardCall{"PIO_In32", [](int64_t b) { return PIO_In32(b, 0x20); }, 0xFFFFFFFF},
        TInvalidBoardCall{"PIO_PollForIRQ", [](int64_t b) { return PIO_PollForIRQ(b, 0); }, 87},
        TInvalidBoardCall{"PIO_GetDeviceHandle",
                          [](int64_t b) {
                              AsyncDevice* device = nullptr;
                              return PIO_GetDeviceHandle(b, &device);
                          },
                          87},
        TInvalidBoardCall{"PIO_DMAPiongIn",
                          [](int64_t b) {
                              const uint32_t result = PIO_DMAPiongIn(b, Words, 64, &Block);
                              // A refused read must leave its block alone. If State changed, the
                              // result is replaced by 0xDEAD, which cannot equal the expected 87,
                              // and the case fails.
                              return Block.State == 77 ? result : 0xDEADu;
                          },
                          87},
        TInvalidBoardCall{"PIO_DMAPiongControl",
                          [](int64_t b) {
                              char command = 0x10;
                              uint32_t length = 1;
                              return PIO_DMAPiongControl(b, &command, 1, &length);
                          },
                          87}),
    [](const auto& info) { return std::string(info.param.Name); });

class Registers : public TSimTest {};

TEST_F(Registers, TransferSizeReadsBackWhatWasWritten) {
    EXPECT_EQ(PIO_In32(0, 0x20), 0x0F00u);
    ASSERT_EQ(PIO_Out32(0, 0x20, 0x100), 0u);
    EXPECT_EQ(PIO_In32(0, 0x20), 0x100u);
    EXPECT_EQ(PIO_In32(1, 0x20), 0x0F00u) << "each board has its own registers";

    // From here on every read of the register gives 255, whatever was written. The write of 0x0F00
    // still reaches the register: once the override is cleared, 0x0F00 is read and not the earlier
    // 0x100.
    boardsim::SetRegister20Readback(255);
    EXPECT_EQ(PIO_In32(0, 0x20), 255u);
    ASSERT_EQ(PIO_Out32(0, 0x20, 0x0F00), 0u);
    EXPECT_EQ(PIO_In32(0, 0x20), 255u);
    boardsim::ClearRegister20Readback();
    EXPECT_EQ(PIO_In32(0, 0x20), 0x0F00u);
}

TEST_F(Registers, TransferSizeAnswersAGivenRequestWithItsOwnSize) {
    // Only a written 0x100 is answered with 0xFF. The default 0x0F00 and a later 0x200 read back
    // as themselves.
    boardsim::AnswerRegister20(0x100, 0xFF);
    EXPECT_EQ(PIO_In32(0, 0x20), 0x0F00u);
    ASSERT_EQ(PIO_Out32(0, 0x20, 0x100), 0u);
    EXPECT_EQ(PIO_In32(0, 0x20), 0xFFu);
    ASSERT_EQ(PIO_Out32(0, 0x20, 0x200), 0u);
    EXPECT_EQ(PIO_In32(0, 0x20), 0x200u);

    boardsim::SetRegister20Readback(0x80);
    ASSERT_EQ(PIO_Out32(0, 0x20, 0x100), 0u);
    EXPECT_EQ(PIO_In32(0, 0x20), 0x80u) << "the one value for every request goes first";
    // This leaves no answer for 0x100 in force either: the register now reads back the 0x100 it
    // holds, not the 0xFF set up at the start.
    boardsim::ClearRegister20Readback();
    EXPECT_EQ(PIO_In32(0, 0x20), 0x100u);
}

// Both registers are moved off their defaults first, so the reads after the reset show that it put
// them back: 0x20 to 0x0F00 and 0x38 to 0.
TEST_F(Registers, ResetRestoresTheDefaults) {
    ASSERT_EQ(PIO_Out32(0, 0x20, 0x100), 0u);
    ASSERT_EQ(PIO_Out32(0, 0x38, 0x3FCEE), 0u);
    ASSERT_EQ(BRD_Reset(0), 0u);
    EXPECT_EQ(PIO_In32(0, 0x20), 0x0F00u);
    EXPECT_EQ(PIO_In32(0, 0x38), 0u);
}

TEST_F(Registers, OffsetsOutsideTheRegisterFileAreRefused) {
    // 0x22 is not a multiple of four, and 0x100 lies beyond the registers. 0xFFFFFFFC is a
    // multiple of four, but adding 4 to it wraps to 0 in 32 bits, so a bounds check on the end of
    // the access would let it through.
    for (uint32_t offset : {0x22u, 0x100u, 0xFFFFFFFCu}) {
        EXPECT_EQ(PIO_Out32(0, offset, 1), 87u) << offset;
        EXPECT_EQ(PIO_In32(0, offset), 0xFFFFFFFFu) << offset;
    }
}

TEST_F(Registers, RangeAndRateArgumentsAreChecked) {
    // Each call spoils one argument of a form accepted elsewhere in these tests, such as (0, 0,
    // -1, 1) or (0, 1, -1, 6), so a missing check on that argument shows as a result other than
    // 87.
    EXPECT_EQ(ADC_SetRange1(0, 2, -1, 1), 87u);
    EXPECT_EQ(ADC_SetRange1(0, 0, 0, 1), 87u);
    EXPECT_EQ(ADC_SetRange1(0, 0, -1, 7), 87u);
    EXPECT_EQ(ADC_SetRange1(0, 1, -1, -1), 87u);
    EXPECT_EQ(ADC_SetRate(0, 1, 1000), 87u);
    EXPECT_EQ(PIO_PollForIRQ(0, 1), 87u);
    EXPECT_EQ(PIO_PollForIRQ(0, 0), 0u);
}

// A control word without bits 16 and 17, and the channel count and input mode it must encode. The
// test adds those bits itself where the registers need them.
struct TControlWordCase {
    uint32_t Word;
    uint32_t Channels;
    bool Differential;
};

// GoogleTest finds this through the parameter's type and prints a failing case by its word, such
// as FCEE, instead of dumping the struct's bytes.
void PrintTo(const TControlWordCase& c, std::ostream* out) {
    *out << std::hex << std::uppercase << c.Word;
}

class ControlWords : public TSimTest, public ::testing::WithParamInterface<TControlWordCase> {};

// Follows one setting all the way: encoded to the word, decoded back, then armed and started on
// the board, whose state must show the same stream settings and the word in both registers.
TEST_P(ControlWords, SetsChannelsAndInputModeOfTheRun) {
    const TControlWordCase& c = GetParam();
    EXPECT_EQ(board::EncodeControlWord({c.Channels, c.Differential}), c.Word);
    // Bits 16 and 17 are set here as they are in register 0x38 during a run; decoding has to
    // ignore them.
    const board::TControlWord decoded = board::DecodeControlWord(c.Word | 0x30000);
    EXPECT_EQ(decoded.Channels, c.Channels);
    EXPECT_EQ(decoded.Differential, c.Differential);
    TRunSetup setup;
    setup.Channels = c.Channels;
    setup.Differential = c.Differential;
    setup.Range = 4;
    Arm(setup);
    StartClock(setup);
    const boardsim::TBoardState state = boardsim::BoardState(0);
    EXPECT_TRUE(state.ClockRunning);
    EXPECT_EQ(state.Settings, setup.Stream());
    // For 0xFCEE this gives 0x3FCEE in register 0x38 and 0x2FCEE in 0x3C, so the two differ in bit
    // 16.
    EXPECT_EQ(state.Register38, c.Word | 0x30000);
    EXPECT_EQ(state.Register3C, c.Word | 0x20000);
}

// The words differ only in their two leading hex digits. The second is C for single-ended and 4
// for differential, and the first counts differently in each mode: A is 6 channels single-ended
// but 4 differential, while 8 is 2 channels in both.
INSTANTIATE_TEST_SUITE_P(
    Words, ControlWords,
    ::testing::Values(TControlWordCase{0xFCEE, 16, false}, TControlWordCase{0x8CEE, 2, false},
                      TControlWordCase{0xACEE, 6, false}, TControlWordCase{0xE4EE, 8, true},
                      TControlWordCase{0x84EE, 2, true}, TControlWordCase{0xA4EE, 4, true}));

struct TClockCase {
    const char* Name;
    std::function<void()> Spoil; // undoes one condition after Arm and StartClock
};

class ClockConditions : public TSimTest, public ::testing::WithParamInterface<TClockCase> {};

// Starts from a running clock and undoes one condition at a time, so a condition the simulation
// did not look at would leave the clock running and fail its case.
TEST_P(ClockConditions, EachOneIsNeeded) {
    TRunSetup setup;
    Arm(setup);
    StartClock(setup);
    // Without this check a clock that never started would pass every case.
    ASSERT_TRUE(boardsim::BoardState(0).ClockRunning);
    GetParam().Spoil();
    EXPECT_FALSE(boardsim::BoardState(0).ClockRunning);
}

// 0xEF is 0xFF without bit 4. 0x2FCEE keeps bit 17 but lacks bit 16, and 0x1FCEE is the reverse.
// The not-a-number rate has its own case because every ordered comparison with it is false, so a
// test for "zero or less" alone would not catch it.
INSTANTIATE_TEST_SUITE_P(
    Conditions, ClockConditions,
    ::testing::Values(
        TClockCase{"EngineStopped", [] { board::SendDMACommand(board::DMA_COMMAND_STOP, 0); }},
        TClockCase{"Register40Bit4", [] { PIO_Out32(0, 0x40, 0xEF); }},
        TClockCase{"Register38Bit16", [] { PIO_Out32(0, 0x38, 0x2FCEE); }},
        TClockCase{"Register38Bit17", [] { PIO_Out32(0, 0x38, 0x1FCEE); }},
        TClockCase{"StopWords", [] { StopClock(0); }},
        TClockCase{"RateZero", [] { ADC_SetRate(0, 0, 0); }},
        TClockCase{"RateNegative", [] { ADC_SetRate(0, 0, -5); }},
        TClockCase{"RateNotANumber",
                   [] { ADC_SetRate(0, 0, std::numeric_limits<double>::quiet_NaN()); }},
        TClockCase{"RateInfinite",
                   [] { ADC_SetRate(0, 0, std::numeric_limits<double>::infinity()); }},
        TClockCase{"Reset", [] { BRD_Reset(0); }}),
    [](const auto& info) { return std::string(info.param.Name); });

class DMACommands : public TSimTest {};

// A stop answers 0 when it ends a running engine and 1229 when there was nothing to stop, while a
// second start in a row still answers 0. The unknown command 0x12 answers 1.
TEST_F(DMACommands, StopAnswers1229OnlyWhenTheEngineWasIdle) {
    boardsim::EnableJournal(true);
    EXPECT_EQ(board::SendDMACommand(board::DMA_COMMAND_STOP, 0), 1229u);
    EXPECT_EQ(board::SendDMACommand(board::DMA_COMMAND_START, 0), 0u);
    EXPECT_EQ(board::SendDMACommand(board::DMA_COMMAND_START, 0), 0u);
    EXPECT_EQ(board::SendDMACommand(board::DMA_COMMAND_STOP, 0), 0u);
    EXPECT_EQ(board::SendDMACommand(board::DMA_COMMAND_STOP, 0), 1229u);
    EXPECT_EQ(board::SendDMACommand(0x12, 0), 1u);
    // The journal holds the command bytes as sent, 0x10 for stop and 0x11 for start, and includes
    // the calls that did not return 0.
    EXPECT_THAT(
        boardsim::Journal(),
        ElementsAre("PIO_DMAPiongControl(0, [0x10], 1)", "PIO_DMAPiongControl(0, [0x11], 1)",
                    "PIO_DMAPiongControl(0, [0x11], 1)", "PIO_DMAPiongControl(0, [0x10], 1)",
                    "PIO_DMAPiongControl(0, [0x10], 1)", "PIO_DMAPiongControl(0, [0x12], 1)"));
}

// The length is passed by pointer, yet a successful command changes neither it nor the command
// byte. Two bytes at once answer 1, even though each is a valid command alone; an empty command or
// a null pointer answers 87.
TEST_F(DMACommands, ReplyLengthIsLeftAndMalformedCommandsAreRefused) {
    char command[2] = {0x11, 0x10};
    uint32_t length = 1;
    EXPECT_EQ(PIO_DMAPiongControl(0, command, 1, &length), 0u);
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(command[0], 0x11);
    length = 2;
    EXPECT_EQ(PIO_DMAPiongControl(0, command, 2, &length), 1u);
    EXPECT_EQ(PIO_DMAPiongControl(0, command, 0, &length), 87u);
    EXPECT_EQ(PIO_DMAPiongControl(0, nullptr, 1, &length), 87u);
    EXPECT_EQ(PIO_DMAPiongControl(0, command, 1, nullptr), 87u);
}

TEST_F(DMACommands, ForcedCommandResultsAreReturnedBySendDMACommand) {
    boardsim::ForceDMACommandResult(board::DMA_COMMAND_START, 31);
    EXPECT_EQ(board::SendDMACommand(board::DMA_COMMAND_START, 0), 31u);
    EXPECT_FALSE(boardsim::BoardState(0).EngineRunning) << "a forced result does not act";
    EXPECT_EQ(board::SendDMACommand(board::DMA_COMMAND_STOP, 0), 1229u) << "only 0x11 is forced";

    // The third argument makes the call act as well as return the forced value, so the engine
    // starts although the caller is told 31.
    boardsim::ForceDMACommandResult(board::DMA_COMMAND_START, 31, true);
    EXPECT_EQ(board::SendDMACommand(board::DMA_COMMAND_START, 0), 31u);
    EXPECT_TRUE(boardsim::BoardState(0).EngineRunning);

    // The engine is still running from the step before. A stop forced without acting has to leave
    // it so.
    boardsim::ForceDMACommandResult(board::DMA_COMMAND_STOP, 5);
    EXPECT_EQ(board::SendDMACommand(board::DMA_COMMAND_STOP, 0), 5u);
    EXPECT_TRUE(boardsim::BoardState(0).EngineRunning);
}

class Journal : public TSimTest {};

// Reset both empties the journal and switches it off: the BRD_Reset(2) after it is not recorded.
TEST_F(Journal, IsOffUntilEnabledAndResetClearsIt) {
    BRD_Reset(0);
    EXPECT_TRUE(boardsim::Journal().empty());
    boardsim::EnableJournal(true);
    BRD_Reset(1);
    EXPECT_THAT(boardsim::Journal(), ElementsAre("BRD_Reset(1)"));
    boardsim::Reset();
    BRD_Reset(2);
    EXPECT_TRUE(boardsim::Journal().empty());
}

// Fixes the text form of each entry, which tests that compare the journal rely on. Rates appear as
// short decimals (62500, 1000.5, 0.1), register offsets and values in upper-case hex without
// leading zeros, so a written 0x0F00 shows as 0xF00. Buffers and output pointers are left out.
TEST_F(Journal, RecordsEveryCallWithItsArguments) {
    boardsim::EnableJournal(true);
    char name[260];
    uint32_t length = 260;
    BRD_GetHighestBoardIndex();
    BRD_GetNameA(0, 260, name, &length);
    BRD_Reset(0);
    ADC_SetRange1(0, 0, -1, 1);
    ADC_SetRange1(0, 1, -1, 6);
    ADC_SetRate(0, 0, 62500);
    ADC_SetRate(0, 0, 1000.5);
    ADC_SetRate(0, 0, -5);
    ADC_SetRate(0, 0, 0.1);
    PIO_Out32(0, 0x20, 0x0F00);
    PIO_In32(0, 0x20);
    PIO_Out32(0, 0x38, 0x3FCEE);
    PIO_PollForIRQ(0, 0);
    AsyncDevice* device = nullptr;
    PIO_GetDeviceHandle(0, &device);
    TRead read(30720);
    read.Issue(0);
    ASSERT_NE(device, nullptr);
    // The engine was never started, so no samples arrive to fill the read and it is the cancel
    // that lets the wait below end. The read is thus complete before it goes out of scope.
    device->CancelIo(device);
    ASSERT_TRUE(read.Wait());
    // A call refused for its board index is recorded as well, with the index as given.
    BRD_Reset(-1);
    EXPECT_THAT(boardsim::Journal(),
                ElementsAre("BRD_GetHighestBoardIndex()", "BRD_GetNameA(0, 260)", "BRD_Reset(0)",
                            "ADC_SetRange1(0, 0, -1, 1)", "ADC_SetRange1(0, 1, -1, 6)",
                            "ADC_SetRate(0, 0, 62500)", "ADC_SetRate(0, 0, 1000.5)",
                            "ADC_SetRate(0, 0, -5)", "ADC_SetRate(0, 0, 0.1)",
                            "PIO_Out32(0, 0x20, 0xF00)", "PIO_In32(0, 0x20)",
                            "PIO_Out32(0, 0x38, 0x3FCEE)", "PIO_PollForIRQ(0, 0)",
                            "PIO_GetDeviceHandle(0)", "PIO_DMAPiongIn(0, 30720)", "CancelIo(0)",
                            "BRD_Reset(-1)"));
    // The same journal as separate fields instead of text. Entry 3 is the first ADC_SetRange1,
    // after the index, name and reset calls, and entry 16 is the refused reset.
    const auto calls = boardsim::JournalCalls();
    ASSERT_EQ(calls.size(), 17u);
    EXPECT_EQ(calls[3].Function, "ADC_SetRange1");
    EXPECT_EQ(calls[16].Board, -1);
}

// ---- Forced results ----

struct TForcedCase {
    // Serves both as the key for ForceResult and as the name of the test case.
    const char* Function;
    // Calls the function on board 0 and returns its result.
    std::function<uint32_t()> Call;
    // True when the call acted on the board; empty for functions whose action shows nowhere.
    std::function<bool()> Acted;
};

class ForcedResult : public TSimTest, public ::testing::WithParamInterface<TForcedCase> {};

// Three rounds for each function: the forced value without the action, the forced value with it,
// and a normal call once the forcing is cleared. 4711 is a value that none of the calls returns by
// itself, so the last round can tell the two apart.
TEST_P(ForcedResult, IsReturnedWithoutActingUnlessAskedTo) {
    const TForcedCase& c = GetParam();
    boardsim::ForceResult(c.Function, 4711);
    EXPECT_EQ(c.Call(), 4711u);
    // An empty std::function tests false, so functions without a visible action are checked by
    // their result alone.
    if (c.Acted) {
        EXPECT_FALSE(c.Acted());
    }

    // Puts the board back to its defaults, so that the action looked for in the second round
    // cannot be left over from the first.
    boardsim::Reset();
    boardsim::ForceResult(c.Function, 4711, true);
    EXPECT_EQ(c.Call(), 4711u);
    if (c.Acted) {
        EXPECT_TRUE(c.Acted());
    }

    boardsim::ClearForcedResult(c.Function);
    EXPECT_NE(c.Call(), 4711u);
}

// Shared by the read cases: a read issued on an armed board whose clock stands still.
TRead ForcedRead(64);

INSTANTIATE_TEST_SUITE_P(
    Functions, ForcedResult,
    ::testing::Values(TForcedCase{"BRD_GetHighestBoardIndex",
                                  [] { return static_cast<uint32_t>(BRD_GetHighestBoardIndex()); },
                                  nullptr},
                      TForcedCase{"BRD_GetNameA",
                                  [] {
                                      char name[260] = "#";
                                      uint32_t length = 260;
                                      return BRD_GetNameA(0, 260, name, &length);
                                  },
                                  [] {
                                      // Calls the function again while its result is still forced.
                                      // The result says nothing then, but the buffer does: the '#'
                                      // is overwritten only when the call acts.
                                      char name[260] = "#";
                                      uint32_t length = 260;
                                      BRD_GetNameA(0, 260, name, &length);
                                      return name[0] != '#';
                                  }},
                      TForcedCase{"BRD_Reset",
                                  [] {
                                      // Moves the register off its default first. Otherwise it
                                      // would read 0x0F00 whether or not the reset acted.
                                      PIO_Out32(0, 0x20, 0x100);
                                      return BRD_Reset(0);
                                  },
                                  [] { return PIO_In32(0, 0x20) == 0x0F00; }},
                      TForcedCase{"ADC_SetRange1", [] { return ADC_SetRange1(0, 0, -1, 5); },
                                  [] { return boardsim::BoardState(0).Range == 5; }},
                      TForcedCase{"ADC_SetRate", [] { return ADC_SetRate(0, 0, 1234); },
                                  [] { return boardsim::BoardState(0).Rate == 1234; }},
                      TForcedCase{"PIO_Out32", [] { return PIO_Out32(0, 0x3C, 0x2FCEE); },
                                  [] { return boardsim::BoardState(0).Register3C == 0x2FCEE; }},
                      TForcedCase{"PIO_In32", [] { return PIO_In32(0, 0x20); }, nullptr},
                      TForcedCase{"PIO_PollForIRQ", [] { return PIO_PollForIRQ(0, 0); }, nullptr},
                      TForcedCase{"PIO_GetDeviceHandle",
                                  [] {
                                      AsyncDevice* device = nullptr;
                                      return PIO_GetDeviceHandle(0, &device);
                                  },
                                  [] {
                                      // Asks again under the same forced result, and the pointer
                                      // tells: it stays null unless the call acts.
                                      AsyncDevice* device = nullptr;
                                      PIO_GetDeviceHandle(0, &device);
                                      return device != nullptr;
                                  }},
                      TForcedCase{"PIO_DMAPiongIn",
                                  [] {
                                      // Marks the block. An issued read overwrites State, so a
                                      // remaining 77 means that the call did not act.
                                      ForcedRead.Block().State = 77;
                                      return ForcedRead.Issue(0);
                                  },
                                  [] {
                                      const bool issued = ForcedRead.Block().State != 77;
                                      // The state is noted before this, and the reset leaves the
                                      // shared read free to be issued again.
                                      boardsim::Reset(); // completes it, if it was issued
                                      return issued;
                                  }},
                      TForcedCase{"PIO_DMAPiongControl",
                                  [] { return board::SendDMACommand(board::DMA_COMMAND_START, 0); },
                                  [] { return boardsim::BoardState(0).EngineRunning; }},
                      TForcedCase{"CancelIo",
                                  [] {
                                      // The cancel needs an outstanding read to act on. With the
                                      // clock standing still, the read does not complete by
                                      // itself, so its completion shows that the cancel took
                                      // effect.
                                      ForcedRead.Issue(0);
                                      AsyncDevice* device = nullptr;
                                      PIO_GetDeviceHandle(0, &device);
                                      return device->CancelIo(device);
                                  },
                                  [] {
                                      const bool cancelled = ForcedRead.IsComplete();
                                      // A read that was not cancelled is still outstanding; the
                                      // reset completes it before the next round issues the same
                                      // one.
                                      boardsim::Reset();
                                      return cancelled;
                                  }}),
    [](const auto& info) { return std::string(info.param.Function); });

// This test and the next share the fixture but have no parameter, so they must not call GetParam.
TEST_F(ForcedResult, UnknownFunctionNamesAreRefused) {
    // "PIO_Out" is only the beginning of a known name, so names have to match as a whole.
    EXPECT_THROW(boardsim::ForceResult("PIO_Out", 1), std::invalid_argument);
}

TEST_F(ForcedResult, DeviceHandleFailure) {
    // Unlike a general forced result, this names the failure of one function. The handle stays
    // null while it is set, and a result of 0 lifts it.
    boardsim::FailDeviceHandle(1168);
    AsyncDevice* device = nullptr;
    EXPECT_EQ(PIO_GetDeviceHandle(0, &device), 1168u);
    EXPECT_EQ(device, nullptr);
    boardsim::FailDeviceHandle(0);
    EXPECT_EQ(PIO_GetDeviceHandle(0, &device), 0u);
    EXPECT_NE(device, nullptr);
}

} // namespace
