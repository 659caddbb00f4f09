// What the writer's checksums cost: TLogChecksum::Add over the blocks the writer gives it (a raw
// transfer, or a transfer's all-channels text), and each of its two hashes alone. The share of a
// core that a rate of log bytes costs is that rate over bytes_per_second (in CPU time).

#include "logging/log_checksum.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <xxhash.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

// Enough blocks that the input comes from memory, as a fresh buffer does, not from the cache.
constexpr std::size_t StreamBytes = std::size_t{64} << 20;

const std::vector<uint8_t>& Stream() {
    static const std::vector<uint8_t> stream = [] {
        std::vector<uint8_t> bytes(StreamBytes);
        std::mt19937_64 random(7);
        for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
            const uint64_t value = random();
            for (int b = 0; b < 8; ++b)
                bytes[at + b] = static_cast<uint8_t>(value >> (8 * b));
        }
        return bytes;
    }();
    return stream;
}

template <typename TAdd> void Blocks(benchmark::State& state, TAdd add) {
    const std::vector<uint8_t>& stream = Stream();
    const auto block = static_cast<std::size_t>(state.range(0));
    std::size_t at = 0;
    for (auto _ : state) {
        if (at + block > stream.size())
            at = 0;
        add(stream.data() + at, block);
        at += block;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block));
}

void LogChecksum(benchmark::State& state) {
    logging::TLogChecksum checksum;
    Blocks(state, [&](const uint8_t* data, std::size_t size) { checksum.Add(data, size); });
    benchmark::DoNotOptimize(checksum.Finish());
}

void Xxh3Only(benchmark::State& state) {
    XXH3_state_t* hash = XXH3_createState();
    XXH3_64bits_reset(hash);
    Blocks(state,
           [&](const uint8_t* data, std::size_t size) { XXH3_64bits_update(hash, data, size); });
    benchmark::DoNotOptimize(XXH3_64bits_digest(hash));
    XXH3_freeState(hash);
}

void Sha256Only(benchmark::State& state) {
    EVP_MD_CTX* hash = EVP_MD_CTX_new();
    EVP_DigestInit_ex(hash, EVP_sha256(), nullptr);
    Blocks(state,
           [&](const uint8_t* data, std::size_t size) { EVP_DigestUpdate(hash, data, size); });
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(hash, digest, &size);
    EVP_MD_CTX_free(hash);
}

// 30720 bytes: the default transfer, as a raw log gets it; 48000: about what all-channels CSV
// makes of one.
BENCHMARK(LogChecksum)->Arg(30720)->Arg(48000);
BENCHMARK(Xxh3Only)->Arg(30720);
BENCHMARK(Sha256Only)->Arg(30720);

} // namespace

BENCHMARK_MAIN();
