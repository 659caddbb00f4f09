#pragma once
// Writes sweeps of a raw log into an HDF5 file: dataset "data" (sweeps x channels, 16-bit
// counts), dataset "gaps" (n x 2: first sweep after each gap, invalid words in it) and the
// run's settings as attributes of the root group. One object per file, used by one thread.

#include "logread/log_settings.h"
#include "logread/raw_scan.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct THdf5Attributes {
    logread::TLogSettings Settings; // unknown settings are left out
    std::vector<uint32_t> Channels; // channel numbers of the columns
    std::string Source;             // the input's file name
};

class THdf5Export {
public:
    // Creates (truncates) the file at `path`. Throws std::runtime_error naming `displayName`.
    THdf5Export(const std::string& path, const std::string& displayName, uint32_t channels);
    ~THdf5Export();
    THdf5Export(const THdf5Export&) = delete;
    THdf5Export& operator=(const THdf5Export&) = delete;

    // Appends `sweeps` rows of `channels` values each.
    void Append(const int16_t* values, std::size_t sweeps);
    // Writes the gaps, the markers and the attributes and closes the file.
    void Finish(const std::vector<logread::TRawGap>& gaps, uint64_t incompleteSweeps,
                const THdf5Attributes& attributes);

private:
    [[noreturn]] void Fail(const char* what) const;
    void Close();
    void WriteMarkers(const std::vector<logread::TLogMarker>& markers);

    std::string FName;
    uint32_t FChannels;
    uint64_t FRows = 0;
    int64_t FFile = -1;
    int64_t FData = -1;
};
