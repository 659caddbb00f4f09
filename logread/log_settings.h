#pragma once
// What is known about the run behind a log file: from the run record beside it
// ("<log>.json") where there is one, else from the log's own name
// ("<stamp> <rate> Hz @ <range>[D][ (n)]<suffix>"). Qt-free; shared by the viewer and the tools.
// Every function may be called from any thread; none keeps state.

#include "logging/run_record.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace logread {

enum class TSettingsSource { None, Name, Record };

// A moment the user marked while the run recorded (the record's "markers").
struct TLogMarker {
    uint64_t Position = 0; // in words of the log: before the word with this index
    double Seconds = 0;    // since the run started, by the clock
    std::string Time;      // ISO 8601 local time
    std::string Text;      // UTF-8

    bool operator==(const TLogMarker&) const = default;
};

struct TLogSettings {
    TSettingsSource Source = TSettingsSource::None;
    std::optional<uint8_t> LogFormat; // logging::TLogFormat code
    std::optional<double> RateHz;     // per channel
    std::optional<int64_t> RangeIndex;
    std::optional<double> FullScaleVolts; // known for the board's ranges only
    std::optional<bool> Differential;
    std::optional<uint32_t> Channels; // 2 to 16, even; the record knows it, a name does not
    std::string Started;              // ISO 8601 local time; "2026-12-15T14:25:09" from a name
    std::vector<TLogMarker> Markers;  // the record's, in the order made; a name has none
    // The record's names, units and scales of channels (those it gives, in its order; texts
    // cleaned) and its session; none from a name or a record made before they were kept.
    std::vector<logging::TChannelInfo> ChannelsInfo;
    logging::TSessionInfo Session;
};

// The description of channel `index` from `settings`: the record's, else the defaults (no name,
// volts, scale 1, offset 0).
logging::TChannelInfo ChannelInfoOf(const TLogSettings& settings, uint32_t index);
// `counts` of `channel` in its unit, for a range of `voltsPerCount`: volts x Scale + Offset.
inline double ValueInUnit(const logging::TChannelInfo& channel, double counts,
                          double voltsPerCount) {
    return counts * voltsPerCount * channel.Scale + channel.Offset;
}
// Whether the channel is plain volts (no other unit, scale 1, offset 0).
inline bool InVolts(const logging::TChannelInfo& channel) {
    return channel.Unit == logging::DefaultChannelUnit && channel.Scale == 1 && channel.Offset == 0;
}

// What the run record beside a log says, read once and parsed once for every reader.
struct TRecordedRun {
    bool Present = false;  // a file stands in the record's place
    std::string Error;     // why it is no readable record ("not a run record", the system's
                           // reason); empty when it was read, or when there is none
    TLogSettings Settings; // Source Record when read
    std::string State;     // "recording", "complete", "failed"; empty when not a text
    std::string Reason;    // why it failed, where it says
    std::string LogFile;
    // Its checksums of the log; none when it keeps none ("checksums" absent or null: a record
    // made before they were kept, or of a run still recording) or they are not of the shape
    // the logger writes (ChecksumsError then says why). Piece i covers the log's bytes
    // [i * PieceBytes, min((i + 1) * PieceBytes, ChecksummedBytes)).
    std::optional<logging::TRecordedChecksums> Checksums;
    uint64_t ChecksummedBytes = 0; // the record's "bytes", the log's size, with Checksums
    std::string ChecksumsError;
    // The whole record as parsed (the writer's figures among it), for a tool that compares,
    // shows or rewrites what the fields above leave out; null when it was not read.
    std::shared_ptr<const nlohmann::json> Json;
};

// How the run behind a log stands, told alike by every reader.
enum class TRunStanding {
    NoRecord,    // no readable run record
    Recording,   // its run still writes the log
    Complete,    // ended as it should
    Failed,      // ended early, for the record's reason
    Interrupted, // the program ended without ending the run: the record was left "recording"
                 // with no program writing the log, or completed from the log afterwards
};
// `writerHolds`: whether a program holds the log's write lock (LogWriterHolds).
TRunStanding RunStanding(const TRecordedRun& record, bool writerHolds);
// "no record", "recording", "complete", "failed", "interrupted".
std::string_view RunStandingWord(TRunStanding standing);

// Whether a program holds the write lock of the open log `descriptor`: the logger takes it
// for its whole run and the system drops it when the program ends, however it ends. True also
// when it cannot be asked for, so that a run is never called interrupted for that. Any thread;
// does not block.
bool LogWriterHolds(int descriptor);

// The standing of the run behind the open log `descriptor` (at `logPath`) now. The lock is
// asked before the record is read: the logger lets go of it only after its last write of the
// record, so a run that ends meanwhile is never taken for an interrupted one. `record` gets the
// record read, when not null. Blocks for the file system.
TRunStanding RunStandingNow(const std::string& logPath, int descriptor,
                            TRecordedRun* record = nullptr);

// Reads the run record at `recordPath` (ReadRunRecordText's rules). Not Present when absent.
TRecordedRun ReadRunRecord(const std::string& recordPath);
// The run record beside the log at `logPath`, as ReadRunRecord reads it, believed only when it
// names that log: one whose "log_file" is another name gets Error "the run record of another
// log (NAME)" (a record copied or planted beside the wrong log).
TRecordedRun ReadRunRecordOfLog(const std::string& logPath);
// Parses a run record's text as ReadRunRecord does (Present set).
TRecordedRun ParseRunRecord(std::string_view text);

// Settings from a log's file name (directory part ignored). Nothing set (Source None) when the
// name does not have the logger's shape.
TLogSettings SettingsFromName(std::string_view path);

// The largest record a run writes; a file larger beside a log is none, and reading it whole
// would hand the reader's memory to whoever put it there.
using logging::MaxRunRecordBytes;

// The text of the run record at `recordPath`, read without waiting: opened read-only and
// non-blocking, it must be a regular file of at most MaxRunRecordBytes (a FIFO there would
// block the reader, a device never end). None when absent (`error` empty) or not readable as
// such (`error` "<path>: <reason>").
std::optional<std::string> ReadRunRecordText(const std::string& recordPath, std::string& error);

// The record beside the log (logging::RunRecordName) where there is a readable one, else the
// name. `recordError` gets why a record that is there cannot be read ("<record>: <reason>"),
// empty otherwise.
TLogSettings SettingsForLog(const std::string& logPath, std::string* recordError = nullptr);
// As SettingsForLog, with the record already read: its settings, what it lacks from the name.
TLogSettings SettingsForLog(const std::string& logPath, const TRecordedRun& record);

// Whether parsed JSON is a run record: an object whose schema is one of the logger's.
bool IsRunRecord(const nlohmann::json& value);

// The format code for a log file's suffix (" Raw.bin" -> 1 ...); none for other names.
std::optional<uint8_t> LogFormatFromName(std::string_view path);

// The regular files in `directory` named as the logger names its logs (LogFormatFromName),
// as paths in it, in name order: a logger's names begin with the start time, so the runs come
// in the order they started. Hidden files are passed over. `error` gets the system's reason
// when the folder cannot be read (the list is then empty), and is cleared otherwise. Blocks
// for the file system.
std::vector<std::string> LogsInFolder(const std::string& directory, std::string& error);

} // namespace logread
