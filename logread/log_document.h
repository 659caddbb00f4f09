#pragma once
// A log opened for viewing: what it is, its min/max summary built in the background (and kept
// up to date while the file grows), the run's markers (followed while the run records), and
// the per-pixel-column envelope of any stretch of it.
// The file is opened read-only and never written. Qt-free.
//
// Threads: Open and the destructor on one owning thread (the window's). Start once, from that
// thread; it starts the builder thread, which reads the file and fills the summary. Every other
// member may be called from any thread at any time; they take the document's lock only briefly
// (the builder holds it while it adds one block of at most BlockBytes to the summary), and read
// the file with pread, never through the builder's state.

#include "board/gap_tally.h"
#include "logread/envelope.h"
#include "logread/log_probe.h"
#include "logread/log_settings.h"
#include "logread/marker_place.h"
#include "logread/run_markers.h"
#include "logread/sample_decoder.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace logread {

struct TDocumentStatus {
    uint64_t FileBytes = 0;       // size at the last look
    uint64_t BytesDone = 0;       // bytes taken into the summary (whole words / whole lines)
    bool SummaryComplete = false; // the pass reached the end (and, when following, caught up)
    bool Stopped = false;         // the builder ended (not following, or on an error)
    uint64_t Sweeps = 0;          // sweeps summarized
    // Counted by the writer's rule (board::TGapTally): words (valid and invalid) taken, runs of
    // invalid words, and the words lost in them from the markers' counts (an open gap at the
    // end counted as far as it goes).
    uint64_t Words = 0;
    uint64_t InvalidWords = 0;
    uint64_t Gaps = 0;
    uint64_t LostWords = 0;
    bool LostWordsLowerBound = false;
    std::string Note; // why the last bytes are not shown, or why reading stopped; else empty
    // How the run stands (RunStandingNow): looked at when the log is opened and, while its run
    // records, again about every StandingInterval once the pass has caught up.
    TRunStanding Standing = TRunStanding::NoRecord;
    std::string StandingReason; // the record's reason for a run that failed; else empty
    uint64_t MarkerChanges = 0; // times the run's markers changed since the file was opened
};

// A marker of the run and where it lies.
struct TPlacedMarker {
    TLogMarker Marker;
    TMarkerPlace Place;
};

class TLogDocument {
public:
    static constexpr std::size_t BlockBytes = std::size_t{1} << 20;
    // The summary pass reads pieces of this size (longer only for a text line that needs it):
    // small enough to stay in the processor's cache while it passes over them.
    static constexpr std::size_t PassBytes = std::size_t{256} << 10;
    // What the pass has taken is shown at most this often (and whenever it catches up).
    static constexpr std::chrono::milliseconds PublishInterval{50};

    // Restart points of the exact decodes kept at most, of each kind: past that, every other
    // one goes and new ones come half as often, so that memory stays bounded whatever the
    // file's length or its number of gaps.
    static constexpr std::size_t MaxMarks = std::size_t{1} << 14;

    // Opens `path` read-only and checks that it is a log of a format the viewer shows
    // (logging::TLogFormatInfo::ViewerShows: raw, All-channels CSV or Single-sample CSV). Null with
    // `error` ("<path>: <reason>") when it cannot be read or is not a log.
    static std::unique_ptr<TLogDocument> Open(const std::string& path, std::string& error,
                                              std::size_t maxMarks = MaxMarks);
    ~TLogDocument(); // stops and joins the builder thread; closes the file
    TLogDocument(const TLogDocument&) = delete;
    TLogDocument& operator=(const TLogDocument&) = delete;

    // Starts the summary pass. With `follow`, the builder then keeps taking what is appended
    // (polling every PollInterval) until the document is destroyed. Unless the record was
    // final when the file was opened, the run's markers are looked for before the pass (the
    // journal beside a log still recording) and, when following, every MarkerLookInterval
    // until the record is final (TRunMarkerWatch).
    void Start(bool follow);
    static constexpr std::chrono::milliseconds PollInterval{40};
    static constexpr std::chrono::milliseconds MarkerLookInterval{200};
    static constexpr std::chrono::milliseconds StandingInterval{1000};

    const std::string& Path() const { return FPath; }
    // The log's format: lfRaw, lfAllCsv or lfSingleCsv (logging::TLogFormat).
    uint8_t Format() const { return FFormat; }
    // What the probe found when the file was opened (a damaged end is told there first).
    const TLogProbe& Probe() const { return FProbe; }
    const TLogSettings& Settings() const { return FSettings; }
    // Channels in one sweep, which are the lanes, ascending.
    uint32_t ChannelCount() const { return static_cast<uint32_t>(FChannels.size()); }
    const std::vector<unsigned>& Channels() const { return FChannels; }
    // Volts per count where the full scale is known.
    std::optional<double> VoltsPerCount() const;

    // The run's markers as last looked for (the record's when it was opened, until a look
    // finds others), in the order made, and where they lie: Sweep on the time axis (counting
    // the samples lost in gaps) and InLog once the pass has reached them (false until then, and
    // for one past the log's end). Row is not kept. Empty when the channel count has no sweep.
    std::vector<TPlacedMarker> Markers() const;
    // Markers()' places alone.
    std::vector<TMarkerPlace> MarkerPlaces() const;
    // Blocks until a look for markers that began after the call has ended, or until none is
    // to come (the record is final, or the document does not follow), at most `timeout`; false
    // on the timeout or when the builder stopped first.
    bool WaitForMarkerLook(std::chrono::milliseconds timeout) const;

    TDocumentStatus Status() const;
    // Blocks until the summary has caught up with the file (or the builder stopped), at most
    // `timeout`; true when it has.
    bool WaitCaughtUp(std::chrono::milliseconds timeout) const;
    // Blocks until the summary has taken the first `bytes` bytes of the file, at most `timeout`.
    bool WaitForBytes(uint64_t bytes, std::chrono::milliseconds timeout) const;
    // Sweeps in the file: summarized so far, or estimated from the size while the pass runs.
    uint64_t EstimatedSweeps() const;

    // The view's columns: column i shows sweeps from ColumnEdge(firstSweep, sweepsPerColumn, i).
    // From the summary where a column is at least one summary bucket wide (edges then move down
    // to bucket boundaries), else from the file's samples, exactly. Where the pass has not
    // reached yet, a preview from a few words (FlagPreview).
    TEnvelope Envelope(double firstSweep, double sweepsPerColumn, std::size_t columns) const;

    // Each channel's first sample in `sweep`, where there is one.
    std::array<std::optional<int16_t>, MaxChannels> ValuesAt(uint64_t sweep) const;

    std::size_t SummaryMemoryBytes() const;

private:
    struct TWordMark { // a restart point after invalid words
        uint64_t FirstInvalidPosition;
        uint64_t Position;
        uint64_t Stream;
    };
    struct TRowMark { // a restart point of a text log: the state before the line at Offset
        uint64_t Offset;
        TRowState Rows;
        TWordState Words;
    };
    struct TColumnSink;
    // The gap rule's count as it stood at the start of a piece the pass took: a marker the
    // pass went by before it was known is placed by counting on from the one before it.
    struct TTallyMark {
        uint64_t Offset;
        board::TGapTally Tally;
    };

    TLogDocument() = default;
    void Build(bool follow);
    // How the run stands now, into FStatus (FLock taken briefly). Reads the record: Open and
    // the builder only.
    void LookAtStanding();
    bool SummarizeWords(const uint8_t* data, std::size_t bytes, TWordState& state);
    void AddWordMark(uint64_t firstInvalid, const TWordState& state);
    bool SummarizeLines(const char* data, std::size_t bytes, uint64_t offset, TRowState& rows,
                        TWordState& words, std::string& error);
    template <class Sink>
    void DecodeSweeps(uint64_t firstSweep, uint64_t endSweep, Sink& sink) const;
    void AddTallyMark(uint64_t offset);
    void LookForMarkers();
    std::vector<TMarkerPlace> PlaceBehind(const std::vector<uint64_t>& words) const;
    bool TallyTo(uint64_t words, TTallyMark& from, std::vector<uint8_t>& block) const;
    void Preview(TEnvelope& envelope, double firstSweep, double sweepsPerColumn, std::size_t first,
                 std::size_t end) const;
    uint64_t FileSize() const;

    std::string FPath;
    int FFile = -1;
    uint8_t FFormat = 0;
    TLogProbe FProbe;
    TLogSettings FSettings;
    std::vector<unsigned> FChannels;
    uint64_t FDataStart = 0;    // bytes before the first word / data line
    double FBytesPerSweep = 64; // from the first rows, for estimates and previews

    mutable std::mutex FLock;
    mutable std::condition_variable FChanged;
    TSummary FSummary;
    board::TGapTally FTally; // the builder's; its figures go into FStatus
    // The markers shown and their places (FPlaces holds those behind the pass; FPlacer places
    // the others, FPending[i] being its marker i, along with FTally).
    std::vector<TLogMarker> FMarkers;
    std::vector<TMarkerPlace> FPlaces;
    std::vector<std::size_t> FPending;
    std::optional<TMarkerPlacer> FPlacer;
    uint64_t FMarkerLooksBegun = 0;
    uint64_t FMarkerLooksEnded = 0;
    bool FMarkerLooksOver = false;                 // none is to come
    std::unique_ptr<TRunMarkerWatch> FMarkerWatch; // the builder's
    std::vector<TTallyMark> FTallyMarks;           // the builder's
    std::size_t FMaxMarks = MaxMarks;
    std::vector<TWordMark> FWordMarks; // raw
    uint64_t FWordMarkSpacing = 0;     // a gap this many words from the last mark joins it
    std::vector<TRowMark> FRowMarks;   // CSV
    uint64_t FRowMarkLines = 1024;     // lines from one mark to the next
    TDocumentStatus FStatus;
    bool FCaughtUp = false;

    std::atomic<bool> FStop{false};
    std::mutex FStopLock;
    std::condition_variable FStopSignal;
    std::thread FBuilder;
};

// The newest regular file in `directory` whose name ends with the suffix of a format the viewer
// shows (" Raw.bin", " All.csv" or " Single.csv"); empty when there is none.
std::string NewestLog(const std::string& directory);

} // namespace logread
