/*
 * Answers the port's commands, one JSON object per line in and one per line out. Handle parses a
 * line, takes the run's state from the host and branches on the command's name. A start or stop
 * runs the host's Go or Stop to its end while FCapturing gathers memo lines and errors, from which
 * the answer is built. An accepted mark has no answer yet: it waits in FWaiting until TakeReady
 * finds its marker on the disk or its run over. A client that leaves is taken out of that queue
 * with Forget.
 */
#include "headless/port_commands.h"

#include "board/bremlo.h"
#include "headless/run_options.h"
#include "logging/log_format.h"
#include "logging/run_record.h"
#include "platform/command_line.h"
#include "platform/convert.h"
#include "platform/cp1252.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string_view>

namespace headless {

namespace {

using TJson = nlohmann::ordered_json;

// Texts may carry any bytes (a file's name): what is not UTF-8 is replaced rather than refused.
std::string Line(const TJson& answer) {
    // The indent of -1 keeps the answer on one line, and dump escapes line breaks inside texts, so
    // an answer cannot be taken for two. The default error handler would throw on bytes that are
    // not UTF-8.
    return answer.dump(-1, ' ', false, TJson::error_handler_t::replace);
}

// `id` holds the client's value as JSON text, not as a plain string: parsed back, 7 returns as the
// number 7 and "7" as a text. Without an id the key is left out.
TJson Answer(const std::optional<std::string>& id) {
    TJson answer = {{"ok", true}};
    if (id)
        answer["id"] = TJson::parse(*id);
    return answer;
}

// Overwriting "ok" keeps its place, as ordered_json holds keys in the order they were added.
TJson Failure(const std::optional<std::string>& id, const std::string& error) {
    TJson answer = Answer(id);
    answer["ok"] = false;
    answer["error"] = error;
    return answer;
}

// A setting the start cannot take; the message reaches the client as it stands.
struct EBadSetting {
    std::string Message;
};

// The run options' spelling of a setting's value: a text as given, a number in the user's
// notation (Go reads a rate with the user's decimal separator).
std::string OptionText(const std::string& key, const TJson& value) {
    if (value.is_string())
        return value.get<std::string>();
    // Unsigned must be tested first: is_number_integer is true for unsigned values as well, and
    // those above the int64_t range would not survive that conversion. Booleans, null, arrays and
    // objects match none of the tests and are refused.
    if (value.is_number_unsigned())
        return platform::UIntToStr(value.get<uint64_t>());
    if (value.is_number_integer())
        return platform::IntToStr(value.get<int64_t>());
    if (value.is_number_float())
        return platform::FloatToStr(value.get<double>());
    throw EBadSetting{"the setting \"" + key + "\" is a number or a text"};
}

// Only the error text uses this list; the key tests in ReadStartSettings are separate and must be
// kept in step with it.
constexpr std::string_view StartSettingNames = "board, range, differential, channels, rate, format";

// Null, which stands for a start without settings, gives a TPortSettings with nothing set.
// Otherwise just the keys given are filled in. The first bad setting throws, so the caller never
// receives a half-read set.
TPortSettings ReadStartSettings(const TJson& given) {
    TPortSettings settings;
    if (given.is_null())
        return settings;
    if (!given.is_object())
        throw EBadSetting{"start's \"settings\" is an object"};
    for (const auto& [key, value] : given.items()) {
        // Taken apart from the others because it is a JSON boolean, which OptionText would refuse.
        if (key == "differential") {
            if (!value.is_boolean())
                throw EBadSetting{"the setting \"differential\" is true or false"};
            settings.Differential = value.get<bool>();
            continue;
        }
        if (key != "board" && key != "range" && key != "channels" && key != "rate" &&
            key != "format")
            throw EBadSetting{"unknown setting \"" + key + "\" (start takes " +
                              std::string(StartSettingNames) + ")"};
        // Through the options' own check, so that a value means here what it means there.
        std::string program = "start";
        // Key and value travel as one argument: a rate of 62500 becomes "--rate=62500". The array
        // imitates main's argv, with the program's name first and a null pointer last; its char
        // pointers need writable strings, hence `program` and `option` as variables.
        std::string option = "--" + key + "=" + OptionText(key, value);
        char* arguments[] = {program.data(), option.data(), nullptr};
        platform::TCommandLine line(2, arguments);
        line.Next();
        // Fresh options for each key, so that the field copied below comes from this key's value
        // and not from an earlier one.
        TRunOptions options;
        try {
            ParseRunOption(line, options);
        } catch (const std::runtime_error& problem) {
            // "--range takes ...": the option's name as the port spells it.
            std::string message = problem.what();
            if (message.rfind("--", 0) == 0)
                message.erase(0, 2);
            throw EBadSetting{message};
        }
        if (key == "board") {
            // A value that sets BoardList names no single board, so Board must not be read. The
            // highest index is itself allowed: when it is 1, board 1 passes and board 2 is
            // refused.
            if (options.BoardList)
                throw EBadSetting{"board takes a board's index"};
            if (options.Board > BRD_GetHighestBoardIndex())
                throw EBadSetting{"no board " + std::to_string(options.Board)};
            settings.Board = options.Board;
        } else if (key == "range") {
            settings.Range = options.Range;
        } else if (key == "channels") {
            settings.ChannelText = options.ChannelText;
        } else if (key == "rate") {
            settings.RateText = options.RateText;
        } else {
            settings.LogFormat = options.LogFormat;
        }
    }
    return settings;
}

// A client can meet three kinds of value here: null for no format, the format's word, or the bare
// code when it has no word.
TJson FormatJson(std::optional<uint8_t> format) {
    if (!format)
        return nullptr;
    const std::string_view word = logging::LogFormatWord(*format);
    return word.empty() ? TJson(*format) : TJson(std::string(word));
}

// What Go would read now, as the run options spell it.
TJson SettingsJson(const acquisition::TWindowSettings& settings) {
    // The window's texts are in code page 1252 and JSON needs UTF-8, so they are converted here.
    return {{"board", settings.DeviceIndex},
            {"range", settings.RangeIndex},
            {"differential", settings.Differential},
            {"channels", platform::Cp1252ToUtf8(settings.ChannelText)},
            {"rate", platform::Cp1252ToUtf8(settings.RateText)},
            {"format", FormatJson(settings.LogFormat)}};
}

// The settings of a run as Go checked them.
TJson RunSettingsJson(const acquisition::TRunControl::TGoSettings& settings) {
    return {{"board", settings.BoardIndex},
            {"range", settings.Range},
            {"differential", settings.Differential},
            {"channels", settings.Channels},
            {"rate", settings.Rate},
            {"format", FormatJson(settings.LogFormat)}};
}

// An empty folder gives the bare name, not a path from the root, and a slash already there is not
// doubled: "/logs" and "/logs/" both give "/logs/a.csv".
std::string InFolder(const std::string& folder, const std::string& name) {
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

enum class TState { Idle, Recording, Stopping };

// Recording while Stop can be pressed; stopping while a Stop waits for the run's thread, or
// after a stop command the board refused, whose thread the next Go ends.
TState StateOf(IPortHost& host) {
    // Must come first: a run being recorded has its data thread too, and would otherwise be
    // reported as stopping.
    if (host.RunWindow().StopEnabled())
        return TState::Recording;
    return host.RunControl().HasDataThread() ? TState::Stopping : TState::Idle;
}

const char* StateName(TState state) {
    // With no default case, a compiler can warn when a new state is not handled here.
    switch (state) {
    case TState::Recording:
        return "recording";
    case TState::Stopping:
        return "stopping";
    case TState::Idle:
        break;
    }
    return "idle";
}

// Why a command that needs a run under way cannot act now.
std::string NoRunError(TState state) {
    return state == TState::Stopping ? "the run is stopping" : "no run is under way";
}

TJson MarkerJson(std::size_t number, const logging::TRunMarker& marker) {
    return {{"number", number},
            {"position", marker.Position},
            {"seconds", marker.Seconds},
            {"time", logging::IsoLocalTime(marker.Time)},
            {"text", marker.Text}};
}

// A missing figure is sent as null rather than left out, so the key is there for the client either
// way.
TJson OptionalNumber(const std::optional<double>& value) {
    return value ? TJson(*value) : TJson(nullptr);
}

} // namespace

TPortCommands::TPortCommands(IPortHost& host) : FHost(host) {}

// Outside a start or stop the line is dropped, so an answer's memo holds lines that came while its
// own command ran.
void TPortCommands::MemoLine(const std::string& line) {
    if (FCapturing)
        FMemo.push_back(line);
}

// True tells the caller that the message was kept for the command's answer. It arrives in code
// page 1252 and is stored as UTF-8.
bool TPortCommands::TakesError(const std::string& message) {
    if (FCapturing)
        FErrors.push_back(platform::Cp1252ToUtf8(message));
    return FCapturing;
}

// Drops the client's pending answers, which TakeReady would otherwise still return under its id.
// The markers themselves stay in the run.
void TPortCommands::Forget(TClient client) {
    std::erase_if(FWaiting, [client](const TWaitingMark& mark) { return mark.Client == client; });
}

// The predicate builds an answer exactly when it returns true, so a mark is answered once and
// leaves the queue in the same step; the rest wait for the next call.
std::vector<std::pair<TPortCommands::TClient, std::string>> TPortCommands::TakeReady() {
    std::vector<std::pair<TClient, std::string>> ready;
    acquisition::TRunControl& control = FHost.RunControl();
    std::erase_if(FWaiting, [&](const TWaitingMark& mark) {
        const bool sameRun = control.Counters() == mark.Run;
        // The disk is checked before the run's end, so a marker written just before the thread
        // went still counts as a success. Marker 3 waits while MarkersDurable() is 2 and is
        // answered at 3; if the thread is gone at 2, it fails. Counters other than those stored
        // with the mark mean that another run has taken its place.
        if (sameRun && control.MarkersDurable() >= mark.Number) {
            TJson answer = Answer(mark.Id);
            answer["marker"] = MarkerJson(mark.Number, mark.Marker);
            ready.emplace_back(mark.Client, Line(answer));
            return true;
        }
        // A run that has let go of its thread has written all it will: a marker not on the
        // disk by then never will be (its record could not be written).
        if (!sameRun || !control.HasDataThread()) {
            ready.emplace_back(mark.Client,
                               Line(Failure(mark.Id, "marker " + std::to_string(mark.Number) +
                                                         " did not reach the disk: the run "
                                                         "ended without it")));
            return true;
        }
        return false;
    });
    return ready;
}

// Returns nullopt for an accepted mark, whose answer comes later from TakeReady. The other paths
// return their answer at once, refusals included.
std::optional<std::string> TPortCommands::Handle(TClient client, std::string_view line) {
    TJson command = TJson::parse(line, nullptr, /*allow_exceptions=*/false);
    if (command.is_discarded())
        return Line(Failure(std::nullopt, "not JSON: a command is one JSON object on a line"));
    // The object test comes first because looking up a key in another kind of value would throw. A
    // refusal here carries no id, even if the command had one.
    if (!command.is_object() || !command.contains("cmd") || !command["cmd"].is_string())
        return Line(Failure(std::nullopt, "a command is a JSON object with a \"cmd\" text"));
    std::optional<std::string> id;
    if (command.contains("id"))
        id = command["id"].dump();
    const std::string name = command["cmd"].get<std::string>();
    acquisition::TRunControl& control = FHost.RunControl();
    // The state before the command acts. Once Stop has run it is out of date, so the stop branch
    // calls StateOf again.
    const TState state = StateOf(FHost);

    if (name == "status") {
        TJson answer = Answer(id);
        answer["state"] = StateName(state);
        answer["settings"] = SettingsJson(FHost.RunWindow().ReadSettings());
        answer["folder"] = FHost.LogFolder();
        const logging::TRunCounters* counters = control.LiveCounters();
        if (counters) {
            // The figures the window's status bar shows.
            const auto now = std::chrono::steady_clock::now();
            const auto started = control.RunStartTime();
            // Relaxed loads: each figure is valid by itself, but the run's threads may move on
            // between two loads, so the figures need not belong to the same instant.
            const uint64_t words = counters->Words.load(std::memory_order_relaxed);
            const uint64_t bytes = counters->BytesWritten.load(std::memory_order_relaxed);
            // FRates gets its samples from status commands alone. A rate it cannot give yet is
            // empty and goes out as null.
            const acquisition::TRecentRates::TRates rates = FRates.Add(now, started, words, bytes);
            const std::optional<uint64_t> freeBytes = acquisition::FreeSpace(".");
            std::optional<double> secondsLeft;
            // The test for more than 0 avoids a division by zero while nothing is being written.
            // With 6,000,000 bytes free and 2,000 written per second, 3,000 seconds are left.
            if (freeBytes && rates.BytesPerSecond && *rates.BytesPerSecond > 0)
                secondsLeft = static_cast<double>(*freeBytes) / *rates.BytesPerSecond;
            const std::string* log = control.LiveLogFileName();
            answer["run"] = {
                {"settings", RunSettingsJson(control.RunGoSettings())},
                {"log", log ? TJson(InFolder(FHost.RunFolder(), *log)) : TJson(nullptr)},
                {"elapsed_s", std::chrono::duration<double>(now - started).count()},
                {"bytes", bytes},
                {"words", words},
                {"rate_sps", OptionalNumber(rates.WordsPerSecond)},
                {"lost_samples", counters->LostWords.load(std::memory_order_relaxed)},
                {"lost_lower_bound", counters->LostWordsLowerBound.load(std::memory_order_relaxed)},
                {"gaps", counters->Gaps.load(std::memory_order_relaxed)},
                {"free_bytes", freeBytes ? TJson(*freeBytes) : TJson(nullptr)},
                {"seconds_left", OptionalNumber(secondsLeft)},
                {"markers", control.Markers().size()},
                {"markers_durable", control.MarkersDurable()}};
        } else {
            // Drops the samples once no run is live, so that they do not mix with the next run's.
            FRates.Clear();
            answer["run"] = nullptr;
        }
        if (const std::optional<acquisition::TRunSummary>& last = control.LastRun()) {
            answer["last_run"] = {
                {"log", last->LogFile.empty() ? TJson(nullptr)
                                              : TJson(InFolder(FHost.RunFolder(), last->LogFile))},
                {"ending", last->Ending},
                {"duration_s", last->DurationSeconds},
                {"bytes", last->Bytes},
                {"lost_samples", last->LostWords},
                {"lost_lower_bound", last->LostWordsLowerBound},
                {"record_failure",
                 last->RecordFailure.empty() ? TJson(nullptr) : TJson(last->RecordFailure)}};
        } else {
            answer["last_run"] = nullptr;
        }
        return Line(answer);
    }

    if (name == "start") {
        // The host's GoEnabled decides, not `state`, which just chooses the wording of the
        // refusal.
        if (!FHost.GoEnabled())
            return Line(
                Failure(id, state == TState::Recording ? "a run is under way" : NoRunError(state)));
        TPortSettings settings;
        try {
            settings = ReadStartSettings(command.contains("settings") ? command["settings"]
                                                                      : TJson(nullptr));
        } catch (const EBadSetting& bad) {
            return Line(Failure(id, bad.Message));
        }
        // Reached after all settings have passed, so a start refused for a bad setting changes
        // nothing in the host.
        FHost.ApplySettings(settings);
        FMemo.clear();
        FErrors.clear();
        // Captures only while Go runs. The lists are cleared first, or lines from an earlier
        // command would appear in this answer.
        FCapturing = true;
        FHost.Go();
        FCapturing = false;
        TJson answer;
        // Go's outcome is read from the window: Stop is enabled exactly while a run goes. A run
        // without a log file has a null "log".
        if (FHost.RunWindow().StopEnabled()) {
            answer = Answer(id);
            answer["state"] = "recording";
            const std::string* log = control.LiveLogFileName();
            answer["log"] = log ? TJson(InFolder(FHost.RunFolder(), *log)) : TJson(nullptr);
        } else {
            // A rejected setting is Go's message; anything else Go refused for is its last line.
            answer = Failure(id, !FErrors.empty() ? FErrors.front()
                                 : !FMemo.empty() ? FMemo.back()
                                                  : std::string("Go started no run"));
        }
        answer["memo"] = FMemo;
        return Line(answer);
    }

    if (name == "stop") {
        if (state != TState::Recording)
            return Line(Failure(id, NoRunError(state)));
        FMemo.clear();
        FErrors.clear();
        FCapturing = true;
        FHost.Stop();
        FCapturing = false;
        TJson answer;
        // A thread still there after Stop means that the run goes on or hangs on, whatever the
        // window shows.
        if (control.HasDataThread()) {
            // The board refused the stop command; the memo's last line says how.
            answer =
                Failure(id, FMemo.empty() ? std::string("the run did not stop") : FMemo.back());
        } else {
            answer = Answer(id);
            answer["state"] = StateName(StateOf(FHost));
            const std::optional<acquisition::TRunSummary>& last = control.LastRun();
            answer["log"] = last && !last->LogFile.empty()
                                ? TJson(InFolder(FHost.RunFolder(), last->LogFile))
                                : TJson(nullptr);
            answer["ending"] = last ? TJson(last->Ending) : TJson(nullptr);
        }
        answer["memo"] = FMemo;
        return Line(answer);
    }

    if (name == "mark") {
        // The text's type is checked before the run's state, so a malformed mark gets this error
        // even when idle. Leaving the text out is allowed and makes a marker with an empty text.
        if (command.contains("text") && !command["text"].is_string())
            return Line(Failure(id, "mark's \"text\" is a text"));
        if (state != TState::Recording)
            return Line(Failure(id, NoRunError(state)));
        const std::string text =
            command.contains("text") ? command["text"].get<std::string>() : std::string();
        const std::optional<logging::TRunMarker> marker = control.AddMarker(text);
        if (!marker) {
            // AddMarker gives no reason for a refusal; the number of markers tells a full list
            // from a run without a log.
            if (control.Markers().size() >= logging::MaxRunMarkers)
                return Line(Failure(id, "markers full: a run keeps at most " +
                                            std::to_string(logging::MaxRunMarkers) + " markers"));
            return Line(Failure(id, "the run writes no log to keep markers in"));
        }
        // The count just after adding is the new marker's number, starting from 1: with two
        // markers before it, this one is number 3. It must be read before another marker is added.
        // The counters are kept to recognise the run later.
        FWaiting.push_back({client, id, control.Counters(), control.Markers().size(), *marker});
        return std::nullopt;
    }

    if (name == "split")
        return Line(Failure(id, "split is not available: a run has no segments yet"));

    return Line(Failure(id, "unknown command \"" + name + "\" (status, start, stop, mark, split)"));
}

} // namespace headless
