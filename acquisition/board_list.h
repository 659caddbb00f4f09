#pragma once
// The boards the driver reports, as the window lists them and the recorder prints them.
// Main thread (the driver's name call); no lock, no wait beyond the driver's.

#include <cstdint>
#include <string>
#include <vector>

namespace acquisition {

// The board's name as the driver gives it, in UTF-8, ending at the first NUL; a failed name
// call gives "<Error N from BRD_GetName>".
std::string BoardName(int64_t board);

// "[i] " and the name of every board from index 0 to the driver's highest, in order.
std::vector<std::string> BoardList();

} // namespace acquisition
