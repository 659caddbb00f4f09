// The three text conversions on arbitrary buffers of arbitrary sizes, several in a row with the
// conversion state carried across: no crash, no sanitizer report; each buffer converts exactly
// as the plain line-at-a-time conversion does, converting into one block gives the same bytes,
// and the all-channels CSV reads back to the counts of the valid words, in order.
//
// Input: one byte n (taken modulo 9), n sizes of two bytes each (little-endian), then the
// bytes to convert, cut into n buffers of those sizes (as far as they reach) and one of the rest.

#include "fuzz_check.h"
#include "logging/log_format.h"
#include "tests/support/log_format_reference.h"
#include "tests/reliability/all_csv_readback.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct TBuffer {
    const uint8_t* Data;
    std::size_t Size;
};

std::vector<TBuffer> CutIntoBuffers(const uint8_t* data, std::size_t size) {
    std::vector<TBuffer> buffers;
    if (size == 0)
        return buffers;
    std::size_t count = data[0] % 9;
    std::size_t header = 1 + 2 * count;
    if (header > size)
        return buffers;
    const uint8_t* sizes = data + 1;
    const uint8_t* payload = data + header;
    std::size_t left = size - header;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t wanted = sizes[2 * i] | std::size_t{sizes[2 * i + 1]} << 8;
        const std::size_t taken = wanted < left ? wanted : left;
        buffers.push_back({payload, taken});
        payload += taken;
        left -= taken;
    }
    buffers.push_back({payload, left});
    return buffers;
}

// The words of the buffers, in order, each with its position in its own buffer.
class TBufferSource : public readback::TWordSource {
public:
    explicit TBufferSource(const std::vector<TBuffer>& buffers) : FBuffers(buffers) { Skip(); }

    bool Peek(readback::TSourceWord& word) override {
        if (FBuffer == FBuffers.size())
            return false;
        const uint8_t* bytes = FBuffers[FBuffer].Data + 4 * FWord;
        word.Word = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t{bytes[3]} << 24;
        word.Position = FWord;
        word.LastInBuffer = FWord + 1 == FBuffers[FBuffer].Size / 4;
        return true;
    }
    bool Next(readback::TSourceWord& word) override {
        if (!Peek(word))
            return false;
        ++FWord;
        Skip();
        return true;
    }

private:
    // On to the next buffer that holds a whole word.
    void Skip() {
        while (FBuffer < FBuffers.size() && FWord >= FBuffers[FBuffer].Size / 4) {
            ++FBuffer;
            FWord = 0;
        }
    }

    const std::vector<TBuffer>& FBuffers;
    std::size_t FBuffer = 0;
    std::size_t FWord = 0;
};

std::string_view View(const logging::TOutputBlock& block) {
    return std::string_view(block.data(), block.size());
}

void CheckFormat(uint8_t logFormat, const std::vector<TBuffer>& buffers) {
    logging::TLogConverter converter(logFormat);
    logging::TLogConverter appending(logFormat);
    logging::TReferenceConverter reference(logFormat);
    logging::TOutputBlock block;
    logging::TOutputBlock appended;
    std::string expected;
    std::string all;
    for (const TBuffer& buffer : buffers) {
        converter.ConvertBuffer(buffer.Data, buffer.Size, block);
        reference.ConvertBuffer(buffer.Data, buffer.Size, expected);
        FUZZ_CHECK(View(block) == expected, "format " + std::to_string(logFormat) + ", buffer of " +
                                                std::to_string(buffer.Size) + " bytes:\n" +
                                                std::string(View(block)) + "\nexpected:\n" +
                                                expected);
        appending.AppendBuffer(buffer.Data, buffer.Size, appended);
        all += expected;
    }
    FUZZ_CHECK(View(appended) == all, "format " + std::to_string(logFormat) + " appended");

    if (logFormat == logging::lfAllCsv) {
        TBufferSource source(buffers);
        readback::TAllCsvReadback readback(source, false);
        readback.Feed(all);
        FUZZ_CHECK(readback.Finish(), readback.Error());
        readback::TSourceWord left;
        FUZZ_CHECK(!source.Peek(left), "words left over after the last row");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<TBuffer> buffers = CutIntoBuffers(data, size);
    for (uint8_t logFormat : {logging::lfSingleCsv, logging::lfAllCsv, logging::lfClearAllText})
        CheckFormat(logFormat, buffers);

    // Every other code converts to nothing.
    const uint8_t otherFormat = size > 0 && (data[0] < 2 || data[0] > 4) ? data[0] : 0;
    logging::TLogConverter other(otherFormat);
    logging::TOutputBlock block;
    for (const TBuffer& buffer : buffers) {
        other.ConvertBuffer(buffer.Data, buffer.Size, block);
        FUZZ_CHECK(block.empty(), "format " + std::to_string(otherFormat));
    }
    return 0;
}
