#pragma once
// Checks a finished log against what the simulated board produced, reading the file in pieces
// so that memory stays the same however long the run was.

#include "boardsim/boardsim_control.h"

#include <cstdint>
#include <string>

struct TLogCheck {
    bool Verified = false;
    std::string Reason;       // why not, when not verified
    uint64_t Buffers = 0;     // DMA buffers in the log
    uint64_t Words = 0;       // sample words in them, gap markers included
    uint64_t LostWords = 0;   // words the board marked as lost
    uint64_t Bytes = 0;       // size of the file
    uint64_t StreamIndex = 0; // sample index just after the last word in the log
};

// What the board delivered, and how the run wrote it.
struct TRunFacts {
    boardsim::TStreamSettings Stream;
    uint8_t LogFormat = 0;
    uint32_t DMADataSize = 0;
    uint64_t BoardNextIndex = 0; // sample index after the last word the board delivered
    uint64_t BoardLostWords = 0;
};

// Raw: the file must be the board's stream, byte for byte, gap markers included. Text formats:
// the file must be the header line followed by the conversion of the board's stream, buffer by
// buffer; that stream is regenerated without gaps, so a run that lost words cannot be verified.
TLogCheck CheckLog(const std::string& path, const TRunFacts& run);
