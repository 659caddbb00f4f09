/*
 * Runs two hashes side by side over the same bytes: a SHA-256 that spans the whole stream and an
 * XXH3 state that starts afresh at each piece boundary. Add feeds both and closes each piece as it
 * fills; Finish closes a remainder and ends the SHA-256. The piece texts depend only on the bytes
 * and the piece size, not on how the calls divide them.
 */
#include "logging/log_checksum.h"

#include <openssl/evp.h>
#include <xxhash.h>

#include <algorithm>
#include <new>

namespace logging {

namespace {

std::string Hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char Digits[] = "0123456789abcdef";
    std::string text(2 * size, '0');
    for (std::size_t index = 0; index < size; ++index) {
        text[2 * index] = Digits[bytes[index] >> 4];
        text[2 * index + 1] = Digits[bytes[index] & 0xF];
    }
    return text;
}

} // namespace

struct TLogChecksum::TState {
    EVP_MD_CTX* Whole = nullptr;
    XXH3_state_t* Piece = nullptr;
    // Also runs when the constructor throws half-way; both free functions accept null.
    ~TState() {
        EVP_MD_CTX_free(Whole);
        XXH3_freeState(Piece);
    }
};

// At least 1, since with pieces of 0 bytes the loop in Add would take nothing and never end.
TLogChecksum::TLogChecksum(uint64_t pieceBytes)
    : FState(std::make_unique<TState>()), FPieceBytes(std::max<uint64_t>(pieceBytes, 1)) {
    FState->Whole = EVP_MD_CTX_new();
    FState->Piece = XXH3_createState();
    if (!FState->Whole || !FState->Piece ||
        EVP_DigestInit_ex(FState->Whole, EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
    XXH3_64bits_reset(FState->Piece);
}

TLogChecksum::~TLogChecksum() = default;

void TLogChecksum::Add(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    EVP_DigestUpdate(FState->Whole, bytes, size);
    FBytes += size;
    // With pieces of 4 bytes and 3 already in, 6 more are taken as 1, 4 and 1: two pieces close
    // and FInPiece ends at 1.
    while (size > 0) {
        const std::size_t take =
            static_cast<std::size_t>(std::min<uint64_t>(size, FPieceBytes - FInPiece));
        XXH3_64bits_update(FState->Piece, bytes, take);
        FInPiece += take;
        bytes += take;
        size -= take;
        if (FInPiece == FPieceBytes)
            ClosePiece();
    }
}

void TLogChecksum::ClosePiece() {
    XXH64_canonical_t canonical;
    XXH64_canonicalFromHash(&canonical, XXH3_64bits_digest(FState->Piece));
    FPieces.push_back(Hex(canonical.digest, sizeof canonical.digest));
    XXH3_64bits_reset(FState->Piece);
    FInPiece = 0;
}

std::string TLogChecksum::Finish() {
    // A stream that ended exactly on a boundary has closed its last piece in Add already, and an
    // empty one has no pieces.
    if (FInPiece > 0)
        ClosePiece();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(FState->Whole, digest, &size);
    return Hex(digest, size);
}

} // namespace logging
