#include "logging/log_file.h"

#include "logging/file_calls.h"

#include "logging/log_format.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace logging {

namespace {

// False only when another program holds the lock. A file system without flock support must
// not stop the run: the lock is only a courtesy to other writers.
bool TakeAdvisoryLock(int descriptor) {
    while (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        return errno != EWOULDBLOCK;
    }
    return true;
}

bool IsRegularFile(int descriptor) {
    struct stat status {};
    return fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
}

} // namespace

TLogLock::~TLogLock() {
    if (FDescriptor >= 0)
        close(FDescriptor);
}

TLogLock::TLogLock(TLogLock&& other) noexcept : FDescriptor(std::exchange(other.FDescriptor, -1)) {}

TLogLock& TLogLock::operator=(TLogLock&& other) noexcept {
    if (this != &other) {
        if (FDescriptor >= 0)
            close(FDescriptor);
        FDescriptor = std::exchange(other.FDescriptor, -1);
    }
    return *this;
}

int TLogFile::DuplicateDescriptor() const {
    return fcntl(FDescriptor, F_DUPFD_CLOEXEC, 0);
}

TLogLock TLogFile::KeepLock() const {
    return TLogLock(fcntl(FDescriptor, F_DUPFD_CLOEXEC, 0));
}

std::string LogTimeStamp(const platform::TLocalTime& time) {
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "%.4d%.2d%.2d_%.2d%.2d%.2d ", time.Year, time.Month,
                  time.Day, time.Hour, time.Minute, time.Second);
    return stamp;
}

void IgnoreFileSizeSignal() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        if (sigaction(SIGXFSZ, nullptr, &current) != 0 || current.sa_handler != SIG_DFL)
            return;
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGXFSZ, &ignore, nullptr);
    });
}

std::string ErrorText(int error) {
    char text[256];
    return strerror_r(error, text, sizeof text);
}

std::string FileErrorReason(int error) {
    const std::string reason = ErrorText(error);
    std::string directory;
    if (char* current = getcwd(nullptr, 0)) {
        directory = current;
        std::free(current);
    } else {
        // A directory removed under the program has no name left for getcwd; the kernel's
        // link still tells where it was.
        char link[4096];
        const ssize_t length = readlink("/proc/self/cwd", link, sizeof link - 1);
        directory = length > 0 ? std::string(link, static_cast<std::size_t>(length))
                               : std::string("unknown");
    }
    return reason + " (directory " + directory + ").";
}

namespace {

// Removes `name` when it is still the file behind `descriptor`, then closes that.
void Unmake(int descriptor, const std::string& name) {
    RemoveIfStill(descriptor, name);
    close(descriptor);
}

} // namespace

std::unique_ptr<TLogFile> TLogFile::Create(const std::string& stem, std::string_view suffix,
                                           TCompanionNames companions,
                                           std::vector<int>* companionDescriptors) {
    // O_EXCL: a name that is taken, by anything, is never opened, so no earlier log (nor a
    // FIFO or a device of that name) can be emptied or written into; O_NOFOLLOW with it: a
    // link planted at the name is not followed either.
    constexpr int Exclusive = O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    constexpr int MostCopies = 9999;
    const std::string firstName = stem + std::string(suffix);
    std::string name = firstName;
    int descriptor = -1;
    std::vector<int> made;
    for (int copy = 2;; ++copy) {
        descriptor = open(name.c_str(), O_RDWR | Exclusive, 0666);
        int error = descriptor >= 0 ? 0 : errno;
        made.clear();
        if (descriptor >= 0 && companions) {
            const std::vector<std::string> names = companions(name);
            for (const std::string& companion : names) {
                const int other = open(companion.c_str(), O_WRONLY | Exclusive, 0666);
                if (other < 0) {
                    error = errno;
                    for (std::size_t index = 0; index < made.size(); ++index)
                        Unmake(made[index], names[index]);
                    made.clear();
                    Unmake(descriptor, name);
                    descriptor = -1;
                    break;
                }
                made.push_back(other);
            }
        }
        if (descriptor >= 0)
            break;
        if (error != EEXIST || copy > MostCopies)
            throw ELogError("Cannot create file " + firstName, FileErrorReason(error));
        name = stem + " (" + std::to_string(copy) + ")" + std::string(suffix);
    }
    // Only a regular file can take the log: a pipe or a device could block the writer for good,
    // and Stop waits for the writer.
    if (!IsRegularFile(descriptor) || !TakeAdvisoryLock(descriptor)) {
        for (const int other : made)
            close(other);
        close(descriptor);
        throw ELogError("Cannot open file " + name, FileErrorReason(EBUSY));
    }
    if (companionDescriptors)
        *companionDescriptors = std::move(made);
    else
        for (const int other : made)
            close(other);
    return std::unique_ptr<TLogFile>(new TLogFile(descriptor, name));
}

TLogFile::TLogFile(int descriptor, std::string name)
    : FDescriptor(descriptor), FName(std::move(name)) {}

TLogFile::~TLogFile() {
    close(FDescriptor);
}

int TLogFile::Write(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    std::size_t written = 0;
    while (written < size) {
        const ssize_t result = write(FDescriptor, bytes + written, size - written);
        if (result > 0) {
            written += static_cast<std::size_t>(result);
            continue;
        }
        if (result < 0 && errno == EINTR)
            continue;
        // A regular file that takes nothing and reports no error has no room left.
        const int error = result < 0 ? errno : ENOSPC;
        if (written > 0) {
            // A torn block at the end would be misread by anyone reading the log later.
            if (ftruncate(FDescriptor, static_cast<off_t>(FEnd)) == 0)
                lseek(FDescriptor, static_cast<off_t>(FEnd), SEEK_SET);
        }
        return error;
    }
    FEnd += size;
    return 0;
}

} // namespace logging
