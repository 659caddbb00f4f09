// Writes a log of the simulated board's stream, as the logger would: raw words or their
// All-channels / Single-sample CSV conversion, buffer by buffer. With --pace it appends at the
// board's rate (for a live viewer), else as fast as it can.
// Usage: make_log FILE raw|all|single CHANNELS RANGE SWEEPS [--gap-at SWEEP] [--pace HZ]
//        [--buffer BYTES]

#include "boardsim/boardsim_control.h"
#include "logging/log_format.h"
#include "logging/log_format_codes.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char* argv[]) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: make_log FILE raw|all|single CHANNELS RANGE SWEEPS "
                             "[--gap-at SWEEP] [--pace HZ] [--buffer BYTES]\n");
        return 2;
    }
    const std::string path = argv[1];
    const std::string kind = argv[2];
    boardsim::TStreamSettings settings;
    settings.Channels = static_cast<uint32_t>(std::atoi(argv[3]));
    settings.Range = std::atoi(argv[4]);
    const uint64_t sweeps = std::strtoull(argv[5], nullptr, 10);
    uint64_t gapAt = UINT64_MAX;
    double pace = 0;
    std::size_t bufferBytes = 8 * 4096;
    for (int i = 6; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--gap-at"))
            gapAt = std::strtoull(argv[i + 1], nullptr, 10);
        else if (!std::strcmp(argv[i], "--pace"))
            pace = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--buffer"))
            bufferBytes = std::strtoull(argv[i + 1], nullptr, 10) & ~std::size_t{7};
    }
    const uint8_t format = kind == "raw"   ? logging::lfRaw
                           : kind == "all" ? logging::lfAllCsv
                                           : logging::lfSingleCsv;
    if (!boardsim::IsValid(settings) || bufferBytes == 0) {
        std::fprintf(stderr, "make_log: invalid settings\n");
        return 2;
    }
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) {
        std::perror(path.c_str());
        return 1;
    }
    const std::string_view header = logging::LogHeaderLine(format);
    if (!header.empty()) // a raw log has none, and fwrite must not get a null pointer
        std::fwrite(header.data(), 1, header.size(), out);
    std::fflush(out);

    logging::TLogConverter converter(format);
    logging::TOutputBlock block;
    const std::size_t bufferWords = bufferBytes / 4;
    std::vector<uint32_t> words(bufferWords);
    const uint64_t totalWords = sweeps * settings.Channels;
    uint64_t index = 0;   // stream index
    uint64_t written = 0; // stream words written or skipped
    bool gapDone = false;
    const auto start = std::chrono::steady_clock::now();
    while (written < totalWords) {
        std::size_t count = 0;
        while (count < bufferWords && written < totalWords) {
            if (!gapDone && index >= gapAt * settings.Channels && count + 2 <= bufferWords) {
                // Two marker words for 4 sweeps lost, as the board marks a gap.
                const uint32_t lost = 4 * settings.Channels;
                words[count++] = boardsim::INVALID_WORD_FLAG | lost;
                words[count++] = boardsim::INVALID_WORD_FLAG | lost;
                index += lost;
                written += lost;
                gapDone = true;
                continue;
            }
            const std::size_t run = std::min<uint64_t>(bufferWords - count, totalWords - written);
            const std::size_t take =
                gapDone || gapAt * settings.Channels <= index
                    ? run
                    : std::min<uint64_t>(run, gapAt * settings.Channels - index);
            boardsim::GenerateStream(settings, index, words.data() + count, take);
            count += take;
            index += take;
            written += take;
        }
        const auto* bytes = reinterpret_cast<const uint8_t*>(words.data());
        if (format == logging::lfRaw) {
            std::fwrite(bytes, 4, count, out);
        } else {
            converter.ConvertBuffer(bytes, count * 4, block);
            std::fwrite(block.data(), 1, block.size(), out);
        }
        if (pace > 0) {
            std::fflush(out);
            const double due = static_cast<double>(written) / settings.Channels / pace;
            std::this_thread::sleep_until(start + std::chrono::duration<double>(due));
        }
    }
    if (std::fclose(out) != 0) {
        std::perror(path.c_str());
        return 1;
    }
    return 0;
}
