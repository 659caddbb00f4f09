#pragma once
// Writes sweeps of a raw log into an HDF5 file: dataset "data" (sweeps x channels, 16-bit
// counts, columns in channel-number order), dataset "gaps" (n x 2: the row of the first sweep
// after each gap, and the board's sweeps that have no row there), dataset "markers" and the
// run's settings, its session and how it ended as attributes of the root group, each column's
// name, unit and scale as attributes of "data". A row's sweep of the run is
// its index plus the lost sweeps of every gap at or before it, so its time needs nothing but
// these two.
// One object per file, used by one thread.

#include "logread/log_settings.h"
#include "logread/marker_place.h"
#include "logread/raw_scan.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct THdf5Attributes {
    logread::TLogSettings Settings; // unknown settings are left out
    std::string Source;             // the input's file name
    // Where the log places Settings.Markers, in their order (a logread::TMarkerPlacer's, fed
    // by the scanner that gave the rows); one for each marker.
    std::vector<logread::TMarkerPlace> MarkerPlaces;
    // How the run stands, for a log with a run record: the record's state and reason (each
    // left out when empty), and whether the run was interrupted (logread::RunStanding; left
    // out when unknown).
    std::string State;
    std::string Reason;
    std::optional<bool> Interrupted;
};

class THdf5Export {
public:
    // Creates (truncates) the file at `path`, which may be /proc/self/fd/N of an unnamed file.
    // Throws std::runtime_error naming `displayName`.
    THdf5Export(const std::string& path, const std::string& displayName, uint32_t channels);
    ~THdf5Export();
    THdf5Export(const THdf5Export&) = delete;
    THdf5Export& operator=(const THdf5Export&) = delete;

    // Room for `sweeps` more rows of `channels` values each in channel-number order (as a
    // logread::TRawScanner of TSweepOrder::ChannelNumber writes them), valid until the next
    // call; Commit tells how many of them were filled.
    int16_t* Room(std::size_t sweeps);
    // The first `sweeps` rows of the room are filled: writes every whole chunk.
    void Commit(std::size_t sweeps);
    // Writes the gaps, the markers and the attributes and closes the file.
    void Finish(const std::vector<logread::TRawGap>& gaps, uint64_t incompleteSweeps,
                const THdf5Attributes& attributes);

private:
    [[noreturn]] void Fail(const char* what) const;
    void Close();
    void WriteRows(const int16_t* rows, uint64_t count);
    // The channels' names, units and scales as attributes of "data" (one per column) and the
    // session's as the file's; false when one could not be written.
    bool WriteDescription(const logread::TLogSettings& settings);
    void WriteMarkers(const std::vector<logread::TLogMarker>& markers,
                      const std::vector<logread::TMarkerPlace>& places);

    std::string FName;
    uint32_t FChannels;
    std::vector<uint32_t> FColumns; // channel number of each column, ascending
    std::vector<int16_t> FRows;     // rows not yet written, then the room, reused
    uint64_t FPending = 0;          // rows at the start of FRows not yet written
    uint64_t FChunkRows = 0;
    uint64_t FRowCount = 0; // rows written
    int64_t FFile = -1;
    int64_t FData = -1;
};
