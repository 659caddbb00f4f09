// Checks a raw log written by the program against the simulated board's stream for a run with
// the window's defaults (16 channels, single-ended, range 1): exits 0 only when the file holds
// exactly the words the board made, none lost, in whole transfers but for a last one that the
// stop ended (in the board's 8-byte units).
// With --gaps-allowed, samples the board marked as lost are told but not a failure: for tests
// about how a run ends, on a machine whose load may delay the acquisition.
// Usage: verify_raw_log [--gaps-allowed] <raw log>

#include "boardsim/boardsim_control.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string_view>
#include <vector>

namespace {

// DMADataSize as the simulated board reports it: raw logs are made of blocks this long.
constexpr uint64_t TransferBytes = 30720;
// What the board's DMA moves at a time; a stop may end the last block after any of these.
constexpr uint64_t BoardUnitBytes = 8;

} // namespace

int main(int argc, char* argv[]) {
    const bool gapsAllowed = argc == 3 && std::string_view(argv[1]) == "--gaps-allowed";
    if (argc != 2 && !gapsAllowed) {
        std::fprintf(stderr, "usage: %s [--gaps-allowed] <raw log>\n", argv[0]);
        return 2;
    }
    const char* name = argv[argc - 1];
    std::ifstream file(name, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "cannot open %s\n", name);
        return 1;
    }

    boardsim::TStreamSettings settings;
    settings.Channels = 16;
    settings.Differential = false;
    settings.Range = 1;
    boardsim::TStreamVerifier verifier(settings);

    std::vector<char> chunk(64 * TransferBytes);
    uint64_t bytes = 0;
    while (file) {
        file.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const auto got = static_cast<size_t>(file.gcount());
        bytes += got;
        if (got > 0 && !verifier.Feed(chunk.data(), got))
            break;
    }
    if (file.bad()) {
        std::fprintf(stderr, "cannot read %s\n", name);
        return 1;
    }

    if (!verifier.Ok()) {
        std::fprintf(stderr, "not the board's stream: %s\n", verifier.FirstError().c_str());
        return 1;
    }
    if (bytes == 0) {
        std::fprintf(stderr, "the log is empty\n");
        return 1;
    }
    if (bytes % BoardUnitBytes != 0) {
        std::fprintf(stderr, "%llu bytes: not a whole number of the board's %llu-byte units\n",
                     static_cast<unsigned long long>(bytes),
                     static_cast<unsigned long long>(BoardUnitBytes));
        return 1;
    }
    if (verifier.LostWords() != 0 || verifier.Gaps() != 0) {
        std::fprintf(stderr, "%llu words lost in %llu gaps\n",
                     static_cast<unsigned long long>(verifier.LostWords()),
                     static_cast<unsigned long long>(verifier.Gaps()));
        if (!gapsAllowed)
            return 1;
    }
    std::printf("%llu transfers, %llu words as the board made them\n",
                static_cast<unsigned long long>((bytes + TransferBytes - 1) / TransferBytes),
                static_cast<unsigned long long>(verifier.WordsChecked()));
    return 0;
}
