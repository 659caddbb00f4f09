#pragma once
// What a run recorded, as its user describes it: a name, a unit and a linear scale for each
// channel, and the session's fields. Set before Go, kept in the run record ("channels_info",
// "session"), read back by every reader. Qt-free; any thread; every function allocates.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace logging {

// Bounds of the texts, so that a record with every one at its longest stays far inside
// MaxRunRecordBytes beside the markers and checksums it was sized for (about 30 KiB).
inline constexpr std::size_t MaxChannelNameBytes = 64;
inline constexpr std::size_t MaxChannelUnitBytes = 16;
inline constexpr std::size_t MaxSessionTextBytes = 200; // subject, experimenter, a field's value
inline constexpr std::size_t MaxSessionNotesBytes = 4000;
inline constexpr std::size_t MaxSessionFieldKeyBytes = 64;
inline constexpr std::size_t MaxSessionFields = 32;

// The unit a channel has when nobody gave it one: volts, as counts x full scale / 32768.
inline constexpr std::string_view DefaultChannelUnit = "V";

// A channel's value in its unit: volts * Scale + Offset, where volts = counts x full scale /
// 32768 (the range's). Scale is finite and not 0, Offset finite.
struct TChannelInfo {
    uint32_t Index = 0; // the board's channel number
    std::string Name;   // UTF-8; empty when not named
    std::string Unit{DefaultChannelUnit};
    double Scale = 1;
    double Offset = 0;

    bool operator==(const TChannelInfo&) const = default;
};

struct TSessionInfo {
    std::string Subject;
    std::string Experimenter;
    std::string Notes; // may hold line feeds and tabs
    // Free fields; keys of letters, digits, '_', '-' and '.', so that every file format (HDF5
    // attribute names among them) takes them as they are.
    std::map<std::string, std::string> Fields;

    bool operator==(const TSessionInfo&) const = default;
    bool Empty() const {
        return Subject.empty() && Experimenter.empty() && Notes.empty() && Fields.empty();
    }
};

// What the user said of a run before Go. Channels lists only those given, in any order.
struct TRunDescription {
    std::vector<TChannelInfo> Channels;
    TSessionInfo Session;

    bool operator==(const TRunDescription&) const = default;
    // The entry for channel `index`, made with the defaults when missing.
    TChannelInfo& Channel(uint32_t index);
    // Each field of `over` that was given replaces this one's.
    void Overlay(const TRunDescription& over);
};

// A text from a user as a run keeps it: valid UTF-8 (a byte that is none becomes U+FFFD),
// control characters (C0, DEL, C1) as spaces (line feeds and tabs kept when `lines`), cut at a
// character's start to at most `maxBytes`.
std::string CleanUserText(std::string_view text, std::size_t maxBytes, bool lines = false);
// Whether `text` is valid UTF-8 without control characters (line feeds and tabs allowed when
// `lines`): what a user may give on a command line or in a preset, which are refused otherwise.
bool IsCleanUserText(std::string_view text, bool lines = false);
bool IsSessionFieldKey(std::string_view key);

// Every channel a run of `channels` records (board::ChannelAtColumn's numbers, ascending): the
// description's, the defaults for the others (those the run does not record are left out),
// each text cleaned. None for a count the board cannot make.
std::vector<TChannelInfo> RunChannels(const TRunDescription& description, uint32_t channels);
// The session cleaned and bounded as a run keeps it (fields past MaxSessionFields, or whose key
// is no key, left out).
TSessionInfo RunSession(const TSessionInfo& session);

// The record's "channels_info" and "session" values.
nlohmann::json ChannelsInfoJson(const std::vector<TChannelInfo>& channels);
nlohmann::json SessionJson(const TSessionInfo& session);

// A description from JSON of the record's shape: an object with "channels_info" (a list of
// {"index", "name", "unit", "scale", "offset"}, each but "index" optional) and "session"
// ({"subject", "experimenter", "notes", "fields": {KEY: VALUE}}, each optional). `strict`
// (a preset the user wrote): the first thing that is not so, or a text too long or unclean, is
// refused with a reason in `error` and none is returned. Not strict (a record another program
// may have written): what is not so is passed over.
std::optional<TRunDescription> RunDescriptionFromJson(const nlohmann::json& value, bool strict,
                                                      std::string* error = nullptr);

} // namespace logging
