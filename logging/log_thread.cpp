#include "logging/log_thread.h"

#include "logging/log_format.h"
#include "platform/convert.h"

#include <cstring>
#include <utility>

namespace logging {

TLogThread::TLogThread(const TRunSettings& settings, TLocalTimeSource localTime)
    : FSettings(settings), FLocalTime(std::move(localTime)) {}

TLogThread::~TLogThread() {
    Finish();
}

void TLogThread::Finish() {
    if (FFinished)
        return;
    FFinished = true;
    // The extra release wakes the writer once more after the last queued buffer; the pop that
    // uses it finds the queue empty, and that ends the writer.
    FQueueSemaphore.release();
    TerminateAndWait();
    {
        std::lock_guard lock(FQueueMutex);
        FQueue.clear();
    }
    FStream.reset();
}

void TLogThread::OpenLog(const std::string& title) {
    IgnoreFileSizeSignal();
    FOpenTime = FLocalTime();
    const std::string name = LogFileName(FOpenTime, title, FSettings.LogFormat);
    if (FSettings.LogFormat == lfNone) {
        FStream.reset();
        return;
    }
    FStream = TLogFile::Create(name);
    FFileName = FStream->Name();
    const std::string_view header = LogHeaderLine(FSettings.LogFormat);
    if (!header.empty() && FStream->Write(header.data(), header.size()) != 0)
        throw ELogError("Stream write error");
}

void TLogThread::SetRunRecord(std::unique_ptr<TRunRecordFile> file, std::string text) {
    FRecordFile = std::move(file);
    FRecordText = std::move(text);
}

void TLogThread::PushBuffer(platform::TDMABuffer buffer) {
    if (!buffer)
        return;
    int32_t depth;
    {
        std::lock_guard lock(FQueueMutex);
        FQueue.push_back(std::move(buffer));
        depth = static_cast<int32_t>(FQueue.size());
    }
    // Outside the lock: the producer runs at time-critical priority and must hold the lock only
    // for the append.
    platform::PostQueueDepth(FWindow, depth);
    FQueueSemaphore.release();
}

platform::TDMABuffer TLogThread::PopBuffer() {
    FQueueSemaphore.acquire();
    platform::TDMABuffer buffer;
    int32_t depth = 0;
    {
        std::lock_guard lock(FQueueMutex);
        if (!FQueue.empty()) {
            buffer = std::move(FQueue.front());
            FQueue.pop_front();
            depth = static_cast<int32_t>(FQueue.size());
        }
    }
    if (buffer)
        platform::PostQueueDepth(FWindow, depth);
    return buffer;
}

void TLogThread::Execute() {
    // Open: the conversion state carries across all buffers of the run and lives exactly as
    // long as the writer, out of reach of any other thread.
    const uint8_t logFormat = FSettings.LogFormat;
    TLogConverter converter(logFormat);
    TOutputBlock block;
    if (FRecordFile) {
        if (const int error = FRecordFile->Write(FRecordText); error != 0) {
            char reason[256];
            platform::PostStatusText(FWindow, "Cannot write run record " + FRecordFile->Path() +
                                                  ": " + strerror_r(error, reason, sizeof reason) +
                                                  ".");
        }
        FRecordText = std::string();
    }

    // Loop: one buffer at a time, in push order, each written as one block.
    while (platform::TDMABuffer buffer = PopBuffer()) {
        const void* bytes = nullptr;
        std::size_t size = 0;
        switch (logFormat) {
        case lfNone:
            continue;
        case lfRaw:
            // Buffers are DMADataSize bytes; write them as they stand, without a copy.
            bytes = buffer.data();
            size = buffer.size();
            break;
        case lfSingleCsv:
        case lfAllCsv:
        case lfClearAllText:
            converter.ConvertBuffer(buffer.data(), buffer.size(), block);
            buffer.reset();
            bytes = block.data();
            size = block.size();
            break;
        default:
            // Later pushes stay queued; the destructor frees them.
            FWriteFailure = "Invalid log format #" + platform::UIntToStr(logFormat) + ".";
            platform::PostStatusText(FWindow, FWriteFailure);
            return;
        }
        if (size != 0 && !WriteBlock(bytes, size))
            return;
    }
    // Drain and close: the pop that found the queue empty came from the destructor's extra
    // release after every queued buffer was written; the destructor closes the file.
}

bool TLogThread::WriteBlock(const void* data, std::size_t size) {
    const int error = FStream->Write(data, size);
    if (error == 0)
        return true;
    // Without this line the user would only see the queue grow until the run is halted, as if
    // the disk were merely slow.
    char reason[256];
    const char* text = strerror_r(error, reason, sizeof reason);
    FWriteFailure = "Cannot write file " + FStream->Name() + ": " + text + ". Logging stopped.";
    platform::PostStatusText(FWindow, FWriteFailure);
    return false;
}

} // namespace logging
