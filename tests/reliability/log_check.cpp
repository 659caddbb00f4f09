/*
 * Checks a log file against the stream the simulated board should have produced, regenerated from
 * the same settings instead of being stored. The constructor picks one of two paths by log format:
 * raw bytes go to a stream verifier, other logs to a CSV readback that pulls its expected words
 * from the generated source. CheckNew feeds whatever the file has gained since the last call, and
 * Finish adds the end-of-log checks. The first error is kept in FError and makes later calls fail.
 */
#include "log_check.h"

#include "run_harness.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace reliability {

namespace {
constexpr std::size_t ReadChunk = 1 << 20;
constexpr uint32_t SourceChunkWords = 1 << 16;
} // namespace

TBoardStreamSource::TBoardStreamSource(boardsim::TStreamSettings settings, uint32_t bufferWords)
    : FSettings(settings), FBufferWords(bufferWords) {}

void TBoardStreamSource::Fill() {
    // An empty chunk fails this test too, so the first call generates one. A new chunk starts at
    // FIndex itself, not at a multiple of the chunk size.
    if (FIndex >= FChunkStart && FIndex < FChunkStart + FChunk.size())
        return;
    FChunk.resize(SourceChunkWords);
    FChunkStart = FIndex;
    boardsim::GenerateStream(FSettings, FChunkStart, FChunk.data(), FChunk.size());
}

bool TBoardStreamSource::Peek(readback::TSourceWord& word) {
    Fill();
    word.Word = FChunk[FIndex - FChunkStart];
    // With 4-word buffers, index 11 gives position 3 and is the last in its buffer; index 12
    // starts the next at 0.
    word.Position = FIndex % FBufferWords;
    word.LastInBuffer = word.Position + 1 == FBufferWords;
    return true;
}

bool TBoardStreamSource::Next(readback::TSourceWord& word) {
    Peek(word);
    ++FIndex;
    return true;
}

TLogCheck::TLogCheck(const std::filesystem::path& file, uint8_t logFormat,
                     boardsim::TStreamSettings stream, bool releaseChecked)
    : FLogFormat(logFormat), FReleaseChecked(releaseChecked) {
    // Read-write only to give checked space back; the logger's advisory lock does not stop it.
    FDescriptor = open(file.c_str(), (releaseChecked ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    // The constructor does not throw: CheckNew sees the error and returns before using the bad
    // descriptor.
    if (FDescriptor < 0)
        FError = "cannot open " + file.string() + ": " + std::strerror(errno);
    if (logFormat == 1) {
        FVerifier = std::make_unique<boardsim::TStreamVerifier>(stream);
    } else {
        FSource = std::make_unique<TBoardStreamSource>(stream, TransferWords);
        FReadback = std::make_unique<readback::TAllCsvReadback>(*FSource, true);
    }
}

TLogCheck::~TLogCheck() {
    if (FDescriptor >= 0)
        close(FDescriptor);
}

void TLogCheck::Consume(const char* data, std::size_t size) {
    if (FVerifier) {
        if (!FVerifier->Feed(data, size))
            FError = FVerifier->FirstError();
    } else if (!FReadback->Feed(std::string_view(data, size))) {
        FError = FReadback->Error();
    }
}

bool TLogCheck::CheckNew() {
    if (!FError.empty())
        return false;
    // Allocated once: freeing and remapping a large block on every call would take the
    // process's memory-map lock, which the time-critical thread needs for its page faults.
    FChunk.resize(ReadChunk);
    for (;;) {
        // FOffset carries over between calls, so a log still being written can be checked piece by
        // piece.
        const ssize_t got = pread(FDescriptor, FChunk.data(), FChunk.size(), FOffset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            FError = std::string("read: ") + std::strerror(errno);
            return false;
        }
        if (got == 0)
            break;
        FOffset += static_cast<uint64_t>(got);
        Consume(FChunk.data(), static_cast<std::size_t>(got));
        if (!FError.empty())
            return false;
    }
    if (FReleaseChecked) {
        // Rounds down to a whole MiB: 2500000 gives 2097152. KEEP_SIZE leaves the file length
        // alone, so offsets stay valid. If punching fails, FReleased stays put and a later call
        // tries the range again.
        const uint64_t release = FOffset & ~uint64_t{0xFFFFF};
        if (release > FReleased &&
            fallocate(FDescriptor, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                      static_cast<off_t>(FReleased), static_cast<off_t>(release - FReleased)) == 0)
            FReleased = release;
    }
    return true;
}

bool TLogCheck::Finish() {
    if (!CheckNew())
        return false;
    if (FVerifier) {
        if (!FVerifier->Ok())
            FError = FVerifier->FirstError();
        else if (FOffset % 8 != 0)
            FError = "the raw log does not end on a whole 8-byte unit of the board: " +
                     std::to_string(FOffset);
    } else if (!FReadback->Finish()) {
        FError = FReadback->Error();
    } else if (FSource->WordsTaken() % 2 != 0) {
        FError = "the CSV log does not end on a whole 8-byte unit of the board: " +
                 std::to_string(FSource->WordsTaken()) + " words";
    }
    return FError.empty();
}

uint64_t TLogCheck::Words() const {
    return FVerifier ? FVerifier->NextIndex() : FSource->WordsTaken();
}

uint64_t TLogCheck::LostWords() const {
    // Losses are counted on the raw path only; a CSV log reports 0.
    return FVerifier ? FVerifier->LostWords() : 0;
}

} // namespace reliability
