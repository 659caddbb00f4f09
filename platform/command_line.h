#pragma once
// A program's arguments as its user types them, read the same way by every program of the
// project: an option "--name value" or "--name=value", a flag "--name", positional arguments,
// "-" as a positional one and "--" ending the options. Main thread; allocates only the
// messages it throws.

#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

// A usage error: one line naming the option ("--dir needs a value"), without the program's
// name; the program says it its own way and ends with exit status 2.
class EUsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TCommandLine {
public:
    // `argv` outlives the object.
    TCommandLine(int argc, char** argv) : FCount(argc), FArguments(argv) {}

    // Moves to the next argument; false when there is none left.
    bool Next();

    // The current argument is an option: it begins with "-", is not "-" itself, and no "--"
    // came before it. Otherwise it is positional.
    bool IsOption() const { return FIsOption; }
    // The current argument as typed.
    std::string_view Argument() const { return FArgument; }
    // The option's name: "--dir" for both "--dir x" and "--dir=x".
    std::string_view Name() const { return FName; }
    bool Is(std::string_view name) const { return FIsOption && FName == name; }

    // The option's value: what follows "=", else the next argument, which is taken. Throws
    // EUsageError "<name> needs a value" when there is no next argument or it is an option
    // itself (it begins with "--"): a value that looks like one is given as "--name=--value".
    std::string_view Value();
    // For an option that takes no value: throws EUsageError "<name> takes no value" when it
    // was given one ("--json=yes").
    void NoValue() const;

    // Answers --help (or -h) with `usage` and --version with "<program> <version>" on standard
    // output: true when the current option was one of them (the program then ends, status 0).
    bool HelpOrVersion(std::string_view program, std::string_view usage) const;

private:
    int FCount;
    char** FArguments;
    int FIndex = 0;
    bool FOptionsEnded = false;
    bool FIsOption = false;
    std::string_view FArgument;
    std::string_view FName;
    std::string_view FAttached; // after "="
    bool FHasAttached = false;
};

} // namespace platform
