#include "logread/run_markers.h"

#include "logread/log_probe.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace logread {

namespace {

std::string BaseName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

TRunMarkerWatch::TRunMarkerWatch(std::string logPath, std::vector<TLogMarker> recordMarkers)
    : FLogPath(std::move(logPath)), FJournalPath(logging::RunJournalName(FLogPath)),
      FLogName(BaseName(FLogPath)), FMarkers(recordMarkers),
      FRecordMarkers(std::move(recordMarkers)) {}

bool TRunMarkerWatch::Look(const std::atomic<bool>* stop) {
    if (FFinal)
        return false;
    // The journal before the record: the run writes its final record before it removes the
    // journal, so a journal found gone is never taken for a run without one.
    LookAtJournal(stop);
    if (stop && *stop)
        return false;
    const TRecordedRun record = ReadRunRecordOfLog(FLogPath);
    if (record.Present && record.Error.empty()) {
        FRecordMarkers = record.Settings.Markers;
        FFinal = record.State != "recording";
    }
    std::vector<TLogMarker> markers;
    if (FFinal || !FJournalBelieved) {
        markers = FRecordMarkers;
    } else {
        for (const logging::TStoredMarker& stored : FJournal.Markers)
            markers.push_back({stored.Position, stored.Seconds, stored.Time, stored.Text});
    }
    if (markers == FMarkers)
        return false;
    FMarkers = std::move(markers);
    return true;
}

void TRunMarkerWatch::ForgetJournal() {
    FJournal = {};
    FJournalTaken = 0;
    FJournalRest.clear();
    FJournalBelieved = false;
    FJournalNote.clear();
}

void TRunMarkerWatch::LookAtJournal(const std::atomic<bool>* stop) {
    // Non-blocking: a FIFO at the journal's name must not hold the reader; only a regular file
    // is read. Absent: not made yet, or gone with the run's end; what it said stays.
    const int file =
        ::open(FJournalPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (file < 0)
        return;
    struct TCloser {
        int File;
        ~TCloser() { ::close(File); }
    } closer{file};
    struct stat info {};
    if (::fstat(file, &info) != 0)
        return;
    const uint64_t seen = FJournalTaken + FJournalRest.size();
    // Another file at the name, or this one cut shorter than what was taken: what it says now
    // is all it says.
    if (FJournalSeen && (info.st_dev != FJournalDevice || info.st_ino != FJournalInode ||
                         static_cast<uint64_t>(info.st_size) < seen))
        ForgetJournal();
    FJournalSeen = true;
    FJournalDevice = info.st_dev;
    FJournalInode = info.st_ino;
    if (!S_ISREG(info.st_mode)) {
        FJournalNote = FJournalPath + ": not a run journal";
        return;
    }
    constexpr std::size_t Piece = std::size_t{1} << 20;
    std::string piece(Piece, '\0');
    while (FJournal.Error.empty()) {
        const uint64_t at = FJournalTaken + FJournalRest.size();
        if (at >= logging::MaxRunJournalBytes) {
            FJournal.Error = "larger than a run journal";
            break;
        }
        const ssize_t got = ReadAt(file, piece.data(), piece.size(), at);
        if (got <= 0)
            break;
        FJournalRest.append(piece.data(), static_cast<std::size_t>(got));
        const std::size_t taken = logging::ParseRunJournalLines(FJournalRest, FJournal);
        FJournalTaken += taken;
        FJournalRest.erase(0, taken);
        if (FJournal.PieceBytes != 0 && FJournal.LogFile != FLogName && FJournal.Error.empty())
            FJournal.Error = "the journal of another log";
        if (static_cast<std::size_t>(got) < piece.size() || (stop && *stop))
            break;
    }
    // What came before a line that is not the journal's is believed, as --finish believes it.
    FJournalBelieved = FJournal.PieceBytes != 0 && FJournal.LogFile == FLogName;
    if (!FJournal.Error.empty())
        FJournalNote = FJournalPath + ": " + FJournal.Error;
}

} // namespace logread
