#pragma once
// The acquisition thread of one run: keeps up to four DMA transfers in flight at time-critical
// priority and hands every filled buffer, unchanged and in order, to the run's log thread.

#include "logging/log_thread.h"
#include "logging/run_settings.h"
#include "platform/async_io.h"
#include "platform/dma_buffer.h"
#include "platform/event.h"
#include "platform/message_target.h"
#include "platform/thread.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace acquisition {

// One DMA transfer: its buffer and its completion block, whose event is the record's own.
// Owned by the acquisition thread alone.
struct TDMATransfer {
    TDMATransfer();
    ~TDMATransfer();
    TDMATransfer(const TDMATransfer&) = delete;
    TDMATransfer& operator=(const TDMATransfer&) = delete;

    platform::TDMABuffer Buffer;
    platform::TEvent Event{false, false}; // auto-reset
    AsyncIoBlock Overlapped{};
};

class TDataThread : public platform::TThread {
public:
    // Main thread. Created suspended, with the run's own copy of the settings.
    explicit TDataThread(const logging::TRunSettings& settings);
    // Main thread. Waits for a started, unfinished thread to end (asking it to terminate
    // first); with the board's DMA stopped that returns once the driver completes its reads.
    ~TDataThread() override;

    // Set by the creator before Resume; only read by the thread.
    platform::HWND FWindow = nullptr;
    std::string FLogTitle;

    // Any thread; never blocks. True once the run has fully ended: the log file is closed and
    // the last status line posted.
    virtual bool IsDone();
    // Any thread; blocks up to `timeout`. True once the run has fully ended, as IsDone.
    bool WaitUntilDone(std::chrono::nanoseconds timeout) { return FDoneEvent.WaitFor(timeout); }

    // How long clean-up waits for the driver to give back transfers it still holds.
    static constexpr std::chrono::seconds CleanupTimeout{10};

protected:
    void Execute() override;

private:
    using TTransferList = std::deque<std::unique_ptr<TDMATransfer>>;

    void PostStatus(const std::string& text);
    std::unique_ptr<TDMATransfer> NewTransfer();
    int32_t TransferLoop(TTransferList& inFlight, TTransferList& spare,
                         std::unique_ptr<TDMATransfer>& inHand);
    void ReleaseTransfers(TTransferList& inFlight, TTransferList& spare,
                          std::unique_ptr<TDMATransfer>& inHand);
    // After an exception: normal priority, exit code 31, transfers back or kept, log closed.
    void EndAfterFailure(TTransferList& inFlight, TTransferList& spare,
                         std::unique_ptr<TDMATransfer>& inHand);

    // Sets the event when the scope ends, however it ends.
    class TSignalOnExit {
    public:
        explicit TSignalOnExit(platform::TEvent& event) : FEvent(event) {}
        ~TSignalOnExit() { FEvent.Set(); }
        TSignalOnExit(const TSignalOnExit&) = delete;
        TSignalOnExit& operator=(const TSignalOnExit&) = delete;

    private:
        platform::TEvent& FEvent;
    };

    const logging::TRunSettings FSettings;
    platform::TEvent FDoneEvent{true, false}; // manual-reset
    std::unique_ptr<logging::TLogThread> FLogThread;
    AsyncDevice* FDevice = nullptr;
    bool FAwaitFailed = false; // the loop ended on a failed completion
};

// 0 when the call succeeded; otherwise the thread's last error code, or 31 when there is none.
uint32_t ErrorCodeOf(bool succeeded);

namespace testing {
// The most transfer records (each with its event) alive at once since the last reset.
int PeakTransferRecords();
void ResetPeakTransferRecords();
// Transfers the driver never gave back; their memory is kept for the life of the process.
std::size_t AbandonedTransfers();
} // namespace testing

} // namespace acquisition
