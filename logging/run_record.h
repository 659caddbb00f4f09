#pragma once
// The run record: a JSON file beside each log ("<log>.json") that says what the run was and how
// it went. Written when the log is created, state "recording", and replaced when the run ends,
// each time whole, so that after a crash or a power cut the file on disk is one of the two
// complete versions, never a torn mixture. Qt-free; logread reads it back.

#include "logging/run_counters.h"
#include "logging/run_description.h"
#include "platform/local_time.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace logging {

enum class TRunState { Recording, Complete, Failed };

struct TRunJournal;

// The log's checksums as the record keeps them (see TLogChecksum): the pieces from the file's
// first byte, the last one shorter, and the whole file's SHA-256 when it is known.
struct TRecordedChecksums {
    uint64_t PieceBytes = 0;
    std::vector<std::string> Pieces;
    std::optional<std::string> Sha256;
};

// How far the log was known to be on the disk: the figures of the last durable flush.
struct TDurablePoint {
    uint64_t Bytes = 0;
    uint64_t Words = 0;
    std::string Time; // ISO local time of the flush
};

// A moment of a run the user noted while it recorded.
struct TRunMarker {
    // Words the writer had written when it was made: the marker lies before the log's word
    // with this index (sweep Position / channels).
    uint64_t Position = 0;
    double Seconds = 0; // since the board's sample clock started, by the clock
    platform::TLocalTime Time{};
    std::string Text; // UTF-8; may be empty
};

// A run keeps at most MaxRunMarkers markers of at most MaxMarkerTextBytes of text each, so that
// its record, every marker at its longest and the checksum of every 16 MiB piece of a log of
// over ten terabytes (19 bytes each: ten days at the board's top rate), stays inside
// MaxRunRecordBytes: the most a reader takes for one, and the room a run sets aside for its last
// record on a disk with room to spare (a small disk gives less, the log first).
inline constexpr std::size_t MaxRunMarkers = 1000;
inline constexpr std::size_t MaxMarkerTextBytes = 200;
inline constexpr std::size_t MaxRunRecordBytes = std::size_t{16} << 20;

// What a record holds. The run's settings are known at Go; the log's name and the start when
// the log is made; the rest when the run ends.
struct TRunRecord {
    // Settings of the run (run control, at Go).
    uint8_t LogFormat = 0;
    int64_t BoardIndex = -1;
    std::string BoardName; // UTF-8, as the board list shows it
    int32_t RangeIndex = -1;
    std::string RangeText;                // UTF-8, as the range item shows it
    std::optional<double> FullScaleVolts; // none for an index the board does not have
    bool Differential = false;
    uint32_t Channels = 0;
    double RateHz = 0;
    uint32_t DMADataSize = 0;
    // What the user said of the run (RunChannels: one per channel, in order; RunSession).
    std::vector<TChannelInfo> ChannelsInfo;
    TSessionInfo Session;

    // The log (the acquisition thread, once the log exists).
    std::string LogFile; // name only: the record sits beside it
    platform::TLocalTime Started{};
    std::chrono::steady_clock::time_point StartedSteady{};

    // The end (run control, after the run's threads have ended).
    TRunState State = TRunState::Recording;
    std::string FailureReason; // why, when State is Failed
    std::optional<platform::TLocalTime> Ended;
    double DurationSeconds = 0;
    uint64_t Buffers = 0;
    uint64_t Words = 0;
    uint64_t Bytes = 0;
    uint64_t InvalidWords = 0;
    uint64_t Gaps = 0;
    uint64_t LostWords = 0;
    bool LostWordsLowerBound = false;
    std::optional<uint64_t> FirstGapWord; // words into the stream where the first gap began
    uint64_t NoDataReports = 0;
    bool Halted = false;
    int32_t EndCode = 0;
    std::string EndLine; // the acquisition thread's last status line (8-bit text as posted)
    bool Realtime = false;
    std::vector<TRunMarker> Markers; // in the order made
    // How often the log was made durable, in seconds; 0 when it was not (no log).
    double FlushPeriodSeconds = 0;
    std::optional<TRecordedChecksums> Checksums; // once the writer has ended
    std::optional<TDurablePoint> Durable;        // once a durable flush succeeded
};

// The figures a run's threads published, into its record at the end: buffers, words, bytes,
// invalid words, gaps, lost words, reports of no data, real-time priority, and a failed write
// as the record's failure when nothing else failed it first.
void RecordRunFigures(TRunRecord& record, const TRunCounters& counters);

// "2026-12-15T14:25:09.123+01:00": local time with milliseconds and its offset from UTC.
std::string IsoLocalTime(const platform::TLocalTime& time);
// The record's file name for a log's name: the log's name with ".json" appended.
std::string RunRecordName(const std::string& logFile);
// The line that says a record could not be written: "Cannot write run record P: reason."
std::string RunRecordFailureLine(const std::string& path, int error);

// The record as JSON text (UTF-8, one object, ending in a line feed). Any thread; allocates.
std::string RunRecordJson(const TRunRecord& record);

// The reason of a record completed by InterruptedRunRecordJson: readers tell such a run apart
// by it.
inline constexpr std::string_view InterruptedRunReason =
    "The run was interrupted before it completed this record; completed from the log by "
    "adlog-info --finish.";

// The text of a record left "recording" by a run that died (`recording`), completed from what
// a reader counted in its log: state "failed" with the reason of an interrupted run, and of
// `figures` the end, words, bytes, invalid words, gaps, lost samples, first gap (from RateHz
// and Channels) and duration (none when 0); "realtime" null (nobody can know it now); from
// `journal`, when it has entries, the markers, the checksum pieces it had (with the SHA-256
// only when the writer had finished), how far the log was durable and the flush period; every
// other field as it stood. Empty when `recording` is not a JSON object. Any thread; allocates.
std::string InterruptedRunRecordJson(std::string_view recording, const TRunRecord& figures,
                                     const TRunJournal* journal = nullptr);

// Removes the rooms (".<record>.XXXXXX") a run kept beside the record at `recordPath` for its
// final write, when they are regular files of this user: after a crash nobody else will use
// them. Any thread; blocks for the file system.
void RemoveRecordRoom(const std::string& recordPath);

// Writes one run's record to its path, each time whole: the text goes to a temporary file in
// the same directory, which is flushed to the disk and then renamed over the record. Keeps one
// temporary with room set aside ready for the next write, so that the final record can still
// be written when the log has filled the disk; when even that room could not be had, the
// record is rewritten in place, within its own blocks. One thread at a time; the owner may move it
// to another thread between writes. Blocks for the file system.
class TRunRecordFile {
public:
    // `inPlaceWhenFull` false: a full disk fails the write instead (a repair of a record that
    // must never leave it torn).
    explicit TRunRecordFile(std::string path, bool inPlaceWhenFull = true);
    ~TRunRecordFile(); // removes the temporary kept for the next write
    TRunRecordFile(const TRunRecordFile&) = delete;
    TRunRecordFile& operator=(const TRunRecordFile&) = delete;

    // Replaces the record with `text`. Returns 0, or the errno of the failure; the record on
    // disk is then the one before.
    int Write(const std::string& text);

    const std::string& Path() const { return FPath; }

private:
    int PrepareTemporary(); // opens a new temporary with room set aside; 0 or errno
    // Rewrites the record where it stands, within the blocks it has; 0 or errno.
    int WriteInPlace(const std::string& text);
    void DropTemporary();

    std::string FPath;
    bool FInPlaceWhenFull;
    std::string FTemporaryPath;
    int FTemporary = -1;
};

} // namespace logging
