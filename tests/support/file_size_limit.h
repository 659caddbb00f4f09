#pragma once
// Lowers the soft file-size limit of the process while it lives: a write past it fails with
// EFBIG, as on a full disk (SIGXFSZ is ignored, as the logger ignores it). Main thread of a
// test; every file the process writes meanwhile is held to it.

#include "logging/log_file.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace testsupport {

class TFileSizeLimit {
public:
    explicit TFileSizeLimit(rlim_t bytes) {
        logging::IgnoreFileSizeSignal();
        getrlimit(RLIMIT_FSIZE, &FPrevious);
        rlimit lowered = FPrevious;
        lowered.rlim_cur = bytes;
        if (setrlimit(RLIMIT_FSIZE, &lowered) != 0)
            ADD_FAILURE() << "cannot lower the file-size limit";
    }
    ~TFileSizeLimit() { setrlimit(RLIMIT_FSIZE, &FPrevious); }
    TFileSizeLimit(const TFileSizeLimit&) = delete;
    TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;

private:
    rlimit FPrevious{};
};

} // namespace testsupport
