#include "logging/run_record.h"

#include "adlog_version.h"
#include "logging/file_calls.h"
#include "logging/log_checksum.h"
#include "logging/log_file.h"
#include "logging/log_format.h"
#include "logging/run_journal.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace logging {

namespace {

// Room for the largest record (every marker at its longest), so that the final one fits into
// what the first set aside; but never more than a small share of the disk, which is the log's:
// a small disk gets room for a record with fewer markers.
constexpr off_t RecordRoom = MaxRunRecordBytes;
constexpr off_t SmallRecordRoom = 16 * 1024;
constexpr uint64_t DiskShare = 64;

off_t RoomFor(int descriptor) {
    struct statvfs disk {};
    if (fstatvfs(descriptor, &disk) != 0)
        return SmallRecordRoom;
    const uint64_t share = static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize / DiskShare;
    return static_cast<off_t>(std::clamp<uint64_t>(share, SmallRecordRoom, RecordRoom));
}

// The mode a file made with 0666 gets: the temporaries mkostemp makes are 0600 whatever the
// umask says, and a record must be as readable as its log, no more. The umask is read without
// setting it (umask(2) would change it for every thread meanwhile).
mode_t CreationMode() {
    mode_t mask = 022;
    if (FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, status))
            if (std::strncmp(line, "Umask:", 6) == 0) {
                mask = static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8));
                break;
            }
        std::fclose(status);
    }
    return 0666 & ~mask;
}

const char* StateName(TRunState state) {
    switch (state) {
    case TRunState::Recording:
        return "recording";
    case TRunState::Complete:
        return "complete";
    case TRunState::Failed:
        return "failed";
    }
    return "failed";
}

int WriteAll(int descriptor, const char* data, std::size_t size) {
    std::size_t written = 0;
    while (written < size) {
        const ssize_t result =
            pwrite(descriptor, data + written, size - written, static_cast<off_t>(written));
        if (result > 0) {
            written += static_cast<std::size_t>(result);
            continue;
        }
        if (result < 0 && errno == EINTR)
            continue;
        return result < 0 ? errno : ENOSPC;
    }
    return 0;
}

} // namespace

void RecordRunFigures(TRunRecord& record, const TRunCounters& counters) {
    record.Buffers = counters.Buffers.load();
    record.Words = counters.Words.load();
    record.Bytes = counters.BytesWritten.load();
    record.InvalidWords = counters.InvalidWords.load();
    record.Gaps = counters.Gaps.load();
    record.LostWords = counters.LostWords.load();
    record.LostWordsLowerBound = counters.LostWordsLowerBound.load();
    if (const int64_t firstGap = counters.FirstGapWord.load(); firstGap >= 0)
        record.FirstGapWord = static_cast<uint64_t>(firstGap);
    record.NoDataReports = counters.NoDataReports.load();
    record.Realtime = counters.Realtime.load();
    if (counters.WriteFailed.load() && record.State != TRunState::Failed) {
        record.State = TRunState::Failed;
        record.FailureReason = "A write to the log failed.";
    }
}

std::string IsoLocalTime(const platform::TLocalTime& time) {
    const int offset = time.UtcOffsetSeconds;
    const int offsetMinutes = (offset < 0 ? -offset : offset) / 60;
    char text[64];
    std::snprintf(text, sizeof text, "%.4d-%.2d-%.2dT%.2d:%.2d:%.2d.%.3d%c%.2d:%.2d", time.Year,
                  time.Month, time.Day, time.Hour, time.Minute, time.Second, time.Milliseconds,
                  offset < 0 ? '-' : '+', offsetMinutes / 60, offsetMinutes % 60);
    return text;
}

std::string RunRecordFailureLine(const std::string& path, int error) {
    return "Cannot write run record " + path + ": " + ErrorText(error) + ".";
}

std::string RunRecordName(const std::string& logFile) {
    return logFile + ".json";
}

namespace {

// The end and what the log holds: words, bytes, invalid words, gaps and the samples they lost.
void PutLogFigures(nlohmann::json& text, const TRunRecord& record) {
    using nlohmann::json;
    text["ended"] = record.Ended ? json(IsoLocalTime(*record.Ended)) : json();
    text["words"] = record.Words;
    text["bytes"] = record.Bytes;
    text["invalid_words"] = record.InvalidWords;
    text["gaps"] = record.Gaps;
    // Samples, not marker words: what the gaps cost, and whether markers without a count made
    // that a lower bound (each such marker word then counts as one).
    text["lost_words"] = record.LostWords;
    text["lost_words_lower_bound"] = record.LostWordsLowerBound;
    const double wordsPerSecond = record.RateHz * record.Channels;
    text["first_gap_s"] = record.FirstGapWord && wordsPerSecond > 0
                              ? json(static_cast<double>(*record.FirstGapWord) / wordsPerSecond)
                              : json();
}

nlohmann::json ChecksumsJson(const TRecordedChecksums& checksums) {
    using nlohmann::json;
    return {{"piece_bytes", checksums.PieceBytes},
            {"piece_hash", PieceHashName},
            {"pieces", checksums.Pieces},
            {"sha256", checksums.Sha256 ? json(*checksums.Sha256) : json()}};
}

nlohmann::json DurableJson(const TDurablePoint& durable) {
    return {{"bytes", durable.Bytes}, {"words", durable.Words}, {"time", durable.Time}};
}

nlohmann::json StreamJson(const TRecordedStream& stream) {
    using nlohmann::json;
    return {{"endpoint", stream.Endpoint},
            {"messages", stream.Messages ? json(*stream.Messages) : json()},
            {"dropped", stream.Dropped ? json(*stream.Dropped) : json()}};
}

std::string Dumped(const nlohmann::json& text) {
    // Lines the threads posted are 8-bit text; a byte that is not UTF-8 must not lose the record.
    return text.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

} // namespace

std::string RunRecordJson(const TRunRecord& record) {
    using nlohmann::json;
    const bool ended = record.State != TRunState::Recording;
    json text = json::object();
    text["schema"] = "adlog-run/1";
    text["state"] = StateName(record.State);
    text["reason"] = record.State == TRunState::Failed ? json(record.FailureReason) : json();
    text["log_file"] = record.LogFile;
    text["log_format"] = {{"code", record.LogFormat}, {"name", LogFormatName(record.LogFormat)}};
    text["board"] = {{"index", record.BoardIndex}, {"name", record.BoardName}};
    text["range"] = {
        {"index", record.RangeIndex},
        {"text", record.RangeText},
        {"full_scale_volts", record.FullScaleVolts ? json(*record.FullScaleVolts) : json()}};
    text["differential"] = record.Differential;
    text["channels"] = record.Channels;
    text["rate_hz"] = record.RateHz;
    text["dma_data_size"] = record.DMADataSize;
    text["channels_info"] = ChannelsInfoJson(record.ChannelsInfo);
    text["session"] = SessionJson(record.Session);
    text["started"] = IsoLocalTime(record.Started);
    text["buffers"] = record.Buffers;
    PutLogFigures(text, record);
    text["duration_s"] = ended ? json(record.DurationSeconds) : json();
    text["no_data_reports"] = record.NoDataReports;
    text["halted"] = record.Halted;
    text["end"] = ended ? json{{"code", record.EndCode}, {"line", record.EndLine}} : json();
    text["realtime"] = record.Realtime;
    json markers = json::array();
    for (const TRunMarker& marker : record.Markers)
        markers.push_back({{"position", marker.Position},
                           {"seconds", marker.Seconds},
                           {"time", IsoLocalTime(marker.Time)},
                           {"text", marker.Text}});
    text["markers"] = std::move(markers);
    text["flush_period_s"] =
        record.FlushPeriodSeconds > 0 ? json(record.FlushPeriodSeconds) : json();
    text["durable"] = record.Durable ? DurableJson(*record.Durable) : json();
    text["checksums"] = record.Checksums ? ChecksumsJson(*record.Checksums) : json();
    text["stream"] = record.Stream ? StreamJson(*record.Stream) : json();
    text["program_version"] = ADLOG_VERSION;
    return Dumped(text);
}

std::string InterruptedRunRecordJson(std::string_view recording, const TRunRecord& figures,
                                     const TRunJournal* journal) {
    using nlohmann::json;
    json text = json::parse(recording, nullptr, /*allow_exceptions=*/false);
    if (!text.is_object())
        return {};
    text["state"] = StateName(TRunState::Failed);
    text["reason"] = std::string(InterruptedRunReason);
    PutLogFigures(text, figures);
    text["duration_s"] = figures.DurationSeconds > 0 ? json(figures.DurationSeconds) : json();
    text["end"] = {{"code", nullptr},
                   {"line", "Interrupted: the program ended without ending the run."}};
    // Whether the run had its real-time priority died with it.
    text["realtime"] = nullptr;
    if (journal && journal->Entries > 0) {
        json markers = json::array();
        for (const TStoredMarker& marker : journal->Markers)
            markers.push_back({{"position", marker.Position},
                               {"seconds", marker.Seconds},
                               {"time", marker.Time},
                               {"text", marker.Text}});
        text["markers"] = std::move(markers);
        if (journal->FlushSeconds > 0)
            text["flush_period_s"] = journal->FlushSeconds;
        if (journal->Durable)
            text["durable"] = DurableJson(
                {journal->Durable->Bytes, journal->Durable->Words, journal->DurableTime});
        text["checksums"] = ChecksumsJson({journal->PieceBytes, journal->Pieces, journal->Sha256});
    }
    return Dumped(text);
}

void RemoveRecordRoom(const std::string& recordPath) {
    const auto slash = recordPath.find_last_of('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    const std::string directory = FolderOf(recordPath);
    const std::string prefix = "." + recordPath.substr(base) + ".";
    constexpr std::size_t TemplateLetters = 6; // mkostemp's XXXXXX
    DIR* folder = opendir(directory.c_str());
    if (!folder)
        return;
    while (const dirent* entry = readdir(folder)) {
        const std::string_view name = entry->d_name;
        if (name.size() != prefix.size() + TemplateLetters || !name.starts_with(prefix))
            continue;
        struct stat status {};
        if (fstatat(dirfd(folder), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(status.st_mode) && status.st_uid == geteuid())
            RemoveFile(recordPath.substr(0, base) + std::string(name));
    }
    closedir(folder);
}

TRunRecordFile::TRunRecordFile(std::string path, bool inPlaceWhenFull)
    : FPath(std::move(path)), FInPlaceWhenFull(inPlaceWhenFull) {}

TRunRecordFile::~TRunRecordFile() {
    DropTemporary();
}

int TRunRecordFile::PrepareTemporary() {
    // Hidden, beside the record: a rename stays within one file system, and a temporary that a
    // crash leaves behind does not clutter the list of logs.
    const auto slash = FPath.find_last_of('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    const std::string pattern = FPath.substr(0, base) + "." + FPath.substr(base) + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int descriptor = mkostemp(name.data(), O_CLOEXEC);
    if (descriptor < 0)
        return errno;
    fchmod(descriptor, CreationMode());
    // Room for the record while the disk still has it. A file system that cannot set room
    // aside still takes the write when there is space.
    // A file-size limit may allow less than the disk has.
    int room = posix_fallocate(descriptor, 0, RoomFor(descriptor));
    if (room == ENOSPC || room == EFBIG)
        room = posix_fallocate(descriptor, 0, SmallRecordRoom);
    if (room == ENOSPC || room == EFBIG) {
        close(descriptor);
        unlink(name.data());
        return room;
    }
    FTemporary = descriptor;
    FTemporaryPath = name.data();
    return 0;
}

void TRunRecordFile::DropTemporary() {
    if (FTemporary < 0)
        return;
    close(FTemporary);
    unlink(FTemporaryPath.c_str());
    FTemporary = -1;
    FTemporaryPath.clear();
}

int TRunRecordFile::WriteInPlace(const std::string& text) {
    const int descriptor = open(FPath.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0)
        return errno;
    struct stat status {};
    int error = 0;
    // Only once the file system has said that the whole text has blocks (the record's own, or
    // new ones it could still give): a write that ran out of room half-way would tear the
    // record. The file's size stays as it is until the text is in.
    if (fstat(descriptor, &status) != 0)
        error = errno;
    else if (!S_ISREG(status.st_mode))
        error = ENOSPC;
    else if (fallocate(descriptor, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(text.size())) != 0)
        error = errno;
    if (error == 0)
        error = WriteAll(descriptor, text.data(), text.size());
    if (error == 0 && ftruncate(descriptor, static_cast<off_t>(text.size())) != 0)
        error = errno;
    if (error == 0)
        error = FileSync(descriptor, FPath);
    close(descriptor);
    return error;
}

int TRunRecordFile::Write(const std::string& text) {
    if (FTemporary < 0) {
        if (const int error = PrepareTemporary(); error != 0) {
            // A full disk must not leave the record saying "recording" for good: the record's
            // own blocks still take a text that fits, at the cost of the crash-safe rename.
            if (FInPlaceWhenFull && (error == ENOSPC || error == EDQUOT) && WriteInPlace(text) == 0)
                return 0;
            return error;
        }
    }
    int error = WriteAll(FTemporary, text.data(), text.size());
    if (error == 0 && ftruncate(FTemporary, static_cast<off_t>(text.size())) != 0)
        error = errno;
    // On the disk before the name points at it: a power cut must not leave an empty record.
    if (error == 0)
        error = FileSync(FTemporary, FTemporaryPath);
    if (error == 0)
        error = RenameFile(FTemporaryPath, FPath);
    if (error != 0) {
        DropTemporary();
        return error;
    }
    close(FTemporary);
    FTemporary = -1;
    FTemporaryPath.clear();
    // The rename itself reaches the disk with the directory.
    SyncFolderOf(FPath);
    // The next write's room, taken now while the disk may still have it. Failing here is not
    // this write's failure: the next write tries again.
    PrepareTemporary();
    return 0;
}

} // namespace logging
