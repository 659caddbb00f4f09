#include "tests/tools/sim_log.h"

#include "boardsim/boardsim_control.h"
#include "logging/log_format.h"
#include "logging/log_thread.h"

#include <filesystem>

namespace tooltest {

std::string LogSimulatedRun(const TSimRun& run, uint8_t format) {
    logging::TWriterSettings settings;
    settings.LogFormat = format;
    boardsim::TStreamSettings stream;
    stream.Channels = run.Channels;
    stream.Differential = run.Differential;
    stream.Range = run.Range;
    const std::size_t bufferWords = run.BufferSize / 4;
    const std::string name =
        "20250101_090507 " + run.Title + std::string(logging::LogFileSuffix(format));
    // The logger never replaces a log (a second one gets a numbered name): a test that logs
    // runs of the same title one after another makes room for the next under this name.
    std::filesystem::remove(name);
    {
        logging::TLogThread writer(settings,
                                   [] { return platform::TLocalTime{2025, 1, 1, 9, 5, 7, 0}; });
        writer.OpenLog(run.Title);
        writer.Resume();
        for (int buffer = 0; buffer < run.Buffers; ++buffer) {
            platform::TDMABuffer data = platform::TDMABuffer::Allocate(run.BufferSize);
            auto* words = reinterpret_cast<uint32_t*>(data.data());
            boardsim::GenerateStream(stream, buffer * bufferWords, words, bufferWords);
            if (run.Damage)
                run.Damage(buffer, words, bufferWords);
            writer.PushBuffer(std::move(data));
        }
    }
    return name;
}

} // namespace tooltest
