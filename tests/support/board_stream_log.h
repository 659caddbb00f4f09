#pragma once
// Whether a raw log holds the simulated board's stream from its start: in order, nothing
// changed, nothing duplicated, in whole transfers, with exactly the gaps the board marked.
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
    bool WholeBuffers = true; // false where a run's end may keep a part of a transfer
    uint64_t Gaps = 0;        // the board's marker pairs in it; 0: no word lost
    uint32_t TransferBytes = 30720;
};

inline void ExpectBytesAreBoardStream(const std::string& bytes, const TBoardStreamLog& expected,
                                      const std::string& what = "the log") {
    if (expected.WholeBuffers) {
        EXPECT_EQ(bytes.size() % expected.TransferBytes, 0u) << what << " ends inside a transfer";
        EXPECT_GE(bytes.size() / expected.TransferBytes, expected.MinimumBuffers) << what;
    } else {
        EXPECT_GE(bytes.size(), uint64_t{expected.MinimumBuffers} * expected.TransferBytes) << what;
    }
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
