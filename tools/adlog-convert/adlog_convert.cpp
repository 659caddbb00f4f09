// adlog-convert: turns a raw log into one of the text logs, exactly as the logger would have
// written it for the same buffers, and a raw or CSV log into an HDF5 file of sweeps for
// analysis tools.

#include "board/gap_tally.h"
#include "board/sample_word.h"
#include "logging/log_format.h"
#include "logging/run_record.h"
#include "logread/log_probe.h"
#include "logread/log_settings.h"
#include "logread/raw_scan.h"
#include "logread/text_words.h"
#include "platform/command_line.h"
#include "tools/adlog-convert/hdf5_export.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <variant>
#include <vector>

namespace {

using namespace logging;

constexpr std::string_view ProgramName = "adlog-convert";
constexpr uint64_t DefaultBufferSize = 30720;
// Each buffer is converted whole, and its text can be 25 times its size.
constexpr uint64_t LargestBufferSize = 16u << 20;
// Converted text goes out once this much has gathered: few writes, little memory.
constexpr std::size_t WriteThreshold = 1u << 20;
// A file output is handed to the disk in windows of this size while the conversion goes on.
constexpr uint64_t WritebackWindow = 16u << 20;
constexpr uint64_t WritebackLag = 32u << 20;

constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;

const char UsageText[] =
    "Usage: adlog-convert [--buffer-size BYTES] [--channels N] [--replace] [--any-input]\n"
    "                     FORMAT INPUT [OUTPUT]\n"
    "\n"
    "Converts a raw log into a text log, byte for byte what the logger writes in that format,\n"
    "or a raw, All-channels CSV or Single-sample CSV log into an HDF5 file of sweeps.\n"
    "\n"
    "  FORMAT             single  one CSV line per sample word (\" Single.csv\")\n"
    "                     all     one CSV row per sweep over the channels (\" All.csv\")\n"
    "                     clear   a text table, one line per sample word (\" Clear All.txt\")\n"
    "                     hdf5    an HDF5 file: datasets data (sweeps x channels, counts) and\n"
    "                             gaps, the run's settings as attributes (\".h5\"); the same\n"
    "                             file from a run's CSV log as from its raw log\n"
    "  INPUT              the log\n"
    "  OUTPUT             the file to write, \"-\" for standard output; by default INPUT\n"
    "                     with its log ending (\" Raw.bin\", \" All.csv\" ...) replaced by the\n"
    "                     format's suffix\n"
    "  --buffer-size BYTES  the DMA transfer size of the run (default 30720), a positive\n"
    "                     multiple of 8; the input is read as buffers of this size\n"
    "  --channels N       hdf5: the run's channel count (2 to 16, even); by default from the\n"
    "                     run record INPUT.json, else guessed from the words\n"
    "  --replace          replace OUTPUT if it exists\n"
    "  --any-input        convert an INPUT that is empty or not a log as a raw log's words,\n"
    "                     with a warning, instead of refusing it\n"
    "  --force            both of these, as the one option before them did\n"
    "  --help             show this text\n"
    "  --version          show the version\n"
    "\n"
    "Options also take their values as --name=VALUE.\n";

struct TOptions {
    uint64_t BufferSize = DefaultBufferSize;
    bool Replace = false;
    // The option that lets in an input that is no log, as the user gave it ("--any-input" or
    // "--force"), for the warning; empty when not given.
    std::string AnyInput;
    uint8_t Format = lfNone; // lfNone with Hdf5 set
    bool Hdf5 = false;
    uint32_t Channels = 0; // 0: from the record or the words
    std::string Input;
    std::string Output;
};

// Thrown for anything that ends the run; carries the exit code.
struct TFailure {
    std::string Message;
    int ExitCode = ExitFailure;
};

std::string SystemError(const std::string& what, const std::string& path) {
    return what + " '" + path + "': " + std::strerror(errno);
}

// The HDF5 export has no log format code of its own.
constexpr uint8_t Hdf5Format = 0xFF;

// The text formats by their words, and the HDF5 export; a raw log is the input, not an output.
std::optional<uint8_t> FormatByName(std::string_view name) {
    if (name == "hdf5")
        return Hdf5Format;
    const std::optional<uint8_t> code = logging::LogFormatFromWord(name);
    if (code == lfRaw)
        return std::nullopt;
    return code;
}

uint64_t ParseNumber(std::string_view text, bool& ok) {
    uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    ok = error == std::errc() && end == text.data() + text.size();
    return value;
}

uint64_t ParseBufferSize(std::string_view text) {
    bool ok = false;
    uint64_t value = ParseNumber(text, ok);
    if (!ok || value == 0 || value % 8 != 0 || value > LargestBufferSize) {
        throw TFailure{"invalid buffer size '" + std::string(text) +
                           "': it must be a positive multiple of 8, at most " +
                           std::to_string(LargestBufferSize),
                       ExitUsage};
    }
    return value;
}

uint32_t ParseChannels(std::string_view text) {
    bool ok = false;
    uint64_t value = ParseNumber(text, ok);
    if (!ok || !board::ValidChannelCount(value)) {
        throw TFailure{"invalid channel count '" + std::string(text) +
                           "': it must be even, 2 to 16",
                       ExitUsage};
    }
    return static_cast<uint32_t>(value);
}

std::string DefaultOutput(const std::string& input, uint8_t format) {
    std::string_view stem = input;
    if (const std::optional<uint8_t> inputFormat = logread::LogFormatFromName(input)) {
        stem.remove_suffix(LogFileSuffix(*inputFormat).size());
    }
    return std::string(stem) + (format == Hdf5Format ? ".h5" : std::string(LogFileSuffix(format)));
}

// --help or --version, answered.
struct TUsageOnly {};

// Returns the options, or what to print instead of converting (already printed).
std::variant<TOptions, TUsageOnly> ParseArguments(int argc, char** argv) {
    TOptions options;
    std::vector<std::string> positional;
    platform::TCommandLine line(argc, argv);
    try {
        while (line.Next()) {
            const std::string_view name = line.Name();
            if (line.HelpOrVersion(ProgramName, UsageText)) {
                return TUsageOnly{};
            } else if (!line.IsOption()) {
                positional.emplace_back(line.Argument());
            } else if (name == "--replace") {
                line.NoValue();
                options.Replace = true;
            } else if (name == "--any-input") {
                line.NoValue();
                options.AnyInput = name;
            } else if (name == "--force") {
                line.NoValue();
                options.Replace = true;
                options.AnyInput = name;
            } else if (name == "--buffer-size") {
                options.BufferSize = ParseBufferSize(line.Value());
            } else if (name == "--channels") {
                options.Channels = ParseChannels(line.Value());
            } else {
                throw TFailure{"unknown option '" + std::string(line.Argument()) + "'", ExitUsage};
            }
        }
    } catch (const platform::EUsageError& problem) {
        throw TFailure{problem.what(), ExitUsage};
    }
    if (positional.size() < 2 || positional.size() > 3) {
        throw TFailure{"expected FORMAT INPUT [OUTPUT]", ExitUsage};
    }
    std::optional<uint8_t> format = FormatByName(positional[0]);
    if (!format) {
        throw TFailure{"unknown format '" + positional[0] + "': use single, all, clear or hdf5",
                       ExitUsage};
    }
    options.Hdf5 = *format == Hdf5Format;
    options.Format = options.Hdf5 ? static_cast<uint8_t>(lfNone) : *format;
    options.Input = positional[1];
    options.Output = positional.size() == 3 ? positional[2] : DefaultOutput(options.Input, *format);
    return options;
}

// The name of a temporary that has one, removed on any failure, also when the user interrupts
// the program. It lives in a fixed array so the signal handler can reach it safely.
char TemporaryPath[4096];
volatile std::sig_atomic_t TemporaryExists = 0;

void RemoveTemporaryOnSignal(int signalNumber) {
    if (TemporaryExists) {
        unlink(TemporaryPath);
    }
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}

std::string DirectoryOf(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

// Creates a hidden name beside `output` for `make`, which returns 0 or sets errno.
bool MakeHiddenName(const std::string& output, const std::function<int(const char*)>& make) {
    std::string::size_type slash = output.rfind('/');
    std::string name = slash == std::string::npos ? output : output.substr(slash + 1);
    std::string stem =
        (slash == std::string::npos ? std::string() : DirectoryOf(output)) + "." + name + ".";
    if (stem.size() + 7 > sizeof TemporaryPath) {
        throw TFailure{"output name too long: '" + output + "'"};
    }
    static std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = stem;
        for (int letter = 0; letter < 6; ++letter) {
            path += "abcdefghijklmnopqrstuvwxyz0123456789"[random() % 36];
        }
        std::memcpy(TemporaryPath, path.c_str(), path.size() + 1);
        if (make(TemporaryPath) == 0) {
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

// The output while it is written. Where the file system allows it the file has no name until
// Commit, so a killed conversion leaves nothing behind; elsewhere it is a hidden file beside
// the output, removed on failure and on SIGINT, SIGTERM and SIGHUP.
class TTemporaryOutput {
public:
    // The name under which the HDF5 library, which opens files only by name, writes straight
    // into this file: its hidden name, or for an unnamed file the link to it that /proc keeps.
    std::string LibraryPath() const {
        return FNamed ? std::string(TemporaryPath) : "/proc/self/fd/" + std::to_string(FDescriptor);
    }

    // Takes a named temporary's name away: for a scratch file, once the library has it open.
    void Unlink() {
        if (FNamed && TemporaryExists) {
            TemporaryExists = 0;
            unlink(TemporaryPath);
        }
        FNamed = false;
    }

    // `mode` before the umask; a scratch file that may be named for a moment takes 0600.
    explicit TTemporaryOutput(const std::string& output, mode_t mode = 0666) {
        std::string directory = DirectoryOf(output);
        for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
            std::signal(signalNumber, RemoveTemporaryOnSignal);
        }
        // O_TMPFILE takes the umask into account as open does: a log is an ordinary file.
        FDescriptor = open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
        if (FDescriptor < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            throw TFailure{SystemError("cannot create a file in", directory)};
        }
        if (FDescriptor >= 0) {
            return;
        }
        bool made = MakeHiddenName(output, [this, mode](const char* path) {
            FDescriptor = open(path, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, mode);
            return FDescriptor < 0 ? -1 : 0;
        });
        if (!made) {
            throw TFailure{SystemError("cannot create a file in", directory)};
        }
        TemporaryExists = 1;
        FNamed = true;
    }

    TTemporaryOutput(TTemporaryOutput&& other) noexcept
        : FDescriptor(std::exchange(other.FDescriptor, -1)),
          FNamed(std::exchange(other.FNamed, false)) {}

    ~TTemporaryOutput() {
        if (FDescriptor >= 0) {
            close(FDescriptor);
        }
        if (FNamed && TemporaryExists) {
            TemporaryExists = 0;
            unlink(TemporaryPath);
        }
    }

    int Descriptor() const { return FDescriptor; }

    // The name of a named temporary.
    std::string Path() const { return TemporaryPath; }

    // Makes the finished file appear under its name in one step.
    void Commit(const std::string& output, bool replace) {
        if (fsync(FDescriptor) != 0) {
            throw TFailure{SystemError("cannot write", output)};
        }
        if (!FNamed) {
            std::string self = "/proc/self/fd/" + std::to_string(FDescriptor);
            auto linkSelf = [&self](const char* path) {
                return linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path, AT_SYMLINK_FOLLOW);
            };
            if (!replace) {
                if (linkSelf(output.c_str()) != 0) {
                    ThrowCommitFailure(output);
                }
                CloseDescriptor(output);
                return;
            }
            // A link cannot replace a file: give it a hidden name first, then rename it over.
            for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
                std::signal(signalNumber, RemoveTemporaryOnSignal);
            }
            if (!MakeHiddenName(output, linkSelf)) {
                ThrowCommitFailure(output);
            }
            TemporaryExists = 1;
            FNamed = true;
        }
        CloseDescriptor(output);
        int result = replace ? std::rename(TemporaryPath, output.c_str())
                             : renameat2(AT_FDCWD, TemporaryPath, AT_FDCWD, output.c_str(),
                                         RENAME_NOREPLACE);
        if (result != 0 && !replace && (errno == EINVAL || errno == ENOSYS)) {
            // File systems without an exclusive rename: a hard link cannot replace either.
            result = link(TemporaryPath, output.c_str());
        }
        if (result != 0) {
            ThrowCommitFailure(output);
        }
        if (TemporaryExists) {
            TemporaryExists = 0;
            unlink(TemporaryPath);
        }
    }

private:
    TTemporaryOutput() = default;

    void CloseDescriptor(const std::string& output) {
        int result = close(FDescriptor);
        FDescriptor = -1;
        if (result != 0) {
            throw TFailure{SystemError("cannot write", output)};
        }
    }

    [[noreturn]] static void ThrowCommitFailure(const std::string& output) {
        if (errno == EEXIST) {
            throw TFailure{"'" + output + "' exists; use --replace to replace it"};
        }
        throw TFailure{SystemError("cannot write", output)};
    }

    int FDescriptor = -1;
    bool FNamed = false;
};

void WriteAll(int descriptor, const char* data, std::size_t size, const std::string& name) {
    while (size > 0) {
        ssize_t written = write(descriptor, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw TFailure{SystemError("cannot write", name)};
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

// Fills `buffer` unless the input ends first; returns the bytes read.
std::size_t ReadFull(int descriptor, uint8_t* buffer, std::size_t size, const std::string& name) {
    std::size_t total = 0;
    while (total < size) {
        ssize_t count = read(descriptor, buffer + total, size - total);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw TFailure{SystemError("cannot read", name)};
        }
        if (count == 0) {
            break;
        }
        total += static_cast<std::size_t>(count);
    }
    return total;
}

class TProgress {
public:
    TProgress(uint64_t total, bool totalKnown)
        : FTotal(total), FTotalKnown(totalKnown), FEnabled(isatty(STDERR_FILENO) == 1),
          FStart(Clock::now()), FNextShow(FStart + std::chrono::milliseconds(500)) {}

    void Update(uint64_t done) {
        if (!FEnabled) {
            return;
        }
        Clock::time_point now = Clock::now();
        if (now < FNextShow) {
            return;
        }
        FNextShow = now + std::chrono::milliseconds(200);
        Show(done, now);
    }

    void Finish(uint64_t done) {
        if (FShown) {
            Show(done, Clock::now());
            std::fputc('\n', stderr);
        }
    }

private:
    using Clock = std::chrono::steady_clock;

    void Show(uint64_t done, Clock::time_point now) {
        double seconds = std::chrono::duration<double>(now - FStart).count();
        double megabytes = static_cast<double>(done) / 1e6;
        double rate = seconds > 0 ? megabytes / seconds : 0;
        if (FTotalKnown && FTotal > 0) {
            std::fprintf(stderr, "\r%.1f of %.1f MB (%.0f%%), %.0f MB/s  ", megabytes,
                         static_cast<double>(FTotal) / 1e6,
                         100.0 * static_cast<double>(done) / static_cast<double>(FTotal), rate);
        } else {
            std::fprintf(stderr, "\r%.1f MB, %.0f MB/s  ", megabytes, rate);
        }
        std::fflush(stderr);
        FShown = true;
    }

    uint64_t FTotal;
    bool FTotalKnown;
    bool FEnabled;
    bool FShown = false;
    Clock::time_point FStart;
    Clock::time_point FNextShow;
};

// Where the converted bytes go: a temporary renamed at the end for a regular file (or a new
// name), or straight into standard output, a FIFO or a character device, which cannot be
// replaced and must not be.
struct TDestination {
    std::optional<TTemporaryOutput> Temporary;
    int Descriptor = STDOUT_FILENO;
    bool OwnDescriptor = false;
    std::string Name;

    ~TDestination() {
        if (OwnDescriptor) {
            close(Descriptor);
        }
    }
};

void OpenDestination(const TOptions& options, const struct stat& inputStatus,
                     TDestination& destination) {
    if (options.Output == "-") {
        destination.Name = "standard output";
        return;
    }
    destination.Name = options.Output;
    struct stat outputStatus {};
    if (lstat(options.Output.c_str(), &outputStatus) != 0) {
        if (errno != ENOENT) {
            throw TFailure{SystemError("cannot write", options.Output)};
        }
        destination.Temporary.emplace(options.Output);
        destination.Descriptor = destination.Temporary->Descriptor();
        return;
    }
    if (S_ISLNK(outputStatus.st_mode) && stat(options.Output.c_str(), &outputStatus) != 0) {
        throw TFailure{SystemError("cannot write", options.Output)};
    }
    if (outputStatus.st_dev == inputStatus.st_dev && outputStatus.st_ino == inputStatus.st_ino) {
        throw TFailure{"'" + options.Output + "' is the input itself"};
    }
    if (S_ISDIR(outputStatus.st_mode)) {
        throw TFailure{"'" + options.Output + "' is a directory"};
    }
    if (S_ISFIFO(outputStatus.st_mode) || S_ISCHR(outputStatus.st_mode)) {
        destination.Descriptor = open(options.Output.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (destination.Descriptor < 0) {
            throw TFailure{SystemError("cannot write", options.Output)};
        }
        destination.OwnDescriptor = true;
        return;
    }
    struct stat linkStatus {};
    lstat(options.Output.c_str(), &linkStatus);
    if (!S_ISREG(linkStatus.st_mode)) {
        throw TFailure{"'" + options.Output +
                       "' is not a regular file, a FIFO or a character device; not replaced"};
    }
    if (!options.Replace) {
        throw TFailure{"'" + options.Output + "' exists; use --replace to replace it"};
    }
    destination.Temporary.emplace(options.Output);
    destination.Descriptor = destination.Temporary->Descriptor();
}

// What the input looked like, for the warnings on input that is not a raw log.
struct TInputFigures {
    uint64_t Bytes = 0;
    uint64_t Words = 0;
    uint64_t InvalidWords = 0;
    bool Warned = false; // CheckInput has already said what is wrong with it
    // A text log's format and what reading its lines found; lfNone for a raw log's words.
    uint8_t TextFormat = lfNone;
    logread::TTextWordTotals Text;
};

// Starts the disk on what has been written while the conversion goes on, and waits for the
// window before the last, so at most two windows are dirty: the output streams to the disk at
// its own rate and the final fsync finds little left. Only for regular files.
class TWriteback {
public:
    // `waitForOlder` false only starts the disk: the HDF5 export measured steadier so, the kernel
    // holding its writer back when too much is unwritten.
    explicit TWriteback(int descriptor, bool waitForOlder = true)
        : FDescriptor(descriptor), FWaitForOlder(waitForOlder) {
        struct stat status {};
        FEnabled = fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
        if (FEnabled) {
            FStarted = FWaited = FEnd = static_cast<uint64_t>(lseek(descriptor, 0, SEEK_CUR));
        }
    }

    // `bytes` more have been written at the end.
    void Written(std::size_t bytes) { WrittenUpTo(FEnd + bytes); }
    // The file has been written up to `end` (by someone else, as the HDF5 library does).
    void WrittenUpTo(uint64_t end) {
        FEnd = end;
        if (!FEnabled || FEnd < FStarted + WritebackWindow) {
            return;
        }
        // Hints only: a file system that cannot do them leaves it all to the final fsync.
        if (sync_file_range(FDescriptor, static_cast<off64_t>(FStarted),
                            static_cast<off64_t>(FEnd - FStarted), SYNC_FILE_RANGE_WRITE) != 0) {
            FEnabled = false;
            return;
        }
        if (FWaitForOlder && FStarted > FWaited + WritebackLag) {
            sync_file_range(FDescriptor, static_cast<off64_t>(FWaited),
                            static_cast<off64_t>(FStarted - WritebackLag - FWaited),
                            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                SYNC_FILE_RANGE_WAIT_AFTER);
            FWaited = FStarted - WritebackLag;
        }
        FStarted = FEnd;
    }

private:
    int FDescriptor;
    bool FWaitForOlder;
    bool FEnabled = false;
    uint64_t FWaited = 0;  // written out up to here
    uint64_t FStarted = 0; // handed to the disk up to here
    uint64_t FEnd = 0;     // written into the file up to here
};

// Refuses, before anything is written, an input that cannot become the output: a text log made
// into a text format, a text log that keeps no gap's count into hdf5, and (without --any-input)
// an input the probe calls empty or not a log. Returns whether it warned: an input that is no
// log, let in.
bool CheckInput(const TOptions& options, const logread::TLogProbe& probe) {
    const std::string input = "'" + options.Input + "' ";
    if (probe.IsLog() && probe.Format != lfRaw) {
        const std::string what =
            input + "is a text log (" + std::string(LogFormatDisplayName(probe.Format)) + ")";
        if (!options.Hdf5) {
            throw TFailure{what + "; the text formats are made from a raw log only"};
        }
        if (!logread::TTextWords::Reads(probe.Format)) {
            throw TFailure{what +
                           ", which keeps no count of the samples its gaps lost; hdf5 is made "
                           "from a raw, all-channels CSV or single-sample CSV log"};
        }
        return false;
    }
    std::string what;
    if (probe.Verdict == logread::TVerdict::Empty) {
        what = "is empty";
    } else if (!probe.IsLog()) {
        what = "is not a log (" + probe.Reason + ")";
    } else {
        return false;
    }
    if (options.AnyInput.empty()) {
        throw TFailure{input + what};
    }
    std::fprintf(stderr, "%s: warning: %s%s; converted anyway (%s)\n", ProgramName.data(),
                 input.c_str(), what.c_str(), options.AnyInput.c_str());
    return true;
}

// The probe of an input from its first `size` bytes, `data`.
logread::TLogProbe ProbeStart(const TOptions& options, const struct stat& inputStatus,
                              const uint8_t* data, std::size_t size) {
    return logread::ProbeLog(options.Input,
                             logread::TProbeInput{std::span<const uint8_t>(data, size),
                                                  S_ISREG(inputStatus.st_mode)
                                                      ? std::optional<uint64_t>(inputStatus.st_size)
                                                      : std::nullopt,
                                                  {}});
}

void ConvertToText(const TOptions& options, int input, const struct stat& inputStatus,
                   TDestination& destination, TInputFigures& figures) {
    TLogConverter converter(options.Format);
    board::TGapTally tally; // the invalid words, for the warning on input that is not a raw log
    TOutputBlock block;
    block.Append(LogHeaderLine(options.Format));
    TWriteback writeback(destination.Descriptor);
    std::size_t bufferSize = static_cast<std::size_t>(options.BufferSize);
    std::size_t buffersPerRead = std::max<std::size_t>(1, WriteThreshold / bufferSize);
    std::vector<uint8_t> chunk(bufferSize * buffersPerRead);
    TProgress progress(static_cast<uint64_t>(inputStatus.st_size), S_ISREG(inputStatus.st_mode));
    for (;;) {
        std::size_t count = ReadFull(input, chunk.data(), chunk.size(), options.Input);
        if (figures.Bytes == 0) {
            figures.Warned =
                CheckInput(options, ProbeStart(options, inputStatus, chunk.data(), count));
        }
        // Only the input's end gives a short read, so only the last buffer can be short.
        for (std::size_t offset = 0; offset < count; offset += bufferSize) {
            std::size_t size = std::min(bufferSize, count - offset);
            converter.AppendBuffer(chunk.data() + offset, size, block);
            tally.Count(chunk.data() + offset, size / 4);
            if (block.size() >= WriteThreshold) {
                WriteAll(destination.Descriptor, block.data(), block.size(), destination.Name);
                writeback.Written(block.size());
                block.clear();
            }
        }
        figures.Bytes += count;
        progress.Update(figures.Bytes);
        if (count < chunk.size()) {
            break;
        }
    }
    WriteAll(destination.Descriptor, block.data(), block.size(), destination.Name);
    figures.Words = figures.Bytes / 4;
    figures.InvalidWords = tally.InvalidWords;
    progress.Finish(figures.Bytes);
}

// Copies the finished scratch file into the output.
void CopyOut(int from, TDestination& destination) {
    loff_t offset = 0;
    for (;;) {
        // In the kernel where both are files; a stream output takes the copy below.
        ssize_t count =
            copy_file_range(from, &offset, destination.Descriptor, nullptr, 1u << 30, 0);
        if (count == 0) {
            return;
        }
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
                errno != EBADF) {
                throw TFailure{SystemError("cannot write", destination.Name)};
            }
            break;
        }
    }
    if (lseek(from, offset, SEEK_SET) != offset) {
        throw TFailure{SystemError("cannot read back the scratch file for", destination.Name)};
    }
    std::vector<uint8_t> chunk(WriteThreshold);
    for (;;) {
        std::size_t count = ReadFull(from, chunk.data(), chunk.size(), "scratch file");
        WriteAll(destination.Descriptor, reinterpret_cast<const char*>(chunk.data()), count,
                 destination.Name);
        if (count < chunk.size()) {
            return;
        }
    }
}

void ConvertToHdf5(const TOptions& options, int input, const struct stat& inputStatus,
                   TDestination& destination, TInputFigures& figures) {
    std::vector<uint8_t> chunk(4u << 20);
    std::size_t count = ReadFull(input, chunk.data(), chunk.size(), options.Input);
    const logread::TLogProbe probe = ProbeStart(options, inputStatus, chunk.data(), count);
    if (!probe.Record.Error.empty()) {
        std::fprintf(stderr, "%s: warning: %s: %s; settings taken from the name\n",
                     ProgramName.data(), RunRecordName(options.Input).c_str(),
                     probe.Record.Error.c_str());
    }
    const logread::TLogSettings& settings = probe.Settings;
    const uint32_t channels =
        options.Channels != 0 ? options.Channels : probe.Channels.value_or(board::MAX_CHANNELS);
    figures.Warned = CheckInput(options, probe);
    // A text log gives the words the logger was given, which are then read as a raw log's.
    std::optional<logread::TTextWords> textWords;
    std::vector<uint8_t> words;
    if (probe.IsLog() && probe.Format != lfRaw) {
        textWords.emplace(probe.Format, channels);
        figures.TextFormat = probe.Format;
    }

    // The library writes straight into the output's temporary. A stream cannot be written
    // where the library seeks, so it gets a scratch file, copied out at the end and made only
    // now, after the first read, so that no wait for input can leave a named one behind.
    std::optional<TTemporaryOutput> scratch;
    if (!destination.Temporary) {
        const char* directory = std::getenv("TMPDIR");
        scratch.emplace(
            std::string(directory && *directory ? directory : "/tmp") + "/adlog-convert", 0600);
    }
    THdf5Export file((scratch ? *scratch : *destination.Temporary).LibraryPath(), destination.Name,
                     channels);
    if (scratch) {
        scratch->Unlink();
    }
    std::optional<TWriteback> writeback;
    if (!scratch) {
        writeback.emplace(destination.Temporary->Descriptor(), /*waitForOlder=*/false);
    }
    // The scanner writes each sweep's values straight into the export's rows, in its columns.
    logread::TRawScanner scanner(channels, logread::TSweepOrder::ChannelNumber);
    logread::TMarkerPlacer markers(settings.Markers, channels);
    scanner.PlaceMarkers(&markers);
    std::vector<logread::TRawGap> gaps;
    TProgress progress(static_cast<uint64_t>(inputStatus.st_size), S_ISREG(inputStatus.st_mode));
    for (;;) {
        const uint8_t* data = chunk.data();
        std::size_t size = count;
        if (textWords) {
            words.clear();
            textWords->Feed(std::string_view(reinterpret_cast<const char*>(chunk.data()), count),
                            words);
            data = words.data();
            size = words.size();
        }
        int16_t* rows = file.Room(scanner.MaxSweeps(size));
        file.Commit(scanner.FeedInto(data, size, rows, gaps));
        if (writeback) {
            if (const off_t end = lseek(destination.Temporary->Descriptor(), 0, SEEK_END); end >= 0)
                writeback->WrittenUpTo(static_cast<uint64_t>(end));
        }
        figures.Bytes += count;
        progress.Update(figures.Bytes);
        if (count < chunk.size()) {
            break;
        }
        count = ReadFull(input, chunk.data(), chunk.size(), options.Input);
    }
    if (textWords) {
        textWords->Finish();
        figures.Text = textWords->Totals();
    }
    scanner.Finish(gaps);
    const logread::TRawTotals& totals = scanner.Totals();
    figures.Words = totals.Words;
    figures.InvalidWords = totals.InvalidWords;
    const uint64_t valid = totals.Words - totals.InvalidWords;
    if (valid > 0 && totals.Sweeps * channels * 2 < valid) {
        std::fprintf(stderr,
                     "%s: warning: only %llu of the %llu valid words of '%s' fall into sweeps of "
                     "%u channels; is the channel count right (--channels)?\n",
                     ProgramName.data(), static_cast<unsigned long long>(totals.Sweeps * channels),
                     static_cast<unsigned long long>(valid), options.Input.c_str(), channels);
    }

    THdf5Attributes attributes;
    attributes.Settings = settings;
    attributes.MarkerPlaces = markers.Places();
    std::string::size_type slash = options.Input.rfind('/');
    attributes.Source =
        slash == std::string::npos ? options.Input : options.Input.substr(slash + 1);
    logread::TRecordedRun record;
    const logread::TRunStanding standing = logread::RunStandingNow(options.Input, input, &record);
    if (standing != logread::TRunStanding::NoRecord) {
        attributes.State = record.State;
        attributes.Reason = record.Reason;
        attributes.Interrupted = standing == logread::TRunStanding::Interrupted;
    }
    file.Finish(gaps, totals.IncompleteSweeps, attributes);
    if (scratch) {
        CopyOut(scratch->Descriptor(), destination);
    }
    progress.Finish(figures.Bytes);
}

// What only the whole input shows: a cut-off last word or line, a bad line, and invalid words
// past its start.
void WarnAboutInput(const TOptions& options, const TInputFigures& figures) {
    if (figures.Warned) {
        return;
    }
    if (figures.TextFormat != lfNone) {
        const logread::TTextWordTotals& text = figures.Text;
        if (text.BadLines > 0) {
            const uint64_t more = text.BadLines - 1;
            std::fprintf(stderr,
                         "%s: warning: '%s' is a damaged log: %s%s; the lines of the wrong shape "
                         "are left out\n",
                         ProgramName.data(), options.Input.c_str(),
                         logread::BadLineReason(figures.TextFormat, text.FirstBadLine).c_str(),
                         more == 0 ? ""
                                   : (" (and " + std::to_string(more) + " more such line" +
                                      (more == 1 ? ")" : "s)"))
                                         .c_str());
        }
        if (text.TrailingBytes > 0) {
            std::fprintf(stderr,
                         "%s: warning: '%s' is a damaged log: %llu bytes after its last whole "
                         "line; the lines before them are converted\n",
                         ProgramName.data(), options.Input.c_str(),
                         static_cast<unsigned long long>(text.TrailingBytes));
        }
    } else if (figures.Bytes % 4 != 0) {
        std::fprintf(stderr,
                     "%s: warning: '%s' is a damaged log: %llu bytes after the last whole 32-bit "
                     "word; the words before them are converted\n",
                     ProgramName.data(), options.Input.c_str(),
                     static_cast<unsigned long long>(figures.Bytes % 4));
    }
    if (figures.Words > 0 && figures.InvalidWords * 2 > figures.Words) {
        std::fprintf(stderr,
                     "%s: warning: %llu of the %llu words of '%s' are invalid; is it a raw log?\n",
                     ProgramName.data(), static_cast<unsigned long long>(figures.InvalidWords),
                     static_cast<unsigned long long>(figures.Words), options.Input.c_str());
    }
}

void Convert(const TOptions& options) {
    // Non-blocking: a FIFO with no writer must not hang the converter; only a regular file is
    // read (a device such as /dev/zero would never end).
    int input = open(options.Input.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (input < 0) {
        throw TFailure{SystemError("cannot open", options.Input)};
    }
    struct FileCloser {
        int Descriptor;
        ~FileCloser() { close(Descriptor); }
    } inputCloser{input};
    struct stat inputStatus {};
    if (fstat(input, &inputStatus) != 0) {
        throw TFailure{SystemError("cannot read", options.Input)};
    }
    if (S_ISDIR(inputStatus.st_mode)) {
        errno = EISDIR;
        throw TFailure{SystemError("cannot read", options.Input)};
    }
    if (!S_ISREG(inputStatus.st_mode)) {
        throw TFailure{"cannot read '" + options.Input + "': not a regular file (" +
                       std::string(logread::FileKind(inputStatus.st_mode)) + ")"};
    }
    posix_fadvise(input, 0, 0, POSIX_FADV_SEQUENTIAL);

    TDestination destination;
    OpenDestination(options, inputStatus, destination);
    TInputFigures figures;
    try {
        if (options.Hdf5) {
            ConvertToHdf5(options, input, inputStatus, destination, figures);
        } else {
            ConvertToText(options, input, inputStatus, destination, figures);
        }
    } catch (const std::runtime_error& error) {
        throw TFailure{error.what()};
    }
    if (destination.Temporary) {
        destination.Temporary->Commit(options.Output, options.Replace);
    }
    WarnAboutInput(options, figures);
    if (options.Output != "-" && isatty(STDERR_FILENO) == 1) {
        std::fprintf(stderr, "%s: wrote '%s'\n", ProgramName.data(), options.Output.c_str());
    }
}

} // namespace

int main(int argc, char** argv) {
    // Past a file size limit, a failed write (and the cleanup after it) beats being killed.
    std::signal(SIGXFSZ, SIG_IGN);
    try {
        std::variant<TOptions, TUsageOnly> parsed = ParseArguments(argc, argv);
        if (std::holds_alternative<TUsageOnly>(parsed)) {
            return 0;
        }
        Convert(std::get<TOptions>(parsed));
        return 0;
    } catch (const TFailure& failure) {
        std::fprintf(stderr, "%s: %s\n", ProgramName.data(), failure.Message.c_str());
        if (failure.ExitCode == ExitUsage) {
            std::fprintf(stderr, "Try '%s --help' for more information.\n", ProgramName.data());
        }
        return failure.ExitCode;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", ProgramName.data(), error.what());
        return ExitFailure;
    }
}
