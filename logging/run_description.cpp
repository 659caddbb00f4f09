/*
 * Turns what a user says of a run's channels and session into bounded, well-formed values, and
 * those into JSON and back. RunDescriptionFromJson builds a description and Overlay can lay
 * another over it; RunChannels and RunSession then make the values that ChannelsInfoJson and
 * SessionJson write out as they stand. CleanUserText and IsCleanUserText share one decoder and one
 * control test, so a cleaned text passes the check for the same `lines`.
 */
#include "logging/run_description.h"

#include "board/sample_word.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace logging {

namespace {

// The board's channel numbers.
constexpr uint32_t MaxChannels = 16;

// The length of the UTF-8 character at the start of `text` and its code point; 0 when the
// bytes are none (overlong, a surrogate, past U+10FFFF, cut short).
std::size_t Utf8Character(std::string_view text, uint32_t& point) {
    // `text` must hold at least one byte, since the lead byte is read unchecked; both callers loop
    // only while `at` is inside the text.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    uint32_t lowest = 0;
    if (lead < 0x80) {
        point = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, point = lead & 0x1F, lowest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, point = lead & 0x0F, lowest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, point = lead & 0x07, lowest = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds 6 bits: E2 82 AC starts at 2, becomes 0x82 and ends as
        // 0x20AC.
        point = point << 6 | (byte(i) & 0x3F);
    }
    // A value below `lowest` was written longer than it needs: C0 80 decodes to 0, under 0x80.
    // `point` is already set by then, so callers must look at the length first.
    if (point < lowest || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
        return 0;
    return length;
}

// Even with `lines` a carriage return counts as a control character, so CleanUserText turns CR LF
// into a space and a line feed.
bool IsControl(uint32_t point, bool lines) {
    if (lines && (point == '\n' || point == '\t'))
        return false;
    return point < 0x20 || (point >= 0x7F && point <= 0x9F);
}

// is_number comes first because get<double> throws on other types. A null scale or offset is thus
// a problem, where a null text counts as missing.
bool Finite(const nlohmann::json& value) {
    return value.is_number() && std::isfinite(value.get<double>());
}

} // namespace

// The reference points into the vector, so a later call that adds an entry can leave it dangling;
// use it before the next call.
TChannelInfo& TRunDescription::Channel(uint32_t index) {
    for (TChannelInfo& channel : Channels)
        if (channel.Index == index)
            return channel;
    TChannelInfo& channel = Channels.emplace_back();
    channel.Index = index;
    return channel;
}

// An empty text in `over` means not given, so an overlay cannot clear a subject, experimenter or
// notes. A session field is given by its key alone: an empty value does replace the old one.
void TRunDescription::Overlay(const TRunDescription& over) {
    // A channel given replaces the whole entry: its name, unit and scale go together.
    for (const TChannelInfo& channel : over.Channels)
        Channel(channel.Index) = channel;
    if (!over.Session.Subject.empty())
        Session.Subject = over.Session.Subject;
    if (!over.Session.Experimenter.empty())
        Session.Experimenter = over.Session.Experimenter;
    if (!over.Session.Notes.empty())
        Session.Notes = over.Session.Notes;
    for (const auto& [key, value] : over.Session.Fields)
        Session.Fields[key] = value;
}

// Stops for good at the first character that does not fit, even if a shorter one follows. With
// `maxBytes` 4, the bytes 'a', FF, 'b' give 'a' and the three bytes of U+FFFD, 4 in all, and 'b'
// is cut.
std::string CleanUserText(std::string_view text, std::size_t maxBytes, bool lines) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        uint32_t point = 0;
        const std::size_t length = Utf8Character(text.substr(at), point);
        const std::string_view character =
            length == 0 ? std::string_view("\xEF\xBF\xBD") : text.substr(at, length);
        // A bad sequence is passed one byte at a time, so a good character inside or after it is
        // not swallowed; C0 80 yields two U+FFFD.
        at += length == 0 ? 1 : length;
        if (length != 0 && IsControl(point, lines)) {
            if (out.size() + 1 > maxBytes)
                break;
            out += ' ';
            continue;
        }
        if (out.size() + character.size() > maxBytes)
            break;
        out += character;
    }
    return out;
}

bool IsCleanUserText(std::string_view text, bool lines) {
    std::size_t at = 0;
    while (at < text.size()) {
        uint32_t point = 0;
        const std::size_t length = Utf8Character(text.substr(at), point);
        if (length == 0 || IsControl(point, lines))
            return false;
        at += length;
    }
    return true;
}

// The ranges are plain ASCII, so the locale has no say and NUL is refused. RunDescriptionFromJson
// relies on that when it passes a key on as a C string.
bool IsSessionFieldKey(std::string_view key) {
    return !key.empty() && key.size() <= MaxSessionFieldKeyBytes &&
           std::all_of(key.begin(), key.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-' || c == '.';
           });
}

// The columns decide which channels appear: 4 channels give 0, 1, 8 and 9 whatever the description
// holds. If two entries share an index, the first is used.
std::vector<TChannelInfo> RunChannels(const TRunDescription& description, uint32_t channels) {
    // A run of n channels records 0 to n/2 - 1 and 8 to 8 + n/2 - 1, in the board's numbers.
    std::vector<TChannelInfo> out;
    if (!board::ValidChannelCount(channels))
        return out;
    for (uint32_t column = 0; column < channels; ++column) {
        TChannelInfo& channel = out.emplace_back();
        channel.Index = board::ChannelAtColumn(column, channels);
        const auto given =
            std::find_if(description.Channels.begin(), description.Channels.end(),
                         [&](const TChannelInfo& entry) { return entry.Index == channel.Index; });
        if (given == description.Channels.end())
            continue;
        channel.Name = CleanUserText(given->Name, MaxChannelNameBytes);
        channel.Unit = CleanUserText(given->Unit, MaxChannelUnitBytes);
        if (channel.Unit.empty())
            channel.Unit = DefaultChannelUnit;
        // Scale and offset are taken together or not at all: scale 0 with offset 5 leaves 1 and 0.
        // A scale of 0 would map every count to the same value.
        if (std::isfinite(given->Scale) && given->Scale != 0 && std::isfinite(given->Offset)) {
            channel.Scale = given->Scale;
            channel.Offset = given->Offset;
        }
    }
    return out;
}

// The map hands out its fields in key order, so of 40 good keys the first 32 in that order are
// kept. A bad key uses up no place.
TSessionInfo RunSession(const TSessionInfo& session) {
    TSessionInfo out;
    out.Subject = CleanUserText(session.Subject, MaxSessionTextBytes);
    out.Experimenter = CleanUserText(session.Experimenter, MaxSessionTextBytes);
    out.Notes = CleanUserText(session.Notes, MaxSessionNotesBytes, /*lines=*/true);
    for (const auto& [key, value] : session.Fields) {
        if (out.Fields.size() >= MaxSessionFields)
            break;
        if (IsSessionFieldKey(key))
            out.Fields[key] = CleanUserText(value, MaxSessionTextBytes);
    }
    return out;
}

nlohmann::json ChannelsInfoJson(const std::vector<TChannelInfo>& channels) {
    nlohmann::json out = nlohmann::json::array();
    for (const TChannelInfo& channel : channels)
        out.push_back({{"index", channel.Index},
                       {"name", channel.Name},
                       {"unit", channel.Unit},
                       {"scale", channel.Scale},
                       {"offset", channel.Offset}});
    return out;
}

nlohmann::json SessionJson(const TSessionInfo& session) {
    return {{"subject", session.Subject},
            {"experimenter", session.Experimenter},
            {"notes", session.Notes},
            {"fields", session.Fields}};
}

// One pass serves both modes: problems go to `fail`, the reading goes on, and only the end decides
// whether they discard the result. When not strict, `error` is left untouched.
std::optional<TRunDescription> RunDescriptionFromJson(const nlohmann::json& value, bool strict,
                                                      std::string* error) {
    std::string problem;
    const auto fail = [&](std::string reason) {
        if (problem.empty())
            problem = std::move(reason);
    };
    // A text that is there: in bounds and clean when strict, cleaned when not.
    const auto text = [&](const nlohmann::json& object, const char* key, std::size_t maxBytes,
                          bool lines, const std::string& where, std::string& out) {
        // Returns whether `out` was set; on false it keeps its old value. Null counts as missing
        // in both modes.
        const auto it = object.find(key);
        if (it == object.end() || it->is_null())
            return false;
        if (!it->is_string()) {
            if (strict)
                fail(where + key + " is not a text");
            return false;
        }
        const std::string& given = it->get_ref<const std::string&>();
        if (strict && (given.size() > maxBytes || !IsCleanUserText(given, lines))) {
            fail(where + key + " is not UTF-8 text of at most " + std::to_string(maxBytes) +
                 " bytes without control characters");
            return false;
        }
        out = CleanUserText(given, maxBytes, lines);
        return true;
    };

    TRunDescription description;
    if (!value.is_object()) {
        fail("not a JSON object");
    } else {
        if (const auto list = value.find("channels_info");
            list != value.end() && !list->is_null()) {
            if (!list->is_array())
                fail("channels_info is not a list");
            else
                for (const nlohmann::json& entry : *list) {
                    const auto index = entry.is_object() ? entry.find("index") : entry.end();
                    // The order matters: find needs an object and the bounds need an integer. A
                    // whole number written as 3.0 is refused, and one too large for int64_t turns
                    // negative and fails the first bound.
                    if (!entry.is_object() || index == entry.end() || !index->is_number_integer() ||
                        index->get<int64_t>() < 0 || index->get<int64_t>() >= MaxChannels) {
                        fail("a channel's index is not a channel number from 0 to 15");
                        continue;
                    }
                    const std::string where =
                        "channel " + std::to_string(index->get<uint64_t>()) + "'s ";
                    TChannelInfo channel;
                    channel.Index = index->get<uint32_t>();
                    text(entry, "name", MaxChannelNameBytes, false, where, channel.Name);
                    std::string unit;
                    // The unit goes through a local so that an empty one leaves the default in
                    // place when not strict.
                    if (text(entry, "unit", MaxChannelUnitBytes, false, where, unit)) {
                        if (unit.empty())
                            fail(where + "unit is empty");
                        else
                            channel.Unit = unit;
                    }
                    const auto scale = entry.find("scale");
                    const auto offset = entry.find("offset");
                    // One bad value drops both, as in RunChannels, so that an offset is not paired
                    // with another scale.
                    const bool scaleGood =
                        scale == entry.end() || (Finite(*scale) && scale->get<double>() != 0);
                    const bool offsetGood = offset == entry.end() || Finite(*offset);
                    if (!scaleGood)
                        fail(where + "scale is not a finite number other than 0");
                    else if (!offsetGood)
                        fail(where + "offset is not a finite number");
                    else {
                        if (scale != entry.end())
                            channel.Scale = scale->get<double>();
                        if (offset != entry.end())
                            channel.Offset = offset->get<double>();
                    }
                    // The whole entry is assigned, so of two entries with one index the later wins
                    // and their fields do not mix.
                    description.Channel(channel.Index) = std::move(channel);
                }
        }
        if (const auto session = value.find("session");
            session != value.end() && !session->is_null()) {
            if (!session->is_object()) {
                fail("session is not an object");
            } else {
                TSessionInfo& out = description.Session;
                text(*session, "subject", MaxSessionTextBytes, false, "session's ", out.Subject);
                text(*session, "experimenter", MaxSessionTextBytes, false, "session's ",
                     out.Experimenter);
                text(*session, "notes", MaxSessionNotesBytes, true, "session's ", out.Notes);
                if (const auto fields = session->find("fields");
                    fields != session->end() && !fields->is_null()) {
                    if (!fields->is_object())
                        fail("session's fields are not an object");
                    else
                        for (const auto& [key, field] : fields->items()) {
                            if (!IsSessionFieldKey(key)) {
                                fail("session field key '" + CleanUserText(key, 64) +
                                     "' is not 1 to 64 letters, digits, '_', '-' or '.'");
                                continue;
                            }
                            // Tested after the key, so a bad key is not counted; with 32 fields
                            // stored, the next good key ends the loop.
                            if (out.Fields.size() >= MaxSessionFields) {
                                fail("more than " + std::to_string(MaxSessionFields) +
                                     " session fields");
                                break;
                            }
                            std::string fieldValue;
                            if (text(*fields, key.c_str(), MaxSessionTextBytes, false,
                                     "session field ", fieldValue))
                                out.Fields[key] = std::move(fieldValue);
                        }
                }
            }
        }
    }
    if (strict && !problem.empty()) {
        if (error)
            *error = problem;
        return std::nullopt;
    }
    return description;
}

} // namespace logging
