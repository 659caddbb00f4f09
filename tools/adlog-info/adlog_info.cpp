// adlog-info: what a log holds and whether it is healthy: its format and settings, how long it
// runs, its words, invalid words and gaps, and whether its run record agrees with it.

#include "adlog_version.h"
#include "board/input_ranges.h"
#include "logging/log_format.h"
#include "logging/run_record.h"
#include "logread/log_settings.h"
#include "logread/raw_scan.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using nlohmann::json;

constexpr std::string_view ProgramName = "adlog-info";
constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;
constexpr std::size_t GapsShown = 5;
constexpr std::size_t ReadSize = 4u << 20;

const char UsageText[] =
    "Usage: adlog-info [--json] FILE...\n"
    "\n"
    "Tells for each log (raw or text) its format, the run's settings (from the run record\n"
    "FILE.json, else from the name), duration, sweeps, words, invalid words and gaps, and\n"
    "whether the run record agrees with the file.\n"
    "\n"
    "  --json      one JSON object per file and line, keys as in the run record\n"
    "  --help      show this text\n"
    "  --version   show the version\n"
    "\n"
    "Run records and HDF5 files among the FILEs get one line each and are passed over.\n"
    "\n"
    "Exit status: 0 when every file is a log that agrees with its record (or has none),\n"
    "1 when one is empty, damaged, not a log, cannot be read or disagrees with its record,\n"
    "2 for usage errors.\n";

// What was found in one file.
struct TReport {
    std::string File;
    std::string Error; // set when the file could not be read
    bool IsLog = false;
    std::string NotLogReason;
    // Not a log, and not meant to be one: a run record or an HDF5 export beside the logs. Told
    // in one line and passed over.
    std::string Companion;
    bool Empty = false;
    std::string Damage; // a log whose end is not whole: why
    std::optional<uint8_t> Format;
    logread::TLogSettings Settings;
    std::optional<uint32_t> Channels;
    bool ChannelsGuessed = false;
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
    // The run record.
    bool HasRecord = false;
    std::string RecordError;
    std::string RecordState;
    std::string RecordReason;
    bool RecordCompared = false;
    json Differences = json::array();
};

bool ReadChunk(int descriptor, std::vector<uint8_t>& buffer, std::size_t& count) {
    count = 0;
    while (count < buffer.size()) {
        ssize_t got = read(descriptor, buffer.data() + count, buffer.size() - count);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (got == 0)
            break;
        count += static_cast<std::size_t>(got);
    }
    return true;
}

void ScanRaw(int descriptor, std::vector<uint8_t>& chunk, std::size_t count, TReport& report) {
    if (!report.Channels) {
        report.Channels = logread::GuessChannels(chunk.data(), count);
        report.ChannelsGuessed = report.Channels.has_value();
    }
    const uint32_t channels = report.Channels.value_or(16);
    logread::TRawScanner scanner(channels);
    std::vector<logread::TRawGap> gaps;
    for (;;) {
        scanner.Feed(chunk.data(), count, nullptr, gaps);
        for (const logread::TRawGap& gap : gaps) {
            if (report.FirstGaps.size() < GapsShown)
                report.FirstGaps.push_back(gap.Word);
        }
        gaps.clear();
        if (count < chunk.size())
            break;
        if (!ReadChunk(descriptor, chunk, count)) {
            report.Error = std::strerror(errno);
            return;
        }
    }
    scanner.Finish(gaps);
    for (const logread::TRawGap& gap : gaps) {
        if (report.FirstGaps.size() < GapsShown)
            report.FirstGaps.push_back(gap.Word);
    }
    const logread::TRawTotals& totals = scanner.Totals();
    report.Words = totals.Words;
    report.InvalidWords = totals.InvalidWords;
    report.Gaps = totals.Gaps;
    report.LostWords = totals.LostWords;
    report.LostWordsLowerBound = totals.LostWordsLowerBound;
    report.Sweeps = totals.Sweeps;
    report.IncompleteSweeps = totals.IncompleteSweeps;

    // A raw log is whole words, mostly valid, that fall into sweeps of its channel count.
    const uint64_t valid = totals.Words - totals.InvalidWords;
    if (totals.Words == 0 && totals.TrailingBytes != 0) {
        report.NotLogReason = "shorter than one sample word";
    } else if (totals.Words > 0 && totals.InvalidWords * 2 > totals.Words) {
        report.NotLogReason = "most of its words are invalid";
    } else if (valid > 0 && totals.Sweeps * channels * 2 < valid) {
        report.NotLogReason = "its words do not follow the channel order of a raw log";
    } else {
        report.IsLog = true;
        // The whole words are counted; the bytes after them are a damaged end.
        if (totals.TrailingBytes != 0)
            report.Damage =
                std::to_string(totals.TrailingBytes) + " bytes after the last whole 32-bit word";
    }
}

void ScanText(int descriptor, std::vector<uint8_t>& chunk, std::size_t count,
              logread::TTextLog format, TReport& report) {
    logread::TTextScanner scanner(format, GapsShown);
    for (;;) {
        scanner.Feed(std::string_view(reinterpret_cast<const char*>(chunk.data()), count));
        if (count < chunk.size())
            break;
        if (!ReadChunk(descriptor, chunk, count)) {
            report.Error = std::strerror(errno);
            return;
        }
    }
    scanner.Finish();
    const logread::TTextTotals& totals = scanner.Totals();
    report.Words = totals.Words;
    report.InvalidWords = totals.InvalidWords;
    report.Gaps = totals.Gaps;
    report.LostWords = totals.LostWords;
    report.LostWordsLowerBound = totals.LostWordsLowerBound;
    report.FirstGaps = totals.FirstGapLines;
    report.GapsAreLines = true;
    if (totals.BadLines > 0) {
        report.NotLogReason = std::to_string(totals.BadLines) + " lines do not have the " +
                              std::string(logging::LogFormatDisplayName(*report.Format)) + " shape";
    } else {
        report.IsLog = true;
        if (totals.TrailingBytes != 0)
            report.Damage = "its last line is cut off (" + std::to_string(totals.TrailingBytes) +
                            " bytes without a line end)";
    }
}

void CompareWithRecord(TReport& report) {
    const std::string recordPath = logging::RunRecordName(report.File);
    std::string error;
    const std::optional<std::string> text = logread::ReadRunRecordText(recordPath, error);
    if (!text && error.empty())
        return;
    report.HasRecord = true;
    if (!text) {
        report.RecordError = error.substr(recordPath.size() + 2); // the reason, without the name
        return;
    }
    const json record = json::parse(*text, nullptr, false);
    if (!logread::IsRunRecord(record)) {
        report.RecordError = "not a run record";
        return;
    }
    if (auto state = record.find("state"); state != record.end() && state->is_string())
        report.RecordState = state->get<std::string>();
    if (auto reason = record.find("reason"); reason != record.end() && reason->is_string())
        report.RecordReason = reason->get<std::string>();
    if (report.RecordState == "recording")
        return; // the log is still growing: nothing to hold it to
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
    for (const TFigure& figure : figures) {
        auto it = record.find(figure.Key);
        if (it == record.end() || it->is_null())
            continue;
        if (!it->is_number_unsigned() || it->get<uint64_t>() != figure.FileValue) {
            report.Differences.push_back(
                json{{"key", figure.Key}, {"file", figure.FileValue}, {"record", *it}});
        }
    }
    if (auto it = record.find("log_format");
        it != record.end() && it->is_object() && report.Format) {
        auto code = it->find("code");
        if (code != it->end() && code->is_number_unsigned() &&
            code->get<unsigned>() != *report.Format) {
            report.Differences.push_back(
                json{{"key", "log_format"}, {"file", *report.Format}, {"record", *code}});
        }
    }
}

// A run record or an HDF5 file among the arguments (`adlog-info *` in a log folder).
bool IdentifyCompanion(const std::string& file, const std::vector<uint8_t>& chunk,
                       std::size_t count, TReport& report) {
    static constexpr char Hdf5Signature[] = "\x89HDF\r\n\x1a\n";
    if (count >= 8 && std::memcmp(chunk.data(), Hdf5Signature, 8) == 0) {
        report.Companion = "an HDF5 file (adlog-convert hdf5 writes these), not a log";
        return true;
    }
    if (!file.ends_with(".json") || count == chunk.size())
        return false;
    const json record =
        json::parse(chunk.begin(), chunk.begin() + static_cast<long>(count), nullptr, false);
    if (!logread::IsRunRecord(record))
        return false;
    std::string line = "the run record of ";
    auto text = [&](const char* key) {
        auto it = record.find(key);
        return it != record.end() && it->is_string() ? it->get<std::string>() : std::string("?");
    };
    line += "'" + text("log_file") + "', state " + text("state");
    if (auto reason = record.find("reason"); reason != record.end() && reason->is_string())
        line += " (" + reason->get<std::string>() + ")";
    report.Companion = line;
    return true;
}

TReport Inspect(const std::string& file) {
    TReport report;
    report.File = file;
    int descriptor = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (descriptor < 0 || fstat(descriptor, &status) != 0) {
        report.Error = std::strerror(errno);
        if (descriptor >= 0)
            close(descriptor);
        return report;
    }
    struct Closer {
        int Descriptor;
        ~Closer() { close(Descriptor); }
    } closer{descriptor};
    if (S_ISDIR(status.st_mode)) {
        report.Error = std::strerror(EISDIR);
        return report;
    }
    posix_fadvise(descriptor, 0, 0, POSIX_FADV_SEQUENTIAL);
    report.Settings = logread::SettingsForLog(file);
    report.Channels = report.Settings.Channels;

    std::vector<uint8_t> chunk(ReadSize);
    std::size_t count = 0;
    if (!ReadChunk(descriptor, chunk, count)) {
        report.Error = std::strerror(errno);
        return report;
    }
    if (count == 0) {
        report.Empty = true;
        return report;
    }
    if (IdentifyCompanion(file, chunk, count, report))
        return report;
    const logread::TTextLog text = logread::TextLogFromStart(
        std::string_view(reinterpret_cast<const char*>(chunk.data()), count));
    report.Format = logread::LogFormatCode(text);
    if (text == logread::TTextLog::None) {
        ScanRaw(descriptor, chunk, count, report);
    } else {
        ScanText(descriptor, chunk, count, text, report);
    }
    if (!report.Error.empty())
        return report;
    struct stat after {};
    report.Bytes = fstat(descriptor, &after) == 0 ? static_cast<uint64_t>(after.st_size) : 0;
    if (!report.IsLog)
        report.Format.reset();
    CompareWithRecord(report);
    return report;
}

std::optional<double> DurationSeconds(const TReport& report) {
    const auto& settings = report.Settings;
    if (!settings.RateHz || *settings.RateHz <= 0 || !report.Channels || *report.Channels == 0)
        return std::nullopt;
    return static_cast<double>(report.Words) / (*settings.RateHz * *report.Channels);
}

bool Healthy(const TReport& report) {
    if (!report.Companion.empty())
        return true;
    return report.Error.empty() && report.IsLog && report.Damage.empty() &&
           report.RecordError.empty() && report.Differences.empty();
}

// One word for what the file is.
std::string Verdict(const TReport& report) {
    if (!report.Error.empty())
        return "unreadable";
    if (!report.Companion.empty())
        return "not a log file";
    if (report.Empty)
        return "empty";
    if (!report.IsLog)
        return "not a log";
    if (!report.Damage.empty())
        return "damaged";
    if (!report.RecordError.empty() || !report.Differences.empty())
        return "disagrees with its record";
    return "healthy";
}

std::string_view SourceName(logread::TSettingsSource source) {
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
    json out;
    out["file"] = report.File;
    if (!report.Error.empty()) {
        out["error"] = report.Error;
        out["ok"] = false;
        return out;
    }
    out["verdict"] = Verdict(report);
    if (!report.Companion.empty()) {
        out["is_log"] = false;
        out["what"] = report.Companion;
        out["ok"] = true;
        return out;
    }
    out["is_log"] = report.IsLog;
    if (report.Empty)
        out["not_log_reason"] = "empty";
    else if (!report.IsLog)
        out["not_log_reason"] = report.NotLogReason;
    if (!report.Damage.empty())
        out["damage"] = report.Damage;
    if (report.Format)
        out["log_format"] =
            json{{"code", *report.Format}, {"name", logging::LogFormatName(*report.Format)}};
    else
        out["log_format"] = nullptr;
    const auto& settings = report.Settings;
    out["settings_from"] = SourceName(settings.Source);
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
    out["channels"] = report.Channels ? json(*report.Channels) : json(nullptr);
    out["channels_guessed"] = report.ChannelsGuessed;
    out["started"] = settings.Started.empty() ? json(nullptr) : json(settings.Started);
    const std::optional<double> duration = DurationSeconds(report);
    out["duration_s"] = duration ? json(*duration) : json(nullptr);
    out["bytes"] = report.Bytes;
    out["words"] = report.Words;
    out["invalid_words"] = report.InvalidWords;
    out["gaps"] = report.Gaps;
    out["lost_words"] = report.LostWords;
    out["lost_words_lower_bound"] = report.LostWordsLowerBound;
    out[report.GapsAreLines ? "first_gap_lines" : "first_gap_words"] = report.FirstGaps;
    json markers = json::array();
    for (const logread::TLogMarker& marker : settings.Markers)
        markers.push_back({{"position", marker.Position},
                           {"seconds", marker.Seconds},
                           {"time", marker.Time},
                           {"text", marker.Text}});
    out["markers"] = std::move(markers);
    out["sweeps"] = report.Sweeps ? json(*report.Sweeps) : json(nullptr);
    out["incomplete_sweeps"] =
        report.IncompleteSweeps ? json(*report.IncompleteSweeps) : json(nullptr);
    json record;
    record["present"] = report.HasRecord;
    if (!report.RecordError.empty())
        record["error"] = report.RecordError;
    if (!report.RecordState.empty())
        record["state"] = report.RecordState;
    if (!report.RecordReason.empty())
        record["reason"] = report.RecordReason;
    record["compared"] = report.RecordCompared;
    record["agrees"] = report.RecordCompared ? json(report.Differences.empty()) : json(nullptr);
    record["differences"] = report.Differences;
    out["record"] = record;
    out["ok"] = Healthy(report);
    return out;
}

std::string Number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

void PrintHuman(const TReport& report) {
    std::printf("%s\n", report.File.c_str());
    auto line = [](const char* label, const std::string& value) {
        std::printf("  %-15s %s\n", label, value.c_str());
    };
    if (!report.Companion.empty()) {
        line("format:", report.Companion);
        return;
    }
    if (report.Empty) {
        line("format:", "empty (no bytes at all)");
    } else if (!report.IsLog) {
        line("format:", "not a log (" + report.NotLogReason + ")");
    } else {
        line("format:",
             std::string(logging::LogFormatDisplayName(*report.Format)) + " (" + std::to_string(*report.Format) + ")");
    }
    const auto& settings = report.Settings;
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
    if (report.Channels)
        line("channels:", std::to_string(*report.Channels) +
                              (report.ChannelsGuessed ? " (guessed from the words)" : ""));
    if (!settings.Started.empty())
        line("started:", settings.Started);
    if (const std::optional<double> duration = DurationSeconds(report))
        line("duration:", Number(*duration) + " s");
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
        line("damaged:", report.Damage + "; the words before them are counted");
    line("lost samples:",
         std::to_string(report.LostWords) + (report.LostWordsLowerBound ? " (at least)" : ""));
    // One line each: where in the log (word, and sweep when the channels are known), when, what.
    for (const logread::TLogMarker& marker : settings.Markers) {
        std::string where = "word " + std::to_string(marker.Position);
        if (report.Channels && *report.Channels > 0)
            where += " (sweep " + std::to_string(marker.Position / *report.Channels) + ")";
        line("marker:", where + ", " + Number(marker.Seconds) + " s, " + marker.Time +
                            (marker.Text.empty() ? "" : ": " + marker.Text));
    }
    std::string record;
    if (!report.HasRecord) {
        record = "none";
    } else if (!report.RecordError.empty()) {
        record = report.RecordError;
    } else if (!report.RecordCompared) {
        record = "state recording: the run is still going, or ended without completing its "
                 "record; not compared";
    } else if (report.Differences.empty()) {
        record = "state " + report.RecordState +
                 (report.RecordReason.empty() ? "" : " (" + report.RecordReason + ")") +
                 ", agrees with the file";
    } else {
        record = "DISAGREES:";
        for (const json& difference : report.Differences) {
            record += " " + difference["key"].get<std::string>() + " " + difference["file"].dump() +
                      " in the file, " + difference["record"].dump() + " in the record;";
        }
        record.pop_back();
    }
    line("run record:", record);
}

} // namespace

int main(int argc, char** argv) {
    bool asJson = false;
    std::vector<std::string> files;
    bool optionsEnded = false;
    for (int index = 1; index < argc; ++index) {
        std::string_view argument = argv[index];
        if (optionsEnded || argument == "-" || !argument.starts_with("-")) {
            files.emplace_back(argument);
        } else if (argument == "--") {
            optionsEnded = true;
        } else if (argument == "--json") {
            asJson = true;
        } else if (argument == "--help" || argument == "-h") {
            std::fputs(UsageText, stdout);
            return 0;
        } else if (argument == "--version") {
            std::printf("%s %s\n", ProgramName.data(), ADLOG_VERSION);
            return 0;
        } else {
            std::fprintf(stderr, "%s: unknown option '%s'\nTry '%s --help' for more information.\n",
                         ProgramName.data(), argv[index], ProgramName.data());
            return ExitUsage;
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "%s: expected FILE...\nTry '%s --help' for more information.\n",
                     ProgramName.data(), ProgramName.data());
        return ExitUsage;
    }
    int status = 0;
    bool first = true;
    for (const std::string& file : files) {
        const TReport report = Inspect(file);
        if (!report.Error.empty())
            std::fprintf(stderr, "%s: cannot read '%s': %s\n", ProgramName.data(), file.c_str(),
                         report.Error.c_str());
        if (asJson) {
            std::printf("%s\n", ToJson(report).dump().c_str());
        } else if (report.Error.empty()) {
            if (!first)
                std::printf("\n");
            PrintHuman(report);
        }
        first = false;
        if (!Healthy(report))
            status = ExitFailure;
    }
    std::fflush(stdout);
    return status;
}
