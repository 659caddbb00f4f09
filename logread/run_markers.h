#pragma once
// The markers of the run behind a log while it records. The run's record says "recording" and
// holds none of them then: each is in the run's journal beside the log
// (logging::RunJournalName) from the flush that made it durable. Once the record is final it
// holds them all, and the journal goes. Qt-free.

#include "logging/run_journal.h"
#include "logread/log_settings.h"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace logread {

// Follows one log's journal and record. One thread at a time; the owner may move it between
// threads.
class TRunMarkerWatch {
public:
    // For the log at `logPath`, whose record said `recordMarkers` when the log was opened.
    TRunMarkerWatch(std::string logPath, std::vector<TLogMarker> recordMarkers);

    // Takes the journal's whole lines written since the last look (a line still without its
    // line feed waits for the next look), then reads the record. True when Markers changed.
    // Blocks on the file system: the record's size and what was appended to the journal, read
    // without waiting on a writer (regular files only); allocates. Once `stop` is set it ends
    // after the piece of the journal it reads (1 MiB), leaving the rest for a later look.
    bool Look(const std::atomic<bool>* stop = nullptr);

    // While the record says "recording": a journal's markers, once its header names this log;
    // the record's until then. Once the record is final: the record's.
    const std::vector<TLogMarker>& Markers() const { return FMarkers; }
    // The record is final: no later look changes Markers.
    bool Final() const { return FFinal; }
    // Why the journal beside the log is not believed, or the line where it stopped being one.
    const std::string& JournalNote() const { return FJournalNote; }

private:
    void LookAtJournal(const std::atomic<bool>* stop);
    void ForgetJournal();

    const std::string FLogPath;
    const std::string FJournalPath;
    const std::string FLogName; // what the journal's header must name
    std::vector<TLogMarker> FMarkers;
    std::vector<TLogMarker> FRecordMarkers;
    bool FFinal = false;

    // The journal as far as it was taken: its file, the bytes taken and the bytes read after
    // them that are no whole line yet.
    dev_t FJournalDevice = 0;
    ino_t FJournalInode = 0;
    bool FJournalSeen = false;
    uint64_t FJournalTaken = 0;
    std::string FJournalRest;
    logging::TRunJournal FJournal;
    bool FJournalBelieved = false;
    std::string FJournalNote;
};

} // namespace logread
