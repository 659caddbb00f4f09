#pragma once
// The checksums a run keeps of its log as it writes it: a fast hash of every fixed-size piece,
// so that a damaged stretch can be named, and a SHA-256 of the whole file, so that a copy can
// be checked with the standard `sha256sum`. Qt-free; the writer feeds it, readers recompute.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace logging {

// The hash of each piece: XXH3 64-bit, seed 0, as 16 lower-case hex digits in its canonical
// (big-endian) form, as `xxhsum -H3` prints it.
inline constexpr std::string_view PieceHashName = "xxh3-64";
inline constexpr uint64_t DefaultPieceBytes = uint64_t{16} << 20;

// Hashes a stream of bytes fed in any chunks, from the file's first byte. One thread at a time;
// no system call. Allocates only when a piece closes (its text) and in the constructor.
class TLogChecksum {
public:
    // `pieceBytes` 0 is taken as 1.
    explicit TLogChecksum(uint64_t pieceBytes = DefaultPieceBytes);
    ~TLogChecksum();
    TLogChecksum(const TLogChecksum&) = delete;
    TLogChecksum& operator=(const TLogChecksum&) = delete;

    void Add(const void* data, std::size_t size);
    // Closes the last, shorter piece (when it holds a byte) and gives the whole file's SHA-256
    // as 64 lower-case hex digits; nothing may be added afterwards.
    std::string Finish();

    uint64_t PieceBytes() const { return FPieceBytes; }
    uint64_t Bytes() const { return FBytes; }
    // The pieces closed so far, in file order.
    const std::vector<std::string>& Pieces() const { return FPieces; }

private:
    void ClosePiece();

    struct TState;
    std::unique_ptr<TState> FState;
    const uint64_t FPieceBytes;
    uint64_t FBytes = 0;
    uint64_t FInPiece = 0; // bytes of the piece under way
    std::vector<std::string> FPieces;
};

} // namespace logging
