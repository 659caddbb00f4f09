// A run record's text, whatever it holds, as the viewer and the tools read it beside a log, and
// a log's file name as they read the settings from it. No crash, no sanitizer report; what is
// taken from either is a setting a log can have.
//
// Input: the record's text. Its first 255 bytes are also tried as a log's file name.

#include "fuzz_check.h"
#include "logread/log_settings.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

void CheckSettings(const logread::TLogSettings& settings, const std::string& what) {
    if (settings.Channels)
        FUZZ_CHECK(*settings.Channels >= 2 && *settings.Channels <= 16 &&
                       *settings.Channels % 2 == 0,
                   what + ": channels " + std::to_string(*settings.Channels));
    if (settings.Source == logread::TSettingsSource::None)
        FUZZ_CHECK(!settings.LogFormat && !settings.RateHz && !settings.Channels &&
                       settings.Started.empty(),
                   what + ": settings without a source");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const logread::TRecordedRun run = logread::ParseRunRecord(text);
    const logread::TLogSettings& fromRecord = run.Settings;
    FUZZ_CHECK((fromRecord.Source == logread::TSettingsSource::Record) == run.Error.empty(),
               "record read with error '" + run.Error + "'");
    CheckSettings(fromRecord, "record");

    const std::string_view name = text.substr(0, 255);
    if (name.find('\0') == std::string_view::npos) {
        const logread::TLogSettings fromName = logread::SettingsFromName(name);
        CheckSettings(fromName, "name");
        if (fromName.RateHz)
            FUZZ_CHECK(std::isfinite(*fromName.RateHz), "name: a rate that is no number");
    }
    return 0;
}
