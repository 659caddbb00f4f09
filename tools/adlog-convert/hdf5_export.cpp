/*
 * Streams rows of 16-bit samples into a growing HDF5 dataset and then describes them with gaps,
 * markers and attributes. The constructor creates the file with an empty "data"; after that a
 * caller alternates Room, which lends buffer space, and Commit, which writes out whole chunks and
 * keeps the remainder at the front of the same buffer. Finish has to come last: it writes that
 * remainder and the description, then closes the file. Calls into the library report failure by a
 * negative id or status, which the methods turn into an exception through Fail, while the
 * attribute helpers return false and leave the throwing to Finish.
 */
#include "tools/adlog-convert/hdf5_export.h"

#include "adlog_version.h"
#include "board/sample_word.h"
#include "tools/adlog-convert/gap_rows.h"

#include <hdf5.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

// About 512 KiB per chunk: large enough that per-chunk cost vanishes, small enough for a
// reader that wants a few seconds of one channel.
constexpr hsize_t ChunkBytes = 512 * 1024;

// Owns one HDF5 id together with the close call for its kind. A negative id, the library's sign of
// failure, is left alone, so the result of a create call can be held first and tested afterwards,
// several at a time.
struct THandle {
    hid_t Id;
    herr_t (*Close)(hid_t);
    ~THandle() {
        if (Id >= 0)
            Close(Id);
    }
};

} // namespace

THdf5Export::THdf5Export(const std::string& path, const std::string& displayName, uint32_t channels)
    : FName(displayName), FChannels(channels) {
    FColumns = logread::ColumnChannels(channels);
    // The library's cleanup at exit crashes on a file that a failed write left unclosable;
    // the process's end frees all of it anyway. (Only the first call, before any other, counts.)
    H5dont_atexit();
    // Failures reach the user as one line of ours, not as the library's error stack.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    // Fail reads errno, so a value left by some earlier call has to go first; if it is still 0 at
    // a failure, the message blames the HDF5 library instead of the system.
    errno = 0;
    // The stdio driver, because the default one resolves a name that is a symbolic link to
    // the file's real path, and an unnamed file (reached through /proc/self/fd) has none.
    THandle access{H5Pcreate(H5P_FILE_ACCESS), H5Pclose};
    if (access.Id < 0 || H5Pset_fapl_stdio(access.Id) < 0)
        Fail("cannot create");
    FFile = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, access.Id);
    if (FFile < 0)
        Fail("cannot create");
    // No rows yet, and no upper limit on them: WriteRows extends the first dimension as rows
    // arrive. HDF5 allows such growth only for a chunked dataset, hence the chunk size set below.
    const hsize_t dims[2] = {0, channels};
    const hsize_t maxDims[2] = {H5S_UNLIMITED, channels};
    THandle space{H5Screate_simple(2, dims, maxDims), H5Sclose};
    THandle properties{H5Pcreate(H5P_DATASET_CREATE), H5Pclose};
    // Rows per chunk, at 2 bytes a value: 16 channels give 524288 / 2 / 16 = 16384 rows, and 3
    // channels give 87381, rounded down. The channel count is a divisor here, so it must not be 0.
    const hsize_t chunk[2] = {ChunkBytes / 2 / channels, channels};
    if (space.Id < 0 || properties.Id < 0 || H5Pset_chunk(properties.Id, 2, chunk) < 0)
        Fail("cannot create");
    // Append writes whole chunks only, which the library then writes straight from our rows;
    // with a cache it would copy and fill each one first.
    FChunkRows = chunk[0];
    THandle dataAccess{H5Pcreate(H5P_DATASET_ACCESS), H5Pclose};
    if (dataAccess.Id < 0 || H5Pset_chunk_cache(dataAccess.Id, H5D_CHUNK_CACHE_NSLOTS_DEFAULT, 0,
                                                H5D_CHUNK_CACHE_W0_DEFAULT) < 0)
        Fail("cannot create");
    // The file's type is fixed as little-endian; WriteRows passes native values and the library
    // converts where the two differ.
    FData = H5Dcreate2(FFile, "data", H5T_STD_I16LE, space.Id, H5P_DEFAULT, properties.Id,
                       dataAccess.Id);
    if (FData < 0)
        Fail("cannot create");
}

// Only releases the ids. Rows still pending are dropped and close errors go unreported, so a
// complete export needs Finish, after which there is nothing left to close here.
THdf5Export::~THdf5Export() {
    Close();
}

// The dataset goes first, because by default the library keeps a file open while an object in it
// is open. Setting the ids to -1 makes a repeated call do nothing.
void THdf5Export::Close() {
    if (FData >= 0)
        H5Dclose(FData);
    FData = -1;
    if (FFile >= 0)
        H5Fclose(FFile);
    FFile = -1;
}

void THdf5Export::Fail(const char* what) const {
    // Saved before the message is built, since allocating its strings may change errno.
    const int error = errno;
    throw std::runtime_error(std::string(what) + " '" + FName +
                             "': " + (error != 0 ? std::strerror(error) : "HDF5 library error"));
}

// The room begins right after the pending rows: with 4 channels, 10 rows pending and 100 asked
// for, the buffer holds at least 440 values and the pointer is at value 40. Growing keeps the
// pending rows but may move the buffer, which is why an earlier pointer cannot be kept.
int16_t* THdf5Export::Room(std::size_t sweeps) {
    if (FRows.size() < (FPending + sweeps) * FChannels)
        FRows.resize((FPending + sweeps) * FChannels);
    return FRows.data() + FPending * FChannels;
}

// `sweeps` must not exceed what the preceding Room call was asked for, as nothing here checks it.
void THdf5Export::Commit(std::size_t sweeps) {
    FPending += sweeps;
    // Integer division rounds down to whole chunks: with 16384 rows per chunk and 40000 pending,
    // 32768 are written and 7232 stay.
    const uint64_t whole = FPending / FChunkRows * FChunkRows;
    if (whole == 0)
        return;
    WriteRows(FRows.data(), whole);
    FPending -= whole;
    // The remainder, less than one chunk, moves to the front, where the next Room appends to it
    // and the next write starts.
    std::memmove(FRows.data(), FRows.data() + whole * FChannels,
                 FPending * FChannels * sizeof(int16_t));
}

// Appends `count` rows: extends the dataset, selects just the new rows in it and writes them
// there. With 16384 rows written and 32768 to add, the extent becomes 49152 and the selection
// starts at row 16384. Commit passes whole chunks, so the start stays on a chunk boundary up to
// the last write, the one from Finish.
void THdf5Export::WriteRows(const int16_t* rows, uint64_t count) {
    errno = 0;
    const hsize_t newDims[2] = {FRowCount + count, FChannels};
    if (H5Dset_extent(FData, newDims) < 0)
        Fail("cannot write");
    THandle fileSpace{H5Dget_space(FData), H5Sclose};
    const hsize_t start[2] = {FRowCount, 0};
    const hsize_t size[2] = {count, FChannels};
    THandle memorySpace{H5Screate_simple(2, size, nullptr), H5Sclose};
    if (fileSpace.Id < 0 || memorySpace.Id < 0 ||
        H5Sselect_hyperslab(fileSpace.Id, H5S_SELECT_SET, start, nullptr, size, nullptr) < 0 ||
        H5Dwrite(FData, H5T_NATIVE_INT16, memorySpace.Id, fileSpace.Id, H5P_DEFAULT, rows) < 0)
        Fail("cannot write");
    // Advanced only after the write succeeded, as it is both the next start row and the base of
    // the next extent.
    FRowCount += count;
}

namespace {

// `value` points to data laid out as `memoryType`; the library converts it to `fileType`. `file`
// may be any object that takes attributes, such as the group WriteText is given for the session's
// fields. A failed space needs no test of its own, because creating the attribute then fails too.
bool WriteScalar(hid_t file, const char* name, hid_t fileType, hid_t memoryType,
                 const void* value) {
    THandle space{H5Screate(H5S_SCALAR), H5Sclose};
    THandle attribute{H5Acreate2(file, name, fileType, space.Id, H5P_DEFAULT, H5P_DEFAULT),
                      H5Aclose};
    return attribute.Id >= 0 && H5Awrite(attribute.Id, memoryType, value) >= 0;
}

bool WriteText(hid_t file, const char* name, const std::string& text) {
    // Variable-length UTF-8, which h5py gives back as a str.
    THandle type{H5Tcopy(H5T_C_S1), H5Tclose};
    if (type.Id < 0 || H5Tset_size(type.Id, H5T_VARIABLE) < 0 ||
        H5Tset_cset(type.Id, H5T_CSET_UTF8) < 0)
        return false;
    const char* value = text.c_str();
    // For a variable-length string the library wants the address of the char pointer, not the
    // characters. The text ends at its first zero byte.
    return WriteScalar(file, name, type.Id, type.Id, &value);
}

THandle Utf8Type() {
    THandle type{H5Tcopy(H5T_C_S1), H5Tclose};
    if (type.Id >= 0 &&
        (H5Tset_size(type.Id, H5T_VARIABLE) < 0 || H5Tset_cset(type.Id, H5T_CSET_UTF8) < 0)) {
        // Closed and marked -1 here, so callers have one id to test and the destructor does not
        // close it a second time.
        H5Tclose(type.Id);
        type.Id = -1;
    }
    return type;
}

bool WriteTexts(hid_t object, const char* name, const std::vector<std::string>& texts) {
    THandle type = Utf8Type();
    const hsize_t count = texts.size();
    THandle space{H5Screate_simple(1, &count, nullptr), H5Sclose};
    THandle attribute{H5Acreate2(object, name, type.Id, space.Id, H5P_DEFAULT, H5P_DEFAULT),
                      H5Aclose};
    // These pointers borrow from `texts`, which has to stay unchanged until the write is done.
    std::vector<const char*> values;
    for (const std::string& text : texts)
        values.push_back(text.c_str());
    return type.Id >= 0 && attribute.Id >= 0 && H5Awrite(attribute.Id, type.Id, values.data()) >= 0;
}

bool WriteNumbers(hid_t object, const char* name, const std::vector<double>& numbers) {
    const hsize_t count = numbers.size();
    THandle space{H5Screate_simple(1, &count, nullptr), H5Sclose};
    THandle attribute{H5Acreate2(object, name, H5T_IEEE_F64LE, space.Id, H5P_DEFAULT, H5P_DEFAULT),
                      H5Aclose};
    return attribute.Id >= 0 && H5Awrite(attribute.Id, H5T_NATIVE_DOUBLE, numbers.data()) >= 0;
}

} // namespace

bool THdf5Export::WriteDescription(const logread::TLogSettings& settings) {
    // Per column of "data", in its order: a column's value in its unit is
    // count x unit_per_count + offset (unit_per_count = full scale / 32768 x scale).
    std::vector<std::string> names;
    std::vector<std::string> units;
    std::vector<double> scales;
    std::vector<double> offsets;
    std::vector<double> perCount;
    for (const uint32_t column : FColumns) {
        const logging::TChannelInfo channel = logread::ChannelInfoOf(settings, column);
        names.push_back(channel.Name);
        units.push_back(channel.Unit);
        scales.push_back(channel.Scale);
        offsets.push_back(channel.Offset);
        // With a full scale of 10 V and a scale of 25.5, one count is 10 / 32768 x 25.5, about
        // 0.00778 units, so 16384 counts (5 V) give 127.5 before the offset.
        if (settings.FullScaleVolts)
            perCount.push_back(*settings.FullScaleVolts / 32768.0 * channel.Scale);
    }
    bool ok = WriteTexts(FData, "names", names) && WriteTexts(FData, "units", units) &&
              WriteNumbers(FData, "scale", scales) && WriteNumbers(FData, "offset", offsets);
    if (settings.FullScaleVolts)
        ok &= WriteNumbers(FData, "unit_per_count", perCount);

    const logging::TSessionInfo& session = settings.Session;
    if (!session.Subject.empty())
        ok &= WriteText(FFile, "subject", session.Subject);
    if (!session.Experimenter.empty())
        ok &= WriteText(FFile, "experimenter", session.Experimenter);
    if (!session.Notes.empty())
        ok &= WriteText(FFile, "notes", session.Notes);
    if (!session.Fields.empty()) {
        // A group of their own: a free key can never clash with the file's own attributes.
        THandle group{H5Gcreate2(FFile, "session_fields", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
                      H5Gclose};
        // A failed group is remembered in `ok` and tested again for each field, so no attribute is
        // written to an invalid id.
        ok &= group.Id >= 0;
        for (const auto& [key, value] : session.Fields)
            ok &= group.Id >= 0 && WriteText(group.Id, key.c_str(), value);
    }
    return ok;
}

void THdf5Export::WriteMarkers(const std::vector<logread::TLogMarker>& markers,
                               const std::vector<logread::TMarkerPlace>& places) {
    // One row per marker: its sweep (the row of "data" it lies before: complete sweeps before
    // it, which a gap's words and lost samples are not), its word in the log, its seconds since
    // the start, its local time and its text.
    struct TRow {
        int64_t Sweep;
        uint64_t Position;
        double Seconds;
        // Time and Text point into the strings of `markers`, which must outlive the write below.
        const char* Time;
        const char* Text;
    };
    // Markers and places are paired by index, so lists of different lengths mean a caller's
    // mistake, not a failed write.
    if (places.size() != markers.size())
        throw std::logic_error("the markers were not placed");
    std::vector<TRow> rows;
    for (std::size_t i = 0; i < markers.size(); ++i) {
        const logread::TLogMarker& marker = markers[i];
        rows.push_back({static_cast<int64_t>(places[i].Row), marker.Position, marker.Seconds,
                        marker.Time.c_str(), marker.Text.c_str()});
    }
    THandle text{H5Tcopy(H5T_C_S1), H5Tclose};
    // The compound type takes its offsets from TRow itself, padding included, and serves both as
    // the file's type and as the memory type. A new field needs a member, an insert here and a
    // value in the loop above.
    THandle row{H5Tcreate(H5T_COMPOUND, sizeof(TRow)), H5Tclose};
    if (text.Id < 0 || H5Tset_size(text.Id, H5T_VARIABLE) < 0 ||
        H5Tset_cset(text.Id, H5T_CSET_UTF8) < 0 || row.Id < 0 ||
        H5Tinsert(row.Id, "sweep", HOFFSET(TRow, Sweep), H5T_NATIVE_INT64) < 0 ||
        H5Tinsert(row.Id, "position", HOFFSET(TRow, Position), H5T_NATIVE_UINT64) < 0 ||
        H5Tinsert(row.Id, "seconds", HOFFSET(TRow, Seconds), H5T_NATIVE_DOUBLE) < 0 ||
        H5Tinsert(row.Id, "time", HOFFSET(TRow, Time), text.Id) < 0 ||
        H5Tinsert(row.Id, "text", HOFFSET(TRow, Text), text.Id) < 0)
        Fail("cannot write");
    const hsize_t count = rows.size();
    THandle space{H5Screate_simple(1, &count, nullptr), H5Sclose};
    THandle data{
        H5Dcreate2(FFile, "markers", row.Id, space.Id, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
        H5Dclose};
    // Without markers the dataset still exists, with zero rows; only the write is skipped.
    if (data.Id < 0 || (!rows.empty() &&
                        H5Dwrite(data.Id, row.Id, H5S_ALL, H5S_ALL, H5P_DEFAULT, rows.data()) < 0))
        Fail("cannot write");
}

void THdf5Export::Finish(const std::vector<logread::TRawGap>& gaps, uint64_t incompleteSweeps,
                         const THdf5Attributes& attributes) {
    // The last rows rarely fill a chunk, so this is the one write that may be partial. It must
    // precede the close, and no rows can be added after Finish.
    if (FPending > 0)
        WriteRows(FRows.data(), FPending);
    FPending = 0;
    errno = 0;
    // Two values per gap, matching the n x 2 shape. With 4 channels, a gap at row 10 that resumes
    // at sample 50 continues with sweep (50 + 3) / 4 = 13, so its pair is (10, 3). A second gap at
    // row 20 resuming at sample 100 continues with sweep 25; 20 + 3 are already accounted for, so
    // its pair is (20, 2).
    const std::vector<int64_t> gapValues = Hdf5GapRows(gaps, FChannels);
    const hsize_t gapDims[2] = {gaps.size(), 2};
    THandle gapSpace{H5Screate_simple(2, gapDims, nullptr), H5Sclose};
    THandle gapData{H5Dcreate2(FFile, "gaps", H5T_STD_I64LE, gapSpace.Id, H5P_DEFAULT, H5P_DEFAULT,
                               H5P_DEFAULT),
                    H5Dclose};
    if (gapData.Id < 0 || (!gaps.empty() && H5Dwrite(gapData.Id, H5T_NATIVE_INT64, H5S_ALL, H5S_ALL,
                                                     H5P_DEFAULT, gapValues.data()) < 0))
        Fail("cannot write");

    const logread::TLogSettings& settings = attributes.Settings;
    WriteMarkers(settings.Markers, attributes.MarkerPlaces);
    // Collects failures with &=, which still runs the later writes after one has failed; a single
    // check at the end throws.
    bool ok = true;
    if (settings.RateHz)
        ok &= WriteScalar(FFile, "rate_hz", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, &*settings.RateHz);
    if (settings.RangeIndex)
        ok &= WriteScalar(FFile, "range_index", H5T_STD_I64LE, H5T_NATIVE_INT64,
                          &*settings.RangeIndex);
    if (settings.FullScaleVolts) {
        const double voltsPerCount = *settings.FullScaleVolts / 32768.0;
        ok &= WriteScalar(FFile, "full_scale_volts", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE,
                          &*settings.FullScaleVolts);
        ok &= WriteScalar(FFile, "volts_per_count", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE,
                          &voltsPerCount);
    }
    if (settings.Differential) {
        // Stored as an 8-bit 0 or 1; when the setting is unknown the attribute is absent, which a
        // reader must not take for 0.
        const int8_t differential = *settings.Differential ? 1 : 0;
        ok &= WriteScalar(FFile, "differential", H5T_STD_I8LE, H5T_NATIVE_INT8, &differential);
    }
    {
        const hsize_t count = FColumns.size();
        THandle space{H5Screate_simple(1, &count, nullptr), H5Sclose};
        THandle attribute{
            H5Acreate2(FFile, "channels", H5T_STD_U32LE, space.Id, H5P_DEFAULT, H5P_DEFAULT),
            H5Aclose};
        ok &= attribute.Id >= 0 && H5Awrite(attribute.Id, H5T_NATIVE_UINT32, FColumns.data()) >= 0;
    }
    ok &= WriteDescription(settings);
    if (!settings.Started.empty())
        ok &= WriteText(FFile, "started", settings.Started);
    ok &= WriteText(FFile, "source", attributes.Source);
    if (!attributes.State.empty())
        ok &= WriteText(FFile, "state", attributes.State);
    if (!attributes.Reason.empty())
        ok &= WriteText(FFile, "reason", attributes.Reason);
    if (attributes.Interrupted) {
        const int8_t interrupted = *attributes.Interrupted ? 1 : 0;
        ok &= WriteScalar(FFile, "interrupted", H5T_STD_I8LE, H5T_NATIVE_INT8, &interrupted);
    }
    ok &= WriteScalar(FFile, "incomplete_sweeps", H5T_STD_U64LE, H5T_NATIVE_UINT64,
                      &incompleteSweeps);
    ok &= WriteText(FFile, "adlog_version", ADLOG_VERSION);
    if (!ok)
        Fail("cannot write");

    // Closing writes what the library still holds (the last chunks, the metadata), so either
    // can be the write that fails.
    const herr_t dataClosed = H5Dclose(FData);
    // Both ids are cleared before the results are tested, so if Fail throws, the destructor does
    // not close them again.
    FData = -1;
    const herr_t closed = H5Fclose(FFile);
    FFile = -1;
    if (dataClosed < 0 || closed < 0)
        Fail("cannot write");
}
