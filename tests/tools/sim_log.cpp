#include "tests/tools/sim_log.h"

#include "boardsim/boardsim_control.h"
#include "logging/log_format.h"
#include "logging/log_thread.h"

namespace tooltest {

std::string LogSimulatedRun(const TSimRun& run, uint8_t format) {
    logging::TRunSettings settings;
    settings.BoardIndex = 0;
    settings.DMADataSize = run.BufferSize;
    settings.LogFormat = format;
    boardsim::TStreamSettings stream;
    stream.Channels = run.Channels;
    stream.Differential = run.Differential;
    stream.Range = run.Range;
    const std::size_t bufferWords = run.BufferSize / 4;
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
    return "20250101_090507 " + run.Title + std::string(logging::LogFileSuffix(format));
}

} // namespace tooltest
