#pragma once
// The log file of one run: its name, how it is made, and appending whole blocks to it.

#include "platform/local_time.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace logging {

// A failure of OpenLog; the message is the text for the user. `Reason`, when not empty, is a
// second line for the user: why the system refused, and where.
class ELogError : public std::runtime_error {
public:
    explicit ELogError(const std::string& message, std::string reason = {})
        : std::runtime_error(message), Reason(std::move(reason)) {}
    std::string Reason;
};

// The system's text for `error` (an errno): "No space left on device".
std::string ErrorText(int error);
// The system's reason for `error` (an errno) and the process's current directory, as one line
// for the user: "Permission denied (directory /home/ann/logs)."
std::string FileErrorReason(int error);

// The local time as "YYYYMMDD_hhmmss " (leading zeros kept, one blank at the end).
std::string LogTimeStamp(const platform::TLocalTime& time);

// Ignores SIGXFSZ for the whole process, so that a write past the file-size limit fails with
// EFBIG instead of killing the program. Any thread; once is enough, more calls do nothing. A
// handler the program installed itself is left alone.
void IgnoreFileSizeSignal();

// The log's advisory lock held on past the log's own close (a second descriptor of the same
// open file): a run keeps it until its last record write, so that no reader takes a run whose
// log is closed but whose record is not yet written for one that died. Releases the lock when
// destroyed. Moved, never copied.
class TLogLock {
public:
    TLogLock() = default;
    explicit TLogLock(int descriptor) : FDescriptor(descriptor) {}
    ~TLogLock();
    TLogLock(TLogLock&& other) noexcept;
    TLogLock& operator=(TLogLock&& other) noexcept;

private:
    int FDescriptor = -1;
};

// An open log file. Other programs may read it while it is written; the only protection against
// a second writer is an advisory lock (flock), which programs that do not ask for it ignore.
// One thread at a time; the owner decides which.
class TLogFile {
public:
    // Makes a new, empty regular file and keeps it open for writing at its start: created with
    // O_EXCL and O_NOFOLLOW (never a file, a link or anything else that was there), in the mode
    // the umask leaves, and written through that descriptor, never reopened by name. The name
    // is `stem` + `suffix`; when that is taken (by a file of any kind), or one of the names
    // `companions` gives for it is, the first free one of `stem` + " (2)" + `suffix`, " (3)"
    // and so on: no earlier log is ever replaced, nor a run's other files. Each companion is
    // made empty in the same way and its descriptor (write-only) handed to the caller in
    // `companionDescriptors`, in order. Blocks only for the file system. Throws ELogError
    // "Cannot create file <stem + suffix>" when no file can be made, and "Cannot open file
    // <name>" when the new file is not a regular file another program lets it lock; both carry
    // the system's reason.
    using TCompanionNames = std::vector<std::string> (*)(const std::string& logName);
    static std::unique_ptr<TLogFile> Create(const std::string& stem, std::string_view suffix = {},
                                            TCompanionNames companions = nullptr,
                                            std::vector<int>* companionDescriptors = nullptr);
    ~TLogFile(); // closes the file
    TLogFile(const TLogFile&) = delete;
    TLogFile& operator=(const TLogFile&) = delete;

    // Appends all `size` bytes at the file's current end in one write call, more only when the
    // system takes part of it. Returns 0, or the errno of the failure; a part of the block that
    // did reach the file before the failure is cut off again, so the file always ends with the
    // last whole block. Blocks for the file system.
    int Write(const void* data, std::size_t size);

    const std::string& Name() const { return FName; }
    // The lock, to outlive this file; an empty one when no descriptor is left to hold it.
    TLogLock KeepLock() const;
    // A second descriptor of the same open file, owned by the caller (-1 when none is left):
    // for the flusher, whose flushes must not wait for the writer's descriptor.
    int DuplicateDescriptor() const;

private:
    TLogFile(int descriptor, std::string name);

    int FDescriptor;
    std::string FName;
    uint64_t FEnd = 0; // offset just after the last whole block
};

} // namespace logging
