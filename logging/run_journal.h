#pragma once
// The run's journal: an append-only file of JSON lines beside the log (".<log>.journal"), one
// line each time the flusher has made the log durable: how far the log is known to be on the
// disk, the markers and the checksum pieces since the line before. After a crash or a power cut
// it tells `adlog-info --finish` what the run's record could not; the final record says it all,
// so the journal is removed once that is written.
//
//   {"journal":"adlog-journal/1","log_file":"<name>","flush_period_s":1,"piece_bytes":16777216,
//    "piece_hash":"xxh3-64"}
//   {"durable":{"bytes":..,"words":..,"buffers":..,"invalid_words":..,"gaps":..,"lost_words":..,
//    "lost_words_lower_bound":false,"first_gap_word":null,"time":"<ISO local time>"},
//    "markers":[{"position":..,"seconds":..,"time":..,"text":..}],"pieces":["<hex>"],
//    "sha256":"<hex>"}       (sha256 only on the line after the writer's last block)

#include "logging/run_progress.h"
#include "logging/run_record.h"
#include "platform/local_time.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace logging {

inline constexpr std::string_view RunJournalSchema = "adlog-journal/1";
// The most a reader takes of a journal: days of lines at one a second.
inline constexpr uint64_t MaxRunJournalBytes = uint64_t{1} << 30;

// The journal's path for a log's path: the same directory, "." + the log's name + ".journal".
std::string RunJournalName(const std::string& logPath);

// The journal's lines, each ending in a line feed. Any thread; allocates.
std::string RunJournalHeaderLine(const std::string& logFile, double flushSeconds,
                                 uint64_t pieceBytes);
std::string RunJournalEntryLine(const TWrittenFigures& durable, const platform::TLocalTime& time,
                                const std::vector<TRunMarker>& markers,
                                const std::vector<std::string>& pieces,
                                const std::optional<std::string>& sha256);

// A marker as a journal or a record keeps it: its time as the ISO text written.
struct TStoredMarker {
    uint64_t Position = 0;
    double Seconds = 0;
    std::string Time;
    std::string Text;
};

// What a journal says, read back.
struct TRunJournal {
    bool Present = false; // a file stands at the journal's name
    std::string Error;    // why it is no journal (or where it stopped being one); empty if fine
    std::string LogFile;
    double FlushSeconds = 0;
    uint64_t PieceBytes = 0;
    std::string PieceHash;
    uint64_t Entries = 0; // lines after the header
    // The last line's figures: what was on the disk at its flush.
    std::optional<TWrittenFigures> Durable;
    std::string DurableTime;
    std::vector<TStoredMarker> Markers;
    std::vector<std::string> Pieces;
    std::optional<std::string> Sha256;
};

// Takes the whole lines at the start of `text` into `journal`, the first of a journal being its
// header; a last line without its line feed is left (a crash tore it, or it is still being
// written). Returns the bytes taken; a line that is not the journal's sets Error and ends it.
// Any thread; allocates.
std::size_t ParseRunJournalLines(std::string_view text, TRunJournal& journal);

// Reads the journal at `path` without waiting: opened read-only and non-blocking, only a regular
// file of at most MaxRunJournalBytes. Not Present when absent. Any thread; blocks for the file.
TRunJournal ReadRunJournal(const std::string& path);

// The journal a run appends to. Made with O_EXCL (never a file that was there) in the mode the
// umask leaves; written through the descriptor made, never reopened by name. One thread at a
// time; the owner may move it between threads.
class TRunJournalFile {
public:
    // Makes the journal with `header` as its first line, not yet durable (the first Append
    // makes it so). Blocks for the file system, never for the disk's flush. Null with `error`
    // set (an errno) when it cannot be made or take its header.
    static std::unique_ptr<TRunJournalFile> Create(const std::string& path,
                                                   const std::string& header, int& error);
    // As Create, with the journal already made empty by the caller (exclusively, beside its
    // log): `descriptor`, write-only, is owned by the journal from now on, also on failure.
    static std::unique_ptr<TRunJournalFile> Adopt(int descriptor, const std::string& path,
                                                  const std::string& header, int& error);
    ~TRunJournalFile();
    TRunJournalFile(const TRunJournalFile&) = delete;
    TRunJournalFile& operator=(const TRunJournalFile&) = delete;

    // Appends `line` and makes it durable; 0 or the errno. Blocks for the disk's flush.
    int Append(const std::string& line);
    // Appends `line` without waiting for the disk; 0 or the errno.
    int Write(const std::string& line);
    // Removes the journal when the file at its name is still this one, and makes the removal
    // durable with its folder (the room the record kept beside it, removed before, with it).
    // Blocks for the disk's flush.
    void Remove();

    const std::string& Path() const { return FPath; }

private:
    TRunJournalFile(int descriptor, std::string path)
        : FDescriptor(descriptor), FPath(std::move(path)) {}
    int FDescriptor;
    std::string FPath;
    uint64_t FEnd = 0; // just after the last whole line
};

} // namespace logging
