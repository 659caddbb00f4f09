/*
 * Gathers a log's settings from the run record beside it and from its file name, and tells how its
 * run stands. ReadRunRecordText loads the JSON under a size limit, ParseRunRecord turns it into a
 * TRecordedRun, and SettingsForLog fills the gaps from SettingsFromName. A record that cannot be
 * used says why in Error, and its settings are then passed over in favour of the name's. Faulty
 * checksums are told apart in ChecksumsError and leave the settings usable. The run's standing
 * joins the record's state with whether a writer still holds the file's lock.
 */
#include "logread/log_settings.h"
#include "board/sample_word.h"

#include "board/input_ranges.h"
#include "logging/log_checksum.h"
#include "logging/log_format.h"
#include "logging/run_record.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace logread {

namespace {

std::string_view BaseName(std::string_view path) {
    // The result points into `path`, and is empty when the path ends in a slash.
    const auto slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// An index the range table does not know is kept, and the full scale is then left as it was.
void SetRange(TLogSettings& settings, int64_t index) {
    settings.RangeIndex = index;
    if (const board::TInputRange* range = board::FindInputRange(index))
        settings.FullScaleVolts = range->FullScaleVolts;
}

// `digits` lower-case hex digits.
bool IsHex(const nlohmann::json& value, std::size_t digits) {
    if (!value.is_string())
        return false;
    // is_string must come first, as get_ref throws on another type.
    const std::string& text = value.get_ref<const std::string&>();
    return text.size() == digits && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The record's "checksums" as the logger writes them; why not, when they are not.
void ReadChecksums(const nlohmann::json& record, TRecordedRun& run) {
    // Missing or null checksums are no error: neither Checksums nor ChecksumsError is set.
    const auto it = record.find("checksums");
    if (it == record.end() || it->is_null())
        return;
    const nlohmann::json& sums = *it;
    // A missing key reads as null, which the type checks below refuse, except for sha256, where
    // null is allowed. `none` is static so that the returned reference outlives the call.
    const auto field = [&](const char* key) -> const nlohmann::json& {
        static const nlohmann::json none;
        const auto found = sums.find(key);
        return found == sums.end() ? none : *found;
    };
    logging::TRecordedChecksums checksums;
    // The first check that fails names the error. Names declared in the conditions stay in scope
    // down the chain, so the last branch uses `bytes`, `pieces`, `whole` and `size` knowing their
    // types. A piece_bytes of 0 is refused because it is a divisor below.
    if (!sums.is_object()) {
        run.ChecksumsError = "its checksums are not an object";
    } else if (const auto& bytes = field("piece_bytes");
               !bytes.is_number_unsigned() || bytes.get<uint64_t>() == 0) {
        run.ChecksumsError = "its piece_bytes is not a positive whole number";
    } else if (const auto& hash = field("piece_hash");
               !hash.is_string() || hash.get<std::string>() != logging::PieceHashName) {
        run.ChecksumsError =
            "its piece_hash is not \"" + std::string(logging::PieceHashName) + "\"";
    } else if (const auto& pieces = field("pieces"); !pieces.is_array()) {
        run.ChecksumsError = "its pieces are not a list";
    } else if (const auto& whole = field("sha256"); !whole.is_null() && !IsHex(whole, 64)) {
        run.ChecksumsError = "its sha256 is not 64 lower-case hex digits";
    } else if (const auto size = record.find("bytes");
               size == record.end() || !size->is_number_unsigned()) {
        run.ChecksumsError = "it does not say the log's bytes";
    } else {
        checksums.PieceBytes = bytes.get<uint64_t>();
        const uint64_t logBytes = size->get<uint64_t>();
        if (!whole.is_null())
            checksums.Sha256 = whole.get<std::string>();
        for (const nlohmann::json& piece : pieces) {
            if (!IsHex(piece, 16)) {
                // Pieces are counted from 0: when the third is bad, two are stored and the text
                // says piece 2.
                run.ChecksumsError = "its piece " + std::to_string(checksums.Pieces.size()) +
                                     " is not 16 lower-case hex digits";
                return;
            }
            checksums.Pieces.push_back(piece.get<std::string>());
        }
        // Every piece lies in the log; with the whole log's hash, every piece of it is there
        // (without, those of its start that were known).
        const uint64_t count = checksums.Pieces.size();
        // Rounds up without first adding to logBytes, which could overflow. A log of 2500 bytes in
        // pieces of 1000 has 2 + 1 = 3; with a sha256 exactly 3 must be listed, without one 0 to
        // 3.
        const uint64_t fit =
            logBytes / checksums.PieceBytes + (logBytes % checksums.PieceBytes != 0 ? 1 : 0);
        if (checksums.Sha256 ? count != fit : count > fit) {
            run.ChecksumsError = "it lists " + std::to_string(count) + " pieces of " +
                                 std::to_string(checksums.PieceBytes) + " bytes for a log of " +
                                 std::to_string(logBytes) + " bytes";
            return;
        }
        // Both are set together and only after all checks, so Checksums never holds a partly
        // checked list.
        run.Checksums = std::move(checksums);
        run.ChecksummedBytes = logBytes;
    }
}

} // namespace

std::optional<uint8_t> LogFormatFromName(std::string_view path) {
    // A name that is nothing but a suffix does not count, so SettingsFromName has something left
    // after cutting the suffix off. The first match in the table wins.
    const std::string_view name = BaseName(path);
    for (const logging::TLogFormatInfo& format : logging::LogFormats())
        if (!format.Suffix.empty() && name.size() > format.Suffix.size() &&
            name.ends_with(format.Suffix))
            return format.Code;
    return std::nullopt;
}

TRunStanding RunStanding(const TRecordedRun& record, bool writerHolds) {
    // A record that cannot be read, or belongs to another log, counts as none.
    if (!record.Present || !record.Error.empty())
        return TRunStanding::NoRecord;
    // The state alone cannot tell a live run from one whose writer is gone, since both say
    // "recording"; the lock decides.
    if (record.State == "recording")
        return writerHolds ? TRunStanding::Recording : TRunStanding::Interrupted;
    if (record.State == "complete")
        return TRunStanding::Complete;
    // A failed run with this one reason is reported as interrupted, the same as one found without
    // its writer.
    if (record.State == "failed")
        return record.Reason == logging::InterruptedRunReason ? TRunStanding::Interrupted
                                                              : TRunStanding::Failed;
    // A state not named above is treated like a missing record.
    return TRunStanding::NoRecord;
}

std::string_view RunStandingWord(TRunStanding standing) {
    switch (standing) {
    case TRunStanding::Recording:
        return "recording";
    case TRunStanding::Complete:
        return "complete";
    case TRunStanding::Failed:
        return "failed";
    case TRunStanding::Interrupted:
        return "interrupted";
    case TRunStanding::NoRecord:
        break;
    }
    return "no record";
}

// Tries a shared lock without waiting; getting it means that no other open of the file holds an
// exclusive one, and it is given back at once. flock locks belong to the open file, so
// `descriptor` must not be a duplicate of the writer's: the try would convert the writer's own
// lock and then drop it.
bool LogWriterHolds(int descriptor) {
    for (;;) {
        if (::flock(descriptor, LOCK_SH | LOCK_NB) == 0) {
            ::flock(descriptor, LOCK_UN);
            return false;
        }
        // EINTR says nothing about the lock, so the try is repeated; other errors count as held.
        if (errno != EINTR)
            return true;
    }
}

TRunStanding RunStandingNow(const std::string& logPath, int descriptor, TRecordedRun* record) {
    // The lock is asked before the record is read. The other way round, a writer finishing in
    // between could leave "recording" in hand with the lock already free, and a completed run
    // would pass for interrupted.
    const bool writerHolds = LogWriterHolds(descriptor);
    TRecordedRun read = ReadRunRecordOfLog(logPath);
    const TRunStanding standing = RunStanding(read, writerHolds);
    if (record)
        *record = std::move(read);
    return standing;
}

// An empty list with `error` empty means the folder was opened and no logs were found in it.
std::vector<std::string> LogsInFolder(const std::string& directory, std::string& error) {
    error.clear();
    std::vector<std::string> logs;
    DIR* folder = ::opendir(directory.c_str());
    if (!folder) {
        error = std::strerror(errno);
        return logs;
    }
    const std::string prefix = directory.ends_with('/') ? directory : directory + "/";
    while (const dirent* entry = ::readdir(folder)) {
        const std::string_view name = entry->d_name;
        // The dot test also drops "." and "..".
        if (name.starts_with('.') || !LogFormatFromName(name))
            continue;
        const std::string path = prefix + std::string(name);
        struct stat info {};
        // stat follows links, so a link to a regular file is listed. An entry that has vanished or
        // cannot be examined is skipped without an error.
        if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            logs.push_back(path);
    }
    ::closedir(folder);
    // readdir promises no order. Names of the shape SettingsFromName reads begin with the date and
    // time, so those come out oldest first.
    std::sort(logs.begin(), logs.end());
    return logs;
}

// A name ending in "_030405 2.5E3 Hz @ 4D (2)" gives 2500 Hz, range 4 and differential inputs; the
// number in brackets is matched but not used. Either the whole name fits or nothing is set, the
// format included.
TLogSettings SettingsFromName(std::string_view path) {
    // The rate is the logger's general float text: digits, sign, point, exponent ("1E-5").
    static const std::regex shape(
        R"(^(\d{4})(\d{2})(\d{2})_(\d{2})(\d{2})(\d{2}) ([-+0-9.Ee]+) Hz @ (\d+)(D?)( \(\d+\))?$)");
    TLogSettings settings;
    // The name without a format's suffix (the format table's), or as it is.
    std::string name(BaseName(path));
    const std::optional<uint8_t> format = LogFormatFromName(name);
    // The shape is anchored at both ends, so a known suffix has to go first.
    if (format)
        name.resize(name.size() - logging::LogFileSuffix(*format).size());
    // The groups point into `name`, which must not change while they are read.
    std::smatch match;
    if (!std::regex_match(name, match, shape))
        return settings;
    // `end` points into the text, which must outlive the check.
    const std::string rateText = match[7].str();
    char* end = nullptr;
    errno = 0;
    const double rate = std::strtod(rateText.c_str(), &end);
    // The pattern admits any mix of its characters, such as "1-2", where strtod stops at the
    // second sign; a rate too large or too small for a double is refused too.
    if (*end != '\0' || errno == ERANGE)
        return settings;
    // On overflow strtoull returns its largest value, which the limit below then catches.
    const unsigned long long range = std::strtoull(match[8].str().c_str(), nullptr, 10);
    if (range > 0xFFFFFFFFull)
        return settings;

    // Source is set only now, after the last check, since SettingsForLog hands these settings on
    // as they are.
    settings.Source = TSettingsSource::Name;
    settings.RateHz = rate;
    SetRange(settings, static_cast<int64_t>(range));
    // Group 9 is "D" or empty, so a name that fits always says which of the two it is.
    settings.Differential = match[9].length() == 1;
    settings.LogFormat = format;
    // The digits are regrouped as text, with no check against the calendar.
    settings.Started = match[1].str() + "-" + match[2].str() + "-" + match[3].str() + "T" +
                       match[4].str() + ":" + match[5].str() + ":" + match[6].str();
    return settings;
}

// Whatever follows the slash is accepted, so the schema's version does not matter here.
bool IsRunRecord(const nlohmann::json& value) {
    if (!value.is_object())
        return false;
    const auto schema = value.find("schema");
    return schema != value.end() && schema->is_string() &&
           schema->get<std::string>().starts_with("adlog-run/");
}

// No text with an empty `error` means that there is no such file; other failures fill `error`,
// starting with the path and ": ", which ReadRunRecord relies on.
std::optional<std::string> ReadRunRecordText(const std::string& recordPath, std::string& error) {
    error.clear();
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and O_NOCTTY
    // keeps a terminal from becoming the controlling one. Both matter because the kind of file is
    // checked only afterwards.
    const int file = ::open(recordPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file < 0) {
        if (errno != ENOENT)
            error = recordPath + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // Closes the descriptor on every return below.
    struct TCloser {
        int File;
        ~TCloser() { ::close(File); }
    } closer{file};
    // Asked of the descriptor, not the path, so the file checked is the file read.
    struct stat info {};
    if (::fstat(file, &info) != 0) {
        error = recordPath + ": " + std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode)) {
        error = recordPath + ": not a regular file";
        return std::nullopt;
    }
    // Turns down a large file before reading; the loop checks again, because the file may grow.
    if (static_cast<uint64_t>(info.st_size) > MaxRunRecordBytes) {
        error = recordPath + ": too large for a run record";
        return std::nullopt;
    }
    // Read to the end, not to the size seen: the record may be replaced while it is read.
    std::string text;
    char block[4096];
    for (;;) {
        const ssize_t got = ::read(file, block, sizeof block);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = recordPath + ": " + std::strerror(errno);
            return std::nullopt;
        }
        if (got == 0)
            return text;
        // Tested before the append, so the text never exceeds the limit.
        if (text.size() + static_cast<std::size_t>(got) > MaxRunRecordBytes) {
            error = recordPath + ": too large for a run record";
            return std::nullopt;
        }
        text.append(block, static_cast<std::size_t>(got));
    }
}

TRecordedRun ParseRunRecord(std::string_view text) {
    TRecordedRun run;
    // Set before parsing: a record that is there but unusable is Present with an Error, unlike a
    // missing one.
    run.Present = true;
    // The last argument turns exceptions off, so bad JSON, an empty text included, comes back as a
    // discarded value.
    auto json = std::make_shared<nlohmann::json>(nlohmann::json::parse(text, nullptr, false));
    const nlohmann::json& record = *json;
    if (record.is_discarded() || !record.is_object()) {
        run.Error = "not a JSON object";
        return run;
    }
    if (!IsRunRecord(record)) {
        run.Error = "not a run record";
        return run;
    }
    // Leaves `out` as it was when the key is missing or not a string.
    auto readText = [&](const char* key, std::string& out) {
        if (auto it = record.find(key); it != record.end() && it->is_string())
            out = it->get<std::string>();
    };
    readText("state", run.State);
    readText("reason", run.Reason);
    readText("log_file", run.LogFile);

    TLogSettings& settings = run.Settings;
    settings.Source = TSettingsSource::Record;
    if (auto it = record.find("log_format"); it != record.end() && it->is_object()) {
        if (auto code = it->find("code"); code != it->end() && code->is_number_unsigned())
            settings.LogFormat = static_cast<uint8_t>(code->get<unsigned>());
    }
    if (auto it = record.find("rate_hz"); it != record.end() && it->is_number())
        settings.RateHz = it->get<double>();
    if (auto it = record.find("range"); it != record.end() && it->is_object()) {
        if (auto index = it->find("index"); index != it->end() && index->is_number_integer())
            SetRange(settings, index->get<int64_t>());
        // Read after SetRange, so the voltage written in the record wins over the range table's.
        if (auto volts = it->find("full_scale_volts"); volts != it->end() && volts->is_number())
            settings.FullScaleVolts = volts->get<double>();
    }
    if (auto it = record.find("differential"); it != record.end() && it->is_boolean())
        settings.Differential = it->get<bool>();
    // A count no log can have (odd, 0, above 16) is no knowledge: the words then tell.
    if (auto it = record.find("channels"); it != record.end() && it->is_number_unsigned()) {
        const uint64_t channels = it->get<uint64_t>();
        if (board::ValidChannelCount(channels))
            settings.Channels = static_cast<uint32_t>(channels);
    }
    if (auto it = record.find("markers"); it != record.end() && it->is_array()) {
        // A marker without a position is no marker; the other fields may be missing.
        for (const nlohmann::json& entry : *it) {
            if (!entry.is_object())
                continue;
            const auto position = entry.find("position");
            // Negative and fractional positions are refused here as well.
            if (position == entry.end() || !position->is_number_unsigned())
                continue;
            TLogMarker marker;
            marker.Position = position->get<uint64_t>();
            if (auto seconds = entry.find("seconds");
                seconds != entry.end() && seconds->is_number())
                marker.Seconds = seconds->get<double>();
            if (auto time = entry.find("time"); time != entry.end() && time->is_string())
                marker.Time = time->get<std::string>();
            if (auto text = entry.find("text"); text != entry.end() && text->is_string())
                marker.Text = text->get<std::string>();
            settings.Markers.push_back(std::move(marker));
        }
    }
    readText("started", settings.Started);
    // When no description comes back, the channel details and the session stay empty and the rest
    // of the record still counts.
    if (const auto description = logging::RunDescriptionFromJson(record, /*strict=*/false)) {
        settings.ChannelsInfo = description->Channels;
        settings.Session = description->Session;
    }
    // A fault in the checksums goes to ChecksumsError, not Error, so it does not cost the
    // settings.
    ReadChecksums(record, run);
    // Comes last because `json` is empty afterwards. `record` refers to the tree itself, which the
    // pointer's move leaves in place. The early returns above do not set Json.
    run.Json = std::move(json);
    return run;
}

// The first entry with this index wins. When the record has none, the caller gets a default one
// with just the index set, so there is no missing case to handle.
logging::TChannelInfo ChannelInfoOf(const TLogSettings& settings, uint32_t index) {
    for (const logging::TChannelInfo& channel : settings.ChannelsInfo)
        if (channel.Index == index)
            return channel;
    logging::TChannelInfo channel;
    channel.Index = index;
    return channel;
}

TRecordedRun ReadRunRecord(const std::string& recordPath) {
    std::string error;
    const std::optional<std::string> text = ReadRunRecordText(recordPath, error);
    if (!text) {
        TRecordedRun run;
        // An empty error means there was no file, so the record is not present rather than faulty.
        run.Present = !error.empty();
        // Cuts off the path and the ": " that ReadRunRecordText puts in front of its errors, 2
        // being the length of ": ". An error added there without that prefix would lose its
        // beginning.
        run.Error = error.empty() ? error : error.substr(recordPath.size() + 2);
        return run;
    }
    return ParseRunRecord(*text);
}

TRecordedRun ReadRunRecordOfLog(const std::string& logPath) {
    TRecordedRun record = ReadRunRecord(logging::RunRecordName(logPath));
    const auto slash = logPath.find_last_of('/');
    const std::string name = slash == std::string::npos ? logPath : logPath.substr(slash + 1);
    // A record that names no log file is accepted as this log's own.
    if (record.Present && record.Error.empty() && !record.LogFile.empty() &&
        record.LogFile != name) {
        record.Error = "the run record of another log (" + record.LogFile + ")";
        // Clearing the settings also clears their Source. State and the other fields stay, but the
        // Error makes RunStanding pass over them.
        record.Settings = {};
    }
    return record;
}

TLogSettings SettingsForLog(const std::string& logPath, std::string* recordError) {
    const std::string recordPath = logging::RunRecordName(logPath);
    const TRecordedRun record = ReadRunRecordOfLog(logPath);
    // A missing record leaves this empty, as it is not an error.
    if (recordError)
        *recordError = record.Error.empty() ? std::string() : recordPath + ": " + record.Error;
    return SettingsForLog(logPath, record);
}

TLogSettings SettingsForLog(const std::string& logPath, const TRecordedRun& record) {
    TLogSettings settings = record.Error.empty() ? record.Settings : TLogSettings{};
    // byName holds a format only when the whole name fits the shape; the gap for the format is
    // therefore filled by LogFormatFromName, which needs just the suffix.
    const TLogSettings byName = SettingsFromName(logPath);
    // Source is Record only when a record was parsed and accepted; otherwise the name is the sole
    // source, and its settings may be empty.
    if (settings.Source != TSettingsSource::Record)
        return byName;
    // The name was made from the same settings: what the record lacks, or holds as a value of
    // the wrong type, the name still tells.
    if (!settings.LogFormat)
        settings.LogFormat = LogFormatFromName(logPath);
    if (!settings.RateHz)
        settings.RateHz = byName.RateHz;
    // Index and voltage are taken as a pair and only when both are missing, so a range from the
    // name is never mixed with a voltage from the record.
    if (!settings.RangeIndex && !settings.FullScaleVolts) {
        settings.RangeIndex = byName.RangeIndex;
        settings.FullScaleVolts = byName.FullScaleVolts;
    }
    if (!settings.Differential)
        settings.Differential = byName.Differential;
    if (settings.Started.empty())
        settings.Started = byName.Started;
    return settings;
}

} // namespace logread
