// Words per second of each text conversion, the table-driven converter the writer uses beside
// the plain snprintf version, on board-like sweeps and on random words.

#include "logging/log_format.h"
#include "tests/support/log_format_reference.h"

#include <benchmark/benchmark.h>

#ifdef ADLOG_HAVE_BOARDSIM
#include "boardsim/boardsim_control.h"
#endif

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace logging;

// The default transfer size, and enough buffers that the input streams from memory as a fresh
// DMA buffer would rather than sitting in cache.
constexpr std::size_t BufferBytes = 30720;
constexpr std::size_t BufferCount = 64;
constexpr std::size_t WordsPerBuffer = BufferBytes / 4;

// The input of a benchmark; RandomValid differs from RandomAny only in bit 31, which it clears in
// every word.
enum class TData { Board, RandomValid, RandomAny };

// Stores the low byte first whatever the host's byte order: 0x12345678 becomes 78 56 34 12.
// `index` counts words, so the stream must already hold 4 * index + 4 bytes.
void PutWord(std::vector<uint8_t>& stream, std::size_t index, uint32_t word) {
    for (int b = 0; b < 4; ++b) {
        stream[4 * index + b] = static_cast<uint8_t>(word >> (8 * b));
    }
}

// What the board delivers with the window's defaults: 16 channels, range 1.
std::vector<uint8_t> BoardStream() {
    std::vector<uint8_t> stream(BufferBytes * BufferCount);
    std::size_t wordCount = stream.size() / 4;
#ifdef ADLOG_HAVE_BOARDSIM
    std::vector<uint32_t> words(wordCount);
    boardsim::GenerateStream(boardsim::TStreamSettings{}, 0, words.data(), wordCount);
    for (std::size_t index = 0; index < wordCount; ++index) {
        PutWord(stream, index, words[index]);
    }
#else
    // Without the simulated board: sweeps laid out the same way, each channel a sine of its own.
    for (std::size_t index = 0; index < wordCount; ++index) {
        std::size_t sweep = index / 16;
        // Neighbouring words share a field and lie 8 channels apart: index 4 gives field 2 and
        // channel 2, index 5 field 2 and channel 10.
        unsigned field = index % 16 / 2;
        unsigned channel = field + index % 2 * 8;
        // At 62500 sweeps a second channel 0 runs at 37 Hz and channel 15 at 592 Hz; the amplitude
        // of 30000 below stays within int16_t.
        double phase = 2 * M_PI * (channel + 1) * 37.0 * static_cast<double>(sweep) / 62500.0;
        auto counts = static_cast<int16_t>(std::lround(30000.0 * std::sin(phase)));
        // The cast to uint16_t keeps the sign of negative counts out of the upper bits: -1 with
        // field 2 gives 0x0021FFFF, not 0xFFFFFFFF.
        PutWord(stream, index, static_cast<uint16_t>(counts) | 1u << 16 | uint32_t{field} << 20);
    }
#endif
    return stream;
}

std::vector<uint8_t> RandomStream(bool validOnly) {
    std::vector<uint8_t> stream(BufferBytes * BufferCount);
    // The fixed seed gives the same words on every run, so results can be compared between runs.
    std::mt19937 generator(12345);
    for (std::size_t index = 0; index < stream.size() / 4; ++index) {
        uint32_t word = static_cast<uint32_t>(generator());
        PutWord(stream, index, validOnly ? word & 0x7FFFFFFF : word);
    }
    return stream;
}

// The first call builds all three streams, whichever is asked for, and later calls reuse them.
// Fast and Snprintf call it ahead of their timed loops, so building is not measured.
const std::vector<uint8_t>& Stream(TData data) {
    static const std::vector<uint8_t> board = BoardStream();
    static const std::vector<uint8_t> randomValid = RandomStream(true);
    static const std::vector<uint8_t> randomAny = RandomStream(false);
    switch (data) {
    case TData::Board:
        return board;
    case TData::RandomValid:
        return randomValid;
    default:
        return randomAny;
    }
}

// Converter and output block live across iterations, so their setup is not timed; each iteration
// converts one buffer, going from 63 back to 0. An item is one input word.
void Fast(benchmark::State& state, uint8_t format, TData data) {
    const std::vector<uint8_t>& stream = Stream(data);
    TLogConverter converter(format);
    TOutputBlock block;
    std::size_t buffer = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        converter.ConvertBuffer(stream.data() + buffer * BufferBytes, BufferBytes, block);
        benchmark::DoNotOptimize(block.data());
        bytes += block.size();
        buffer = (buffer + 1) % BufferCount;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * WordsPerBuffer));
    state.counters["out_bytes_per_word"] =
        static_cast<double>(bytes) / static_cast<double>(state.iterations() * WordsPerBuffer);
}

// Walks the same buffers in the same order as Fast and counts the same items, so the two rates
// compare directly.
void Snprintf(benchmark::State& state, uint8_t format, TData data) {
    const std::vector<uint8_t>& stream = Stream(data);
    TReferenceConverter converter(format);
    std::string block;
    std::size_t buffer = 0;
    for (auto _ : state) {
        converter.ConvertBuffer(stream.data() + buffer * BufferBytes, BufferBytes, block);
        benchmark::DoNotOptimize(block.data());
        buffer = (buffer + 1) % BufferCount;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * WordsPerBuffer));
}

} // namespace

// Registers 18 benchmarks at run time, 3 formats by 3 data sets by 2 converters, with names such
// as Fast/AllCsv/board.
int main(int argc, char** argv) {
    struct TFormat {
        const char* Name;
        uint8_t Code;
    };
    struct TDataSet {
        const char* Name;
        TData Data;
    };
    const TFormat formats[] = {
        {"AllCsv", lfAllCsv}, {"SingleCsv", lfSingleCsv}, {"ClearAllText", lfClearAllText}};
    const TDataSet dataSets[] = {{"board", TData::Board},
                                 {"random_valid", TData::RandomValid},
                                 {"random_any", TData::RandomAny}};
    for (const TFormat& format : formats) {
        for (const TDataSet& dataSet : dataSets) {
            std::string suffix = std::string(format.Name) + "/" + dataSet.Name;
            benchmark::RegisterBenchmark(("Fast/" + suffix).c_str(), Fast, format.Code,
                                         dataSet.Data);
            benchmark::RegisterBenchmark(("Snprintf/" + suffix).c_str(), Snprintf, format.Code,
                                         dataSet.Data);
        }
    }
    // Initialize takes out the flags it knows, so whatever is left ends the program before
    // anything is measured.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
