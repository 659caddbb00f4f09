// adlog-info: what a log holds and whether it is healthy: its format and settings, how long it
// runs, its words, invalid words and gaps, and whether its run record agrees with it. With
// --finish, it completes the record of a run that died while it recorded.

#include "adlog_version.h"
#include "board/input_ranges.h"
#include "board/sample_word.h"
#include "logging/file_calls.h"
#include "logging/log_format.h"
#include "logging/run_journal.h"
#include "logging/run_record.h"
#include "logread/log_probe.h"
#include "logread/log_settings.h"
#include "logread/log_verify.h"
#include "logread/marker_place.h"
#include "logread/raw_scan.h"
#include "platform/command_line.h"
#include "platform/local_time.h"
#include "platform/printable.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using nlohmann::json;

constexpr std::string_view ProgramName = "adlog-info";
constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;
constexpr std::size_t GapsShown = 5;
// Damaged places named one by one; the rest are counted.
constexpr std::size_t DamagedPlacesShown = 10;
constexpr std::size_t ReadSize = 4u << 20;

const char UsageText[] =
    "Usage: adlog-info [--json] FILE|FOLDER...\n"
    "       adlog-info [--json] --verify LOG|FOLDER...\n"
    "       adlog-info --finish LOG...\n"
    "\n"
    "Tells for each log (raw or text) its format, the run's settings (from the run record\n"
    "FILE.json, else from the name), the run's duration (from the record) and the time its\n"
    "samples span, sweeps, words, invalid words and gaps, every place where the whole file is\n"
    "damaged, and whether the run record agrees with the file. A FOLDER stands for the logs\n"
    "in it, in the order of their names.\n"
    "\n"
    "  --json      one JSON object per file and line; a key named as in the run record means\n"
    "              what it means there\n"
    "  --verify    check each LOG against the checksums its run record keeps: names every\n"
    "              piece that differs with its bytes and words or lines, and bytes the log\n"
    "              lacks or has beyond its record; exit status 0 only when all of it matches\n"
    "  --finish    complete the run record of each LOG whose run ended without completing it\n"
    "              (left \"recording\" by a crash, a kill or a power cut) from the log itself;\n"
    "              a record in any other state, or of a log still being written, is left alone\n"
    "  --help      show this text\n"
    "  --version   show the version\n"
    "\n"
    "Run records and HDF5 files among the FILEs get one line each and are passed over.\n"
    "\n"
    "Exit status: 0 when every file is a log that agrees with its record (or has none),\n"
    "1 when one is empty, damaged, not a log, cannot be read, disagrees with its record or\n"
    "is the log of an interrupted run, 2 for usage errors.\n";

// What a file is found to be, one word each, and whether that is all right.
enum class THealth {
    Healthy,     // a whole log; its record, if any, agrees with it
    Recording,   // its run is still writing it: not held to its record yet
    Companion,   // a run record or an HDF5 file beside the logs: passed over
    Empty,       // no bytes
    NotALog,     // not a log (or not a regular file)
    Interrupted, // its record says "recording", but no run writes the log any more
    Damaged,     // a log whose end, or a line, is not whole
    Disagrees,   // its record says other figures, or cannot be read
    Unreadable,  // the system would not let it be read
};

struct THealthInfo {
    THealth Health;
    const char* Word;
    bool Ok;
};
constexpr THealthInfo Healths[] = {
    {THealth::Healthy, "healthy", true},
    {THealth::Recording, "recording", true},
    {THealth::Companion, "not a log file", true},
    {THealth::Empty, "empty", false},
    {THealth::NotALog, "not a log", false},
    {THealth::Interrupted, "interrupted", false},
    {THealth::Damaged, "damaged", false},
    {THealth::Disagrees, "disagrees with its record", false},
    {THealth::Unreadable, "unreadable", false},
};

const THealthInfo& InfoOf(THealth health) {
    for (const THealthInfo& info : Healths)
        if (info.Health == health)
            return info;
    return Healths[std::size(Healths) - 1];
}

// One damaged place of a log: words of a raw log out of the board's channel order, lines of a
// text log that are not its format's, or the bytes at its end that are not a whole word or line.
struct TDamagedPlace {
    enum class TUnit { Words, Lines, Bytes } Unit;
    uint64_t First = 0;
    uint64_t Last = 0;
    uint64_t ZeroWords = 0;        // Words: how many of them are 0
    std::optional<uint64_t> Sweep; // Words: the first whole sweep after them
    std::string What;
};

// What was found in one file.
struct TReport {
    std::string File;
    THealth Health = THealth::Unreadable;
    std::string Error; // the system's reason, when the file could not be read
    logread::TLogProbe Probe;
    // A run record or an HDF5 export beside the logs, in one line; or what kind of file a
    // FILE that is not a regular file is.
    std::string Companion;
    std::string NotRegular;
    std::string Damage;           // the probe's, or a line found bad further on
    bool DamageFurtherOn = false; // Damage is words further on, out of the channel order
    // Every damaged place in the log's order, the probe's at the end; at most
    // DamagedPlacesShown of those further on are kept, all are counted.
    std::vector<TDamagedPlace> DamagedPlaces;
    uint64_t DamagedPlacesFound = 0;
    uint64_t Bytes = 0;
    uint64_t Words = 0;
    uint64_t InvalidWords = 0;
    uint64_t Gaps = 0;
    uint64_t LostWords = 0;
    bool LostWordsLowerBound = false;
    std::vector<uint64_t> FirstGaps; // word positions (raw) or line numbers (text)
    bool GapsAreLines = false;
    std::optional<uint64_t> Sweeps;
    std::optional<uint64_t> IncompleteSweeps;
    // The record's markers placed in the log, in the record's order (none when not scanned).
    std::vector<logread::TMarkerPlace> MarkerPlaces;
    struct timespec Modified {}; // when the log was last written
    // The run record, as the probe read it.
    bool RecordCompared = false;
    bool WriterHolds = false; // a program holds the log's write lock: its run still goes
    json Differences = json::array();
};

// The counts a raw and a text scan both give.
template <class Totals> void TakeCounts(TReport& report, const Totals& totals) {
    report.Words = totals.Words;
    report.InvalidWords = totals.InvalidWords;
    report.Gaps = totals.Gaps;
    report.LostWords = totals.LostWords;
    report.LostWordsLowerBound = totals.LostWordsLowerBound;
}

const logread::TRecordedRun& Record(const TReport& report) {
    return report.Probe.Record;
}

logread::TMarkerPlacer MarkerPlacer(const TReport& report) {
    return logread::TMarkerPlacer(report.Probe.Settings.Markers,
                                  report.Probe.Channels.value_or(board::MAX_CHANNELS));
}

// Where the hole of a sparse file that starts at `offset` ends; `offset` itself when data is
// there (or the system cannot tell).
uint64_t HoleEnd(int descriptor, uint64_t offset) {
    const off_t data = lseek(descriptor, static_cast<off_t>(offset), SEEK_DATA);
    if (data >= 0)
        return static_cast<uint64_t>(data);
    struct stat status {};
    if (errno == ENXIO && fstat(descriptor, &status) == 0)
        return std::max<uint64_t>(offset, static_cast<uint64_t>(status.st_size));
    return offset;
}

// The bytes after the last whole word or line of the `scanned` bytes, the last damaged place.
void AddCutEnd(TReport& report, uint64_t scanned, uint64_t trailing, const char* what) {
    if (trailing == 0)
        return;
    report.DamagedPlaces.push_back(TDamagedPlace{TDamagedPlace::TUnit::Bytes, scanned - trailing,
                                                 scanned - 1, 0, std::nullopt, what});
    ++report.DamagedPlacesFound;
}

void ScanRaw(int descriptor, TReport& report) {
    const uint32_t channels = report.Probe.Channels.value_or(board::MAX_CHANNELS);
    logread::TRawScanner scanner(channels);
    logread::TMarkerPlacer placer = MarkerPlacer(report);
    scanner.PlaceMarkers(&placer);
    scanner.KeepDamage(DamagedPlacesShown);
    std::vector<logread::TRawGap> gaps;
    std::vector<uint8_t> chunk(ReadSize);
    std::vector<uint8_t> zeros;
    uint64_t offset = 0;
    for (;;) {
        // A hole in a sparse file reads as zero words: they are taken without being read.
        const uint64_t holeEnd = HoleEnd(descriptor, offset);
        std::size_t count = 0;
        if (holeEnd > offset) {
            zeros.resize(ReadSize);
            count = static_cast<std::size_t>(std::min<uint64_t>(ReadSize, holeEnd - offset));
            scanner.Feed(zeros.data(), count, nullptr, gaps);
        } else {
            const ssize_t got = logread::ReadAt(descriptor, chunk.data(), chunk.size(), offset);
            if (got < 0) {
                report.Error = std::strerror(errno);
                return;
            }
            count = static_cast<std::size_t>(got);
            scanner.Feed(chunk.data(), count, nullptr, gaps);
        }
        for (const logread::TRawGap& gap : gaps) {
            if (report.FirstGaps.size() < GapsShown)
                report.FirstGaps.push_back(gap.Word);
        }
        gaps.clear();
        if (count == 0)
            break;
        offset += count;
    }
    const uint64_t scanned = offset;
    scanner.Finish(gaps);
    for (const logread::TRawGap& gap : gaps) {
        if (report.FirstGaps.size() < GapsShown)
            report.FirstGaps.push_back(gap.Word);
    }
    report.MarkerPlaces = placer.Places();
    const logread::TRawTotals& totals = scanner.Totals();
    TakeCounts(report, totals);
    report.Sweeps = totals.Sweeps;
    report.IncompleteSweeps = totals.IncompleteSweeps;
    for (const logread::TRawDamage& stretch : scanner.Damage())
        report.DamagedPlaces.push_back(TDamagedPlace{
            TDamagedPlace::TUnit::Words, stretch.Word, stretch.Word + stretch.Words - 1,
            stretch.ZeroWords, stretch.Sweep, "not in the board's channel order"});
    report.DamagedPlacesFound = totals.DamagedStretches;
    AddCutEnd(report, scanned, totals.TrailingBytes, "not a whole word");
    // The whole file read, not only its ends: stretches a file system zeroed or another program
    // wrote are damage.
    if (!scanner.Damage().empty() && report.Damage.empty()) {
        const logread::TRawDamage& first = scanner.Damage().front();
        report.DamageFurtherOn = true;
        report.Damage = "words " + std::to_string(first.Word) + " to " +
                        std::to_string(first.Word + first.Words - 1) +
                        " are not in the board's channel order" +
                        (totals.DamagedStretches > 1
                             ? " (" + std::to_string(totals.DamagedStretches) + " such stretches)"
                             : "");
    }
}

void ScanText(int descriptor, TReport& report) {
    const uint8_t format = report.Probe.Format;
    logread::TTextScanner scanner(format, GapsShown, DamagedPlacesShown);
    logread::TMarkerPlacer placer = MarkerPlacer(report);
    scanner.PlaceMarkers(&placer);
    std::vector<uint8_t> chunk(ReadSize);
    uint64_t offset = 0;
    for (;;) {
        const ssize_t got = logread::ReadAt(descriptor, chunk.data(), chunk.size(), offset);
        if (got < 0) {
            report.Error = std::strerror(errno);
            return;
        }
        scanner.Feed(std::string_view(reinterpret_cast<const char*>(chunk.data()),
                                      static_cast<std::size_t>(got)));
        offset += static_cast<uint64_t>(got);
        if (static_cast<std::size_t>(got) < chunk.size())
            break;
    }
    const uint64_t scanned = offset;
    scanner.Finish();
    report.MarkerPlaces = placer.Places();
    const logread::TTextTotals& totals = scanner.Totals();
    TakeCounts(report, totals);
    report.FirstGaps = totals.FirstGapLines;
    report.GapsAreLines = true;
    for (const logread::TLineRange& run : totals.FirstBadRuns)
        report.DamagedPlaces.push_back(
            TDamagedPlace{TDamagedPlace::TUnit::Lines, run.First, run.Last, 0, std::nullopt,
                          logread::NotLinesOf(format, run.Last - run.First + 1)});
    report.DamagedPlacesFound = totals.BadLineRuns;
    AddCutEnd(report, scanned, totals.TrailingBytes, "not a whole line");
    // The probe saw the start whole; a bad line further on is damage in the middle.
    if (totals.BadLines > 0 && report.Damage.empty())
        report.Damage =
            logread::BadLineReason(format, totals.FirstBadLine) +
            (totals.BadLines > 1 ? " (" + std::to_string(totals.BadLines) + " such lines)" : "");
}

void CompareWithRecord(int descriptor, TReport& report) {
    const logread::TRecordedRun& record = Record(report);
    if (!record.Present || !record.Error.empty())
        return;
    if (record.State == "recording") {
        report.WriterHolds = logread::LogWriterHolds(descriptor);
        return; // figures of a run under way, or of none: nothing to hold the log to
    }
    if (!report.Probe.IsLog())
        return;
    report.RecordCompared = true;
    struct TFigure {
        const char* Key;
        uint64_t FileValue;
    };
    std::vector<TFigure> figures = {{"words", report.Words},
                                    {"invalid_words", report.InvalidWords},
                                    {"gaps", report.Gaps},
                                    {"bytes", report.Bytes}};
    // A file whose markers carry no counts knows only a lower bound; the record may know more.
    if (!report.LostWordsLowerBound)
        figures.push_back({"lost_words", report.LostWords});
    const json& text = *record.Json;
    for (const TFigure& figure : figures) {
        auto it = text.find(figure.Key);
        if (it == text.end() || it->is_null())
            continue;
        if (!it->is_number_unsigned() || it->get<uint64_t>() != figure.FileValue) {
            report.Differences.push_back(
                json{{"key", figure.Key}, {"file", figure.FileValue}, {"record", *it}});
        }
    }
    const std::optional<uint8_t> recordedFormat = record.Settings.LogFormat;
    if (recordedFormat && report.Probe.IsLog() && *recordedFormat != report.Probe.Format) {
        report.Differences.push_back(json{
            {"key", "log_format"}, {"file", report.Probe.Format}, {"record", *recordedFormat}});
    }
}

// A run record or an HDF5 file among the arguments (`adlog-info *` in a log folder).
bool IdentifyCompanion(const std::string& file, int descriptor, uint64_t size, TReport& report) {
    static constexpr char Hdf5Signature[] = "\x89HDF\r\n\x1a\n";
    char start[8] = {};
    if (pread(descriptor, start, sizeof start, 0) == 8 &&
        std::memcmp(start, Hdf5Signature, 8) == 0) {
        report.Companion = "an HDF5 file (adlog-convert hdf5 writes these), not a log";
        return true;
    }
    if (!file.ends_with(".json") || size > logread::MaxRunRecordBytes)
        return false;
    const logread::TRecordedRun record = logread::ReadRunRecord(file);
    if (!record.Error.empty() || !record.Present)
        return false;
    std::string line = "the run record of '" + (record.LogFile.empty() ? "?" : record.LogFile) +
                       "', state " + (record.State.empty() ? "?" : record.State);
    if (!record.Reason.empty())
        line += " (" + record.Reason + ")";
    report.Companion = line;
    return true;
}

THealth Judge(const TReport& report) {
    if (!report.Error.empty())
        return THealth::Unreadable;
    if (!report.Companion.empty())
        return THealth::Companion;
    if (!report.NotRegular.empty())
        return THealth::NotALog;
    const logread::TLogProbe& probe = report.Probe;
    const logread::TRecordedRun& record = Record(report);
    const bool recording = record.Present && record.Error.empty() && record.State == "recording";
    // A run that died before its first buffer leaves an empty log.
    if (recording && !report.WriterHolds && probe.Verdict != logread::TVerdict::NotALog)
        return THealth::Interrupted;
    if (probe.Verdict == logread::TVerdict::Empty)
        return THealth::Empty;
    if (!probe.IsLog())
        return THealth::NotALog;
    if (!report.Damage.empty())
        return THealth::Damaged;
    if (!record.Error.empty() || !report.Differences.empty())
        return THealth::Disagrees;
    return recording ? THealth::Recording : THealth::Healthy;
}

// Inspects `file`. `descriptor` stays open for --finish (closed by the caller; -1 when the file
// could not be opened).
TReport Inspect(const std::string& file, int& descriptor) {
    TReport report;
    report.File = file;
    // Non-blocking: a FIFO among the arguments must not hang the tool while it waits for a
    // writer; only a regular file is read.
    descriptor = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat status {};
    if (descriptor < 0 || fstat(descriptor, &status) != 0) {
        report.Error = std::strerror(errno);
        report.Health = Judge(report);
        return report;
    }
    if (S_ISDIR(status.st_mode)) {
        report.Error = std::strerror(EISDIR);
    } else if (!S_ISREG(status.st_mode)) {
        report.NotRegular = "not a regular file: " + std::string(logread::FileKind(status.st_mode));
    } else if (!IdentifyCompanion(file, descriptor, static_cast<uint64_t>(status.st_size),
                                  report)) {
        posix_fadvise(descriptor, 0, 0, POSIX_FADV_SEQUENTIAL);
        std::string error;
        report.Probe = logread::ProbeLog(file, descriptor, error);
        report.Error = error;
        if (error.empty() && report.Probe.IsLog()) {
            if (report.Probe.Verdict == logread::TVerdict::Damaged)
                report.Damage = report.Probe.Reason;
            if (report.Probe.Format == logging::lfRaw)
                ScanRaw(descriptor, report);
            else
                ScanText(descriptor, report);
        }
        struct stat after {};
        if (fstat(descriptor, &after) == 0) {
            report.Bytes = static_cast<uint64_t>(after.st_size);
            report.Modified = after.st_mtim;
        }
        if (report.Error.empty())
            CompareWithRecord(descriptor, report);
    }
    report.Health = Judge(report);
    return report;
}

// The time the log's samples cover, those its gaps lost included: its sweeps at the rate.
std::optional<double> SpanSeconds(const TReport& report) {
    const auto& settings = report.Probe.Settings;
    const std::optional<uint32_t> channels = report.Probe.Channels;
    if (!settings.RateHz || *settings.RateHz <= 0 || !channels || *channels == 0)
        return std::nullopt;
    const uint64_t samples = report.Words - report.InvalidWords + report.LostWords;
    return static_cast<double>(samples) / (*settings.RateHz * *channels);
}

// The run's length as its record says it (by the run's clock, from Go to the end), where it
// does.
std::optional<double> RecordedDurationSeconds(const TReport& report) {
    const logread::TRecordedRun& record = Record(report);
    if (!record.Json || !record.Error.empty())
        return std::nullopt;
    const auto it = record.Json->find("duration_s");
    if (it == record.Json->end() || !it->is_number())
        return std::nullopt;
    return it->get<double>();
}

std::string_view SettingsSourceWord(logread::TSettingsSource source) {
    switch (source) {
    case logread::TSettingsSource::Record:
        return "record";
    case logread::TSettingsSource::Name:
        return "name";
    default:
        return "none";
    }
}

json ToJson(const TReport& report) {
    const THealthInfo& health = InfoOf(report.Health);
    json out;
    out["file"] = report.File;
    if (!report.Error.empty()) {
        out["error"] = report.Error;
        out["verdict"] = health.Word;
        out["ok"] = health.Ok;
        return out;
    }
    out["verdict"] = health.Word;
    if (!report.Companion.empty()) {
        out["is_log"] = false;
        out["what"] = report.Companion;
        out["ok"] = health.Ok;
        return out;
    }
    const logread::TLogProbe& probe = report.Probe;
    out["is_log"] = report.NotRegular.empty() && probe.IsLog();
    if (!report.NotRegular.empty()) {
        out["not_log_reason"] = report.NotRegular;
        out["ok"] = health.Ok;
        return out;
    }
    if (!probe.IsLog())
        out["not_log_reason"] = probe.Reason;
    if (!report.Damage.empty())
        out["damage"] = report.Damage;
    if (probe.IsLog()) {
        json places = json::array();
        for (const TDamagedPlace& place : report.DamagedPlaces) {
            const char* unit = place.Unit == TDamagedPlace::TUnit::Words   ? "word"
                               : place.Unit == TDamagedPlace::TUnit::Lines ? "line"
                                                                           : "byte";
            json entry = {{std::string("first_") + unit, place.First},
                          {std::string("last_") + unit, place.Last},
                          {"what", place.What}};
            if (place.Unit == TDamagedPlace::TUnit::Words) {
                entry["zero_words"] = place.ZeroWords;
                entry["sweep"] = place.Sweep ? json(*place.Sweep) : json(nullptr);
            }
            places.push_back(std::move(entry));
        }
        out["damaged_places"] = std::move(places);
        out["damaged_places_found"] = report.DamagedPlacesFound;
    }
    if (probe.IsLog())
        out["log_format"] =
            json{{"code", probe.Format}, {"name", logging::LogFormatName(probe.Format)}};
    else
        out["log_format"] = nullptr;
    const auto& settings = probe.Settings;
    out["settings_from"] = SettingsSourceWord(settings.Source);
    out["rate_hz"] = settings.RateHz ? json(*settings.RateHz) : json(nullptr);
    if (settings.RangeIndex) {
        json range{{"index", *settings.RangeIndex}};
        if (const board::TInputRange* known = board::FindInputRange(*settings.RangeIndex))
            range["text"] = known->Text;
        range["full_scale_volts"] =
            settings.FullScaleVolts ? json(*settings.FullScaleVolts) : json(nullptr);
        out["range"] = range;
    } else {
        out["range"] = nullptr;
    }
    out["differential"] = settings.Differential ? json(*settings.Differential) : json(nullptr);
    out["channels"] = probe.Channels ? json(*probe.Channels) : json(nullptr);
    out["channels_guessed"] = probe.ChannelsFrom == logread::TChannelsSource::Words;
    out["started"] = settings.Started.empty() ? json(nullptr) : json(settings.Started);
    // As the record gives them; none known without one (or from one made before they were kept).
    const bool described = settings.Source == logread::TSettingsSource::Record;
    out["channels_info"] = logging::ChannelsInfoJson(settings.ChannelsInfo);
    out["session"] = described ? logging::SessionJson(settings.Session) : json(nullptr);
    const std::optional<double> duration = RecordedDurationSeconds(report);
    out["duration_s"] = duration ? json(*duration) : json(nullptr);
    const std::optional<double> span = SpanSeconds(report);
    out["span_s"] = span ? json(*span) : json(nullptr);
    out["bytes"] = report.Bytes;
    out["words"] = report.Words;
    out["invalid_words"] = report.InvalidWords;
    out["gaps"] = report.Gaps;
    out["lost_words"] = report.LostWords;
    out["lost_words_lower_bound"] = report.LostWordsLowerBound;
    out[report.GapsAreLines ? "first_gap_lines" : "first_gap_words"] = report.FirstGaps;
    json markers = json::array();
    for (std::size_t index = 0; index < settings.Markers.size(); ++index) {
        const logread::TLogMarker& marker = settings.Markers[index];
        json entry = {{"position", marker.Position},
                      {"seconds", marker.Seconds},
                      {"time", marker.Time},
                      {"text", marker.Text}};
        // Its sweep on the run's time axis: after the samples the gaps before it lost.
        if (index < report.MarkerPlaces.size()) {
            const logread::TMarkerPlace& place = report.MarkerPlaces[index];
            entry["sweep"] = probe.Channels ? json(place.Sweep) : json(nullptr);
            entry["in_log"] = place.InLog;
        }
        markers.push_back(std::move(entry));
    }
    out["markers"] = std::move(markers);
    out["sweeps"] = report.Sweeps ? json(*report.Sweeps) : json(nullptr);
    out["incomplete_sweeps"] =
        report.IncompleteSweeps ? json(*report.IncompleteSweeps) : json(nullptr);
    const logread::TRecordedRun& record = Record(report);
    json recordOut;
    recordOut["present"] = record.Present;
    if (!record.Error.empty())
        recordOut["error"] = record.Error;
    if (!record.State.empty())
        recordOut["state"] = record.State;
    if (!record.Reason.empty())
        recordOut["reason"] = record.Reason;
    recordOut["compared"] = report.RecordCompared;
    recordOut["agrees"] = report.RecordCompared ? json(report.Differences.empty()) : json(nullptr);
    recordOut["differences"] = report.Differences;
    out["record"] = recordOut;
    out["ok"] = health.Ok;
    return out;
}

std::string Number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

// Text from a file (names, reasons, marker texts) as one line on a terminal.
using platform::Printable;

// "words 8 to 15 (8 words, all 0; before sweep 2): not in the board's channel order".
std::string DamagedPlaceText(const TDamagedPlace& place, uint64_t sweeps) {
    const char* unit = place.Unit == TDamagedPlace::TUnit::Words   ? "word"
                       : place.Unit == TDamagedPlace::TUnit::Lines ? "line"
                                                                   : "byte";
    std::string text =
        std::string(unit) + (place.First == place.Last ? " " : "s ") + std::to_string(place.First);
    if (place.Last != place.First)
        text += " to " + std::to_string(place.Last);
    if (place.Unit == TDamagedPlace::TUnit::Words) {
        const uint64_t words = place.Last - place.First + 1;
        text += " (" + std::to_string(words) + (words == 1 ? " word" : " words");
        if (place.ZeroWords == words)
            text += words == 1 ? ", 0" : ", all 0";
        else if (place.ZeroWords > 0)
            text += ", " + std::to_string(place.ZeroWords) + " of them 0";
        if (place.Sweep)
            text += *place.Sweep < sweeps ? "; before sweep " + std::to_string(*place.Sweep)
                                          : "; after the last sweep";
        text += ")";
    }
    return text + ": " + place.What;
}

void PrintHuman(const TReport& report) {
    const std::string file = Printable(report.File);
    if (!report.NotRegular.empty()) {
        std::printf("%s: not a log (%s)\n", file.c_str(), report.NotRegular.c_str());
        return;
    }
    std::printf("%s\n", file.c_str());
    auto line = [](const char* label, const std::string& value) {
        std::printf("  %-15s %s\n", label, value.c_str());
    };
    if (!report.Companion.empty()) {
        line("format:", Printable(report.Companion));
        return;
    }
    const logread::TLogProbe& probe = report.Probe;
    if (probe.Verdict == logread::TVerdict::Empty) {
        line("format:", "empty (no bytes at all)");
    } else if (!probe.IsLog()) {
        line("format:", "not a log (" + Printable(probe.Reason) + ")");
    } else {
        line("format:", std::string(logging::LogFormatDisplayName(probe.Format)) + " (" +
                            std::to_string(probe.Format) + ")");
    }
    const auto& settings = probe.Settings;
    line("settings from:", settings.Source == logread::TSettingsSource::Record ? "the run record"
                           : settings.Source == logread::TSettingsSource::Name
                               ? "the file name"
                               : "nowhere (no run record, not a logger's file name)");
    if (settings.RateHz)
        line("rate:", Number(*settings.RateHz) + " Hz per channel");
    if (settings.RangeIndex) {
        std::string range = std::to_string(*settings.RangeIndex);
        if (const board::TInputRange* known = board::FindInputRange(*settings.RangeIndex))
            range += " (" + std::string(known->Text) + ")";
        line("range:", range);
    }
    if (settings.Differential)
        line("inputs:", *settings.Differential ? "differential" : "single-ended");
    if (probe.Channels)
        line("channels:", std::to_string(*probe.Channels) +
                              (probe.ChannelsFrom == logread::TChannelsSource::Words
                                   ? " (guessed from the words)"
                                   : ""));
    // What each channel is, where the record says: "Force: N = volts x 25.5 + -1.25".
    for (const logging::TChannelInfo& channel : settings.ChannelsInfo)
        line(("channel " + std::to_string(channel.Index) + ":").c_str(),
             (channel.Name.empty() ? "" : Printable(channel.Name) + ": ") +
                 Printable(channel.Unit) + " = volts x " + Number(channel.Scale) + " + " +
                 Number(channel.Offset));
    if (!settings.Session.Subject.empty())
        line("subject:", Printable(settings.Session.Subject));
    if (!settings.Session.Experimenter.empty())
        line("experimenter:", Printable(settings.Session.Experimenter));
    if (!settings.Session.Notes.empty())
        line("notes:", Printable(settings.Session.Notes));
    for (const auto& [key, value] : settings.Session.Fields)
        line("session:", Printable(key) + " = " + Printable(value));
    if (!settings.Started.empty())
        line("started:", Printable(settings.Started));
    if (const std::optional<double> duration = RecordedDurationSeconds(report))
        line("duration:", Number(*duration) + " s (the run record)");
    if (const std::optional<double> span = SpanSeconds(report))
        line("span:", Number(*span) + " s of samples (those lost in gaps included)");
    line("bytes:", std::to_string(report.Bytes));
    line("words:", std::to_string(report.Words));
    if (report.Sweeps)
        line("sweeps:", std::to_string(*report.Sweeps) + " (" +
                            std::to_string(report.IncompleteSweeps.value_or(0)) + " incomplete)");
    line("invalid words:", std::to_string(report.InvalidWords));
    std::string gaps = std::to_string(report.Gaps);
    if (!report.FirstGaps.empty()) {
        gaps += report.GapsAreLines ? " (at lines " : " (at words ";
        for (std::size_t index = 0; index < report.FirstGaps.size(); ++index)
            gaps += (index > 0 ? ", " : "") + std::to_string(report.FirstGaps[index]);
        gaps += report.Gaps > report.FirstGaps.size() ? ", ...)" : ")";
    }
    line("gaps:", gaps);
    if (!report.Damage.empty())
        line("damaged:", Printable(report.Damage) + (report.DamageFurtherOn
                                                         ? "; the sweeps around it are counted"
                                                         : "; what comes before it is counted"));
    // Each place in the log's order: those further on, as many as were kept, then its end.
    const bool cutEnd = !report.DamagedPlaces.empty() &&
                        report.DamagedPlaces.back().Unit == TDamagedPlace::TUnit::Bytes;
    const std::size_t furtherOnShown = report.DamagedPlaces.size() - (cutEnd ? 1 : 0);
    const uint64_t furtherOnFound = report.DamagedPlacesFound - (cutEnd ? 1 : 0);
    for (std::size_t index = 0; index < furtherOnShown; ++index)
        line("damaged at:",
             DamagedPlaceText(report.DamagedPlaces[index], report.Sweeps.value_or(0)));
    if (furtherOnFound > furtherOnShown) {
        const uint64_t more = furtherOnFound - furtherOnShown;
        line("damaged at:",
             "and " + std::to_string(more) + (more == 1 ? " more place" : " more places"));
    }
    if (cutEnd)
        line("damaged at:",
             DamagedPlaceText(report.DamagedPlaces.back(), report.Sweeps.value_or(0)));
    line("lost samples:",
         std::to_string(report.LostWords) + (report.LostWordsLowerBound ? " (at least)" : ""));
    // One line each: where in the log (word, and sweep when the channels are known), when, what.
    for (std::size_t index = 0; index < settings.Markers.size(); ++index) {
        const logread::TLogMarker& marker = settings.Markers[index];
        std::string where = "word " + std::to_string(marker.Position);
        if (index < report.MarkerPlaces.size()) {
            const logread::TMarkerPlace& place = report.MarkerPlaces[index];
            if (!place.InLog)
                where += " (past the log's end)";
            else if (probe.Channels)
                where += " (sweep " + std::to_string(place.Sweep) + ")";
        }
        line("marker:", where + ", " + Number(marker.Seconds) + " s, " + Printable(marker.Time) +
                            (marker.Text.empty() ? "" : ": " + Printable(marker.Text)));
    }
    const logread::TRecordedRun& record = Record(report);
    std::string recordLine;
    if (!record.Present) {
        recordLine = "none";
    } else if (!record.Error.empty()) {
        recordLine = Printable(record.Error);
    } else if (report.Health == THealth::Interrupted) {
        recordLine = "state recording, but no program writes the log: the run was interrupted "
                     "and its record never completed (adlog-info --finish completes it)";
    } else if (!report.RecordCompared) {
        recordLine = "state recording: the run is still going; not compared";
    } else if (report.Differences.empty()) {
        recordLine = "state " + Printable(record.State) +
                     (record.Reason.empty() ? "" : " (" + Printable(record.Reason) + ")") +
                     ", agrees with the file";
    } else {
        recordLine = "DISAGREES:";
        for (const json& difference : report.Differences) {
            recordLine +=
                " " + difference["key"].get<std::string>() + " " + difference["file"].dump() +
                " in the file, " +
                difference["record"].dump(-1, ' ', false, json::error_handler_t::replace) +
                " in the record;";
        }
        recordLine.pop_back();
    }
    line("run record:", recordLine);
}

// What --verify found for one file.
struct TVerifyReport {
    std::string File;
    std::string Error;   // the system's reason when the file could not be read
    std::string Problem; // why nothing can be verified; empty when the checksums were compared
    uint8_t Format = logging::lfNone;
    std::optional<logging::TRecordedChecksums> Checksums;
    uint64_t RecordBytes = 0; // the log's size its record says
    logread::TLogVerification Result;

    bool Ok() const { return Error.empty() && Problem.empty() && Result.Verified(RecordBytes); }
};

TVerifyReport VerifyFile(const std::string& file) {
    TVerifyReport report;
    report.File = file;
    // Opened as Inspect opens it: a FIFO or a device is named, never read.
    const int descriptor = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat status {};
    if (descriptor < 0 || fstat(descriptor, &status) != 0) {
        report.Error = std::strerror(errno);
        if (descriptor >= 0)
            close(descriptor);
        return report;
    }
    struct TCloser {
        int Descriptor;
        ~TCloser() { close(Descriptor); }
    } closer{descriptor};
    if (S_ISDIR(status.st_mode)) {
        report.Error = std::strerror(EISDIR);
        return report;
    }
    if (!S_ISREG(status.st_mode)) {
        report.Problem = "not a regular file: " + std::string(logread::FileKind(status.st_mode));
        return report;
    }
    // A record that names another log is not believed: its checksums are not this log's.
    const logread::TRecordedRun record = logread::ReadRunRecordOfLog(file);
    const std::string nothing = ": nothing can be verified";
    if (!record.Present) {
        report.Problem = "no run record ('" + logging::RunRecordName(file) + "')" + nothing;
    } else if (!record.Error.empty()) {
        report.Problem = "its run record cannot be used (" + record.Error + ")" + nothing;
    } else if (!record.ChecksumsError.empty()) {
        report.Problem = "its run record's checksums cannot be used: " + record.ChecksumsError;
    } else if (!record.Checksums) {
        report.Problem = record.State == "recording"
                             ? "its run record has no checksums yet (state recording)" + nothing
                             : "its run record has no checksums" + nothing;
    }
    if (!report.Problem.empty())
        return report;
    report.Checksums = record.Checksums;
    report.RecordBytes = record.ChecksummedBytes;
    posix_fadvise(descriptor, 0, 0, POSIX_FADV_SEQUENTIAL);
    // The places are named in samples of the format the record gives (else the name, else the
    // words or header the log starts with).
    if (const std::optional<uint8_t> format = logread::SettingsForLog(file, record).LogFormat) {
        report.Format = *format;
    } else {
        std::string error;
        report.Format = logread::ProbeLog(file, descriptor, error).Format;
    }
    const bool text = !logging::LogHeaderLine(report.Format).empty();
    report.Result = logread::VerifyLog(descriptor, *report.Checksums, report.RecordBytes, text);
    report.Error = report.Result.Error;
    return report;
}

// "bytes 4096 to 8191 (words 1024 to 2047)": where a stretch lies, in bytes and in samples.
std::string StretchText(const logread::TLogStretch& where, uint8_t format) {
    const auto range = [](const char* unit, uint64_t first, uint64_t last) {
        return std::string(unit) + (first == last ? " " : "s ") + std::to_string(first) +
               (first == last ? "" : " to " + std::to_string(last));
    };
    std::string text = range("byte", where.FirstByte, where.LastByte);
    if (format == logging::lfRaw)
        text += " (" + range("word", where.FirstByte / 4, where.LastByte / 4) + ")";
    else if (where.FirstLine && where.LastLine)
        text += " (" + range("line", *where.FirstLine, *where.LastLine) + ")";
    return text;
}

json StretchJson(const logread::TLogStretch& where, uint8_t format) {
    json out = {{"first_byte", where.FirstByte}, {"last_byte", where.LastByte}};
    if (format == logging::lfRaw) {
        out["first_word"] = where.FirstByte / 4;
        out["last_word"] = where.LastByte / 4;
    } else if (where.FirstLine && where.LastLine) {
        out["first_line"] = *where.FirstLine;
        out["last_line"] = *where.LastLine;
    }
    return out;
}

json PieceRunJson(const logread::TPieceRun& run, uint8_t format) {
    json out = StretchJson(run.Where, format);
    out["first_piece"] = run.FirstPiece;
    out["last_piece"] = run.LastPiece;
    return out;
}

std::string PiecesText(const logread::TPieceRun& run) {
    return run.FirstPiece == run.LastPiece ? "piece " + std::to_string(run.FirstPiece)
                                           : "pieces " + std::to_string(run.FirstPiece) + " to " +
                                                 std::to_string(run.LastPiece);
}

// The lines --verify prints for one file, each starting with its name.
void PrintVerifyHuman(const TVerifyReport& report) {
    const std::string file = Printable(report.File);
    const auto say = [&](const std::string& text) {
        std::printf("%s: %s\n", file.c_str(), text.c_str());
    };
    if (!report.Problem.empty()) {
        say(Printable(report.Problem));
        return;
    }
    const logging::TRecordedChecksums& checksums = *report.Checksums;
    const uint64_t recordBytes = report.RecordBytes;
    const logread::TLogVerification& result = report.Result;
    for (const logread::TPieceRun& run : result.Differing)
        say(PiecesText(run) + (run.FirstPiece == run.LastPiece ? " differs: " : " differ: ") +
            StretchText(run.Where, report.Format));
    if (result.Bytes != recordBytes) {
        std::string line = "the log is " + std::to_string(result.Bytes) + " bytes, " +
                           (result.Bytes < recordBytes ? "shorter than" : "longer than") + " the " +
                           std::to_string(recordBytes) + " its run record says";
        if (result.Unverified)
            line += "; " + PiecesText(*result.Unverified) +
                    " cannot be verified: " + StretchText(result.Unverified->Where, report.Format);
        say(line);
    }
    if (result.NotCovered)
        say(StretchText(*result.NotCovered, report.Format) +
            " are covered by no checksum of its run record");
    if (result.Sha256Matches == false)
        say("its sha256 is " + result.Sha256 + ", its run record says " + *checksums.Sha256);
    const uint64_t pieces = checksums.Pieces.size();
    if (report.Ok()) {
        say("verified: " + std::to_string(pieces) + (pieces == 1 ? " piece" : " pieces") + " of " +
            std::to_string(checksums.PieceBytes) +
            (pieces == 1 ? " bytes matches its run record" : " bytes match its run record") +
            (checksums.Sha256 ? ", and its sha256 " + result.Sha256
                              : " (which keeps no sha256 of the whole log)"));
        return;
    }
    std::vector<std::string> why;
    if (result.PiecesDiffering > 0)
        why.push_back(std::to_string(result.PiecesDiffering) + " of " + std::to_string(pieces) +
                      (pieces == 1 ? " piece" : " pieces") +
                      (result.PiecesDiffering == 1 ? " differs" : " differ"));
    if (result.Unverified) {
        const uint64_t count = result.Unverified->LastPiece - result.Unverified->FirstPiece + 1;
        why.push_back(std::to_string(count) + (count == 1 ? " piece" : " pieces") +
                      " cannot be verified");
    }
    if (result.Sha256Matches == false)
        why.push_back("its sha256 differs");
    if (result.Bytes != recordBytes)
        why.push_back(result.Bytes < recordBytes ? "the log is shorter" : "the log is longer");
    else if (result.NotCovered)
        why.push_back("part of the log is covered by no checksum");
    std::string summary = "does not match its run record: ";
    for (std::size_t index = 0; index < why.size(); ++index)
        summary += (index > 0 ? ", " : "") + why[index];
    say(summary);
}

json VerifyJson(const TVerifyReport& report) {
    json out;
    out["file"] = report.File;
    out["verified"] = report.Ok();
    if (!report.Error.empty()) {
        out["error"] = report.Error;
    } else if (!report.Problem.empty()) {
        out["problem"] = report.Problem;
    } else {
        const logging::TRecordedChecksums& checksums = *report.Checksums;
        const logread::TLogVerification& result = report.Result;
        out["bytes"] = result.Bytes;
        out["record_bytes"] = report.RecordBytes;
        out["piece_bytes"] = checksums.PieceBytes;
        out["pieces"] = checksums.Pieces.size();
        out["pieces_matching"] = result.PiecesMatching;
        out["pieces_differing"] = result.PiecesDiffering;
        json differing = json::array();
        for (const logread::TPieceRun& run : result.Differing)
            differing.push_back(PieceRunJson(run, report.Format));
        out["differing"] = std::move(differing);
        out["unverified"] =
            result.Unverified ? PieceRunJson(*result.Unverified, report.Format) : json(nullptr);
        out["not_covered"] =
            result.NotCovered ? StretchJson(*result.NotCovered, report.Format) : json(nullptr);
        out["sha256"] = result.Sha256.empty() ? json(nullptr) : json(result.Sha256);
        out["record_sha256"] = checksums.Sha256 ? json(*checksums.Sha256) : json(nullptr);
        out["sha256_matches"] = result.Sha256Matches ? json(*result.Sha256Matches) : json(nullptr);
    }
    out["ok"] = report.Ok();
    return out;
}

// Takes the log's write lock for this process, as the logger holds it for a whole run (up to
// its last record write); false while another program holds it, or when it cannot be had.
// Released when the descriptor is closed.
bool TakeWriteLock(int descriptor) {
    for (;;) {
        if (flock(descriptor, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

// The journal beside `logFile`, believed only when it names that log.
logging::TRunJournal JournalOf(const std::string& logFile) {
    logging::TRunJournal journal = logging::ReadRunJournal(logging::RunJournalName(logFile));
    const auto slash = logFile.find_last_of('/');
    const std::string name = slash == std::string::npos ? logFile : logFile.substr(slash + 1);
    if (journal.Present && journal.Error.empty() && journal.LogFile != name)
        journal.Error = logging::RunJournalName(logFile) + ": the journal of another log";
    return journal;
}

// Completes the record of an interrupted run from its log and its journal (markers, checksum
// pieces, how far the log was durable), holding the log's write lock so that no run can write
// the record meanwhile; then removes the journal and the room kept for the record. A message
// for standard error when it will not or cannot; empty when done.
std::string Finish(const TReport& report, int descriptor, logging::TRunJournal& journal) {
    if (!report.Error.empty())
        return "cannot read '" + report.File + "': " + report.Error;
    // Why `record` is none to finish; empty when it is.
    const auto refusal = [&](const logread::TRecordedRun& record) -> std::string {
        if (!record.Present)
            return "'" + report.File + "' has no run record to finish";
        if (!record.Error.empty())
            return "the run record of '" + report.File + "' cannot be read: " + record.Error;
        if (record.State != "recording")
            return "the run record of '" + report.File + "' is already " + record.State +
                   "; left as it is";
        return {};
    };
    if (std::string problem = refusal(Record(report)); !problem.empty())
        return problem;
    if (report.Health != THealth::Interrupted || !TakeWriteLock(descriptor))
        return "'" + report.File + "' is still being written by its run; its record is left alone";
    // Read again under the lock: the run may have completed it since.
    const std::string recordPath = logging::RunRecordName(report.File);
    const logread::TRecordedRun record = logread::ReadRunRecordOfLog(report.File);
    if (std::string problem = refusal(record); !problem.empty())
        return problem;

    logging::TRunRecord figures;
    figures.Ended = platform::LocalTimeAt(report.Modified.tv_sec,
                                          static_cast<int>(report.Modified.tv_nsec / 1000000));
    figures.Words = report.Words;
    figures.Bytes = report.Bytes;
    figures.InvalidWords = report.InvalidWords;
    figures.Gaps = report.Gaps;
    figures.LostWords = report.LostWords;
    figures.LostWordsLowerBound = report.LostWordsLowerBound;
    if (!report.GapsAreLines && !report.FirstGaps.empty())
        figures.FirstGapWord = report.FirstGaps[0];
    figures.RateHz = report.Probe.Settings.RateHz.value_or(0);
    figures.Channels = report.Probe.Channels.value_or(0);
    // The time the samples span (the lost ones too): the run's own clock is gone with it.
    const double wordsPerSecond = figures.RateHz * figures.Channels;
    if (wordsPerSecond > 0)
        figures.DurationSeconds =
            static_cast<double>(report.Words - report.InvalidWords + report.LostWords) /
            wordsPerSecond;
    journal = JournalOf(report.File);
    const bool journalUsable = journal.Present && journal.Entries > 0 &&
                               journal.Error.find("another log") == std::string::npos;
    const std::string text = logging::InterruptedRunRecordJson(record.Json->dump(), figures,
                                                               journalUsable ? &journal : nullptr);
    {
        // Never rewritten in place: a full disk fails the repair and leaves the record whole.
        logging::TRunRecordFile file(recordPath, /*inPlaceWhenFull=*/false);
        if (const int error = file.Write(text); error != 0)
            return "cannot write the run record of '" + report.File + "': " + std::strerror(error);
    }
    // An empty journal is a run that died before its first flush: nothing to keep either.
    struct stat journalStatus {};
    const std::string journalPath = logging::RunJournalName(report.File);
    const bool emptyJournal = lstat(journalPath.c_str(), &journalStatus) == 0 &&
                              S_ISREG(journalStatus.st_mode) && journalStatus.st_size == 0 &&
                              journalStatus.st_uid == geteuid();
    if (journalUsable || (journal.Present && journal.Error.empty()) || emptyJournal)
        logging::RemoveFile(journalPath);
    logging::RemoveRecordRoom(recordPath);
    if (!journalUsable)
        journal = {};
    return {};
}

// `files` with each folder among them replaced by the logs in it (logread::LogsInFolder); a
// folder that cannot be read or holds no log is said on standard error and sets `status`.
std::vector<std::string> LogsOfFolders(const std::vector<std::string>& files, int& status) {
    std::vector<std::string> expanded;
    for (const std::string& file : files) {
        struct stat info {};
        if (stat(file.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            expanded.push_back(file);
            continue;
        }
        std::string error;
        const std::vector<std::string> logs = logread::LogsInFolder(file, error);
        if (!error.empty())
            std::fprintf(stderr, "%s: cannot read '%s': %s\n", ProgramName.data(),
                         Printable(file).c_str(), error.c_str());
        else if (logs.empty())
            std::fprintf(stderr, "%s: no log in '%s'\n", ProgramName.data(),
                         Printable(file).c_str());
        if (logs.empty())
            status = ExitFailure;
        expanded.insert(expanded.end(), logs.begin(), logs.end());
    }
    return expanded;
}

} // namespace

int main(int argc, char** argv) {
    bool asJson = false;
    bool finish = false;
    bool verify = false;
    std::vector<std::string> files;
    platform::TCommandLine line(argc, argv);
    try {
        while (line.Next()) {
            if (line.HelpOrVersion(ProgramName, UsageText))
                return 0;
            if (!line.IsOption()) {
                files.emplace_back(line.Argument());
            } else if (line.Is("--json")) {
                line.NoValue();
                asJson = true;
            } else if (line.Is("--finish")) {
                line.NoValue();
                finish = true;
            } else if (line.Is("--verify")) {
                line.NoValue();
                verify = true;
            } else {
                std::fprintf(
                    stderr, "%s: unknown option '%s'\nTry '%s --help' for more information.\n",
                    ProgramName.data(), Printable(line.Argument()).c_str(), ProgramName.data());
                return ExitUsage;
            }
        }
    } catch (const platform::EUsageError& problem) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", ProgramName.data(),
                     Printable(problem.what()).c_str(), ProgramName.data());
        return ExitUsage;
    }
    if (files.empty() || (finish && (asJson || verify))) {
        std::fprintf(stderr, "%s: expected %s\nTry '%s --help' for more information.\n",
                     ProgramName.data(),
                     finish   ? "LOG... without --json or --verify"
                     : verify ? "LOG..."
                              : "FILE...",
                     ProgramName.data());
        return ExitUsage;
    }
    int status = 0;
    // A folder stands for the logs in it; --finish completes only the logs it is named.
    if (!finish)
        files = LogsOfFolders(files, status);
    if (verify) {
        for (const std::string& file : files) {
            const TVerifyReport report = VerifyFile(file);
            if (!report.Error.empty())
                std::fprintf(stderr, "%s: cannot read '%s': %s\n", ProgramName.data(),
                             Printable(file).c_str(), report.Error.c_str());
            if (asJson)
                std::printf("%s\n", VerifyJson(report)
                                        .dump(-1, ' ', false, json::error_handler_t::replace)
                                        .c_str());
            else if (report.Error.empty())
                PrintVerifyHuman(report);
            if (!report.Ok())
                status = ExitFailure;
        }
        std::fflush(stdout);
        return status;
    }
    bool first = true;
    for (const std::string& file : files) {
        int descriptor = -1;
        const TReport report = Inspect(file, descriptor);
        if (finish) {
            logging::TRunJournal journal;
            const std::string problem = Finish(report, descriptor, journal);
            if (problem.empty()) {
                std::printf("%s: run record completed from the log: state failed (interrupted), "
                            "%llu words, %llu gaps, %llu lost samples\n",
                            Printable(file).c_str(), static_cast<unsigned long long>(report.Words),
                            static_cast<unsigned long long>(report.Gaps),
                            static_cast<unsigned long long>(report.LostWords));
                if (journal.Durable)
                    std::printf("%s: from its journal: %zu markers, %zu checksum pieces; the log "
                                "was on the disk up to byte %llu (word %llu) at %s\n",
                                Printable(file).c_str(), journal.Markers.size(),
                                journal.Pieces.size(),
                                static_cast<unsigned long long>(journal.Durable->Bytes),
                                static_cast<unsigned long long>(journal.Durable->Words),
                                Printable(journal.DurableTime).c_str());
                if (!journal.Error.empty())
                    std::fprintf(stderr, "%s: %s; the lines before it were used\n",
                                 ProgramName.data(), Printable(journal.Error).c_str());
            } else {
                std::fprintf(stderr, "%s: %s\n", ProgramName.data(), Printable(problem).c_str());
                status = ExitFailure;
            }
        } else {
            if (!report.Error.empty())
                std::fprintf(stderr, "%s: cannot read '%s': %s\n", ProgramName.data(),
                             Printable(file).c_str(), report.Error.c_str());
            if (asJson) {
                // Names and marker texts are the system's and the user's bytes: not always UTF-8.
                std::printf(
                    "%s\n",
                    ToJson(report).dump(-1, ' ', false, json::error_handler_t::replace).c_str());
            } else if (report.Error.empty()) {
                if (!first)
                    std::printf("\n");
                PrintHuman(report);
            }
            if (!InfoOf(report.Health).Ok)
                status = ExitFailure;
        }
        if (descriptor >= 0)
            close(descriptor);
        first = false;
    }
    std::fflush(stdout);
    return status;
}
