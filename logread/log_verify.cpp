#include "logread/log_verify.h"

#include "logging/log_checksum.h"
#include "logread/log_probe.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace logread {

namespace {

constexpr std::size_t ReadSize = 4u << 20;

// The newlines before a byte offset of a text log, and whether the byte just before it is one:
// the line that holds a stretch's last byte is then known from the offset after it.
struct TLineMark {
    uint64_t Offset = 0;
    uint64_t Newlines = 0;
    bool AfterNewline = false;
};

class TLineMarks {
public:
    // Marks at the ends of pieces up to `covered` (the end of what the record's checksums cover),
    // there, and at the log's end (Finish).
    TLineMarks(uint64_t pieceBytes, uint64_t covered) : FPieceBytes(pieceBytes), FCovered(covered) {
        FMarks.push_back(TLineMark{});
    }

    // The next `size` bytes of the log, from `offset`.
    void Feed(const uint8_t* data, std::size_t size, uint64_t offset) {
        const uint64_t end = offset + size;
        while (offset < end) {
            const uint64_t mark = NextMark(offset);
            const uint64_t stop = std::min(end, mark);
            const auto* from = data + (offset - (end - size));
            const auto count = static_cast<std::size_t>(stop - offset);
            FNewlines += static_cast<uint64_t>(std::count(from, from + count, '\n'));
            FAfterNewline = from[count - 1] == '\n';
            offset = stop;
            if (offset == mark)
                FMarks.push_back(TLineMark{offset, FNewlines, FAfterNewline});
        }
    }

    void Finish(uint64_t end) {
        if (FMarks.back().Offset != end)
            FMarks.push_back(TLineMark{end, FNewlines, FAfterNewline});
    }

    // The stretch's lines, where both ends are marks the log reached.
    void Name(TLogStretch& where) const {
        const TLineMark* first = Find(where.FirstByte);
        const TLineMark* after = Find(where.LastByte + 1);
        if (!first || !after)
            return;
        where.FirstLine = first->Newlines + 1;
        where.LastLine = after->Newlines - (after->AfterNewline ? 1 : 0) + 1;
    }

private:
    // Stretches begin and end at these marks only.
    uint64_t NextMark(uint64_t offset) const {
        if (offset >= FCovered)
            return std::numeric_limits<uint64_t>::max();
        const uint64_t start = offset / FPieceBytes * FPieceBytes;
        return start + std::min(FPieceBytes, FCovered - start);
    }

    const TLineMark* Find(uint64_t offset) const {
        const auto it = std::lower_bound(
            FMarks.begin(), FMarks.end(), offset,
            [](const TLineMark& mark, uint64_t value) { return mark.Offset < value; });
        return it != FMarks.end() && it->Offset == offset ? &*it : nullptr;
    }

    uint64_t FPieceBytes;
    uint64_t FCovered;
    uint64_t FNewlines = 0;
    bool FAfterNewline = false;
    std::vector<TLineMark> FMarks;
};

} // namespace

bool TLogVerification::Verified(uint64_t recordBytes) const {
    return Error.empty() && Bytes == recordBytes && Differing.empty() && !Unverified &&
           !NotCovered && Sha256Matches.value_or(true);
}

TLogVerification VerifyLog(int file, const logging::TRecordedChecksums& checksums,
                           uint64_t recordBytes, bool text) {
    TLogVerification result;
    const uint64_t pieceBytes = checksums.PieceBytes;
    const uint64_t pieces = checksums.Pieces.size();
    // Where piece `index` of the record ends (without overflow, whatever the record says).
    const auto pieceEnd = [&](uint64_t index) {
        return index >= recordBytes / pieceBytes ? recordBytes : (index + 1) * pieceBytes;
    };
    // What the record's checksums cover; only that is hashed, so that a longer log still has its
    // pieces and its start its SHA-256, and no more pieces are made than the record lists.
    const uint64_t covered = checksums.Sha256 ? recordBytes : pieces > 0 ? pieceEnd(pieces - 1) : 0;
    logging::TLogChecksum checksum(pieceBytes);
    std::optional<TLineMarks> marks;
    if (text)
        marks.emplace(pieceBytes, covered);
    std::vector<uint8_t> chunk(ReadSize);
    uint64_t offset = 0;
    for (;;) {
        const ssize_t got = ReadAt(file, chunk.data(), chunk.size(), offset);
        if (got < 0) {
            result.Error = std::strerror(errno);
            return result;
        }
        if (got == 0)
            break;
        const auto size = static_cast<std::size_t>(got);
        if (offset < covered)
            checksum.Add(chunk.data(),
                         static_cast<std::size_t>(std::min<uint64_t>(size, covered - offset)));
        if (marks)
            marks->Feed(chunk.data(), size, offset);
        offset += size;
    }
    result.Sha256 = checksum.Finish();
    result.Bytes = offset;
    if (marks)
        marks->Finish(offset);
    const auto stretch = [&](uint64_t first, uint64_t end) {
        TLogStretch where{first, end - 1, std::nullopt, std::nullopt};
        if (marks)
            marks->Name(where);
        return where;
    };

    for (uint64_t index = 0; index < pieces; ++index) {
        const uint64_t start = index * pieceBytes;
        const uint64_t end = pieceEnd(index);
        if (end > result.Bytes) {
            result.Unverified = TPieceRun{index, pieces - 1, stretch(start, pieceEnd(pieces - 1))};
            break;
        }
        if (checksum.Pieces()[static_cast<std::size_t>(index)] == checksums.Pieces[index]) {
            ++result.PiecesMatching;
            continue;
        }
        ++result.PiecesDiffering;
        if (!result.Differing.empty() && result.Differing.back().LastPiece + 1 == index) {
            result.Differing.back().LastPiece = index;
            result.Differing.back().Where =
                stretch(result.Differing.back().FirstPiece * pieceBytes, end);
        } else {
            result.Differing.push_back(TPieceRun{index, index, stretch(start, end)});
        }
    }
    if (result.Bytes > covered)
        result.NotCovered = stretch(covered, result.Bytes);
    if (checksums.Sha256 && result.Bytes >= recordBytes)
        result.Sha256Matches = result.Sha256 == *checksums.Sha256;
    return result;
}

} // namespace logread
