/*
 * Steps through the argument array with one shared index: Next classifies and splits an argument,
 * and the other methods answer for that one until Next is called again. Value can advance the same
 * index past a separate value, so a second call for one option would take a further argument.
 */
#include "platform/command_line.h"

#include "adlog_version.h"

#include <cstdio>

namespace platform {

bool TCommandLine::Next() {
    for (;;) {
        // The index starts at 0, so incrementing before the test skips the program's name.
        if (++FIndex >= FCount)
            return false;
        FArgument = FArguments[FIndex];
        FHasAttached = false;
        FAttached = {};
        FName = {};
        FIsOption = !FOptionsEnded && FArgument.size() > 1 && FArgument[0] == '-';
        if (FIsOption && FArgument == "--") {
            FOptionsEnded = true;
            continue;
        }
        if (!FIsOption)
            return true;
        FName = FArgument;
        // Only a long option carries its value after "=": "-geometry" and the like are the
        // toolkit's and take theirs apart.
        if (FArgument.starts_with("--")) {
            // The first "=" splits, so "--a=b=c" gives the name "--a" and the value "b=c".
            if (const std::size_t equals = FArgument.find('='); equals != FArgument.npos) {
                FName = FArgument.substr(0, equals);
                FAttached = FArgument.substr(equals + 1);
                // Tells "--dir=", whose value is empty, from a plain "--dir".
                FHasAttached = true;
            }
        }
        return true;
    }
}

std::string_view TCommandLine::Value() {
    if (FHasAttached)
        return FAttached;
    // Only a leading "--" is refused, so "-5" or "-" is taken as a value.
    if (FIndex + 1 >= FCount || std::string_view(FArguments[FIndex + 1]).starts_with("--"))
        throw EUsageError(std::string(FName) + " needs a value");
    return FArguments[++FIndex];
}

void TCommandLine::NoValue() const {
    if (FHasAttached)
        throw EUsageError(std::string(FName) + " takes no value");
}

bool TCommandLine::HelpOrVersion(std::string_view program, std::string_view usage) const {
    if (Is("--help") || Is("-h")) {
        NoValue();
        std::fwrite(usage.data(), 1, usage.size(), stdout);
        return true;
    }
    if (Is("--version")) {
        NoValue();
        // The precision bounds the print, as a string_view need not end in a null character.
        std::printf("%.*s %s\n", static_cast<int>(program.size()), program.data(), ADLOG_VERSION);
        return true;
    }
    return false;
}

} // namespace platform
