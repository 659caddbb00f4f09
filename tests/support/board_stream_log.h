#pragma once
// Whether a raw log holds the simulated board's stream from its start: in order, nothing
// changed, nothing duplicated, in whole transfers but for the part of a last one that a stop
// ended (in the board's 8-byte units), with exactly the gaps the board marked.
// Header only: the test programs that use it link the simulated board (bremlo).

#include "boardsim/boardsim_control.h"
#include "tests/support/temp_directory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace testsupport {

struct TBoardStreamLog {
    boardsim::TStreamSettings Stream{}; // the window's defaults: 16 channels, range 1
    uint64_t MinimumBuffers = 1;
    bool WholeBuffers = false; // true where not even a stop may end a transfer in part
    uint64_t Gaps = 0;        // the board's marker pairs in it; 0: no word lost
    uint32_t TransferBytes = 30720;
};

inline void ExpectBytesAreBoardStream(const std::string& bytes, const TBoardStreamLog& expected,
                                      const std::string& what = "the log") {
    if (expected.WholeBuffers) {
        EXPECT_EQ(bytes.size() % expected.TransferBytes, 0u) << what << " ends inside a transfer";
    } else {
        EXPECT_EQ(bytes.size() % 8, 0u) << what << " ends inside the board's 8-byte unit";
    }
    EXPECT_GE(bytes.size() / expected.TransferBytes, expected.MinimumBuffers) << what;
    boardsim::TStreamVerifier verifier(expected.Stream);
    verifier.Feed(bytes.data(), bytes.size());
    EXPECT_TRUE(verifier.Ok()) << what << ": " << verifier.FirstError();
    EXPECT_EQ(verifier.Gaps(), expected.Gaps) << what;
    if (expected.Gaps == 0) {
        EXPECT_EQ(verifier.LostWords(), 0u) << what;
    }
}

inline void ExpectLogIsBoardStream(const std::filesystem::path& log,
                                   const TBoardStreamLog& expected = {}) {
    ExpectBytesAreBoardStream(ReadFileBytes(log), expected, log.string());
}

} // namespace testsupport
