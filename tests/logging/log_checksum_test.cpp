// The log's checksums against what the standard tools print for the same bytes
// (`xxhsum -H3` for the pieces, `sha256sum` for the whole file).

#include "logging/log_checksum.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using logging::TLogChecksum;

struct TChunking {
    const char* Name;
    std::vector<std::size_t> Chunks; // sizes fed one after another, summing to 10
};

class LogChecksumChunks : public testing::TestWithParam<TChunking> {};

// Pieces of 4 bytes over "abcdefghij": "abcd", "efgh" and the short "ij", however the bytes come.
TEST_P(LogChecksumChunks, PiecesAndWholeFileAreTheStandardHashes) {
    const std::string bytes = "abcdefghij";
    TLogChecksum checksum(4);
    std::size_t offset = 0;
    for (const std::size_t size : GetParam().Chunks) {
        checksum.Add(bytes.data() + offset, size);
        offset += size;
    }
    ASSERT_EQ(offset, bytes.size());
    EXPECT_EQ(checksum.Pieces(),
              (std::vector<std::string>{"6497a96f53a89890", "a963c395a558454d"}));
    EXPECT_EQ(checksum.Finish(),
              "72399361da6a7754fec986dca5b7cbaf1c810a28ded4abaf56b2106d06cb78b0");
    EXPECT_EQ(checksum.Pieces(), (std::vector<std::string>{"6497a96f53a89890", "a963c395a558454d",
                                                           "7d3c88ec80c29487"}));
    EXPECT_EQ(checksum.Bytes(), 10u);
}

INSTANTIATE_TEST_SUITE_P(, LogChecksumChunks,
                         testing::Values(TChunking{"Whole", {10}},
                                         TChunking{"ByteByByte", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
                                         TChunking{"AcrossPieceEnds", {3, 6, 0, 1}},
                                         TChunking{"OnPieceEnds", {4, 4, 2}}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(LogChecksum, AFileOfWholePiecesHasNoEmptyLastPiece) {
    TLogChecksum checksum(5);
    checksum.Add("abcdefghij", 10);
    checksum.Finish();
    EXPECT_EQ(checksum.Pieces().size(), 2u);
    TLogChecksum empty(5);
    EXPECT_EQ(empty.Finish(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_TRUE(empty.Pieces().empty());
}

// The journal takes each piece as it closes: the byte that completes a piece closes it, and
// nothing closes before.
TEST(LogChecksum, APieceClosesWithItsLastByte) {
    TLogChecksum checksum(4);
    checksum.Add("abc", 3);
    EXPECT_TRUE(checksum.Pieces().empty());
    checksum.Add("d", 1);
    EXPECT_EQ(checksum.Pieces(), std::vector<std::string>{"6497a96f53a89890"});
    checksum.Add("efg", 3);
    EXPECT_EQ(checksum.Pieces().size(), 1u);
}

} // namespace
