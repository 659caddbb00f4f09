#pragma once
// A log checked against the checksums its run record keeps (logging::TLogChecksum): the pieces
// that differ, those the log is too short to hold, the bytes no checksum covers, and the whole
// log's SHA-256. Qt-free; any thread; keeps no state.

#include "logread/log_settings.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace logread {

// Bytes FirstByte to LastByte of a log; for a text log also the lines that hold the first and
// the last of them (1 = the header), where the log reaches them.
struct TLogStretch {
    uint64_t FirstByte = 0;
    uint64_t LastByte = 0;
    std::optional<uint64_t> FirstLine;
    std::optional<uint64_t> LastLine;
};

// Pieces FirstPiece to LastPiece of the record's checksums, and the bytes they cover.
struct TPieceRun {
    uint64_t FirstPiece = 0;
    uint64_t LastPiece = 0;
    TLogStretch Where;
};

struct TLogVerification {
    std::string Error;  // the system's reason when the log could not be read; nothing else set
    uint64_t Bytes = 0; // the log's size, as far as it was read
    uint64_t PiecesMatching = 0;
    uint64_t PiecesDiffering = 0;
    std::vector<TPieceRun> Differing;      // runs of consecutive pieces that differ
    std::optional<TPieceRun> Unverified;   // pieces the log ends before the end of
    std::optional<TLogStretch> NotCovered; // bytes of the log beyond what the checksums cover
    // The SHA-256 of the bytes the record's cover (all of a log as long as its record says),
    // and whether it is the record's: none when the record knows none or the log is shorter.
    std::string Sha256;
    std::optional<bool> Sha256Matches;

    // Every byte of the log is covered, every checksum matches, and its size is `recordBytes`.
    bool Verified(uint64_t recordBytes) const;
};

// Reads the open file `file` from its start to its end (pread; its offset stays) and checks
// it against `checksums` of a log of `recordBytes` (TRecordedRun's, whose shape ReadRunRecord
// checked). `text`: a text log, whose places are also given in lines. Blocks on the file
// system; allocates.
TLogVerification VerifyLog(int file, const logging::TRecordedChecksums& checksums,
                           uint64_t recordBytes, bool text);

} // namespace logread
