// How fast the simulated board makes data: it must never be what limits a throughput
// measurement of the program (goal: at least 1 GB/s of words in unthrottled mode).

#include "board/bremlo.h"
#include "board/dma_command.h"
#include "board/registers.h"
#include "boardsim/boardsim_control.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// The resets come first and the start bit last, with ranges, rate, clock and arm bit set in
// between.
void ArmUnthrottled(const boardsim::TStreamSettings& settings) {
    boardsim::Reset();
    boardsim::SetUnthrottled(true);
    BRD_Reset(0);
    ADC_SetRange1(0, 0, -1, settings.Range);
    ADC_SetRange1(0, 1, -1, settings.Range);
    ADC_SetRate(0, 0, 62500);
    board::SendDMACommand(board::DMA_COMMAND_START, 0);
    // One encoded word serves both control writes, so the board is armed and started with the same
    // channel selection.
    const uint32_t word = board::EncodeControlWord({settings.Channels, false});
    PIO_Out32(0, board::REG_ENABLE, board::ENABLE_CLOCK);
    PIO_Out32(0, board::REG_CONTROL_START, word | board::CONTROL_ARM);
    PIO_Out32(0, board::REG_CONTROL, word | board::CONTROL_START);
}

// Reads through the driver interface, as the acquisition thread issues them; each completes
// inside PIO_DMAPiongIn.
void BM_UnthrottledReads(benchmark::State& state) {
    const auto bytes = static_cast<uint32_t>(state.range(0));
    ArmUnthrottled({16, false, 1});
    // The argument is in bytes and the buffer in words, so it must be a multiple of 4: 30720 gives
    // 7680 words.
    std::vector<uint32_t> buffer(bytes / 4);
    AsyncIoBlock block{};
    for (auto _ : state) {
        // Nothing here waits for a pending read, so one that has not finished on return ends the
        // benchmark as an error.
        if (PIO_DMAPiongIn(0, buffer.data(), bytes, &block) != 0 || block.State != AsyncSucceeded) {
            state.SkipWithError("read did not complete at once");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
    boardsim::Reset();
}
// UseRealTime takes rates from elapsed time, not this thread's CPU time, so time spent waiting
// counts as well.
BENCHMARK(BM_UnthrottledReads)->Arg(30720)->Arg(1 << 20)->UseRealTime();

void BM_GenerateStream(benchmark::State& state) {
    const boardsim::TStreamSettings settings{static_cast<uint32_t>(state.range(0)), false, 1};
    std::vector<uint32_t> buffer(7680);
    uint64_t index = 0;
    for (auto _ : state) {
        boardsim::GenerateStream(settings, index, buffer.data(), buffer.size());
        // Each iteration goes on where the last ended, so the third starts at word 15360.
        index += buffer.size();
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * buffer.size() * 4);
}
BENCHMARK(BM_GenerateStream)->Arg(16)->Arg(2);

void BM_VerifyStream(benchmark::State& state) {
    const boardsim::TStreamSettings settings{16, false, 1};
    std::vector<uint32_t> buffer(1 << 18);
    boardsim::GenerateStream(settings, 0, buffer.data(), buffer.size());
    for (auto _ : state) {
        // A verifier keeps its place in the stream, and the buffer starts at index 0, so each pass
        // needs a new one.
        boardsim::TStreamVerifier verifier(settings);
        if (!verifier.Feed(buffer.data(), buffer.size() * 4))
            state.SkipWithError("verifier refused the stream");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * buffer.size() * 4);
}
BENCHMARK(BM_VerifyStream);

} // namespace

BENCHMARK_MAIN();
