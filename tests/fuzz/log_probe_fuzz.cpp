// Any file under a log's name, as the viewer opens it: the probe of its first bytes, the summary
// pass, envelopes at a few zoom levels and the values at a sweep. No crash, no sanitizer report,
// no pass that never ends; a file the probe refuses gets a message naming it, and a file it
// takes is summarized no further than its size.
//
// Input: one byte choosing the file's name (a raw, All-channels CSV or Single-sample CSV log's,
// or one that says nothing about the format), then the file's bytes.

#include "fuzz_check.h"
#include "logread/log_document.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

// A directory of its own for the file, made once, gone at exit.
class TScratchDirectory {
public:
    TScratchDirectory() {
        char pattern[] = "/tmp/adlog-fuzz-probe.XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        FPath = pattern;
    }
    ~TScratchDirectory() {
        for (const char* name : Names)
            std::remove((FPath + "/" + name).c_str());
        rmdir(FPath.c_str());
    }
    std::string File(const char* name) const { return FPath + "/" + name; }

    static constexpr const char* Names[] = {
        "20261215_142509 62500 Hz @ 1 Raw.bin", "20261215_142509 62500 Hz @ 1 All.csv",
        "20261215_142509 62500 Hz @ 1 Single.csv", "capture.dat"};

private:
    std::string FPath;
};

void WriteFile(const std::string& path, const uint8_t* data, std::size_t size) {
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(file >= 0, path);
    FUZZ_CHECK(write(file, data, size) == static_cast<ssize_t>(size), path);
    close(file);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TScratchDirectory directory;
    if (size == 0)
        return 0;
    const char* name = TScratchDirectory::Names[data[0] % 4];
    const std::string path = directory.File(name);
    WriteFile(path, data + 1, size - 1);

    std::string error;
    auto document = logread::TLogDocument::Open(path, error);
    if (!document) {
        FUZZ_CHECK(error.rfind(path + ": ", 0) == 0, error);
        return 0;
    }
    document->Start(false);
    FUZZ_CHECK(document->WaitCaughtUp(std::chrono::seconds(60)), "the summary pass never ended");
    const logread::TDocumentStatus status = document->Status();
    FUZZ_CHECK(status.BytesDone <= size - 1, std::to_string(status.BytesDone) +
                                                 " bytes summarized of " +
                                                 std::to_string(size - 1));
    const uint32_t channels = document->ChannelCount();
    FUZZ_CHECK(channels >= 1 && channels <= 16, std::to_string(channels) + " lanes");
    for (const double sweepsPerColumn : {0.25, 3.0, 1000.0, 1e12}) {
        const logread::TEnvelope envelope = document->Envelope(0, sweepsPerColumn, 32);
        FUZZ_CHECK(envelope.Edges.size() == 33 && envelope.Columns.size() == 32,
                   "an envelope of the wrong shape");
    }
    document->Envelope(static_cast<double>(document->EstimatedSweeps()) / 2, 0.5, 16);
    document->ValuesAt(0);
    document->ValuesAt(document->EstimatedSweeps());
    return 0;
}
