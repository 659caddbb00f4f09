#pragma once
// Text that came from a file (a name, a reason, whatever another program wrote) shown on one
// line of a terminal or a memo.

#include <string>
#include <string_view>

namespace platform {

// Control characters, which could move the cursor or hide what follows, as \xNN; a backslash
// doubled, so that an escape cannot be faked. Other bytes as they are. Allocates.
std::string Printable(std::string_view text);

} // namespace platform
