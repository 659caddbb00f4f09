/*
 * Keeps a run's journal as lines of JSON: a header, then entries that each tell how much of the
 * log is durable. RunJournalHeaderLine and RunJournalEntryLine make the lines, TRunJournalFile
 * appends them, and ParseRunJournalLines folds them back into a TRunJournal, where the last
 * entry's figures win while markers and pieces add up. The header must come first, and a line
 * counts only once its line feed is there, so a tail cut short is ignored.
 */
#include "logging/run_journal.h"

#include "logging/file_calls.h"
#include "logging/log_checksum.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace logging {

namespace {

using nlohmann::json;

// dump escapes line feeds inside texts, so the only raw one ends the line, as the parser needs.
// Invalid UTF-8 is replaced, where the default handler would throw.
std::string Line(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// `value` is untouched on false, so optional figures keep their defaults. A negative number, a
// fraction or null is refused.
bool Unsigned(const json& object, const char* key, uint64_t& value) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_unsigned())
        return false;
    value = it->get<uint64_t>();
    return true;
}

// Only bytes and words are required. An entry without a gap holds null for first_gap_word, which
// Unsigned refuses, so FirstGapWord stays unset.
bool ReadFigures(const json& durable, TWrittenFigures& figures, std::string& time) {
    if (!durable.is_object() || !Unsigned(durable, "bytes", figures.Bytes) ||
        !Unsigned(durable, "words", figures.Words))
        return false;
    Unsigned(durable, "buffers", figures.Buffers);
    Unsigned(durable, "invalid_words", figures.InvalidWords);
    Unsigned(durable, "gaps", figures.Gaps);
    Unsigned(durable, "lost_words", figures.LostWords);
    if (const auto it = durable.find("lost_words_lower_bound");
        it != durable.end() && it->is_boolean())
        figures.LostWordsLowerBound = it->get<bool>();
    uint64_t firstGap = 0;
    if (Unsigned(durable, "first_gap_word", firstGap))
        figures.FirstGapWord = firstGap;
    if (const auto it = durable.find("time"); it != durable.end() && it->is_string())
        time = it->get<std::string>();
    return true;
}

bool ReadMarker(const json& value, TStoredMarker& marker) {
    if (!value.is_object() || !Unsigned(value, "position", marker.Position))
        return false;
    if (const auto it = value.find("seconds"); it != value.end() && it->is_number())
        marker.Seconds = it->get<double>();
    if (const auto it = value.find("time"); it != value.end() && it->is_string())
        marker.Time = it->get<std::string>();
    if (const auto it = value.find("text"); it != value.end() && it->is_string())
        marker.Text = it->get<std::string>();
    return true;
}

bool IsHex(const std::string& text, std::size_t digits) {
    return text.size() == digits && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// One line after the header; false when it is not one of the journal's.
bool TakeEntry(const json& entry, TRunJournal& journal) {
    // Everything is read into locals and the journal changes only once the entry has passed, so a
    // bad line leaves what earlier ones gave. Sha256 can be set directly because its check is the
    // last.
    TWrittenFigures figures;
    std::string time;
    if (!entry.is_object() || !ReadFigures(entry.value("durable", json()), figures, time))
        return false;
    std::vector<TStoredMarker> markers;
    if (const auto it = entry.find("markers"); it != entry.end()) {
        if (!it->is_array())
            return false;
        for (const json& value : *it) {
            TStoredMarker marker;
            if (!ReadMarker(value, marker))
                return false;
            markers.push_back(std::move(marker));
        }
    }
    std::vector<std::string> pieces;
    if (const auto it = entry.find("pieces"); it != entry.end()) {
        if (!it->is_array())
            return false;
        for (const json& value : *it) {
            if (!value.is_string() || !IsHex(value.get<std::string>(), 16))
                return false;
            pieces.push_back(value.get<std::string>());
        }
    }
    if (const auto it = entry.find("sha256"); it != entry.end()) {
        if (!it->is_string() || !IsHex(it->get<std::string>(), 64))
            return false;
        journal.Sha256 = it->get<std::string>();
    }
    // The figures replace the previous entry's, but markers and pieces are appended, so an entry
    // must bring only new ones or they would appear twice.
    journal.Durable = figures;
    journal.DurableTime = std::move(time);
    for (TStoredMarker& marker : markers)
        journal.Markers.push_back(std::move(marker));
    for (std::string& piece : pieces)
        journal.Pieces.push_back(std::move(piece));
    ++journal.Entries;
    return true;
}

bool TakeHeader(const json& header, TRunJournal& journal) {
    if (!header.is_object() || header.value("journal", json()) != RunJournalSchema)
        return false;
    if (const auto it = header.find("log_file"); it != header.end() && it->is_string())
        journal.LogFile = it->get<std::string>();
    if (const auto it = header.find("flush_period_s"); it != header.end() && it->is_number())
        journal.FlushSeconds = it->get<double>();
    // A piece size of 0 has to be refused: ParseRunJournalLines takes PieceBytes 0 to mean no
    // header yet and would read the next line as one too.
    if (!Unsigned(header, "piece_bytes", journal.PieceBytes) || journal.PieceBytes == 0)
        return false;
    if (const auto it = header.find("piece_hash"); it != header.end() && it->is_string())
        journal.PieceHash = it->get<std::string>();
    return true;
}

} // namespace

// In "data/run.log" the slash is at 4, so `base` is 5 and the result is "data/.run.log.journal";
// without a slash `base` is 0.
std::string RunJournalName(const std::string& logPath) {
    const auto slash = logPath.find_last_of('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    return logPath.substr(0, base) + "." + logPath.substr(base) + ".journal";
}

std::string RunJournalHeaderLine(const std::string& logFile, double flushSeconds,
                                 uint64_t pieceBytes) {
    return Line({{"journal", RunJournalSchema},
                 {"log_file", logFile},
                 {"flush_period_s", flushSeconds},
                 {"piece_bytes", pieceBytes},
                 {"piece_hash", PieceHashName}});
}

std::string RunJournalEntryLine(const TWrittenFigures& durable, const platform::TLocalTime& time,
                                const std::vector<TRunMarker>& markers,
                                const std::vector<std::string>& pieces,
                                const std::optional<std::string>& sha256) {
    json figures = {{"bytes", durable.Bytes},
                    {"words", durable.Words},
                    {"buffers", durable.Buffers},
                    {"invalid_words", durable.InvalidWords},
                    {"gaps", durable.Gaps},
                    {"lost_words", durable.LostWords},
                    {"lost_words_lower_bound", durable.LostWordsLowerBound},
                    {"first_gap_word", durable.FirstGapWord ? json(*durable.FirstGapWord) : json()},
                    {"time", IsoLocalTime(time)}};
    json marked = json::array();
    for (const TRunMarker& marker : markers)
        marked.push_back({{"position", marker.Position},
                          {"seconds", marker.Seconds},
                          {"time", IsoLocalTime(marker.Time)},
                          {"text", marker.Text}});
    json entry = {
        {"durable", std::move(figures)}, {"markers", std::move(marked)}, {"pieces", pieces}};
    // The key is left out when there is no digest; a null would make TakeEntry refuse the whole
    // entry.
    if (sha256)
        entry["sha256"] = *sha256;
    return Line(entry);
}

// Returns the bytes of the whole lines taken. A caller can pass the rest again with more text and
// the same journal, since PieceBytes and Entries hold the place. A header of 100 bytes followed by
// 40 without a line feed gives 100.
std::size_t ParseRunJournalLines(std::string_view text, TRunJournal& journal) {
    std::size_t taken = 0;
    while (journal.Error.empty()) {
        const std::size_t end = text.find('\n', taken);
        if (end == std::string_view::npos)
            break;
        // With exceptions off, text that is not JSON gives a discarded value, which is no object
        // and so is refused below.
        const json value = json::parse(text.substr(taken, end - taken), nullptr, false);
        const bool header = journal.PieceBytes == 0;
        if (!(header ? TakeHeader(value, journal) : TakeEntry(value, journal))) {
            journal.Error =
                header ? "not a run journal"
                       : "line " + std::to_string(journal.Entries + 2) + " is not a journal entry";
            break;
        }
        taken = end + 1;
    }
    return taken;
}

TRunJournal ReadRunJournal(const std::string& path) {
    TRunJournal journal;
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, which the S_ISREG test
    // then turns away. O_NOFOLLOW makes a symbolic link an error.
    const int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
        journal.Present = errno != ENOENT;
        if (journal.Present)
            journal.Error = path + ": " + std::strerror(errno);
        return journal;
    }
    journal.Present = true;
    struct stat status {};
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<uint64_t>(status.st_size) > MaxRunJournalBytes) {
        journal.Error = path + ": not a run journal";
        close(descriptor);
        return journal;
    }
    std::string text(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t got = 0;
    // Reads no further than the size fstat gave, even if the file grows meanwhile; if it shrank,
    // the text is cut to what came.
    while (got < text.size()) {
        const ssize_t result = read(descriptor, text.data() + got, text.size() - got);
        if (result < 0 && errno == EINTR)
            continue;
        if (result <= 0)
            break;
        got += static_cast<std::size_t>(result);
    }
    close(descriptor);
    text.resize(got);
    ParseRunJournalLines(text, journal);
    // No error and no header means that the file is empty or its first line has no line feed yet.
    if (!journal.Error.empty())
        journal.Error = path + ": " + journal.Error;
    else if (journal.PieceBytes == 0)
        journal.Error = path + ": not a run journal";
    return journal;
}

std::unique_ptr<TRunJournalFile> TRunJournalFile::Create(const std::string& path,
                                                         const std::string& header, int& error) {
    // O_EXCL refuses a file already there. O_APPEND puts each write at the file's end even after
    // Write has cut a torn line; a plain offset would stay past the cut and leave a hole of zero
    // bytes.
    const int descriptor =
        open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        error = errno;
        return nullptr;
    }
    return Adopt(descriptor, path, header, error);
}

std::unique_ptr<TRunJournalFile> TRunJournalFile::Adopt(int descriptor, const std::string& path,
                                                        const std::string& header, int& error) {
    // The object owns the descriptor from here, so a failed header closes it too, after Remove,
    // which still needs it open. DataSync is not called for the header; that waits for the first
    // Append.
    std::unique_ptr<TRunJournalFile> journal(new TRunJournalFile(descriptor, path));
    error = journal->Write(header);
    if (error != 0) {
        journal->Remove();
        return nullptr;
    }
    return journal;
}

TRunJournalFile::~TRunJournalFile() {
    close(FDescriptor);
}

// When DataSync fails the line is already in the file and FEnd is past it, so appending it again
// would repeat it.
int TRunJournalFile::Append(const std::string& line) {
    if (const int error = Write(line); error != 0)
        return error;
    return DataSync(FDescriptor, FPath);
}

// A line may take several writes, and FEnd moves only once all of it is in, so it marks where to
// cut back to. A write of 0 bytes sets no errno and is reported as ENOSPC.
int TRunJournalFile::Write(const std::string& line) {
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t result = write(FDescriptor, line.data() + written, line.size() - written);
        if (result > 0) {
            written += static_cast<std::size_t>(result);
            continue;
        }
        if (result < 0 && errno == EINTR)
            continue;
        const int error = result < 0 ? errno : ENOSPC;
        // A torn line would hide every line after it from a reader.
        if (written > 0)
            ftruncate(FDescriptor, static_cast<off_t>(FEnd));
        return error;
    }
    FEnd += line.size();
    return 0;
}

// The folder is synced only after a removal that returned 0, so that the lost name also lasts
// through a crash.
void TRunJournalFile::Remove() {
    if (RemoveIfStill(FDescriptor, FPath) == 0)
        SyncFolderOf(FPath);
}

} // namespace logging
