#include "logging/log_checksum.h"

#include <openssl/evp.h>
#include <xxhash.h>

#include <algorithm>
#include <stdexcept>

namespace logging {

struct TLogChecksum::TPieceState {
    XXH3_state_t* State;
};

struct TLogChecksum::TWholeState {
    EVP_MD_CTX* Context;
};

void TLogChecksum::TPieceDeleter::operator()(TPieceState* state) const {
    XXH3_freeState(state->State);
    delete state;
}

void TLogChecksum::TWholeDeleter::operator()(TWholeState* state) const {
    EVP_MD_CTX_free(state->Context);
    delete state;
}

TLogChecksum::TLogChecksum(uint64_t pieceBytes) : FPieceBytes(pieceBytes) {
    if (pieceBytes == 0)
        throw std::invalid_argument("a checksum piece must hold at least one byte");
    FPiece.reset(new TPieceState{XXH3_createState()});
    FWhole.reset(new TWholeState{EVP_MD_CTX_new()});
    if (!FPiece->State || !FWhole->Context)
        throw std::bad_alloc();
    XXH3_64bits_reset(FPiece->State);
    if (EVP_DigestInit_ex(FWhole->Context, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("the system's SHA-256 cannot be had");
}

TLogChecksum::~TLogChecksum() = default;
TLogChecksum::TLogChecksum(TLogChecksum&&) noexcept = default;
TLogChecksum& TLogChecksum::operator=(TLogChecksum&&) noexcept = default;

void TLogChecksum::ClosePiece() {
    FPieces.push_back(XXH3_64bits_digest(FPiece->State));
    XXH3_64bits_reset(FPiece->State);
    FInPiece = 0;
}

void TLogChecksum::Feed(const void* data, std::size_t size) {
    if (size == 0)
        return;
    FWholeFailed = FWholeFailed || EVP_DigestUpdate(FWhole->Context, data, size) != 1;
    FBytes += size;
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const std::size_t take =
            static_cast<std::size_t>(std::min<uint64_t>(size, FPieceBytes - FInPiece));
        XXH3_64bits_update(FPiece->State, bytes, take);
        FInPiece += take;
        bytes += take;
        size -= take;
        if (FInPiece == FPieceBytes)
            ClosePiece();
    }
}

void TLogChecksum::Finish() {
    if (FFinished)
        return;
    FFinished = true;
    if (FInPiece > 0)
        ClosePiece();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (FWholeFailed || EVP_DigestFinal_ex(FWhole->Context, digest, &length) != 1)
        return;
    static constexpr char Digits[] = "0123456789abcdef";
    FSha256.resize(2 * length);
    for (unsigned int index = 0; index < length; ++index) {
        FSha256[2 * index] = Digits[digest[index] >> 4];
        FSha256[2 * index + 1] = Digits[digest[index] & 15];
    }
}

std::vector<std::string> TLogChecksum::PiecesHex() const {
    std::vector<std::string> pieces;
    pieces.reserve(FPieces.size());
    for (const uint64_t piece : FPieces)
        pieces.push_back(Hex(piece));
    return pieces;
}

std::string TLogChecksum::Hex(uint64_t pieceHash) {
    static constexpr char Digits[] = "0123456789abcdef";
    // Most significant digit first: the canonical form is the hash's big-endian bytes.
    std::string text(16, '0');
    for (int index = 15; index >= 0; --index, pieceHash >>= 4)
        text[static_cast<std::size_t>(index)] = Digits[pieceHash & 15];
    return text;
}

} // namespace logging
