#pragma once
// Helpers for driving the simulated board as the program does, and for waiting on its reads.

#include "board/bremlo.h"
#include "boardsim/boardsim_control.h"
#include "board/overlapped.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

namespace boardsim {
// Readable settings in failure messages and test names.
inline void PrintTo(const TStreamSettings& settings, std::ostream* out) {
    *out << settings.Channels << (settings.Differential ? " differential" : " single-ended")
         << ", range " << settings.Range;
}
} // namespace boardsim

namespace simtest {

// Parameter structs of the table tests print as their name.
template <typename T>
requires requires(const T& t) {
    t.Name;
}
void PrintTo(const T& value, std::ostream* out) {
    *out << value.Name;
}

using namespace std::chrono_literals;

// Only a hung test waits this long.
constexpr std::chrono::nanoseconds HUNG = 30s;

// Every test starts and ends with the board library at its defaults.
class TSimTest : public ::testing::Test {
protected:
    void SetUp() override { boardsim::Reset(); }
    void TearDown() override { boardsim::Reset(); }
};

struct TRunSetup {
    uint32_t Channels = 16;
    bool Differential = false;
    int32_t Range = 1;
    double Rate = 62500;

    boardsim::TStreamSettings Stream() const { return {Channels, Differential, Range}; }
};

// What Go does to the board before its start words: reset, range, rate, DMA start.
void Arm(const TRunSetup& setup, int64_t board = 0);
// Go's start words; the sample clock starts with the last one.
void StartClock(const TRunSetup& setup, int64_t board = 0);
// Stop's register words; the clock stands still afterwards.
void StopClock(int64_t board = 0);

// One DMA read: a zero-filled buffer and a completion block with its own event.
class TRead {
public:
    explicit TRead(uint32_t bytes);
    TRead(const TRead&) = delete;
    TRead& operator=(const TRead&) = delete;

    uint32_t Issue(int64_t board = 0);
    // Waits until the read has completed, for at most `limit`. True once it has completed,
    // successfully or not.
    bool Wait(std::chrono::nanoseconds limit = HUNG);
    bool IsComplete() const;

    uint32_t State() const { return FBlock.State; }
    uint32_t ErrorCode() const { return FBlock.ErrorCode; }
    uint32_t BytesTransferred() const { return FBlock.BytesTransferred; }
    uint32_t Bytes() const { return static_cast<uint32_t>(FWords.size() * 4); }
    std::vector<uint32_t>& Words() { return FWords; }
    AsyncIoBlock& Block() { return FBlock; }

private:
    std::vector<uint32_t> FWords;
    board::TReadEvent FEvent;
    AsyncIoBlock FBlock{};
    bool FAwaited = false;
};

// Keeps `inFlight` reads of `bytes` with the board, as the acquisition thread does, until
// `reads` have completed: each completed read is awaited in issue order, its buffer fed to
// `verifier` when it succeeded, and issued again while reads remain. Returns each read's
// outcome in issue order: 0 for success, otherwise its error code (31 for one without).
std::vector<uint32_t> Acquire(boardsim::TStreamVerifier& verifier, uint32_t bytes, int reads,
                              int64_t board = 0, int inFlight = 4);

} // namespace simtest
