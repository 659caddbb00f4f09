/*
 * Collects what the user says of a run in two stages. ParseDescriptionOption takes one argument at
 * a time, checks its value and stores it in a TDescriptionOptions; of a preset it stores just the
 * path. Description() then reads that file and lays the stored channel fields and session over it,
 * so an option wins over the preset wherever it stood on the command line. Values that cannot be
 * taken end in EUsageError at either stage.
 */
#include "headless/description_options.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

#include <sys/stat.h>

namespace headless {

namespace {

using EUsage = platform::EUsageError;

// A preset is a few kilobytes; a larger file is no preset.
constexpr std::size_t MaxPresetBytes = 1 << 20;

// The whole text must be one finite number: "1.5x" stops short of the end, and "inf", which
// from_chars accepts, fails isfinite. from_chars ignores the locale and skips no leading space, so
// the decimal separator is a point. `value` may be changed even when the result is false.
bool ParseDouble(std::string_view text, double& value) {
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    return error == std::errc() && stop == end && !text.empty() && std::isfinite(value);
}

// The limit counts bytes, not characters, so accented text reaches it sooner. `lines` is passed on
// to the text check; --notes is the option that sets it.
std::string CheckedText(std::string_view option, std::string_view text, std::size_t maxBytes,
                        bool lines = false) {
    if (text.size() > maxBytes || !logging::IsCleanUserText(text, lines))
        throw EUsage(std::string(option) + " takes UTF-8 text of at most " +
                     std::to_string(maxBytes) + " bytes without control characters");
    return std::string(text);
}

// "N=REST": the channel number and the rest.
std::pair<uint32_t, std::string_view> ChannelValue(std::string_view option, std::string_view text,
                                                   std::string_view what) {
    // The split is at the first '=', so "3=a=b" gives channel 3 and "a=b". The returned view
    // points into `text` and must be copied before that goes.
    const auto equals = text.find('=');
    uint32_t channel = 0;
    const std::string_view number = text.substr(0, equals);
    const char* end = number.data() + number.size();
    const auto [stop, error] = std::from_chars(number.data(), end, channel);
    // Without an '=' the number would be the whole text, so that case is refused first. An
    // unsigned from_chars takes no sign, which refuses "-1"; "16=x" parses but is over 15.
    if (equals == std::string_view::npos || error != std::errc() || stop != end || number.empty() ||
        channel > 15)
        throw EUsage(std::string(option) + " takes N=" + std::string(what) +
                     ", N a channel number from 0 to 15");
    return {channel, text.substr(equals + 1)};
}

logging::TRunDescription ReadPreset(const std::string& path) {
    const auto fail = [&](const std::string& reason) -> EUsage {
        return EUsage("--preset " + path + ": " + reason);
    };
    struct stat status {};
    if (stat(path.c_str(), &status) != 0)
        throw fail(std::strerror(errno));
    // Checked before opening, because opening a pipe could wait for a writer. stat follows links,
    // so a link to a regular file passes.
    if (!S_ISREG(status.st_mode))
        throw fail("not a regular file");
    if (static_cast<uint64_t>(status.st_size) > MaxPresetBytes)
        throw fail("too large for a preset");
    std::ifstream file(path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(file), {}};
    // A failed open leaves failbit set and eofbit clear, and is reported here. An empty file
    // passes and is then refused as not JSON.
    if (!file && !file.eof())
        throw fail(std::strerror(errno));
    // Parsing without exceptions gives a discarded value on bad input, so the error can carry the
    // preset's path.
    const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded())
        throw fail("not JSON");
    std::string problem;
    const std::optional<logging::TRunDescription> description =
        logging::RunDescriptionFromJson(value, /*strict=*/true, &problem);
    if (!description)
        throw fail(problem);
    return *description;
}

} // namespace

logging::TRunDescription TDescriptionOptions::Description() const {
    logging::TRunDescription description;
    if (Preset)
        description = ReadPreset(*Preset);
    // Assigns just the fields that were given: a name from an option leaves the preset's unit and
    // scale for that channel alone.
    for (const auto& [index, given] : Channels) {
        logging::TChannelInfo& channel = description.Channel(index);
        if (given.Name)
            channel.Name = *given.Name;
        if (given.Unit)
            channel.Unit = *given.Unit;
        if (given.ScaleOffset) {
            channel.Scale = given.ScaleOffset->first;
            channel.Offset = given.ScaleOffset->second;
        }
    }
    // Empty session texts mean "not given", so the session goes through Overlay; a plain
    // assignment would wipe the preset's session with them.
    logging::TRunDescription over;
    over.Session = Session;
    description.Overlay(over);
    return description;
}

// A false result comes before the value is asked for, so the caller can offer the same argument to
// another parser.
bool ParseDescriptionOption(platform::TCommandLine& line, TDescriptionOptions& options) {
    if (!line.IsOption())
        return false;
    const std::string_view option = line.Name();
    if (option == "--channel-name") {
        const auto [channel, text] = ChannelValue(option, line.Value(), "TEXT");
        options.Channels[channel].Name = CheckedText(option, text, logging::MaxChannelNameBytes);
    } else if (option == "--channel-unit") {
        const auto [channel, text] = ChannelValue(option, line.Value(), "UNIT");
        // ChannelValue lets an empty rest through, so "3=" gets this far.
        if (text.empty())
            throw EUsage("--channel-unit takes N=UNIT, UNIT not empty");
        options.Channels[channel].Unit = CheckedText(option, text, logging::MaxChannelUnitBytes);
    } else if (option == "--channel-scale") {
        const auto [channel, text] = ChannelValue(option, line.Value(), "SCALE,OFFSET");
        const auto comma = text.find(',');
        double scale = 0;
        double offset = 0;
        // "2=0.5,-1" turns 3 volts on channel 2 into 0.5. "1,2,3" fails because the second part,
        // "2,3", is not one number. A scale of 0 would turn every voltage into the offset.
        if (comma == std::string_view::npos || !ParseDouble(text.substr(0, comma), scale) ||
            scale == 0 || !ParseDouble(text.substr(comma + 1), offset))
            throw EUsage("--channel-scale takes N=SCALE,OFFSET: the unit's value is volts x "
                         "SCALE + OFFSET, SCALE a finite number other than 0");
        options.Channels[channel].ScaleOffset = {scale, offset};
    } else if (option == "--subject") {
        options.Session.Subject = CheckedText(option, line.Value(), logging::MaxSessionTextBytes);
    } else if (option == "--experimenter") {
        options.Session.Experimenter =
            CheckedText(option, line.Value(), logging::MaxSessionTextBytes);
    } else if (option == "--notes") {
        options.Session.Notes =
            CheckedText(option, line.Value(), logging::MaxSessionNotesBytes, /*lines=*/true);
    } else if (option == "--session") {
        const std::string_view text = line.Value();
        const auto equals = text.find('=');
        const std::string_view key = text.substr(0, equals);
        if (equals == std::string_view::npos || !logging::IsSessionFieldKey(key))
            throw EUsage("--session takes KEY=VALUE, KEY 1 to 64 letters, digits, '_', '-' or "
                         "'.'");
        // At the limit a key already present may still be given again and replaces its value; just
        // a new key is refused.
        if (!options.Session.Fields.contains(std::string(key)) &&
            options.Session.Fields.size() >= logging::MaxSessionFields)
            throw EUsage("--session: at most " + std::to_string(logging::MaxSessionFields) +
                         " fields");
        options.Session.Fields[std::string(key)] =
            CheckedText(option, text.substr(equals + 1), logging::MaxSessionTextBytes);
    } else if (option == "--preset") {
        options.Preset = std::string(line.Value());
        if (options.Preset->empty())
            throw EUsage("--preset needs a file");
    } else {
        return false;
    }
    return true;
}

} // namespace headless
