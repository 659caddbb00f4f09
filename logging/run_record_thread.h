#pragma once
// The run record's first write, on a thread of its own. That write waits until the record is
// on the disk, and on a busy disk the flush waits behind everything queued before it (seconds
// under load); the run's writer and its acquisition thread must not wait for it.

#include "logging/run_record.h"
#include "platform/message_target.h"
#include "platform/thread.h"

#include <memory>
#include <string>

namespace logging {

// Made and started by the acquisition thread, then handed, with the run's record, to the main
// thread, which waits for it (its owner from then on); the body writes `text` to `file` once
// and posts RunRecordFailureLine to FWindow when that fails.
class TRunRecordThread : public platform::TThread {
public:
    TRunRecordThread(std::unique_ptr<TRunRecordFile> file, std::string text)
        : FFile(std::move(file)), FText(std::move(text)) {}
    ~TRunRecordThread() override { TerminateAndWait(); }

    // Owner's thread, after WaitFor: the file, for the record's next write.
    std::unique_ptr<TRunRecordFile> TakeFile() { return std::move(FFile); }

    // Set before Resume; nullptr posts nothing.
    platform::HWND FWindow = nullptr;

protected:
    void Execute() override;

private:
    std::unique_ptr<TRunRecordFile> FFile;
    std::string FText;
};

} // namespace logging
