#pragma once
// The precomputed periodic table behind the stream, shared by the board and the verifier.

#include "boardsim/boardsim_control.h"

#include <cstddef>
#include <cstdint>

namespace boardsim::detail {

// One period of the stream without block tags; lives as long as the process.
const uint32_t* StreamTable(const TStreamSettings& settings);

// Writes stream words firstIndex.. from a table of `periodWords` words, adding the block tags.
void CopyStream(const uint32_t* table, uint64_t periodWords, uint64_t firstIndex, uint32_t* out,
                size_t count);

} // namespace boardsim::detail
