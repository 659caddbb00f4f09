#include "logging/log_thread.h"

#include "logging/log_format.h"
#include "platform/convert.h"

#include <cstring>
#include <new>
#include <utility>

namespace logging {

TLogThread::TLogThread(const TRunSettings& settings, TLocalTimeSource localTime)
    : FSlots(new platform::TDMABuffer[QueueCapacity]), FSettings(settings),
      FLocalTime(std::move(localTime)) {}

TLogThread::~TLogThread() {
    // Wakes the writer once more after the last queued buffer; the pop that finds the queue
    // empty after this ends the writer.
    FClosing.store(true, std::memory_order_seq_cst);
    FWakeCount.fetch_add(1, std::memory_order_seq_cst);
    FWakeCount.notify_one();
    TerminateAndWait();
    // Buffers an early end of the writer left queued go back where they came from.
    platform::TDMABuffer left;
    while (TryPop(left))
        left.reset();
    FStream.reset();
}

void TLogThread::OpenLog(const std::string& title) {
    IgnoreFileSizeSignal();
    const std::string name = LogFileName(FLocalTime(), title, FSettings.LogFormat);
    if (FSettings.LogFormat == lfNone) {
        FStream.reset();
        return;
    }
    FStream = TLogFile::Create(name);
    const std::string_view header = LogHeaderLine(FSettings.LogFormat);
    if (!header.empty() && FStream->Write(header.data(), header.size()) != 0)
        throw ELogError("Stream write error");
}

void TLogThread::PushBuffer(platform::TDMABuffer buffer) {
    if (!buffer)
        return;
    const std::size_t tail = FTail.load(std::memory_order_relaxed);
    if (tail - FHead.load(std::memory_order_acquire) >= QueueCapacity)
        throw std::bad_alloc();
    FSlots[tail % QueueCapacity] = std::move(buffer);
    const int32_t depth = FDepth.fetch_add(1, std::memory_order_relaxed) + 1;
    // Posted before the buffer is published, so the writer's depth for it always comes after.
    platform::PostQueueDepth(FWindow, depth);
    FTail.store(tail + 1, std::memory_order_seq_cst);
    // Pairs with the writer's announcement: either it sees the new tail before it sleeps, or
    // this sees it sleeping and wakes it.
    if (FWriterSleeping.load(std::memory_order_seq_cst)) {
        FWakeCount.fetch_add(1, std::memory_order_seq_cst);
        FWakeCount.notify_one();
    }
}

bool TLogThread::TryPop(platform::TDMABuffer& buffer) {
    const std::size_t head = FHead.load(std::memory_order_relaxed);
    if (head == FTail.load(std::memory_order_acquire))
        return false;
    buffer = std::move(FSlots[head % QueueCapacity]);
    FHead.store(head + 1, std::memory_order_release);
    return true;
}

platform::TDMABuffer TLogThread::PopBuffer() {
    platform::TDMABuffer buffer;
    for (;;) {
        if (TryPop(buffer))
            break;
        const uint32_t wakes = FWakeCount.load(std::memory_order_seq_cst);
        FWriterSleeping.store(true, std::memory_order_seq_cst);
        if (TryPop(buffer)) {
            FWriterSleeping.store(false, std::memory_order_relaxed);
            break;
        }
        // Every push came before the destructor's release: an empty queue now stays empty.
        if (FClosing.load(std::memory_order_seq_cst) && !TryPop(buffer)) {
            FWriterSleeping.store(false, std::memory_order_relaxed);
            return buffer;
        }
        if (buffer) {
            FWriterSleeping.store(false, std::memory_order_relaxed);
            break;
        }
        FWakeCount.wait(wakes, std::memory_order_seq_cst);
        FWriterSleeping.store(false, std::memory_order_relaxed);
    }
    const int32_t depth = FDepth.fetch_sub(1, std::memory_order_relaxed) - 1;
    platform::PostQueueDepth(FWindow, depth);
    return buffer;
}

void TLogThread::Execute() {
    // Open: the conversion state carries across all buffers of the run and lives exactly as
    // long as the writer, out of reach of any other thread.
    const uint8_t logFormat = FSettings.LogFormat;
    TLogConverter converter(logFormat);
    TOutputBlock block;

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
            platform::PostStatusText(FWindow,
                                     "Invalid log format #" + platform::UIntToStr(logFormat) + ".");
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
    platform::PostStatusText(FWindow, "Cannot write file " + FStream->Name() + ": " + text +
                                          ". Logging stopped.");
    return false;
}

} // namespace logging
