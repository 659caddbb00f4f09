#pragma once
// The log queue and the writer thread of one run. The acquisition thread pushes each filled
// DMA buffer and goes straight back to the board; the writer takes the buffers in push order,
// converts them to the run's log format and appends them to the log file.

#include "logging/log_file.h"
#include "logging/run_counters.h"
#include "logging/run_settings.h"
#include "platform/dma_buffer.h"
#include "platform/local_time.h"
#include "platform/message_target.h"
#include "platform/thread.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>

namespace logging {

// Where OpenLog reads the local time; tests pass a fixed time.
using TLocalTimeSource = std::function<platform::TLocalTime()>;

// Created, used and destroyed by the acquisition thread of one run, in this order: construct,
// set FWindow, OpenLog, Resume, PushBuffer per filled buffer, destroy. Only the writer itself
// pops. Posts WM_QUEUEDEPTH at every push and at every pop that takes a buffer, and
// WM_STATUSTEXT when it stops early and when samples were lost (the first gap as soon as it is
// written, the totals at the end); it never raises an error from the writer.
class TLogThread : public platform::TThread {
public:
    // Acquisition thread; never blocks. Created suspended, with no file and an empty queue.
    explicit TLogThread(const TRunSettings& settings,
                        TLocalTimeSource localTime = platform::GetLocalTime);

    // Acquisition thread, after its last PushBuffer. Blocks until the writer has written every
    // buffer still queued, in push order (when it is still running); then frees the buffers
    // that an early end of the writer left queued, and closes the file last.
    ~TLogThread() override;

    // Called by the creator, once, before Resume. Creates the log file named after the local
    // time, `title` and the log format in the current directory and writes the format's header
    // line; with lfNone there is no file. Blocks for the file system. Throws ELogError with
    // "Cannot create file <name>", "Cannot open file <name>" or "Stream write error" (the file
    // then stays open and the destructor closes it).
    virtual void OpenLog(const std::string& title);

    // Called by the producer (the acquisition thread) only. Takes ownership of `buffer`; holds
    // the queue's lock only for the append and never waits for the writer. Posts the depth
    // after the append (1 or more). An empty buffer (no memory behind it) is dropped: it holds
    // nothing to write, and the writer would read it as the end of the queue.
    virtual void PushBuffer(platform::TDMABuffer buffer);

    // The window that receives the messages; nullptr posts nothing. Set by the creator before
    // Resume and never changed afterwards, so both threads read it without a lock.
    platform::HWND FWindow = nullptr;
    // Where the writer publishes the run's figures (Buffers, Words, InvalidWords, Gaps,
    // BytesWritten, WriteFailed). Set by the creator before OpenLog, or left to a set of the
    // thread's own; it must outlive the thread.
    TRunCounters* FCounters = &FOwnCounters;

protected:
    // Called by the consumer (the writer) only. Blocks until a buffer is queued or the
    // destructor releases the writer. Returns the oldest buffer, owned by the caller from now
    // on, after posting the depth that remains; returns an empty buffer, posting nothing, when
    // the release found the queue empty.
    virtual platform::TDMABuffer PopBuffer();

    // The writer: runs on its own thread from Resume until the queue is drained, the log format
    // is one it cannot write, or a write fails.
    void Execute() override;

private:
    // Writer thread. False, after posting a status line, when the file took the block only in
    // part or not at all.
    bool WriteBlock(const void* data, std::size_t size);

    TRunCounters FOwnCounters;

    std::mutex FQueueMutex; // guards FQueue and nothing else
    // Buffers pushed and not yet taken, plus the destructor's one extra release.
    std::counting_semaphore<0x0FFFFFFF> FQueueSemaphore{0};
    std::deque<platform::TDMABuffer> FQueue; // oldest first
    // Set by OpenLog before Resume, closed by the destructor after the writer has ended; in
    // between only the writer uses it.
    std::unique_ptr<TLogFile> FStream;
    const TRunSettings FSettings; // this run's own copy
    const TLocalTimeSource FLocalTime;
};

} // namespace logging
