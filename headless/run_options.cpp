/*
 * Turns command-line arguments into a TRunOptions and gives a run its settings from it.
 * ParseRunOption deals with the one argument the line stands at and returns false for an argument
 * it does not know, so a caller can try it against options of its own. The struct carries what was
 * read from call to call, and WindowSettings and FlushPeriod only read it, so they are for use
 * once the last argument is parsed.
 */
#include "headless/run_options.h"

#include "board/input_ranges.h"
#include "logging/log_flusher.h"
#include "logging/log_format.h"
#include "platform/convert.h"

#include <charconv>
#include <optional>
#include <string_view>

namespace headless {

namespace {

// The whole text must be the number: from_chars stops at the first character it cannot use, so
// "5x" reads as 5 but fails on stop == end. The 5 is in `value` by then, so a caller must not use
// it after false.
template <typename T> bool ParseNumber(std::string_view text, T& value) {
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    return error == std::errc() && stop == end && !text.empty();
}

} // namespace

acquisition::TWindowSettings TRunOptions::WindowSettings() const {
    acquisition::TWindowSettings settings;
    settings.DeviceIndex = Board;
    settings.RangeIndex = Range;
    settings.Differential = Differential;
    settings.ChannelText = ChannelText;
    settings.RateText = RateText;
    settings.LogFormat = LogFormat;
    return settings;
}

std::chrono::nanoseconds TRunOptions::FlushPeriod() const {
    // Tests whether the option was given, not its value: an explicit 0 gives a period of 0 ns, and
    // 0.01 gives 10,000,000 ns.
    if (!FlushSeconds)
        return logging::DefaultFlushPeriod;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(*FlushSeconds));
}

bool ParseRunOption(platform::TCommandLine& line, TRunOptions& options) {
    if (!line.IsOption())
        return false;
    const std::string_view option = line.Name();
    // Called only in the branches that take a value, so an unknown option returns false with its
    // value unread.
    const auto value = [&]() -> std::string_view { return line.Value(); };
    if (option == "--board") {
        const std::string_view text = value();
        if (text == "list")
            options.BoardList = true;
        else if (!ParseNumber(text, options.Board) || options.Board < 0)
            throw EUsage("--board takes a board's index or 'list'");
    } else if (option == "--range") {
        // The number is parsed straight into the options, so a refused index is already stored
        // when EUsage is thrown; the options are not for use after that.
        if (!ParseNumber(value(), options.Range) || !board::FindInputRange(options.Range))
            throw EUsage("--range takes a range index from 0 to " +
                         std::to_string(std::size(board::InputRanges) - 1));
    } else if (option == "--differential") {
        line.NoValue();
        options.Differential = true;
    } else if (option == "--channels") {
        options.ChannelText = value();
        options.ChannelsGiven = true;
    } else if (option == "--rate") {
        options.RateText = value();
        options.RateGiven = true;
        // The window's rate edit takes any number and leaves it to the board; a rate typed
        // on a command line at or below 0 is a mistake said at once.
        double rate = 0;
        bool number = true;
        try {
            rate = platform::StrToFloat(options.RateText);
        } catch (const platform::EConvertError&) {
            number = false;
        }
        // Text that StrToFloat refuses passes here and stays in RateText for Go; "0" and "-5"
        // throw.
        if (number && !(rate > 0))
            throw EUsage("--rate takes a speed per channel above 0 Hz, not '" + options.RateText +
                         "'");
    } else if (option == "--format") {
        const std::string_view name = value();
        const std::optional<uint8_t> code = logging::LogFormatFromWord(name);
        // The order matters: the code is dereferenced only once it is known to be there.
        if (!code || !(options.TextFormats || logging::FindLogFormat(*code)->OfferedByTheWindow))
            throw EUsage("unknown format '" + std::string(name) + "'");
        options.LogFormat = *code;
        options.FormatGiven = true;
    } else if (option == "--seconds") {
        double seconds = -1;
        // Bounded, so that the run's end stays a time the clock can hold ("inf" parses).
        constexpr double MaxSeconds = 1e9; // about 31 years
        // Written as a negated range so that "nan", which from_chars accepts and which fails every
        // comparison, is refused too.
        if (!ParseNumber(value(), seconds) || !(seconds >= 0 && seconds <= MaxSeconds))
            throw EUsage("--seconds takes a number of seconds");
        options.Seconds = seconds;
    } else if (option == "--flush-seconds") {
        double seconds = -1;
        if (!ParseNumber(value(), seconds) ||
            !(seconds == 0 || (seconds >= 0.01 && seconds <= 3600)))
            throw EUsage("--flush-seconds takes 0 or a number of seconds from 0.01 to 3600");
        options.FlushSeconds = seconds;
    } else if (option == "--dir") {
        options.Directory = value();
        if (options.Directory.empty())
            throw EUsage("--dir needs a directory");
    } else {
        return false;
    }
    return true;
}

} // namespace headless
