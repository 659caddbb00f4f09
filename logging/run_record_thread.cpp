/*
 * Makes one write attempt, posts a line if it fails, and frees the text before the thread ends.
 */
#include "logging/run_record_thread.h"

namespace logging {

void TRunRecordThread::Execute() {
    platform::SetCurrentThreadName("adlog-record");
    if (const int error = FFile->Write(FText); error != 0)
        platform::PostStatusText(FWindow, RunRecordFailureLine(FFile->Path(), error));
    FText = std::string();
}

} // namespace logging
