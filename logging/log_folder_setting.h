#pragma once
// Where the user's choice of log folder is remembered: the window writes it, the viewer reads
// it to find the newest log. Qt's settings storage per user (~/.config/adlog/adlog.conf); the
// names are plain text so that both programs spell them once.

namespace logging {

inline constexpr char LogFolderSettingsOrganization[] = "adlog";
inline constexpr char LogFolderSettingsApplication[] = "adlog";
// The folder's absolute path; absent: the current directory, as without a choice.
inline constexpr char LogFolderSettingsKey[] = "LogFolder";
// How often a run's log is made durable, in seconds (0.01 to 3600); absent or out of range: 1.
inline constexpr char FlushSecondsSettingsKey[] = "FlushSeconds";
// What the runs record (channels, session), as a preset holds it: JSON text.
inline constexpr char RunDescriptionSettingsKey[] = "RunDescription";

} // namespace logging
