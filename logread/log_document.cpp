#include "logread/log_document.h"
#include "board/sample_word.h"

#include "logging/log_format.h"
#include "logging/log_format_codes.h"
#include "logread/raw_scan.h"

#include <dirent.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <numeric>

namespace logread {

namespace {

std::string Reason(int error) {
    return std::strerror(error);
}

uint32_t LoadWord(const uint8_t* bytes) {
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t{bytes[3]} << 24;
}

board::TSampleWord LoadSample(const uint8_t* bytes) {
    return board::TSampleWord{LoadWord(bytes)};
}

// A line of a text log without its line end: `newline` is where its '\n' is.
const char* LineEnd(const char* line, const char* newline) {
    return newline > line && newline[-1] == '\r' ? newline - 1 : newline;
}

// Why a text log's data line (counted from 0 after the header) cannot be read.
std::string NotALine(uint8_t format, uint64_t dataLine) {
    return BadLineReason(format, dataLine + 2);
}

bool ViewerShows(uint8_t format) {
    const logging::TLogFormatInfo* info = logging::FindLogFormat(format);
    return info && info->ViewerShows;
}

} // namespace

std::string NewestLog(const std::string& directory) {
    DIR* dir = ::opendir(directory.c_str());
    if (!dir)
        return {};
    std::string newest;
    struct timespec newestTime {};
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        const std::optional<uint8_t> format = LogFormatFromName(name);
        if (!format || !ViewerShows(*format))
            continue;
        const std::string path = directory + "/" + name;
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        const struct timespec time = info.st_mtim;
        if (newest.empty() || time.tv_sec > newestTime.tv_sec ||
            (time.tv_sec == newestTime.tv_sec && time.tv_nsec > newestTime.tv_nsec) ||
            (time.tv_sec == newestTime.tv_sec && time.tv_nsec == newestTime.tv_nsec &&
             path > newest)) {
            newest = path;
            newestTime = time;
        }
    }
    ::closedir(dir);
    return newest;
}

std::unique_ptr<TLogDocument> TLogDocument::Open(const std::string& path, std::string& error,
                                                 std::size_t maxMarks) {
    std::unique_ptr<TLogDocument> document(new TLogDocument);
    document->FPath = path;
    document->FMaxMarks = std::max<std::size_t>(maxMarks, 2);
    auto fail = [&](const std::string& why) {
        error = path + ": " + why;
        return nullptr;
    };
    // Non-blocking: a FIFO or a terminal under a log's name must not hang the window while
    // it waits for a writer; the probe takes only a regular file further.
    document->FFile = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (document->FFile < 0)
        return fail(Reason(errno));
    std::string readError;
    std::vector<uint8_t> head;
    document->FProbe = ProbeLog(path, document->FFile, readError, &head);
    const TLogProbe& probe = document->FProbe;
    if (!readError.empty())
        return fail(readError);
    if (!probe.IsLog())
        return fail(probe.Reason);
    if (!ViewerShows(probe.Format))
        return fail(probe.Format == logging::lfClearAllText
                        ? std::string("a Clear All text log, which the viewer does not show")
                        : "a " + std::string(logging::LogFormatDisplayName(probe.Format)) +
                              " log, which the viewer does not show");
    if (probe.FormatFrom == TFormatSource::Header && probe.DataStart == 0)
        return fail(probe.Reason); // ends inside its header: nothing to show
    document->FSettings = probe.Settings;
    document->FFormat = probe.Format;
    document->LookAtStanding();
    document->FDataStart = probe.DataStart;
    // Until samples tell, all channels.
    const uint32_t channels = probe.Channels.value_or(board::MAX_CHANNELS);
    document->FChannels = ColumnChannels(channels);
    if (board::ValidChannelCount(channels)) {
        const std::vector<TLogMarker>& markers = document->FSettings.Markers;
        document->FMarkers = markers;
        document->FPlaces.resize(markers.size());
        document->FPending.resize(markers.size());
        std::iota(document->FPending.begin(), document->FPending.end(), std::size_t{0});
        document->FPlacer.emplace(markers, channels);
        // A run still recording, or whose record is not there yet, has its markers in its
        // journal; a final record has them all.
        const TRecordedRun& record = probe.Record;
        if (!record.Present || !record.Error.empty() || record.State == "recording")
            document->FMarkerWatch = std::make_unique<TRunMarkerWatch>(path, markers);
    }
    if (probe.Format == logging::lfRaw) {
        document->FBytesPerSweep = 4.0 * channels;
        return document;
    }

    // The bytes per sweep, from the first lines, as the probe read them.
    const std::size_t dataStart = std::min<std::size_t>(head.size(), probe.DataStart);
    const std::string_view text(reinterpret_cast<const char*>(head.data()) + dataStart,
                                head.size() - dataStart);
    const std::size_t linesEnd = text.rfind('\n');
    const uint64_t lines =
        linesEnd == text.npos ? 0 : std::count(text.begin(), text.begin() + linesEnd + 1, '\n');
    const bool all = probe.Format == logging::lfAllCsv;
    if (lines > 0) {
        const double sweeps =
            all ? static_cast<double>(lines) : static_cast<double>(lines) / channels;
        document->FBytesPerSweep =
            std::max(1.0, static_cast<double>(linesEnd + 1) / std::max(sweeps, 1.0));
    } else {
        document->FBytesPerSweep = all ? 80.0 : 26.0 * channels;
    }
    return document;
}

TLogDocument::~TLogDocument() {
    {
        std::lock_guard lock(FStopLock);
        FStop = true;
    }
    FStopSignal.notify_all();
    if (FBuilder.joinable())
        FBuilder.join();
    if (FFile >= 0)
        ::close(FFile);
}

void TLogDocument::Start(bool follow) {
    FBuilder = std::thread([this, follow] { Build(follow); });
}

std::optional<double> TLogDocument::VoltsPerCount() const {
    if (FSettings.FullScaleVolts && *FSettings.FullScaleVolts > 0)
        return *FSettings.FullScaleVolts / 32768.0;
    return std::nullopt;
}

uint64_t TLogDocument::FileSize() const {
    struct stat info {};
    if (::fstat(FFile, &info) != 0)
        return 0;
    return static_cast<uint64_t>(info.st_size);
}

std::vector<TPlacedMarker> TLogDocument::Markers() const {
    std::lock_guard lock(FLock);
    std::vector<TPlacedMarker> markers;
    if (!FPlacer)
        return markers;
    for (std::size_t index = 0; index < FMarkers.size(); ++index)
        markers.push_back({FMarkers[index], FPlaces[index]});
    for (std::size_t index = 0; index < FPending.size(); ++index)
        markers[FPending[index]].Place = FPlacer->Places()[index];
    return markers;
}

std::vector<TMarkerPlace> TLogDocument::MarkerPlaces() const {
    std::vector<TMarkerPlace> places;
    for (const TPlacedMarker& marker : Markers())
        places.push_back(marker.Place);
    return places;
}

bool TLogDocument::WaitForMarkerLook(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(FLock);
    const uint64_t look = FMarkerLooksBegun + 1;
    return FChanged.wait_for(lock, timeout, [&] {
        return FMarkerLooksEnded >= look || FMarkerLooksOver || FStatus.Stopped;
    }) && (FMarkerLooksEnded >= look || FMarkerLooksOver);
}

TDocumentStatus TLogDocument::Status() const {
    std::lock_guard lock(FLock);
    return FStatus;
}

bool TLogDocument::WaitCaughtUp(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, timeout, [&] { return FCaughtUp || FStatus.Stopped; });
}

bool TLogDocument::WaitForBytes(uint64_t bytes, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, timeout, [&] {
        return FStatus.BytesDone >= bytes || FStatus.Stopped;
    }) && FStatus.BytesDone >= bytes;
}

uint64_t TLogDocument::EstimatedSweeps() const {
    std::lock_guard lock(FLock);
    if (FStatus.SummaryComplete)
        return FStatus.Sweeps;
    const uint64_t size = std::max(FStatus.FileBytes, FileSize());
    const double estimate = static_cast<double>(size - std::min(size, FDataStart)) / FBytesPerSweep;
    return std::max(FStatus.Sweeps, static_cast<uint64_t>(estimate));
}

std::size_t TLogDocument::SummaryMemoryBytes() const {
    std::lock_guard lock(FLock);
    return FSummary.MemoryBytes() + FWordMarks.capacity() * sizeof(TWordMark) +
           FRowMarks.capacity() * sizeof(TRowMark);
}

// ---- The summary pass (builder thread) ----

namespace {

// The summary's sink with the restart points the exact decodes need.
struct TMarkingSink {
    TSummary& Summary;
    bool GapSeen = false;
    void Sample(unsigned channel, uint64_t sweep, int16_t counts) {
        Summary.Sample(channel, sweep, counts);
    }
    void Gap(uint64_t first, uint64_t end, uint32_t, uint64_t) {
        Summary.Gap(first, end);
        GapSeen = true;
    }
};

// A well-formed data line of a text log of `kind` counted by the gap rule.
void TallyLine(uint8_t kind, const TTextLine& line, board::TGapTally& tally) {
    if (kind == logging::lfSingleCsv)
        tally.Word(board::TSampleWord{line.Word});
    else if (line.InvalidMarked)
        tally.Invalid(*line.InvalidMarked);
    else
        tally.Valid(line.ValidWords);
}

// One data line of a text log (without its line end) into the sink; false when it is not a line
// of that kind of log.
template <class Sink>
bool DecodeLine(uint8_t kind, const char* at, const char* end, uint32_t channels, TRowState& rows,
                TWordState& words, Sink& sink, board::TGapTally* tally = nullptr) {
    const TTextLine line = ParseTextLine(kind, at, end);
    if (!line.WellFormed)
        return false;
    if (tally)
        TallyLine(kind, line, *tally);
    if (kind == logging::lfSingleCsv) {
        DecodeWord(line.Word, channels, words, sink);
        return true;
    }
    if (line.InvalidMarked) {
        RowInvalid(*line.InvalidMarked, channels, rows, sink);
        return true;
    }
    RowsFlushPending(rows, channels, sink);
    for (unsigned channel = 0; channel < MaxChannels; ++channel)
        if (line.Cells[channel])
            sink.Sample(channel, rows.Counter[channel]++, *line.Cells[channel]);
    rows.Words += line.ValidWords;
    return true;
}

// The words of a run of `words` valid words in the board's order, one place after the other
// from `firstPlace` of a sweep of `channels`, repeat their channel fields every this many
// words: whole 16-word vectors, as many as it takes for the places to come round again.
std::size_t RunPeriodWords(uint32_t channels) {
    return 16 * channels / std::gcd(16u, channels);
}

#if defined(__SSE2__)
template <unsigned Period, class Emit>
std::size_t ChannelRunOf(const uint8_t* data, std::size_t groups, std::size_t groupWords,
                         uint32_t channels, uint32_t firstPlace, Emit& emit) {
    // Vector `slot` of each period holds the places firstPlace + 16 * slot ... + 15. The
    // counts are the low halves of the words: the 16-bit min/max of a whole word is right in
    // those lanes and its other lanes are not looked at, so nothing is unpacked in the loop.
    // Whether every word is a valid one of its place's channel is gathered as the bits that
    // differ from the expected word, and looked at once per group.
    __m128i expected[Period][4];
    uint8_t channelOf[Period][16];
    for (unsigned slot = 0; slot < Period; ++slot)
        for (unsigned part = 0; part < 4; ++part) {
            int bits[4];
            for (unsigned lane = 0; lane < 4; ++lane) {
                const uint32_t place = (firstPlace + 16 * slot + 4 * part + lane) % channels;
                channelOf[slot][4 * part + lane] =
                    static_cast<uint8_t>(board::ChannelAtPlace(place));
                bits[lane] = static_cast<int>(board::PlaceCheckBits(place));
            }
            expected[slot][part] = _mm_setr_epi32(bits[0], bits[1], bits[2], bits[3]);
        }
    const __m128i checked = _mm_set1_epi32(static_cast<int>(board::CHANNEL_CHECK_BITS));
    const std::size_t vectors = groupWords / 16;
    for (std::size_t group = 0; group < groups; ++group) {
        const uint8_t* first = data + 4 * groupWords * group;
        __m128i differ = _mm_setzero_si128();
        __m128i low[Period][4];
        __m128i high[Period][4];
        for (unsigned slot = 0; slot < Period; ++slot)
            for (unsigned part = 0; part < 4; ++part) {
                low[slot][part] = _mm_set1_epi16(32767);
                high[slot][part] = _mm_set1_epi16(-32768);
            }
        for (std::size_t vector = 0; vector < vectors; vector += Period) {
#pragma GCC unroll 8
            for (unsigned slot = 0; slot < Period; ++slot) {
                const uint8_t* at = first + 64 * (vector + slot);
#pragma GCC unroll 4
                for (unsigned part = 0; part < 4; ++part) {
                    const __m128i word =
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16 * part));
                    differ = _mm_or_si128(differ, _mm_xor_si128(word, expected[slot][part]));
                    low[slot][part] = _mm_min_epi16(low[slot][part], word);
                    high[slot][part] = _mm_max_epi16(high[slot][part], word);
                }
            }
        }
        differ = _mm_and_si128(differ, checked);
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(differ, _mm_setzero_si128())) != 0xFFFF)
            return group;
        TMinMax perChannel[MaxChannels];
        for (unsigned slot = 0; slot < Period; ++slot)
            for (unsigned part = 0; part < 4; ++part) {
                int16_t lows[8];
                int16_t highs[8];
                _mm_storeu_si128(reinterpret_cast<__m128i*>(lows), low[slot][part]);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(highs), high[slot][part]);
                for (unsigned lane = 0; lane < 4; ++lane)
                    perChannel[channelOf[slot][4 * part + lane]].Merge(
                        TMinMax{lows[2 * lane], highs[2 * lane]});
            }
        emit(group, perChannel);
    }
    return groups;
}
#endif

// `groups` groups of `groupWords` valid words each (a multiple of RunPeriodWords and of
// `channels`), in the board's order from place `firstPlace` of a sweep of `channels`: each
// group's min/max of every channel to emit(group, const TMinMax* perChannel). Stops at the
// first group with a word that is invalid or not of its place's channel, which the
// word-by-word path then handles; returns the groups done. Most of a log is such groups, so
// this is the pass's speed; a run may start anywhere in a sweep, so a log cut or resumed
// mid-sweep goes as fast.
template <class Emit>
std::size_t ChannelRun(const uint8_t* data, std::size_t groups, std::size_t groupWords,
                       uint32_t channels, uint32_t firstPlace, Emit&& emit) {
#if defined(__SSE2__)
    switch (RunPeriodWords(channels) / 16) {
    case 1:
        return ChannelRunOf<1>(data, groups, groupWords, channels, firstPlace, emit);
    case 3:
        return ChannelRunOf<3>(data, groups, groupWords, channels, firstPlace, emit);
    case 5:
        return ChannelRunOf<5>(data, groups, groupWords, channels, firstPlace, emit);
    case 7:
        return ChannelRunOf<7>(data, groups, groupWords, channels, firstPlace, emit);
    default:
        return 0;
    }
#else
    (void)data;
    (void)groups;
    (void)groupWords;
    (void)channels;
    (void)firstPlace;
    (void)emit;
    return 0;
#endif
}

// The place in its sweep of a word that starts a run, or nothing when it cannot start one.
std::optional<uint32_t> RunPlace(board::TSampleWord word, uint64_t position, uint32_t channels) {
    if (word.Invalid() || word.ChannelField() >= channels / 2)
        return std::nullopt;
    return board::PlaceOfChannel(word.Channel(position));
}

} // namespace

bool TLogDocument::SummarizeWords(const uint8_t* data, std::size_t bytes, TWordState& state) {
    const std::size_t words = bytes / 4;
    const uint32_t channels = ChannelCount();
    const std::size_t period = RunPeriodWords(channels);
    TMarkingSink sink{FSummary};
    std::size_t i = 0;
    while (i < words) {
        // Runs stop at the next marker, so that it is placed with the tally as it stood there.
        std::size_t room = words - i;
        if (FPlacer) {
            if (FPlacer->NextWord() <= FTally.Words())
                FPlacer->Place(FTally.Words(), FTally, 0);
            room = static_cast<std::size_t>(
                std::min<uint64_t>(room, FPlacer->NextWord() - FTally.Words()));
        }
        // The gap rule counts along: runs and stretches are valid words, the rest one by one.
        if (state.PendingMarker == 0) {
            // The words up to the end of the summary bucket: at once where they follow the
            // board's order from wherever the first one sits in its sweep, else one by one up
            // to an invalid word.
            const unsigned shift = FSummary.BucketShift();
            const uint64_t sweep = state.Stream / channels;
            const uint64_t bucketEnd = (((sweep >> shift) + 1) << shift) * channels;
            const std::size_t stretch =
                static_cast<std::size_t>(std::min<uint64_t>(room, bucketEnd - state.Stream));
            const std::size_t whole = stretch - stretch % period;
            if (whole > 0) {
                // From a bucket's start, whole buckets as far as the piece goes.
                const std::size_t bucketWords = (std::size_t{1} << shift) * channels;
                const std::size_t groups = whole == bucketWords ? room / bucketWords : 1;
                const std::optional<uint32_t> place =
                    RunPlace(LoadSample(data + 4 * i), state.Position, channels);
                const uint64_t stream = state.Stream;
                const std::size_t done =
                    !place ? 0
                           : ChannelRun(data + 4 * i, groups, whole, channels, *place,
                                        [&](std::size_t group, const TMinMax* perChannel) {
                                            const uint64_t from = stream + group * whole;
                                            FSummary.AddSweeps(from / channels,
                                                               (from + whole - 1) / channels + 1,
                                                               perChannel);
                                        });
                if (done > 0) {
                    FTally.Valid(done * whole);
                    i += done * whole;
                    state.Stream += done * whole;
                    state.Position += done * whole;
                    continue;
                }
            }
            uint64_t position = state.Position;
            uint64_t inSweep = state.Stream % channels;
            uint64_t at = sweep;
            const std::size_t stop = i + stretch;
            for (; i < stop; ++i) {
                const board::TSampleWord word = LoadSample(data + 4 * i);
                if (word.Invalid())
                    break;
                FSummary.Sample(word.Channel(position), at, word.Counts());
                ++position;
                if (++inSweep == channels) {
                    inSweep = 0;
                    ++at;
                }
            }
            FTally.Valid(position - state.Position);
            state.Stream += position - state.Position;
            state.Position = position;
            if (i == words)
                break;
            if (i == stop)
                continue;
        }
        const uint64_t firstInvalid =
            state.PendingMarker != 0 ? state.Position - 1 : state.Position;
        FTally.Word(LoadSample(data + 4 * i));
        DecodeWord(LoadWord(data + 4 * i), channels, state, sink);
        ++i;
        if (state.PendingMarker == 0 && sink.GapSeen) {
            sink.GapSeen = false;
            AddWordMark(firstInvalid, state);
        }
    }
    return true;
}

void TLogDocument::AddWordMark(uint64_t firstInvalid, const TWordState& state) {
    if (!FWordMarks.empty() && firstInvalid - FWordMarks.back().Position <= FWordMarkSpacing) {
        // Close behind the last one: an exact decode from there goes through both gaps.
        FWordMarks.back().Position = state.Position;
        FWordMarks.back().Stream = state.Stream;
        return;
    }
    if (FWordMarks.size() >= FMaxMarks) {
        // Each pair of marks becomes one: valid words still run from each mark to the next
        // one's first invalid word, which is all the exact decode relies on.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < FWordMarks.size(); i += 2) {
            TWordMark mark = FWordMarks[i];
            if (i + 1 < FWordMarks.size()) {
                mark.Position = FWordMarks[i + 1].Position;
                mark.Stream = FWordMarks[i + 1].Stream;
            }
            FWordMarks[kept++] = mark;
        }
        FWordMarks.resize(kept);
        FWordMarkSpacing = FWordMarks.back().Position / kept;
    }
    FWordMarks.push_back({firstInvalid, state.Position, state.Stream});
}

bool TLogDocument::SummarizeLines(const char* data, std::size_t bytes, uint64_t offset,
                                  TRowState& rows, TWordState& words, std::string& error) {
    const uint32_t channels = ChannelCount();
    TMarkingSink sink{FSummary};
    const char* at = data;
    const char* const end = data + bytes;
    while (at < end) {
        const char* newline = static_cast<const char*>(std::memchr(at, '\n', end - at));
        if (!newline)
            break;
        if (rows.Line % FRowMarkLines == 0) {
            if (FRowMarks.size() >= FMaxMarks) {
                // Every other mark goes: the rest are FRowMarkLines * 2 lines apart.
                for (std::size_t i = 0; 2 * i < FRowMarks.size(); ++i)
                    FRowMarks[i] = FRowMarks[2 * i];
                FRowMarks.resize((FRowMarks.size() + 1) / 2);
                FRowMarkLines *= 2;
            }
            if (rows.Line % FRowMarkLines == 0)
                FRowMarks.push_back({offset + static_cast<uint64_t>(at - data), rows, words});
        }
        if (FPlacer && FPlacer->NextWord() <= FTally.Words())
            FPlacer->Place(FTally.Words(), FTally, 0);
        if (!DecodeLine(FFormat, at, LineEnd(at, newline), channels, rows, words, sink, &FTally)) {
            error = NotALine(FFormat, rows.Line);
            return false;
        }
        ++rows.Line;
        at = newline + 1;
    }
    return true;
}

void TLogDocument::AddTallyMark(uint64_t offset) {
    if (!FTallyMarks.empty() && FTallyMarks.back().Offset == offset)
        return;
    if (FTallyMarks.size() >= FMaxMarks) {
        // Every other one of the older half goes: a marker found late is most often a recent
        // one, and counting on from further back is slower, never less exact.
        const std::size_t older = std::max<std::size_t>(2, FTallyMarks.size() / 2);
        std::size_t kept = 0;
        for (std::size_t index = 0; index < FTallyMarks.size(); ++index)
            if (index >= older || index % 2 == 0)
                FTallyMarks[kept++] = FTallyMarks[index];
        FTallyMarks.resize(kept);
    }
    FTallyMarks.push_back({offset, FTally});
}

bool TLogDocument::TallyTo(uint64_t words, TTallyMark& from, std::vector<uint8_t>& block) const {
    // A document being closed does not wait for a long count.
    board::TGapTally& tally = from.Tally;
    if (FFormat == logging::lfRaw) {
        while (tally.Words() < words) {
            if (FStop)
                return false;
            const std::size_t count =
                static_cast<std::size_t>(std::min<uint64_t>(words - tally.Words(), BlockBytes / 4));
            block.resize(4 * count);
            const ssize_t got = ReadAt(FFile, block.data(), block.size(), from.Offset);
            if (got < 4)
                return false;
            tally.Count(block.data(), static_cast<std::size_t>(got) / 4);
            from.Offset += static_cast<uint64_t>(got) / 4 * 4;
        }
        return true;
    }
    // A text log's marker is placed at the first line's end where the words reach it, as the
    // pass places it.
    while (tally.Words() < words) {
        if (FStop)
            return false;
        block.resize(BlockBytes);
        const ssize_t got = ReadAt(FFile, block.data(), block.size(), from.Offset);
        if (got <= 0)
            return false;
        const char* data = reinterpret_cast<const char*>(block.data());
        const char* end = data + got;
        const char* at = data;
        while (at < end && tally.Words() < words) {
            const char* newline = static_cast<const char*>(std::memchr(at, '\n', end - at));
            if (!newline)
                break;
            const TTextLine line = ParseTextLine(FFormat, at, LineEnd(at, newline));
            if (!line.WellFormed)
                return false;
            TallyLine(FFormat, line, tally);
            at = newline + 1;
        }
        if (at == data)
            return false;
        from.Offset += static_cast<uint64_t>(at - data);
    }
    return true;
}

std::vector<TMarkerPlace> TLogDocument::PlaceBehind(const std::vector<uint64_t>& words) const {
    // In the order of their words, each counted on from the tally mark before it or from the
    // last one placed, whichever is further on.
    std::vector<std::size_t> order(words.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return words[a] < words[b]; });
    std::vector<TMarkerPlace> places(words.size());
    std::vector<uint8_t> block;
    std::optional<TTallyMark> scan;
    for (const std::size_t index : order) {
        const uint64_t word = words[index];
        auto after = std::upper_bound(
            FTallyMarks.begin(), FTallyMarks.end(), word,
            [](uint64_t at, const TTallyMark& mark) { return at < mark.Tally.Words(); });
        if (after == FTallyMarks.begin())
            continue;
        const TTallyMark& mark = *std::prev(after);
        if (!scan || scan->Tally.Words() < mark.Tally.Words())
            scan = mark;
        if (!TallyTo(word, *scan, block)) {
            scan.reset();
            continue;
        }
        places[index] = PlaceMarker(word, scan->Tally, 0, ChannelCount());
    }
    return places;
}

void TLogDocument::LookForMarkers() {
    {
        std::lock_guard lock(FLock);
        ++FMarkerLooksBegun;
    }
    if (FMarkerWatch->Look(&FStop)) {
        const std::vector<TLogMarker>& markers = FMarkerWatch->Markers();
        const uint64_t taken = FTally.Words();
        // Places found before, for the markers that stay.
        std::vector<TMarkerPlace> known;
        {
            std::lock_guard lock(FLock);
            FPlacer->Place(taken, FTally, 0);
            known = FPlaces;
            for (std::size_t index = 0; index < FPending.size(); ++index)
                known[FPending[index]] = FPlacer->Places()[index];
        }
        auto knownAt = [&](uint64_t word) -> const TMarkerPlace* {
            for (const TMarkerPlace& place : known)
                if (place.InLog && place.Word == word)
                    return &place;
            return nullptr;
        };
        // The pass went by the others before they were known: counted on from a tally mark,
        // without the lock (a reader of the document never waits for the file).
        std::vector<uint64_t> behind;
        for (const TLogMarker& marker : markers)
            if (marker.Position <= taken && !knownAt(marker.Position))
                behind.push_back(marker.Position);
        const std::vector<TMarkerPlace> found = PlaceBehind(behind);
        std::vector<TMarkerPlace> places(markers.size());
        std::vector<std::size_t> pending;
        std::vector<uint64_t> pendingWords;
        for (std::size_t index = 0, next = 0; index < markers.size(); ++index) {
            const uint64_t word = markers[index].Position;
            if (word > taken) {
                pending.push_back(index);
                pendingWords.push_back(word);
            } else if (const TMarkerPlace* place = knownAt(word)) {
                places[index] = *place;
            } else {
                places[index] = found[next++];
            }
        }
        std::lock_guard lock(FLock);
        FMarkers = markers;
        FPlaces = std::move(places);
        FPending = std::move(pending);
        FPlacer.emplace(pendingWords, ChannelCount());
        ++FStatus.MarkerChanges;
    }
    {
        std::lock_guard lock(FLock);
        ++FMarkerLooksEnded;
    }
    FChanged.notify_all();
}

void TLogDocument::LookAtStanding() {
    TRecordedRun record;
    const TRunStanding standing = RunStandingNow(FPath, FFile, &record);
    std::lock_guard lock(FLock);
    FStatus.Standing = standing;
    FStatus.StandingReason = standing == TRunStanding::Failed ? record.Reason : std::string();
}

void TLogDocument::Build(bool follow) {
    // Open: the pass starts after the header. Pieces small enough to stay in the processor's
    // cache between the copy from the page cache and the passes over them.
    std::vector<uint8_t> block(PassBytes);
    uint64_t offset = FDataStart;
    TWordState words;
    TRowState rows;
    std::string error;
    const bool text = FFormat != logging::lfRaw;
    auto published = std::chrono::steady_clock::now();
    auto standingLooked = published;
    {
        std::lock_guard lock(FLock);
        const uint64_t size = FileSize();
        FSummary.Reserve(static_cast<uint64_t>(
            static_cast<double>(size - std::min(size, FDataStart)) / FBytesPerSweep));
    }

    // The run's markers known before the pass are placed by it as it goes.
    if (FMarkerWatch) {
        AddTallyMark(offset);
        LookForMarkers();
    }
    auto nextLook = std::chrono::steady_clock::now() + MarkerLookInterval;
    auto looksOver = [&] {
        if (FMarkerWatch && follow && !FMarkerWatch->Final())
            return;
        FMarkerWatch.reset();
        FTallyMarks = {};
        {
            std::lock_guard lock(FLock);
            FMarkerLooksOver = true;
        }
        FChanged.notify_all();
    };
    looksOver();

    // Loop: take whole words / whole lines as far as the file goes, then wait for more. What
    // was taken is shown (the coarser levels completed, the figures set) at most every
    // PublishInterval, and whenever the pass reaches the end of what is there. The run's
    // markers are looked for every MarkerLookInterval, between pieces.
    while (!FStop) {
        if (FMarkerWatch && std::chrono::steady_clock::now() >= nextLook) {
            LookForMarkers();
            nextLook = std::chrono::steady_clock::now() + MarkerLookInterval;
            looksOver();
        }
        const uint64_t size = FileSize();
        std::size_t taken = 0;
        if (size > offset) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<uint64_t>(size - offset, block.size()));
            const ssize_t got = ReadAt(FFile, block.data(), want, offset);
            if (got < 0) {
                error = FPath + ": " + Reason(errno);
                break;
            }
            std::size_t usable = static_cast<std::size_t>(got);
            if (text) {
                const void* last = usable ? ::memrchr(block.data(), '\n', usable) : nullptr;
                usable = last ? static_cast<std::size_t>(static_cast<const uint8_t*>(last) -
                                                         block.data()) +
                                    1
                              : 0;
                if (usable == 0 && static_cast<std::size_t>(got) == block.size()) {
                    if (block.size() < BlockBytes) {
                        block.resize(BlockBytes); // a long line: read again with room for it
                        continue;
                    }
                    error = FPath + ": a line longer than " + std::to_string(BlockBytes) + " bytes";
                    break;
                }
            } else {
                usable -= usable % 4;
            }
            if (usable > 0) {
                if (FMarkerWatch)
                    AddTallyMark(offset);
                std::lock_guard lock(FLock);
                bool ok = true;
                if (text)
                    ok = SummarizeLines(reinterpret_cast<const char*>(block.data()), usable, offset,
                                        rows, words, error);
                else
                    SummarizeWords(block.data(), usable, words);
                const auto now = std::chrono::steady_clock::now();
                const bool publish = !ok || offset + static_cast<uint64_t>(got) >= size ||
                                     now - published >= PublishInterval;
                if (publish) {
                    published = now;
                    FSummary.Complete();
                    // What came before a bad line is shown and counted all the same.
                    FStatus.Sweeps = FSummary.Sweeps();
                    FStatus.Words = FTally.Words();
                    FStatus.InvalidWords = FTally.InvalidWords;
                    FStatus.Gaps = FTally.Gaps;
                    FStatus.LostWords = FTally.LostWordsSoFar();
                    FStatus.LostWordsLowerBound = FTally.LostWordsLowerBound;
                }
                if (!ok) {
                    error = FPath + ": " + error;
                    FStatus.BytesDone = offset;
                    break;
                }
                offset += usable;
                taken = publish ? usable : 0;
                FCaughtUp = false;
                if (publish) {
                    FStatus.BytesDone = offset;
                    FStatus.FileBytes = size;
                    FStatus.Note.clear();
                }
                if (!publish)
                    continue;
            }
        }
        if (taken > 0) {
            FChanged.notify_all();
            continue;
        }
        // At the end of what is there: say what is left over, and stop or wait for more.
        {
            std::lock_guard lock(FLock);
            // The markers at the end of what is there: what comes later comes after them.
            if (FPlacer)
                FPlacer->Place(FTally.Words(), FTally, 0);
            FStatus.FileBytes = size;
            if (size > offset)
                FStatus.Note =
                    FPath + ": the last " + std::to_string(size - offset) +
                    (text ? " bytes are not a whole line" : " bytes are not a whole word") +
                    " and are not shown";
            FStatus.SummaryComplete = true;
            FCaughtUp = true;
        }
        FChanged.notify_all();
        if (!follow)
            break;
        // Only a run that records can still end, or turn out to have died.
        if (const auto now = std::chrono::steady_clock::now();
            now - standingLooked >= StandingInterval &&
            Status().Standing == TRunStanding::Recording) {
            standingLooked = now;
            LookAtStanding();
        }
        std::unique_lock lock(FStopLock);
        FStopSignal.wait_for(lock, PollInterval, [&] { return FStop.load(); });
    }
    // Report: why the pass ended, when it was not the end of the file.
    std::lock_guard lock(FLock);
    if (!error.empty()) {
        // Nothing after the error will be read: what the summary holds is all there is.
        FStatus.Note = error;
        FStatus.SummaryComplete = true;
        FCaughtUp = true;
    }
    FStatus.Stopped = true;
    FChanged.notify_all();
}

// ---- Exact decodes and the envelope (any thread) ----

template <class Sink>
void TLogDocument::DecodeSweeps(uint64_t firstSweep, uint64_t endSweep, Sink& sink) const {
    if (endSweep <= firstSweep)
        return;
    const uint32_t channels = ChannelCount();
    std::vector<uint8_t> block;
    if (FFormat == logging::lfRaw) {
        const uint64_t target = firstSweep * channels;
        TWordState state;
        uint64_t limit;
        {
            std::lock_guard lock(FLock);
            limit = FStatus.BytesDone / 4;
            auto after = std::upper_bound(
                FWordMarks.begin(), FWordMarks.end(), target,
                [](uint64_t stream, const TWordMark& mark) { return stream < mark.Stream; });
            uint64_t position = 0;
            uint64_t stream = 0;
            if (after != FWordMarks.begin()) {
                position = std::prev(after)->Position;
                stream = std::prev(after)->Stream;
            }
            uint64_t skip = target - std::min(target, stream);
            if (after != FWordMarks.end())
                skip = std::min(skip, after->FirstInvalidPosition - position);
            state.Position = position + skip;
            state.Stream = stream + skip;
        }
        // Words beyond the summary are read too while it is still being built.
        limit = std::max(limit, FileSize() / 4);
        while (state.Position < limit && state.Stream / channels < endSweep) {
            const uint64_t wanted =
                (endSweep * channels - std::min(endSweep * channels, state.Stream)) + 2;
            const std::size_t count = static_cast<std::size_t>(
                std::min<uint64_t>({limit - state.Position, wanted, BlockBytes / 4}));
            block.resize(count * 4);
            const ssize_t got = ReadAt(FFile, block.data(), block.size(), state.Position * 4);
            if (got <= 0)
                return;
            const std::size_t words = static_cast<std::size_t>(got) / 4;
            if (words == 0)
                return;
            for (std::size_t i = 0; i < words;) {
                // Whole 16-channel sweeps of one column at once, where the sink takes them.
                if constexpr (requires { sink.SweepsLeftInColumn(uint64_t{}); }) {
                    if (channels == 16 && state.PendingMarker == 0 && state.Stream % 16 == 0) {
                        const uint64_t sweep = state.Stream / 16;
                        const std::size_t sweeps = static_cast<std::size_t>(
                            std::min<uint64_t>(sink.SweepsLeftInColumn(sweep), (words - i) / 16));
                        const std::optional<uint32_t> place =
                            RunPlace(LoadSample(block.data() + 4 * i), state.Position, channels);
                        if (sweeps > 0 && place &&
                            ChannelRun(block.data() + 4 * i, 1, 16 * sweeps, 16, *place,
                                       [&](std::size_t, const TMinMax* perChannel) {
                                           sink.AddSweeps(sweep, perChannel);
                                       }) == 1) {
                            i += 16 * sweeps;
                            state.Stream += 16 * sweeps;
                            state.Position += 16 * sweeps;
                            continue;
                        }
                    }
                }
                DecodeWord(LoadWord(block.data() + 4 * i), channels, state, sink);
                ++i;
            }
        }
        return;
    }

    TRowMark start{FDataStart, {}, {}};
    {
        std::lock_guard lock(FLock);
        auto after = std::upper_bound(FRowMarks.begin(), FRowMarks.end(), firstSweep,
                                      [&](uint64_t sweep, const TRowMark& mark) {
                                          if (FFormat == logging::lfSingleCsv)
                                              return sweep < mark.Words.Stream / channels;
                                          uint64_t highest = 0;
                                          for (uint64_t counter : mark.Rows.Counter)
                                              highest = std::max(highest, counter);
                                          return sweep < highest;
                                      });
        if (after != FRowMarks.begin())
            start = *std::prev(after);
    }
    uint64_t offset = start.Offset;
    TRowState rows = start.Rows;
    TWordState words = start.Words;
    auto done = [&] {
        if (FFormat == logging::lfSingleCsv)
            return words.Stream / channels >= endSweep;
        for (unsigned channel : FChannels)
            if (rows.Counter[channel] < endSweep)
                return false;
        return true;
    };
    while (!done()) {
        block.resize(BlockBytes);
        const ssize_t got = ReadAt(FFile, block.data(), block.size(), offset);
        if (got <= 0)
            return;
        const char* data = reinterpret_cast<const char*>(block.data());
        const char* end = data + got;
        const char* at = data;
        while (at < end && !done()) {
            const char* newline = static_cast<const char*>(std::memchr(at, '\n', end - at));
            if (!newline)
                break;
            if (!DecodeLine(FFormat, at, LineEnd(at, newline), channels, rows, words, sink))
                return;
            at = newline + 1;
        }
        if (at == data)
            return; // no whole line left
        offset += static_cast<uint64_t>(at - data);
    }
}

struct TLogDocument::TColumnSink {
    TEnvelope& Envelope;
    std::size_t First;
    std::size_t End;
    double FirstSweep;
    double SweepsPerColumn;

    std::size_t ColumnOf(uint64_t sweep) const {
        // A guess from the spacing, then put right against the edges.
        double guess = std::floor((static_cast<double>(sweep) - FirstSweep) / SweepsPerColumn);
        std::size_t column = guess < static_cast<double>(First)  ? First
                             : guess >= static_cast<double>(End) ? End - 1
                                                                 : static_cast<std::size_t>(guess);
        while (column > First && sweep < Envelope.Edges[column])
            --column;
        while (column + 1 < End && sweep >= Envelope.Edges[column + 1])
            ++column;
        return column;
    }
    bool Inside(uint64_t sweep) const {
        return sweep >= Envelope.Edges[First] && sweep < Envelope.Edges[End];
    }
    // Samples come in sweep order, mostly: the column of the last one is tried first.
    uint64_t CurrentFrom = 0;
    uint64_t CurrentTo = 0;
    TColumn* Current = nullptr;

    void Sample(unsigned channel, uint64_t sweep, int16_t counts) {
        if (sweep - CurrentFrom >= CurrentTo - CurrentFrom) [[unlikely]] {
            if (!Inside(sweep))
                return;
            std::size_t column = ColumnOf(sweep);
            CurrentFrom = Envelope.Edges[column];
            CurrentTo = Envelope.Edges[column + 1];
            Current = &Envelope.Columns[column];
        }
        Current->Lane[channel].Add(counts);
    }
    // Sweeps from `sweep` to the end of its column; 0 outside the view.
    uint64_t SweepsLeftInColumn(uint64_t sweep) {
        if (!Inside(sweep))
            return 0;
        const std::size_t column = ColumnOf(sweep);
        CurrentFrom = Envelope.Edges[column];
        CurrentTo = Envelope.Edges[column + 1];
        Current = &Envelope.Columns[column];
        return CurrentTo - sweep;
    }
    // Whole sweeps within the column SweepsLeftInColumn last found.
    void AddSweeps(uint64_t, const TMinMax* channels) {
        for (unsigned channel = 0; channel < MaxChannels; ++channel)
            Current->Lane[channel].Merge(channels[channel]);
    }
    void Gap(uint64_t first, uint64_t end, uint32_t, uint64_t) {
        first = std::max(first, Envelope.Edges[First]);
        end = std::min(end, Envelope.Edges[End]);
        if (first >= end)
            return;
        for (std::size_t column = ColumnOf(first); column <= ColumnOf(end - 1); ++column)
            Envelope.Columns[column].Flags |= FlagGap;
    }
};

void TLogDocument::Preview(TEnvelope& envelope, double firstSweep, double sweepsPerColumn,
                           std::size_t first, std::size_t end) const {
    const std::size_t probeBytes = 4096;
    std::vector<uint8_t> block(probeBytes);
    const uint64_t size = FileSize();
    for (std::size_t column = first; column < end; ++column) {
        const uint64_t sweep = ColumnEdge(firstSweep, sweepsPerColumn, column);
        envelope.Edges[column] = sweep;
        envelope.Edges[column + 1] = ColumnEdge(firstSweep, sweepsPerColumn, column + 1);
        TColumn& out = envelope.Columns[column];
        out = TColumn{};
        uint64_t offset =
            FDataStart + static_cast<uint64_t>(static_cast<double>(sweep) * FBytesPerSweep);
        if (FFormat == logging::lfRaw)
            offset &= ~uint64_t{7}; // an even word: the channel halves stay apart
        if (offset >= size)
            continue;
        const ssize_t got = ReadAt(FFile, block.data(), probeBytes, offset);
        if (got <= 0)
            continue;
        struct TProbeSink {
            TColumn& Out;
            void Sample(unsigned channel, uint64_t, int16_t counts) {
                Out.Lane[channel].Add(counts);
            }
            void Gap(uint64_t, uint64_t, uint32_t, uint64_t) { Out.Flags |= FlagGap; }
        } sink{out};
        if (FFormat == logging::lfRaw) {
            TWordState state;
            for (std::size_t i = 0; i + 4 <= static_cast<std::size_t>(got); i += 4)
                DecodeWord(LoadWord(block.data() + i), ChannelCount(), state, sink);
        } else {
            const char* data = reinterpret_cast<const char*>(block.data());
            const char* stop = data + got;
            const char* at = static_cast<const char*>(std::memchr(data, '\n', got));
            TWordState words;
            while (at && ++at < stop) {
                const char* newline = static_cast<const char*>(std::memchr(at, '\n', stop - at));
                if (!newline)
                    break;
                const char* lineEnd = LineEnd(at, newline);
                const TTextLine line = ParseTextLine(FFormat, at, lineEnd);
                if (line.WellFormed && FFormat == logging::lfAllCsv) {
                    for (unsigned channel = 0; channel < MaxChannels; ++channel)
                        if (line.Cells[channel])
                            out.Lane[channel].Add(*line.Cells[channel]);
                    if (line.InvalidMarked)
                        out.Flags |= FlagGap;
                } else if (line.WellFormed && FFormat == logging::lfSingleCsv) {
                    DecodeWord(line.Word, ChannelCount(), words, sink);
                }
                at = newline;
            }
        }
        out.Flags |= FlagPreview;
    }
}

TEnvelope TLogDocument::Envelope(double firstSweep, double sweepsPerColumn,
                                 std::size_t columns) const {
    TEnvelope envelope;
    envelope.Edges.resize(columns + 1);
    envelope.Columns.resize(columns);
    if (columns == 0 || !(sweepsPerColumn > 0))
        return envelope;
    for (std::size_t column = 0; column <= columns; ++column)
        envelope.Edges[column] = ColumnEdge(firstSweep, sweepsPerColumn, column);

    // The columns the summary covers, from it where they are wide enough; a preview beyond.
    std::size_t summarized = 0;
    {
        std::lock_guard lock(FLock);
        if (static_cast<double>(FSummary.BucketSweeps(0)) <= sweepsPerColumn) {
            const uint64_t sweeps = FSummary.Sweeps();
            if (FCaughtUp)
                summarized = columns;
            while (summarized < columns && envelope.Edges[summarized + 1] <= sweeps)
                ++summarized;
            if (summarized > 0)
                FSummary.FillColumns(envelope, firstSweep, sweepsPerColumn, 0, summarized);
        } else {
            summarized = columns + 1;
        }
    }
    if (summarized <= columns) {
        if (summarized < columns)
            Preview(envelope, firstSweep, sweepsPerColumn, summarized, columns);
        return envelope;
    }
    // Narrow columns: every sample of the stretch, read from the file.
    TColumnSink sink{envelope, 0, columns, firstSweep, sweepsPerColumn};
    DecodeSweeps(envelope.Edges[0], envelope.Edges[columns], sink);
    return envelope;
}

std::array<std::optional<int16_t>, MaxChannels> TLogDocument::ValuesAt(uint64_t sweep) const {
    struct TValueSink {
        uint64_t Sweep;
        std::array<std::optional<int16_t>, MaxChannels> Values;
        void Sample(unsigned channel, uint64_t at, int16_t counts) {
            if (at == Sweep && !Values[channel])
                Values[channel] = counts;
        }
        void Gap(uint64_t, uint64_t, uint32_t, uint64_t) {}
    } sink{sweep, {}};
    DecodeSweeps(sweep, sweep + 1, sink);
    return sink.Values;
}

} // namespace logread
