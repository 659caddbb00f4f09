#pragma once
// The library's global state: the boards, the journal and the forced results.

#include "boardsim/sim_board.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace boardsim::detail {

// The board object of a listed board index, nullptr for any other index.
TBoard* FindBoard(int64_t board);
// Every board object, listed or not (0 to MAX_BOARDS - 1).
TBoard& BoardAt(int index);
int ListedBoards();
void SetListedBoards(int count);

bool JournalEnabled();
void Record(const char* function, int64_t board, std::string line);
void SetJournalEnabled(bool enable);
void ClearJournalLines();
std::vector<TJournalCall> JournalCopy();

struct TForced {
    uint32_t Code = 0;
    bool StillPerform = false;
};
// The forced result for a function name (or "PIO_DMAPiongControl/0x10" for one command byte).
std::optional<TForced> ForcedResult(std::string_view key);
void SetForcedResult(const std::string& key, std::optional<TForced> forced);
void ClearForcedResults();

// Calls the test's DMA command observer, if one is set.
void NotifyDMACommand(int64_t board, uint8_t command);
// Calls the test's issue observer, if one is set.
void NotifyIssue(int64_t board);
// Calls the test's cancel observer, if one is set.
void NotifyCancel(int64_t board);

// The device's CancelIo, journaled and forcible like the driver functions.
uint32_t JournaledCancel(TBoard& board);

} // namespace boardsim::detail
