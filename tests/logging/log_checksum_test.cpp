// The log's checksums against what `xxhsum -H3` and `sha256sum` print for the same bytes,
// however the bytes are handed in.

#include "logging/log_checksum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Byte i is (7 i + 3) mod 251: no piece repeats another.
std::string Bytes(std::size_t count) {
    std::string bytes(count, '\0');
    for (std::size_t index = 0; index < count; ++index)
        bytes[index] = static_cast<char>((index * 7 + 3) % 251);
    return bytes;
}

TEST(LogChecksum, PiecesAndWholeAsTheStandardToolsGiveThemForAnyChunking) {
    struct TCase {
        const char* Name;
        std::size_t Bytes;
        std::vector<std::string> Pieces;
        const char* Sha256;
    };
    const TCase cases[] = {
        // Two whole pieces of 4096 and a short one of 1808.
        {"short last piece",
         10000,
         {"bfbe1b9d928ede47", "299618fa775e19cf", "243d02a68c47b638"},
         "96c3dca16c772bef5b8ef2ae71f2766b3ecc190e6d6ed9c87fc6cf8e74a6453f"},
        // Ends on a piece's end: no empty piece after it.
        {"whole pieces",
         8192,
         {"bfbe1b9d928ede47", "299618fa775e19cf"},
         "c476a00d8b74e4d2fe350d8447e37bb4e0da1b30b0944db5f818b23b7df3c911"},
        {"no bytes", 0, {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    };
    for (const TCase& test : cases) {
        const std::string bytes = Bytes(test.Bytes);
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{1000}, std::size_t{4096},
                                        std::size_t{4097}, std::size_t{1} << 20}) {
            SCOPED_TRACE(std::string(test.Name) + ", chunks of " + std::to_string(chunk));
            logging::TLogChecksum checksum(4096);
            for (std::size_t at = 0; at < bytes.size(); at += chunk)
                checksum.Feed(bytes.data() + at, std::min(chunk, bytes.size() - at));
            EXPECT_EQ(checksum.Sha256Hex(), "");
            checksum.Finish();
            EXPECT_EQ(checksum.PiecesHex(), test.Pieces);
            EXPECT_EQ(checksum.Sha256Hex(), test.Sha256);
            EXPECT_EQ(checksum.Bytes(), test.Bytes);
        }
    }
}

// A writer that journals each piece as it closes sees it closed by the feed that completes it.
TEST(LogChecksum, APieceClosesWithItsLastByte) {
    const std::string bytes = Bytes(10000);
    logging::TLogChecksum checksum(4096);
    checksum.Feed(bytes.substr(0, 4095));
    EXPECT_EQ(checksum.PiecesClosed(), 0u);
    checksum.Feed(bytes.substr(4095, 1));
    ASSERT_EQ(checksum.PiecesClosed(), 1u);
    EXPECT_EQ(checksum.PieceHex(0), "bfbe1b9d928ede47");
    checksum.Feed(bytes.substr(4096, 8191 - 4096));
    EXPECT_EQ(checksum.PiecesClosed(), 1u);
    checksum.Feed(bytes.substr(8191));
    EXPECT_EQ(checksum.PiecesClosed(), 2u);
    checksum.Finish();
    EXPECT_EQ(checksum.PiecesClosed(), 3u);
}

TEST(LogChecksum, HexIsTheCanonicalBigEndianForm) {
    EXPECT_EQ(logging::TLogChecksum::Hex(0x0123456789abcdefull), "0123456789abcdef");
    EXPECT_EQ(logging::TLogChecksum::Hex(0x2a), "000000000000002a");
    EXPECT_THROW(logging::TLogChecksum(0), std::invalid_argument);
}

} // namespace
