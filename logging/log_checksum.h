#pragma once
// The checksums of a log as its run record keeps them ("checksums"): an XXH3 64-bit hash of
// every fixed-size piece of the log from byte 0 (a text log's header included; the last piece
// may be short, a 0-byte log has none), and the SHA-256 of the whole log, so that a copy can be
// checked with `sha256sum` and a damaged one narrowed down to its pieces. The writer hashes the
// bytes as it writes them; a reader recomputes them to verify a log.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace logging {

// The record's "piece_hash": XXH3_64bits with seed 0, shown as 16 lower-case hex digits in
// its canonical (big-endian) form, as `xxhsum -H3` prints it.
inline constexpr std::string_view PieceHashName = "xxh3-64";
// The record's "piece_bytes" unless a run is told otherwise.
inline constexpr uint64_t DefaultPieceBytes = uint64_t{16} << 20;

// Hashes a log's bytes fed in order, in chunks of any size. One thread at a time (the owner
// decides which; it may be handed over with a move). No member makes a system call or blocks.
// The constructor allocates (the two hash states, and the first use of the SHA-256 library
// initialises it once per process); after it, Feed allocates only when a piece closes and the
// list of closed pieces grows (never after ReservePieces for enough of them), and Finish not
// at all. The hex texts are made by the getters, for whoever writes them out.
class TLogChecksum {
public:
    // `pieceBytes` > 0 (std::invalid_argument otherwise). std::runtime_error when the system's
    // SHA-256 cannot be had.
    explicit TLogChecksum(uint64_t pieceBytes = DefaultPieceBytes);
    ~TLogChecksum();
    TLogChecksum(TLogChecksum&&) noexcept;
    TLogChecksum& operator=(TLogChecksum&&) noexcept;

    // The next `size` bytes of the log. Closes every piece they complete. Not after Finish.
    void Feed(const void* data, std::size_t size);
    void Feed(std::string_view bytes) { Feed(bytes.data(), bytes.size()); }
    // The log ends here: closes the short last piece, if any, and the whole hash. Once.
    void Finish();

    // Room for `pieces` closed pieces, so that Feed allocates nothing until there are more.
    void ReservePieces(std::size_t pieces) { FPieces.reserve(pieces); }

    uint64_t PieceBytes() const { return FPieceBytes; }
    uint64_t Bytes() const { return FBytes; } // fed so far
    bool Finished() const { return FFinished; }
    // The pieces closed so far, in order: after Finish every piece of the log.
    std::size_t PiecesClosed() const { return FPieces.size(); }
    uint64_t Piece(std::size_t index) const { return FPieces[index]; }
    // Piece `index` as the record writes it: 16 lower-case hex digits.
    std::string PieceHex(std::size_t index) const { return Hex(FPieces[index]); }
    std::vector<std::string> PiecesHex() const;
    // The whole log's SHA-256 as `sha256sum` prints it (64 lower-case hex digits), once
    // finished; empty before, and when the library failed to give it.
    const std::string& Sha256Hex() const { return FSha256; }

    // A piece hash's 16 lower-case hex digits.
    static std::string Hex(uint64_t pieceHash);

private:
    struct TPieceState;
    struct TWholeState;
    struct TPieceDeleter {
        void operator()(TPieceState* state) const;
    };
    struct TWholeDeleter {
        void operator()(TWholeState* state) const;
    };

    void ClosePiece();

    uint64_t FPieceBytes;
    uint64_t FBytes = 0;
    uint64_t FInPiece = 0; // bytes of the piece being hashed
    bool FFinished = false;
    bool FWholeFailed = false;
    std::unique_ptr<TPieceState, TPieceDeleter> FPiece;
    std::unique_ptr<TWholeState, TWholeDeleter> FWhole;
    std::vector<uint64_t> FPieces;
    std::string FSha256;
};

} // namespace logging
