#pragma once
// What a fuzz target does when a property fails: says which, and aborts, so that libFuzzer keeps
// the input and the replay program fails.

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzzing {

[[noreturn]] inline void Fail(const char* condition, const char* file, int line,
                              const std::string& detail) {
    std::fprintf(stderr, "%s:%d: property failed: %s\n%s\n", file, line, condition, detail.c_str());
    std::abort();
}

} // namespace fuzzing

#define FUZZ_CHECK(condition, detail)                                                              \
    do {                                                                                           \
        if (!(condition))                                                                          \
            ::fuzzing::Fail(#condition, __FILE__, __LINE__, (detail));                             \
    } while (false)
