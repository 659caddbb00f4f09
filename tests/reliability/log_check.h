#pragma once
// Checks a run's log file against the stream the simulated board produced: a raw log word for
// word through the board's verifier, an all-channels CSV log by reading it back. Follows a file
// that is still being written, so a long run is checked as it goes, in bounded memory and disk.

#include "all_csv_readback.h"
#include "boardsim/boardsim_control.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace reliability {

// The board's stream without gaps, cut into buffers of a fixed number of words.
class TBoardStreamSource : public readback::TWordSource {
public:
    TBoardStreamSource(boardsim::TStreamSettings settings, uint32_t bufferWords);
    bool Next(readback::TSourceWord& word) override;
    bool Peek(readback::TSourceWord& word) override;
    uint64_t WordsTaken() const { return FIndex; }

private:
    void Fill();

    boardsim::TStreamSettings FSettings;
    uint32_t FBufferWords;
    uint64_t FIndex = 0;      // next word of the stream
    uint64_t FChunkStart = 0; // stream index of FChunk[0]
    std::vector<uint32_t> FChunk;
};

class TLogCheck {
public:
    // `logFormat` 1 (raw) or 3 (all channels). With `releaseChecked`, the disk space of what
    // has been checked is given back to the file system (the file keeps its size).
    TLogCheck(const std::filesystem::path& file, uint8_t logFormat,
              boardsim::TStreamSettings stream, bool releaseChecked = false);
    ~TLogCheck();
    TLogCheck(const TLogCheck&) = delete;
    TLogCheck& operator=(const TLogCheck&) = delete;

    // Checks what was appended since the last call. False once a fault has been found.
    bool CheckNew();
    // After the run has ended: checks the rest and that the log ends on a whole 8-byte unit of the
    // board.
    bool Finish();

    bool Ok() const { return FError.empty(); }
    const std::string& Error() const { return FError; }
    // Sample words the log holds (for raw: past gap markers, the stream index reached).
    uint64_t Words() const;
    uint64_t LostWords() const;
    uint64_t Bytes() const { return FOffset; }

private:
    void Consume(const char* data, std::size_t size);

    int FDescriptor = -1;
    uint8_t FLogFormat;
    bool FReleaseChecked;
    uint64_t FOffset = 0;
    uint64_t FReleased = 0;
    std::string FError;
    std::vector<char> FChunk;
    std::unique_ptr<boardsim::TStreamVerifier> FVerifier;
    std::unique_ptr<TBoardStreamSource> FSource;
    std::unique_ptr<readback::TAllCsvReadback> FReadback;
};

} // namespace reliability
