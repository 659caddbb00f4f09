#pragma once
// What the user says of a run (channels' names, units and scales; the session) as command-line
// options and a preset file, for the programs that drive a run without the window. Main thread.

#include "logging/run_description.h"
#include "platform/command_line.h"

#include <map>
#include <optional>
#include <string>

namespace headless {

struct TDescriptionOptions {
    // Each option's field, by channel number, so that one channel's name and unit may come
    // from two options.
    struct TChannelGiven {
        std::optional<std::string> Name;
        std::optional<std::string> Unit;
        std::optional<std::pair<double, double>> ScaleOffset;
    };
    std::map<uint32_t, TChannelGiven> Channels;
    logging::TSessionInfo Session; // the fields given (empty: not given)
    std::optional<std::string> Preset;

    // The preset's description (read now), with every option over it whatever their order.
    // Throws platform::EUsageError "--preset FILE: reason" for a preset that cannot be read
    // or is not a description (logging::RunDescriptionFromJson's strict rules). Blocks for the
    // file system.
    logging::TRunDescription Description() const;
};

// If the current argument of `line` is one of --channel-name N=TEXT, --channel-unit N=UNIT,
// --channel-scale N=SCALE,OFFSET, --subject TEXT, --experimenter TEXT, --notes TEXT,
// --session KEY=VALUE or --preset FILE, takes it into `options` and returns true; otherwise
// false. Throws platform::EUsageError for a value it cannot take: a channel number outside 0
// to 15, a text that is not UTF-8, has control characters or is too long, a scale that is 0
// or not finite.
bool ParseDescriptionOption(platform::TCommandLine& line, TDescriptionOptions& options);

} // namespace headless
