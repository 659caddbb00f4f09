// adlog-convert: turns a raw log into one of the text logs, exactly as the logger would have
// written it for the same buffers.

#include "adlog_version.h"
#include "logging/log_format.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace logging;

constexpr std::string_view ProgramName = "adlog-convert";
constexpr uint64_t DefaultBufferSize = 30720;
// Each buffer is converted whole, and its text can be 25 times its size.
constexpr uint64_t LargestBufferSize = 16u << 20;
// Converted text goes out once this much has gathered: few writes, little memory.
constexpr std::size_t WriteThreshold = 1u << 20;

constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;

const char UsageText[] =
    "Usage: adlog-convert [--buffer-size BYTES] [--force] FORMAT INPUT [OUTPUT]\n"
    "\n"
    "Converts a raw log into a text log, byte for byte what the logger writes in that format.\n"
    "\n"
    "  FORMAT             single  one CSV line per sample word (\" Single.csv\")\n"
    "                     all     one CSV row per sweep over the channels (\" All.csv\")\n"
    "                     clear   a text table, one line per sample word (\" Clear All.txt\")\n"
    "  INPUT              the raw log\n"
    "  OUTPUT             the text log to write, \"-\" for standard output; by default INPUT\n"
    "                     with its \" Raw.bin\" ending replaced by the format's suffix\n"
    "  --buffer-size BYTES  the DMA transfer size of the run (default 30720), a positive\n"
    "                     multiple of 8; the input is read as buffers of this size\n"
    "  --force            replace OUTPUT if it exists\n"
    "  --help             show this text\n"
    "  --version          show the version\n";

struct TOptions {
    uint64_t BufferSize = DefaultBufferSize;
    bool Force = false;
    bool ShowVersion = false;
    uint8_t Format = lfNone;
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

std::optional<uint8_t> FormatByName(std::string_view name) {
    if (name == "single") {
        return lfSingleCsv;
    }
    if (name == "all") {
        return lfAllCsv;
    }
    if (name == "clear") {
        return lfClearAllText;
    }
    return std::nullopt;
}

uint64_t ParseBufferSize(std::string_view text) {
    uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0 || value % 8 != 0 ||
        value > LargestBufferSize) {
        throw TFailure{"invalid buffer size '" + std::string(text) +
                           "': it must be a positive multiple of 8, at most " +
                           std::to_string(LargestBufferSize),
                       ExitUsage};
    }
    return value;
}

std::string DefaultOutput(const std::string& input, uint8_t format) {
    constexpr std::string_view rawSuffix = " Raw.bin";
    std::string_view stem = input;
    if (stem.size() >= rawSuffix.size() &&
        stem.substr(stem.size() - rawSuffix.size()) == rawSuffix) {
        stem.remove_suffix(rawSuffix.size());
    }
    return std::string(stem) + std::string(LogFileSuffix(format));
}

// Returns nothing when the program should only print its usage.
std::optional<TOptions> ParseArguments(int argc, char** argv) {
    TOptions options;
    std::vector<std::string> positional;
    bool optionsEnded = false;
    for (int index = 1; index < argc; ++index) {
        std::string_view argument = argv[index];
        if (optionsEnded || argument == "-" || argument.substr(0, 1) != "-") {
            positional.emplace_back(argument);
        } else if (argument == "--") {
            optionsEnded = true;
        } else if (argument == "--help" || argument == "-h") {
            return std::nullopt;
        } else if (argument == "--version") {
            options.ShowVersion = true;
            return options;
        } else if (argument == "--force") {
            options.Force = true;
        } else if (argument == "--buffer-size") {
            if (++index == argc) {
                throw TFailure{"--buffer-size needs a value", ExitUsage};
            }
            options.BufferSize = ParseBufferSize(argv[index]);
        } else if (argument.substr(0, 14) == "--buffer-size=") {
            options.BufferSize = ParseBufferSize(argument.substr(14));
        } else {
            throw TFailure{"unknown option '" + std::string(argument) + "'", ExitUsage};
        }
    }
    if (positional.size() < 2 || positional.size() > 3) {
        throw TFailure{"expected FORMAT INPUT [OUTPUT]", ExitUsage};
    }
    std::optional<uint8_t> format = FormatByName(positional[0]);
    if (!format) {
        throw TFailure{"unknown format '" + positional[0] + "': use single, all or clear",
                       ExitUsage};
    }
    options.Format = *format;
    options.Input = positional[1];
    options.Output = positional.size() == 3 ? positional[2] : DefaultOutput(options.Input, *format);
    return options;
}

// The temporary output, removed on any failure, also when the user interrupts the program.
// The name lives in a fixed array so the signal handler can reach it safely.
char TemporaryPath[4096];
volatile std::sig_atomic_t TemporaryExists = 0;

void RemoveTemporaryOnSignal(int signalNumber) {
    if (TemporaryExists) {
        unlink(TemporaryPath);
    }
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}

class TTemporaryOutput {
public:
    explicit TTemporaryOutput(const std::string& output) {
        std::string::size_type slash = output.rfind('/');
        std::string directory = slash == std::string::npos ? "." : output.substr(0, slash + 1);
        std::string name = slash == std::string::npos ? output : output.substr(slash + 1);
        std::string path =
            (slash == std::string::npos ? std::string() : directory) + "." + name + ".XXXXXX";
        if (path.size() >= sizeof TemporaryPath) {
            throw TFailure{"output name too long: '" + output + "'"};
        }
        for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
            std::signal(signalNumber, RemoveTemporaryOnSignal);
        }
        std::memcpy(TemporaryPath, path.c_str(), path.size() + 1);
        FDescriptor = mkstemp(TemporaryPath);
        if (FDescriptor < 0) {
            throw TFailure{SystemError("cannot create a file in", directory)};
        }
        TemporaryExists = 1;
        // mkstemp makes the file private; a log is an ordinary file.
        mode_t mask = umask(0);
        umask(mask);
        fchmod(FDescriptor, 0666 & ~mask);
    }

    ~TTemporaryOutput() {
        if (FDescriptor >= 0) {
            close(FDescriptor);
        }
        if (TemporaryExists) {
            TemporaryExists = 0;
            unlink(TemporaryPath);
        }
    }

    int Descriptor() const { return FDescriptor; }

    // Makes the finished file appear under its name in one step.
    void Commit(const std::string& output, bool force) {
        if (fsync(FDescriptor) != 0 || close(FDescriptor) != 0) {
            FDescriptor = -1;
            throw TFailure{SystemError("cannot write", output)};
        }
        FDescriptor = -1;
        int result =
            force ? std::rename(TemporaryPath, output.c_str())
                  : renameat2(AT_FDCWD, TemporaryPath, AT_FDCWD, output.c_str(), RENAME_NOREPLACE);
        if (result != 0 && !force && (errno == EINVAL || errno == ENOSYS)) {
            // File systems without an exclusive rename: a hard link cannot replace either.
            result = link(TemporaryPath, output.c_str());
        }
        if (result != 0) {
            if (errno == EEXIST) {
                throw TFailure{"'" + output + "' exists; use --force to replace it"};
            }
            throw TFailure{SystemError("cannot write", output)};
        }
        if (TemporaryExists) {
            TemporaryExists = 0;
            unlink(TemporaryPath);
        }
    }

private:
    int FDescriptor = -1;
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

void Convert(const TOptions& options) {
    int input = open(options.Input.c_str(), O_RDONLY | O_CLOEXEC);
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
    posix_fadvise(input, 0, 0, POSIX_FADV_SEQUENTIAL);

    bool toStandardOutput = options.Output == "-";
    std::optional<TTemporaryOutput> temporary;
    int output = STDOUT_FILENO;
    std::string outputName = toStandardOutput ? "standard output" : options.Output;
    if (!toStandardOutput) {
        struct stat outputStatus {};
        if (stat(options.Output.c_str(), &outputStatus) == 0) {
            if (outputStatus.st_dev == inputStatus.st_dev &&
                outputStatus.st_ino == inputStatus.st_ino) {
                throw TFailure{"'" + options.Output + "' is the input itself"};
            }
            if (S_ISDIR(outputStatus.st_mode)) {
                throw TFailure{"'" + options.Output + "' is a directory"};
            }
            if (!options.Force) {
                throw TFailure{"'" + options.Output + "' exists; use --force to replace it"};
            }
        }
        temporary.emplace(options.Output);
        output = temporary->Descriptor();
    }

    std::string_view header = LogHeaderLine(options.Format);
    WriteAll(output, header.data(), header.size(), outputName);

    TLogConverter converter(options.Format);
    TOutputBlock block;
    std::size_t bufferSize = static_cast<std::size_t>(options.BufferSize);
    std::size_t buffersPerRead = std::max<std::size_t>(1, WriteThreshold / bufferSize);
    std::vector<uint8_t> chunk(bufferSize * buffersPerRead);
    bool regularInput = S_ISREG(inputStatus.st_mode);
    TProgress progress(static_cast<uint64_t>(inputStatus.st_size), regularInput);
    uint64_t done = 0;
    for (;;) {
        std::size_t count = ReadFull(input, chunk.data(), chunk.size(), options.Input);
        // Only the input's end gives a short read, so only the last buffer can be short.
        for (std::size_t offset = 0; offset < count; offset += bufferSize) {
            converter.AppendBuffer(chunk.data() + offset, std::min(bufferSize, count - offset),
                                   block);
            if (block.size() >= WriteThreshold) {
                WriteAll(output, block.data(), block.size(), outputName);
                block.clear();
            }
        }
        done += count;
        progress.Update(done);
        if (count < chunk.size()) {
            break;
        }
    }
    WriteAll(output, block.data(), block.size(), outputName);
    if (temporary) {
        temporary->Commit(options.Output, options.Force);
    }
    progress.Finish(done);
}

} // namespace

int main(int argc, char** argv) {
    // Past a file size limit, a failed write (and the cleanup after it) beats being killed.
    std::signal(SIGXFSZ, SIG_IGN);
    try {
        std::optional<TOptions> options = ParseArguments(argc, argv);
        if (!options) {
            std::fputs(UsageText, stdout);
            return 0;
        }
        if (options->ShowVersion) {
            std::printf("%s %s\n", ProgramName.data(), ADLOG_VERSION);
            return 0;
        }
        Convert(*options);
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
