#pragma once
// Test control of the simulated board library (libbremlo.so): the stream it produces, a
// verifier for delivered streams, fault switches, a call journal and a few queries.
//
// For tests, benchmarks and tools only; the program never includes this header. Every
// function here may be called from any thread, also while the board functions of bremlo.h run
// on other threads. A switch takes effect for calls that start after it returns.

#include "board/sample_word.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#if defined(__GNUC__)
#define BOARDSIM_API __attribute__((visibility("default")))
#else
#define BOARDSIM_API
#endif

namespace boardsim {

// ---- The sample stream ------------------------------------------------------------------------

constexpr int32_t RANGE_COUNT = 7;           // range indexes 0 to 6
constexpr uint32_t SWEEPS_PER_PERIOD = 4096; // every channel's signal repeats after this
constexpr uint32_t BLOCK_TAG_SHIFT = 24;     // bits 24-30: period number modulo 128
using board::INVALID_WORD_FLAG;
constexpr uint32_t LARGEST_GAP_MARK = 0x7FFFFFFEu; // largest count one marker pair carries
constexpr uint64_t DEFAULT_FIFO_WORDS = 32768;

// What the stream depends on besides the sample index. A board latches these when its sample
// clock starts: the channel count and input mode from register $38, the range from
// ADC_SetRange1.
struct TStreamSettings {
    uint32_t Channels = 16;    // even, 2 to 16
    bool Differential = false; // differential inputs carry no common-mode offset
    int32_t Range = 1;         // 0 to 6: ±12, ±5, ±2.5, ±1.25, ±0.625, ±0.3125, ±10 V

    bool operator==(const TStreamSettings&) const = default;
};

BOARDSIM_API bool IsValid(const TStreamSettings& settings);

// Full-scale voltage of a range index (12.0 for 0); 0.0 for an index outside 0 to 6.
BOARDSIM_API double RangeVolts(int32_t range);

// Words in one period of the signal table: SWEEPS_PER_PERIOD * Channels.
BOARDSIM_API uint64_t PeriodWords(const TStreamSettings& settings);

// The word at stream position `index` (0 = first word after a board reset) of a stream without
// gaps. Layout: bits 0-15 counts, 16-19 gain (= range index), 20-22 channel field, 23 zero,
// 24-30 block tag = (index / PeriodWords) mod 128, 31 zero. Position s carries channel
// ((s >> 1) mod (Channels / 2)) + 8 * (s & 1) in its channel field's half.
// Throws std::invalid_argument for settings that are not IsValid.
BOARDSIM_API uint32_t SampleWord(const TStreamSettings& settings, uint64_t index);

// out[i] := SampleWord(settings, firstIndex + i) for i < count, at memory speed.
BOARDSIM_API void GenerateStream(const TStreamSettings& settings, uint64_t firstIndex,
                                 uint32_t* out, size_t count);

// The physical value behind a word's counts, in volts, for the given range.
BOARDSIM_API double CountsToVolts(int32_t range, int16_t counts);

// Checks a delivered stream (the concatenated DMA buffers of a run, e.g. a raw log) against
// the stream the board produces, across any number of Feed calls split anywhere.
//
// A gap is two equal invalid words 0x80000000 | lost at an even position, lost even and > 0;
// the sample index then moves on by lost. Anything else that differs from SampleWord is a fault:
// a lost, duplicated or reordered buffer, a changed bit, an invalid word alone or at an odd
// position. After the first fault the verifier keeps only that fault's description.
class BOARDSIM_API TStreamVerifier {
public:
    explicit TStreamVerifier(TStreamSettings settings, uint64_t firstIndex = 0);

    // Returns false once a fault has been found (in these bytes or before).
    bool Feed(const uint8_t* data, size_t bytes);
    bool Feed(const void* data, size_t bytes) {
        return Feed(static_cast<const uint8_t*>(data), bytes);
    }

    uint64_t LostWords() const { return FLostWords; }       // sum of the gap markers' counts
    uint64_t WordsChecked() const { return FWordsChecked; } // valid words that matched
    uint64_t NextIndex() const { return FNextIndex; }       // sample index expected next
    uint64_t Gaps() const { return FGaps; }                 // marker pairs seen
    // No fault so far, and the stream fed ends on a whole word and not inside a marker pair.
    bool Ok() const;
    // The first fault, or why the stream is incomplete; empty when Ok().
    std::string FirstError() const;

private:
    void CheckWord(uint32_t word);
    void Fail(const std::string& what);

    TStreamSettings FSettings;
    const uint32_t* FTable;
    uint64_t FPeriodWords;
    uint64_t FNextIndex;
    uint64_t FPosition = 0; // words fed so far
    uint64_t FLostWords = 0;
    uint64_t FWordsChecked = 0;
    uint64_t FGaps = 0;
    uint32_t FFirstMarker = 0; // non-zero: the first word of a marker pair is waiting
    uint8_t FCarry[4] = {};
    size_t FCarryBytes = 0;
    std::string FError;
};

// ---- Board setup and fault switches ------------------------------------------------------------

constexpr int MAX_BOARDS = 16;

// Every board back to its power-on state (as BRD_Reset), three boards with their default
// names, every switch below off, counters zero, the journal empty and disabled. Pending reads,
// ignored ones included, complete with 995 before it returns; the completion threads are
// joined, and no completion of an earlier read happens after it returns.
BOARDSIM_API void Reset();

// The boards the library reports: BRD_GetHighestBoardIndex answers names.size() - 1 (-1 for
// none). At most MAX_BOARDS (std::invalid_argument otherwise). Boards keep their state.
BOARDSIM_API void SetBoards(const std::vector<std::string>& names);
BOARDSIM_API void SetBoardCount(int count); // keeps the names of the first boards
BOARDSIM_API int BoardCount();
BOARDSIM_API std::vector<std::string> DefaultBoardNames();

// BRD_GetNameA of `board` returns `code` and writes nothing. Code 0 switches this off.
BOARDSIM_API void FailNameCall(int64_t board, uint32_t code);
// BRD_GetNameA of `board` copies as usual but reports `length` as the name's length (a value
// larger than the buffer tests that the caller never reads past it).
BOARDSIM_API void ReportNameLength(int64_t board, uint32_t length);

// Register $20 of every board reads back `value`, whatever was written.
BOARDSIM_API void SetRegister20Readback(uint32_t value);
// Register $20 of a board that was last written `request` reads back `answer`: a board that
// answers some transfer sizes with one of its own. One answer per request (a later call
// replaces it); every other value still reads back as written. SetRegister20Readback goes
// before it.
BOARDSIM_API void AnswerRegister20(uint32_t request, uint32_t answer);
// Both of the above off.
BOARDSIM_API void ClearRegister20Readback();

// The named bremlo.h function (or "CancelIo", the device's cancel) returns `code` for every
// board without doing anything, unless `stillPerform` (then it acts and returns `code`).
// BRD_GetHighestBoardIndex returns code as int32_t; PIO_In32 returns code as the value read.
// A PIO_DMAPiongIn that does not act leaves its block untouched, even for code 0 or 997.
// Unknown names throw std::invalid_argument.
BOARDSIM_API void ForceResult(const std::string& function, uint32_t code,
                              bool stillPerform = false);
BOARDSIM_API void ClearForcedResult(const std::string& function);
// As ForceResult, for one DMA command byte only (0x10 stop, 0x11 start).
BOARDSIM_API void ForceDMACommandResult(uint8_t command, uint32_t code, bool stillPerform = false);

// The readNumber-th read accepted since Reset (counting from 1, all boards) completes failed
// with `code` (0: failed without a code) at the time it would have succeeded, its buffer
// filled as for a success. 0 switches this off.
BOARDSIM_API void FailCompletionAt(uint64_t readNumber, uint32_t code);

// PIO_GetDeviceHandle returns `code` and sets no handle. Code 0 switches this off.
BOARDSIM_API void FailDeviceHandle(uint32_t code);

// No pacing and no loss: while a board's clock runs, a read completes as soon as it is issued
// (inside PIO_DMAPiongIn, which then returns 0). Reads issued while the clock stands still
// wait for it as usual.
BOARDSIM_API void SetUnthrottled(bool unthrottled);

// FIFO size in words of every board (default DEFAULT_FIFO_WORDS), at least 2.
BOARDSIM_API void SetFifoWords(uint64_t words);

// A broken driver: the stop command, CancelIo and BRD_Reset leave every pending read
// uncompleted for good (they no longer fill either). ReleaseIgnoredReads completes those with
// 995; Reset does too.
BOARDSIM_API void IgnoreStopAndCancel(bool ignore);
BOARDSIM_API void ReleaseIgnoredReads();

// Calls `observer` on the caller's thread each time a DMA command has acted, before
// PIO_DMAPiongControl returns, with the board and the command byte: a test can hold the caller
// there (Stop, between its stop command and what follows) while other threads go on. An empty
// function removes it; Reset does too. The observer must not call PIO_DMAPiongControl.
BOARDSIM_API void OnDMACommand(std::function<void(int64_t board, uint8_t command)> observer);
// Calls `observer` on the caller's thread at the start of every PIO_DMAPiongIn, before the
// read is looked at: a test can hold the acquisition thread there. Same rules as above.
BOARDSIM_API void OnIssue(std::function<void(int64_t board)> observer);
// Calls `observer` on the caller's thread at the start of every CancelIo through the device
// handle, before any read is cancelled. Same rules as above.
BOARDSIM_API void OnCancel(std::function<void(int64_t board)> observer);

// ---- Journal ---------------------------------------------------------------------------------
//
// Off by default, so that the program never grows memory with it. When on, every bremlo.h
// call and every device CancelIo adds one line, in the order the calls entered the library.
// Integers in decimal; register offsets, register values and command bytes as upper-case hex
// with 0x; the rate as the shortest text that reads back the same double; buffers, names and
// pointers left out:
//   BRD_GetHighestBoardIndex()
//   BRD_GetNameA(0, 260)                        board, capacity
//   BRD_Reset(0)
//   ADC_SetRange1(0, 1, -1, 1)                  board, which, channel, range
//   ADC_SetRate(0, 0, 62500)                    board, which, rate
//   PIO_Out32(0, 0x38, 0x3FCEE)                 board, offset, value
//   PIO_In32(0, 0x20)
//   PIO_PollForIRQ(0, 0)
//   PIO_GetDeviceHandle(0)
//   PIO_DMAPiongIn(0, 30720)                    board, size in bytes
//   PIO_DMAPiongControl(0, [0x10], 1)           board, command bytes, length
//   CancelIo(0)

struct TJournalCall {
    std::string Function;
    int64_t Board = 0; // 0 for BRD_GetHighestBoardIndex
    std::string Line;
};

BOARDSIM_API void EnableJournal(bool enable);
BOARDSIM_API void ClearJournal();
BOARDSIM_API std::vector<std::string> Journal();
BOARDSIM_API std::vector<TJournalCall> JournalCalls();

// ---- Queries ---------------------------------------------------------------------------------

BOARDSIM_API uint64_t ReadsIssued();    // reads accepted since Reset, all boards
BOARDSIM_API uint64_t ReadsCompleted(); // completions since Reset (any outcome), all boards
// Bytes of the stream completed reads delivered since Reset, all boards: whole reads, and what
// the reads a stop or a cancel ended held (the figure BOARDSIM_DELIVERED_FILE reports at unload).
BOARDSIM_API uint64_t BytesDelivered();
// Reads of `board` accepted and not yet completed, ignored ones included.
BOARDSIM_API size_t PendingReads(int64_t board);

struct TBoardState {
    bool Valid = false; // false: `board` is not a listed board (the rest is then empty)
    bool EngineRunning = false;
    bool ClockRunning = false;
    TStreamSettings Settings; // latched at the last clock start
    int32_t Range = 0;        // as ADC_SetRange1 last set it
    double Rate = 0;
    uint64_t ProducedWords = 0; // words the clock has made since the board was reset
    uint64_t NextIndex = 0;     // sample index that the next read issued starts at (no gap)
    uint64_t LostWords = 0;     // words lost to FIFO overflow, as marked in the stream
    uint64_t Backlog = 0;       // words produced that no read has taken yet
    size_t PendingReads = 0;
    size_t IgnoredReads = 0;
    uint32_t Register20 = 0, Register38 = 0, Register3C = 0, Register40 = 0;
};
BOARDSIM_API TBoardState BoardState(int64_t board);

// One gap in the stream (words lost to FIFO overflow), with the times that show how long no
// read was issued: the buffering (the reads still waiting, then the FIFO) ran out at Overflow,
// between the read issued at PreviousIssue and the one issued at Issue, which carries the gap.
struct TBoardGap {
    uint64_t Words = 0; // lost
    std::chrono::steady_clock::time_point PreviousIssue;
    std::chrono::steady_clock::time_point Overflow;
    std::chrono::steady_clock::time_point Issue;
    // No read had been issued yet (PreviousIssue is then the clock's start): the program was
    // late with its first read, not held in the middle of the run.
    bool BeforeFirstRead = false;
};
// The gaps of `board` since its reset, oldest first; the first MAX_GAP_RECORDS only.
constexpr size_t MAX_GAP_RECORDS = 4096;
BOARDSIM_API std::vector<TBoardGap> Gaps(int64_t board);

// Blocks until `board`'s clock has produced `words` words since its reset (true), or `timeout`
// has passed (false). Waits on the clock itself, so a test can let the FIFO overflow without
// guessing a sleep.
BOARDSIM_API bool WaitUntilProduced(int64_t board, uint64_t words,
                                    std::chrono::nanoseconds timeout);
// Blocks until `board` holds at least `count` pending reads (true) or `timeout` passed.
BOARDSIM_API bool WaitUntilPending(int64_t board, size_t count, std::chrono::nanoseconds timeout);
// Blocks until `board`'s completion thread has looked at every read issued so far, and has
// delivered it or left it waiting (true), or `timeout` passed.
BOARDSIM_API bool WaitUntilSettled(int64_t board, std::chrono::nanoseconds timeout);

} // namespace boardsim
