/*
 * Decides whether a finished log holds exactly what the simulated board delivered. CheckLog opens
 * the file and picks one of two checks by format, both reading through TFileReader and filling the
 * same TLogCheck. A raw log is fed to a stream verifier; for a text log the stream is generated
 * again, converted buffer by buffer and compared with the file. Either way StreamIndex ends up as
 * the position reached in the stream, and CheckLog finally holds it against the board's own end
 * index.
 */
#include "log_check.h"

#include "logging/log_format.h"
#include "logging/log_format_codes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t ReadChunk = std::size_t{4} << 20;

// Owns the descriptor and one buffer, in which FBegin to FEnd marks the bytes not yet handed out.
// Fill overwrites the buffer, so it runs only when that range is empty, and a piece from Next
// stays valid only until then.
class TFileReader {
public:
    explicit TFileReader(const std::string& path)
        : FDescriptor(open(path.c_str(), O_RDONLY | O_CLOEXEC)),
          FBuffer(std::make_unique<uint8_t[]>(ReadChunk)) {
        if (FDescriptor >= 0)
            posix_fadvise(FDescriptor, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    ~TFileReader() {
        if (FDescriptor >= 0)
            close(FDescriptor);
    }
    TFileReader(const TFileReader&) = delete;
    TFileReader& operator=(const TFileReader&) = delete;

    bool IsOpen() const { return FDescriptor >= 0; }
    uint64_t Size() const {
        struct stat status {};
        return fstat(FDescriptor, &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
    }
    const std::string& Error() const { return FError; }

    // The next piece of the file, up to `most` bytes; empty at the end or after an error.
    std::pair<const uint8_t*, std::size_t> Next(std::size_t most = ReadChunk) {
        if (FBegin == FEnd && !Fill())
            return {nullptr, 0};
        // A piece stops at the end of the buffered bytes: asked for 100 with 30 left, it returns
        // 30, so callers must loop.
        const std::size_t count = std::min(most, FEnd - FBegin);
        const uint8_t* piece = FBuffer.get() + FBegin;
        FBegin += count;
        return {piece, count};
    }

    // Compares the next `size` bytes with `expected`: the offset of the first difference, or
    // `size` when they match. A file that ends early differs at its end.
    std::size_t Compare(const char* expected, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            const auto [piece, count] = Next(size - done);
            if (count == 0) {
                // Also set when a read failed, as Next returns nothing then too; CheckText
                // therefore lets Error() replace the reason built from this flag.
                FEndedEarly = true;
                return done;
            }
            if (std::memcmp(piece, expected + done, count) != 0) {
                std::size_t at = 0;
                // memcmp has found a difference, so the loop stops inside the piece. The cast
                // matters where char is signed: byte 0xE9 would otherwise be compared as 233
                // against -23.
                while (piece[at] == static_cast<uint8_t>(expected[done + at]))
                    ++at;
                return done + at;
            }
            done += count;
        }
        return size;
    }

    // The last Compare ran into the end of the file.
    bool EndedEarly() const { return FEndedEarly; }

    // May read the next chunk to find out. A failed read also counts as the end, so the caller
    // must look at Error() afterwards.
    bool AtEnd() {
        if (FBegin != FEnd)
            return false;
        return !Fill();
    }

private:
    bool Fill() {
        for (;;) {
            const ssize_t got = read(FDescriptor, FBuffer.get(), ReadChunk);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                FError = std::strerror(errno);
            FBegin = 0;
            FEnd = got > 0 ? static_cast<std::size_t>(got) : 0;
            return got > 0;
        }
    }

    int FDescriptor;
    std::unique_ptr<uint8_t[]> FBuffer;
    std::size_t FBegin = 0;
    std::size_t FEnd = 0;
    bool FEndedEarly = false;
    std::string FError;
};

void CheckRaw(TFileReader& file, const TRunFacts& run, TLogCheck& check) {
    boardsim::TStreamVerifier verifier(run.Stream);
    for (auto piece = file.Next(); piece.second != 0; piece = file.Next())
        if (!verifier.Feed(piece.first, piece.second))
            break;
    check.LostWords = verifier.LostWords();
    check.StreamIndex = verifier.NextIndex();
    check.Words = check.Bytes / 4;
    // The last buffer may be one a stop ended in part, in the board's 8-byte units.
    check.Buffers = (check.Bytes + run.DMADataSize - 1) / run.DMADataSize;
    // A read error comes first, because it also cuts short what the verifier saw.
    if (!file.Error().empty())
        check.Reason = "reading the log: " + file.Error();
    else if (!verifier.Ok())
        check.Reason = verifier.FirstError();
    else if (check.Bytes % 8 != 0)
        check.Reason = "the log does not end on a whole 8-byte unit of the board";
    else
        check.Verified = true;
}

void CheckText(TFileReader& file, const TRunFacts& run, TLogCheck& check) {
    check.LostWords = run.BoardLostWords;
    const uint32_t wordsPerBuffer = run.DMADataSize / 4;
    if (run.BoardLostWords != 0) {
        // Without the gaps' places the stream cannot be regenerated; count what the board sent.
        const uint64_t dataWords = run.BoardNextIndex - run.BoardLostWords;
        // Rounded up to whole buffers: with 7680 words each, 15360 data words make 2 buffers and
        // 15361 make 3.
        check.Buffers = (dataWords + wordsPerBuffer - 1) / wordsPerBuffer;
        check.Words = check.Buffers * wordsPerBuffer;
        check.Reason = "the board lost " + std::to_string(run.BoardLostWords) +
                       " words; a text log is only checked against a stream without gaps";
        return;
    }

    const std::string_view header = logging::LogHeaderLine(run.LogFormat);
    if (file.Compare(header.data(), header.size()) != header.size()) {
        check.Reason = "the header line differs";
        return;
    }
    logging::TLogConverter converter(run.LogFormat);
    logging::TOutputBlock block;
    std::vector<uint32_t> words(wordsPerBuffer);
    uint64_t offset = header.size();
    uint64_t converted = 0;
    while (!file.AtEnd()) {
        // Whole buffers, and a last one that a stop may have ended in part: the board's
        // delivered stream ends there.
        std::size_t count = words.size();
        // With 7680 words a buffer and an end index of 20000 the counts are 7680, 7680 and 4640.
        // Past the end the count stays a full buffer rather than 0, which would never advance; a
        // log that still matched would then be refused by CheckLog's index check.
        if (run.BoardNextIndex > check.StreamIndex)
            count = static_cast<std::size_t>(
                std::min<uint64_t>(count, run.BoardNextIndex - check.StreamIndex));
        boardsim::GenerateStream(run.Stream, check.StreamIndex, words.data(), count);
        converter.ConvertBuffer(reinterpret_cast<const uint8_t*>(words.data()), count * 4, block);
        const std::size_t same = file.Compare(block.data(), block.size());
        if (same != block.size()) {
            const std::string where = " (in buffer " + std::to_string(check.Buffers) + ")";
            check.Reason = file.EndedEarly()
                               ? "the log ends at byte " + std::to_string(offset + same) + where
                               : "byte " + std::to_string(offset + same) + where +
                                     " differs from the conversion";
            break;
        }
        // Advanced only after a match, so the counts cover checked buffers and `offset` is the
        // file position where the next block starts.
        offset += block.size();
        check.StreamIndex += count;
        converted += count;
        ++check.Buffers;
    }
    check.Words = converted;
    if (!file.Error().empty())
        check.Reason = "reading the log: " + file.Error();
    else if (check.Reason.empty())
        check.Verified = true;
}

} // namespace

TLogCheck CheckLog(const std::string& path, const TRunFacts& run) {
    TLogCheck check;
    TFileReader file(path);
    if (!file.IsOpen()) {
        check.Reason = "cannot open the log " + path + ": " + std::strerror(errno);
        return check;
    }
    // Read once, so the log must be finished before this call.
    check.Bytes = file.Size();
    if (run.LogFormat == logging::lfRaw)
        CheckRaw(file, run, check);
    else
        CheckText(file, run, check);

    // Every buffer the board filled reaches the log, the last ones before Stop included.
    if (check.Verified && check.StreamIndex != run.BoardNextIndex) {
        // A log cut off exactly between two buffers passes CheckText, as all it holds is right;
        // only the index shows that the rest is absent.
        check.Verified = false;
        check.Reason = "the log ends at sample index " + std::to_string(check.StreamIndex) +
                       ", the board delivered up to " + std::to_string(run.BoardNextIndex);
    }
    return check;
}
