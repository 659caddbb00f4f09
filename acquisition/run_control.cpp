#include "acquisition/run_control.h"

#include "acquisition/board_lock.h"
#include "acquisition/data_thread.h"
#include "board/bremlo.h"
#include "board/dma_command.h"
#include "board/input_ranges.h"
#include "board/registers.h"
#include "logging/log_thread.h"
#include "platform/convert.h"
#include "platform/thread.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace acquisition {

namespace {

// A marker's text as the record keeps it: one line, bounded, whole UTF-8 characters.
std::string MarkerText(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    if (text.size() > logging::MaxMarkerTextBytes) {
        std::size_t end = logging::MaxMarkerTextBytes;
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            --end;
        text.resize(end);
    }
    return text;
}

// How long Go waits for the acquisition thread's first reads before it starts the clock anyway.
constexpr auto FirstReadsWait = std::chrono::seconds(2);
// How long a wait for the acquisition thread may go on before the memo says so.
constexpr auto SlowWaitNotice = std::chrono::seconds(5);
// How long closing the window waits for a run whose stop command failed.
constexpr auto CloseTimeout = std::chrono::seconds(10);
constexpr auto MessageWait = std::chrono::milliseconds(10);

// A setting Go rejects; the message reaches the user as it stands.
class ESettingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string ErrorLine(uint32_t code, const char* what) {
    return "Error " + platform::UIntToStr(code) + " " + what + ".";
}

// Threads the window gave up on while closing, with the figures they write; kept reachable so
// nothing frees them under the running thread.
struct TAbandonedRun {
    std::unique_ptr<TDataThread> Thread;
    std::unique_ptr<logging::TRunCounters> Counters;
    std::unique_ptr<logging::TRunProgress> Progress;
    std::shared_ptr<TBoardLock> BoardLock;            // its board may still be transferring
    std::unique_ptr<logging::TLiveStream> LiveStream; // its writer may still feed it
};
TAbandonedRun& AbandonedThread() {
    static auto* run = new TAbandonedRun;
    return *run;
}

// What to ask REG_TRANSFER_SIZE for when a transfer of `transferBytes` would take longer than
// a second to fill at `wordsPerSecond`: a transfer that fills in about a second, never below
// SMALLEST_TRANSFER_BYTES. None when the transfer fills within a second, when it is already
// below the smallest (Go rejects it), or when the rate makes no words.
std::optional<uint32_t> SlowRunTransferRequest(uint32_t transferBytes, double wordsPerSecond) {
    if (transferBytes < board::SMALLEST_TRANSFER_BYTES || !(wordsPerSecond > 0) ||
        !std::isfinite(wordsPerSecond))
        return std::nullopt;
    const double bytesPerSecond = 4 * wordsPerSecond;
    if (transferBytes <= bytesPerSecond)
        return std::nullopt;
    const double units =
        std::max(std::round(bytesPerSecond / (1u << board::TRANSFER_SIZE_SHIFT)),
                 double{board::SMALLEST_TRANSFER_BYTES >> board::TRANSFER_SIZE_SHIFT});
    return static_cast<uint32_t>(units);
}

// Stop's own code for the thread's end, 995: the run ended as asked.
bool EndedByStop(int32_t exitCode) {
    return exitCode == static_cast<int32_t>(ADLOG_ERROR_OPERATION_ABORTED);
}

} // namespace

TRunControl::TRunControl(IRunWindow& window) : FWindow(window) {}

TRunControl::~TRunControl() {
    if (DataThread && !WaitForDataThread(CloseTimeout, TWaitMode::HandleMessages))
        AbandonedThread() = {std::move(DataThread), std::move(FCounters), std::move(FProgress),
                             std::move(FBoardLock), std::move(FLiveStream)};
    if (DataThread)
        ReleaseDataThread();
}

bool TRunControl::WaitForDataThread(std::chrono::milliseconds limit, TWaitMode mode) {
    // The thread ends once the driver completes the reads under way. Stop lets the window
    // handle its messages meanwhile, so status lines and depths still show; Go handles none
    // (nothing can deadlock: posting never waits for the window).
    DataThread->Terminate();
    const bool handleMessages = mode == TWaitMode::HandleMessages;
    FStopping = handleMessages;
    const auto start = std::chrono::steady_clock::now();
    bool noticed = false;
    while (!DataThread->IsDone()) {
        const auto waited = std::chrono::steady_clock::now() - start;
        if (limit.count() >= 0 && waited >= limit) {
            FStopping = false;
            return false;
        }
        if (!noticed && waited >= SlowWaitNotice) {
            FWindow.AppendMemoLine("Waiting for the acquisition thread to end...");
            noticed = true;
        }
        if (handleMessages)
            FWindow.ProcessMessages(MessageWait);
        else
            DataThread->WaitUntilDone(MessageWait);
    }
    // The thread's last lines were posted before it was done: show them before what follows.
    if (handleMessages)
        FWindow.ProcessMessages(std::chrono::milliseconds(0));
    FStopping = false;
    return true;
}

void TRunControl::EndDataThread(TWaitMode mode) {
    if (!DataThread)
        return;
    WaitForDataThread(std::chrono::milliseconds(-1), mode);
    ReleaseDataThread();
}

const std::string* TRunControl::LiveLogFileName() const {
    return DataThread ? DataThread->LogFileName() : nullptr;
}

void TRunControl::ReleaseDataThread(bool reportToWindow) {
    TDataThread::TRecordHandOver handOver = DataThread->TakeRecord();
    const int32_t exitCode = DataThread->ExitCode();
    const std::string lastLine = DataThread->LastLine();
    DataThread.reset();
    FBoardLock.reset();
    // The writer has ended: the stream is the main thread's again.
    const bool streamed = std::exchange(FStreaming, false) && FLiveStream;
    if (streamed)
        FLiveStream->EndRun();
    const logging::TRunCounters* counters = FCounters.get();
    const bool halted = std::exchange(FHalting, false);
    const auto now = std::chrono::steady_clock::now();

    TRunSummary summary;
    summary.DurationSeconds = std::chrono::duration<double>(now - FRunStart).count();
    if (counters) {
        summary.Bytes = counters->BytesWritten.load();
        summary.InvalidWords = counters->InvalidWords.load();
        summary.LostWords = counters->LostWords.load();
        summary.LostWordsLowerBound = counters->LostWordsLowerBound.load();
    }
    if (handOver.Record) {
        logging::TRunRecord& record = *handOver.Record;
        record.Ended = platform::GetLocalTime();
        record.DurationSeconds = std::chrono::duration<double>(now - record.StartedSteady).count();
        summary.DurationSeconds = record.DurationSeconds;
        summary.LogFile = record.LogFile;
        // The log's last flush first: the record must not say more than the disk holds.
        if (handOver.Flusher) {
            handOver.Flusher->Finish();
            if (!handOver.Flusher->FlushFailure().empty() &&
                record.State != logging::TRunState::Failed) {
                record.State = logging::TRunState::Failed;
                record.FailureReason = handOver.Flusher->FlushFailure();
            }
            if (const auto& durable = handOver.Flusher->Durable())
                record.Durable =
                    logging::TDurablePoint{durable->Bytes, durable->Words,
                                           logging::IsoLocalTime(handOver.Flusher->DurableTime())};
        }
        if (FProgress && FProgress->Sha256())
            record.Checksums = logging::TRecordedChecksums{
                FProgress->PieceBytes(), FProgress->Pieces(), FProgress->Sha256()};
        if (counters)
            logging::RecordRunFigures(record, *counters);
        record.Halted = halted;
        if (streamed && record.Stream) {
            record.Stream->Messages = FLiveStream->Messages();
            record.Stream->Dropped = FLiveStream->Dropped();
        }
        record.Markers = std::move(FMarkers);
        if (record.State == logging::TRunState::Recording)
            record.State = logging::TRunState::Complete;
        if (record.State == logging::TRunState::Failed)
            summary.Ending = "failed: " + record.FailureReason;
        // The first write's thread may still wait for the disk; it is joined here, on the main
        // thread, never on the acquisition thread.
        std::unique_ptr<logging::TRunRecordFile> file;
        if (handOver.RecordThread) {
            handOver.RecordThread->WaitFor();
            file = handOver.RecordThread->TakeFile();
            handOver.RecordThread.reset();
        }
        // The log's lock is held until here (handOver.LogLock): a reader that finds it free
        // finds this record written.
        const int error = file ? file->Write(logging::RunRecordJson(record)) : 0;
        if (error != 0) {
            summary.RecordFailure = logging::RunRecordFailureLine(file->Path(), error);
            if (reportToWindow)
                FWindow.AppendMemoLine(summary.RecordFailure);
        }
        // The journal's lines are all in the record now; without a record they are all there is.
        // The record's room goes first, so that one flush of the folder makes both removals
        // durable: a folder after a finished run holds its log and record, even after a power cut.
        const bool recorded = file && error == 0;
        file.reset();
        if (handOver.Flusher && recorded)
            handOver.Flusher->RemoveJournal();
        if (recorded && FProgress)
            FProgress->MarkDurable(record.Markers.size());
        FLastRecord = std::move(record);
    }
    if (summary.Ending.empty()) {
        if (halted)
            summary.Ending = "halted";
        else if (EndedByStop(exitCode))
            summary.Ending = "stopped";
        else
            summary.Ending = "ended: " + lastLine;
    }
    FLastRun = std::move(summary);
}

void TRunControl::GoButtonClick() {
    FWindow.SetSettingsEnabled(false);
    const TWindowSettings window = FWindow.ReadSettings();
    // A board another process records from is left alone: not even reset.
    std::shared_ptr<TBoardLock> lock;
    if (BoardLockFolder && window.DeviceIndex >= 0) {
        TBoardLockAttempt attempt = LockBoard(*BoardLockFolder, window.DeviceIndex);
        if (!attempt.Line.empty())
            FWindow.AppendMemoLine(attempt.Line);
        if (attempt.Refused) {
            FWindow.SetSettingsEnabled(true);
            return;
        }
        lock = std::move(attempt.Lock);
    }
    FSettings.BoardIndex = window.DeviceIndex;
    BRD_Reset(window.DeviceIndex);
    if (const std::optional<TGoSettings> go = CheckSettings(window))
        StartRun(*go, std::move(lock));
}

std::optional<TRunControl::TGoSettings> TRunControl::CheckSettings(const TWindowSettings& window) {
    TGoSettings go;
    go.BoardIndex = window.DeviceIndex;
    go.Range = window.RangeIndex;
    go.Differential = window.Differential;
    go.DeviceName = window.DeviceName;
    try {
        go.Channels = static_cast<uint32_t>(platform::StrToInt(window.ChannelText));
        if (go.Channels % 2 != 0)
            throw ESettingError("Can't acquire odd number of channels.");
        if (go.Channels < 2 || go.Channels > (go.Differential ? 8u : 16u))
            throw ESettingError("Can't acquire " + platform::UIntToStr(go.Channels) + " channels.");
        go.Rate = platform::StrToFloat(window.RateText);
        if (!window.LogFormat)
            throw ESettingError("Invalid log format #" + platform::IntToStr(window.LogFormatItem) +
                                ".");
        go.LogFormat = *window.LogFormat;
    } catch (const platform::EConvertError& error) {
        FWindow.SetSettingsEnabled(true);
        FWindow.ShowError(std::string(error.what()) + ".");
        return std::nullopt;
    } catch (const ESettingError& error) {
        FWindow.SetSettingsEnabled(true);
        FWindow.ShowError(error.what());
        return std::nullopt;
    }
    return go;
}

void TRunControl::StartRun(const TGoSettings& go, std::shared_ptr<TBoardLock> lock) {
    const int64_t board = go.BoardIndex;
    TRunSettings settings = FSettings;
    settings.LogFormat = go.LogFormat;
    FSettings.LogFormat = settings.LogFormat;

    // Stop whatever DMA may still run; 1229 only says nothing was running.
    uint32_t result = board::SendDMACommand(board::DMA_COMMAND_STOP, board);
    if (result != 0 && result != ADLOG_ERROR_NOT_READY_STOP) {
        FWindow.AppendMemoLine(ErrorLine(result, "stopping"));
        FWindow.SetSettingsEnabled(true);
        return;
    }

    // A run left over by a Stop whose stop command failed ends now that the DMA is stopped.
    EndDataThread(TWaitMode::Quiet);
    // Only now: that run's writer may have fed the stream until it ended.
    if (!OpenLiveStream()) {
        FWindow.SetSettingsEnabled(true);
        return;
    }
    platform::Sleep(1);
    BRD_Reset(board);
    platform::Sleep(1);

    PIO_Out32(board, board::REG_TRANSFER_SIZE, board::TRANSFER_SIZE_REQUEST);
    settings.DMADataSize = PIO_In32(board, board::REG_TRANSFER_SIZE) << board::TRANSFER_SIZE_SHIFT;
    // A slow run would wait tens of seconds for each transfer, and so would the live figures
    // and the log on disk: ask for one that fills in about a second.
    if (const std::optional<uint32_t> request =
            SlowRunTransferRequest(settings.DMADataSize, go.Rate * go.Channels)) {
        PIO_Out32(board, board::REG_TRANSFER_SIZE, *request);
        const uint32_t answer = PIO_In32(board, board::REG_TRANSFER_SIZE)
                                << board::TRANSFER_SIZE_SHIFT;
        // A board that cannot make the smaller transfer keeps the first: the run waits longer
        // for each, but it runs, as it would have without the second request.
        if (answer >= board::SMALLEST_TRANSFER_BYTES)
            settings.DMADataSize = answer;
        else
            PIO_Out32(board, board::REG_TRANSFER_SIZE, board::TRANSFER_SIZE_REQUEST);
    }
    FSettings.DMADataSize = settings.DMADataSize;
    FWindow.AppendMemoLine("DMADataSize = " + platform::IntToHex(settings.DMADataSize, 1));
    if (settings.DMADataSize < board::SMALLEST_TRANSFER_BYTES) {
        FWindow.AppendMemoLine("DMADataSize is too small.");
        FWindow.SetSettingsEnabled(true);
        return;
    }

    ADC_SetRange1(board, 0, -1, go.Range);
    ADC_SetRange1(board, 1, -1, go.Range);
    ADC_SetRate(board, 0, go.Rate);
    const uint16_t controlWord = board::EncodeControlWord({go.Channels, go.Differential});

    result = board::SendDMACommand(board::DMA_COMMAND_START, board);
    if (result != 0)
        FWindow.AppendMemoLine(ErrorLine(result, "starting"));

    settings.WordsPerSecond = go.Rate * go.Channels;
    FSettings.WordsPerSecond = settings.WordsPerSecond;
    settings.FlushPeriod = FlushPeriod;
    FSettings.FlushPeriod = settings.FlushPeriod;

    auto record = std::make_unique<logging::TRunRecord>();
    record->LogFormat = settings.LogFormat;
    record->BoardIndex = board;
    record->BoardName = go.DeviceName;
    record->RangeIndex = go.Range;
    if (const board::TInputRange* inputRange = board::FindInputRange(go.Range)) {
        record->RangeText = inputRange->Text;
        record->FullScaleVolts = inputRange->FullScaleVolts;
    }
    record->Differential = go.Differential;
    record->Channels = go.Channels;
    record->RateHz = go.Rate;
    record->DMADataSize = settings.DMADataSize;
    record->ChannelsInfo = logging::RunChannels(Description, go.Channels);
    record->Session = logging::RunSession(Description.Session);
    if (FLiveStream) {
        record->Stream = logging::TRecordedStream{FLiveStream->Endpoint(), {}, {}};
        FLiveStream->BeginRun({go.Channels, go.Differential, go.Rate,
                               record->FullScaleVolts ? *record->FullScaleVolts : 0.0});
    }

    FCounters = std::make_unique<logging::TRunCounters>();
    FProgress = std::make_unique<logging::TRunProgress>();
    FMarkers.clear();
    FMarkersFullSaid = false;
    FHalting = false;
    FRunStart = std::chrono::steady_clock::now();
    FRunGoSettings = go;
    DataThread = std::make_unique<TDataThread>(settings);
    FQueueForecast.emplace(DataThread->HaltDepth());
    FBoardLock = std::move(lock);
    DataThread->FRecord = std::move(record);
    DataThread->FWindow = FWindow.Handle();
    DataThread->FCounters = FCounters.get();
    DataThread->FProgress = FProgress.get();
    DataThread->FLoopObserver = LoopObserver;
    DataThread->FLiveStream = FLiveStream.get();
    FStreaming = FLiveStream != nullptr;
    DataThread->FLogTitle = platform::FloatToStr(go.Rate) + " Hz @ " +
                            platform::UIntToStr(static_cast<uint32_t>(go.Range)) +
                            (go.Differential ? "D" : "");
    DataThread->Resume();
    // The board's FIFO covers milliseconds; the thread's start (its log file, its priority)
    // can take longer on a busy machine. Start the clock once its reads wait for data, which
    // the thread says without a lock; handle no messages meanwhile, as Go never does.
    const auto readsDeadline = std::chrono::steady_clock::now() + FirstReadsWait;
    do
        platform::Sleep(1);
    while (!DataThread->ReadsIssued() && std::chrono::steady_clock::now() < readsDeadline);

    FWindow.AppendMemoLine("Start/Stop = " + platform::IntToHex(board::StartWord(controlWord), 4) +
                           "/" + platform::IntToHex(board::StopWord(controlWord), 4));
    PIO_Out32(board, board::REG_ENABLE, board::ENABLE_CLOCK);
    PIO_Out32(board, board::REG_CONTROL_START, controlWord | board::CONTROL_ARM);
    PIO_Out32(board, board::REG_CONTROL, controlWord | board::CONTROL_START);
    FClockStart = std::chrono::steady_clock::now();
    FWindow.SetStopEnabled(true);
}

bool TRunControl::OpenLiveStream() {
    if (StreamEndpoint.empty()) {
        FLiveStream.reset();
        FLiveStreamAsked.clear();
        return true;
    }
    if (FLiveStream && FLiveStreamAsked == StreamEndpoint)
        return true;
    FLiveStream.reset();
    FLiveStreamAsked.clear();
    const logging::TLiveStreamEndpoint endpoint =
        logging::ParseLiveStreamEndpoint(StreamEndpoint, std::getenv("XDG_RUNTIME_DIR"));
    std::string problem = endpoint.Problem;
    if (problem.empty())
        FLiveStream = logging::TLiveStream::Open(endpoint.Endpoint, problem);
    if (!FLiveStream) {
        FWindow.AppendMemoLine("Live stream " + StreamEndpoint + " cannot be used: " + problem +
                               ".");
        return false;
    }
    FLiveStreamAsked = StreamEndpoint;
    FWindow.AppendMemoLine("Live stream at " + FLiveStream->Endpoint() + ".");
    return true;
}

uint32_t TRunControl::StopBoard() {
    const int64_t board = FSettings.BoardIndex;
    PIO_Out32(board, board::REG_ENABLE, 0);
    PIO_Out32(board, board::REG_CONTROL, board::STOP_CONTROL_WORD);
    PIO_PollForIRQ(board, 0);
    return board::SendDMACommand(board::DMA_COMMAND_STOP, board);
}

void TRunControl::StopButtonClick() {
    // Stop acts only while its button is enabled, so once per run: a press that comes after the
    // run has already been ended (by the halt, by the run's own end, by closing) finds nothing
    // to stop.
    if (!FWindow.StopEnabled())
        return;
    FWindow.SetStopEnabled(false);
    const uint32_t result = StopBoard();
    if (result != 0) {
        // The thread stays with us; the next Go ends it once its stop command is accepted.
        FWindow.AppendMemoLine(ErrorLine(result, "stopping"));
        FWindow.SetSettingsEnabled(true);
        FinishClose();
        return;
    }

    EndDataThread(TWaitMode::HandleMessages);
    FWindow.SetSettingsEnabled(true);
    FWindow.AppendMemoLine("Done.");
    FinishClose();
}

std::optional<logging::TRunMarker> TRunControl::AddMarker(std::string text) {
    if (!DataThread || !FWindow.StopEnabled() || !DataThread->LogFileName())
        return std::nullopt;
    if (FMarkers.size() >= logging::MaxRunMarkers) {
        // Said once; the run goes on unmarked.
        if (FMarkers.size() == logging::MaxRunMarkers && !FMarkersFullSaid) {
            FMarkersFullSaid = true;
            FWindow.AppendMemoLine("Markers full: a run keeps at most " +
                                   std::to_string(logging::MaxRunMarkers) + " markers.");
        }
        return std::nullopt;
    }
    logging::TRunMarker marker;
    marker.Position = FCounters->Words.load(std::memory_order_acquire);
    marker.Seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - FClockStart).count();
    marker.Time = platform::GetLocalTime();
    marker.Text = MarkerText(std::move(text));
    FMarkers.push_back(marker);
    FProgress->AddMarker(marker);
    return marker;
}

void TRunControl::QueueDepthChanged(int32_t depth) {
    // The run's own depth: its acquisition thread issued nothing after the push that got there.
    const int32_t haltDepth = DataThread ? DataThread->HaltDepth() : logging::TLogThread::HaltDepth;
    if (DataThread && FQueueForecast && FWindow.StopEnabled()) {
        const auto now = ForecastClock();
        FQueueForecast->Add(now, depth);
        // The halt's own lines say it when it comes.
        if (depth < haltDepth)
            if (const std::string likely = FQueueForecast->FirstLikely(now); !likely.empty())
                FWindow.AppendMemoLine(likely);
    }
    if (depth >= haltDepth && FWindow.StopEnabled()) {
        FWindow.AppendMemoLine("Logging too backed up, risk of memory overflow. Halting.");
        FWindow.AppendMemoLine(
            "May need to use a smaller log format(raw is smallest), or log to a faster drive.");
        FHalting = true;
        StopButtonClick();
    }
}

void TRunControl::EndRunWithoutWindow() {
    if (!DataThread)
        return;
    StopBoard();
    // The thread's waits end on the terminate request even if the board ignored the stop, and
    // its clean-up is bounded; it writes out every queued buffer before it ends.
    DataThread->Terminate();
    DataThread->WaitFor();
    ReleaseDataThread(/*reportToWindow=*/false);
}

void TRunControl::StatusTextShown() {
    if (!DataThread || !FWindow.StopEnabled())
        return;
    const bool writerStopped = FCounters && FCounters->WriteFailed.load(std::memory_order_relaxed);
    if (DataThread->HasEnded() || writerStopped)
        StopButtonClick();
}

bool TRunControl::CloseQuery() {
    if (FStopping) {
        // We are inside a wait for the acquisition thread; close once it is over.
        FCloseRequested = true;
        return false;
    }
    if (!DataThread)
        return true;
    if (FWindow.StopEnabled()) {
        // Closing mid-run takes the run through Stop, so the file is complete and the board
        // stops sampling.
        FClosing = true;
        StopButtonClick();
        FClosing = false;
        if (!DataThread)
            return true;
    }
    // The stop command failed and the thread may never end: wait, but not forever.
    if (WaitForDataThread(CloseTimeout, TWaitMode::HandleMessages)) {
        ReleaseDataThread();
    } else {
        FWindow.AppendMemoLine("The acquisition thread did not end; closing without it.");
        AbandonedThread() = {std::move(DataThread), std::move(FCounters), std::move(FProgress),
                             std::move(FBoardLock), std::move(FLiveStream)};
    }
    return true;
}

void TRunControl::FinishClose() {
    if (FCloseRequested && !FClosing) {
        FCloseRequested = false;
        FWindow.CloseWindow();
    }
}

} // namespace acquisition
