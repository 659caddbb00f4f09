// The eleven driver functions of bremlo.h, on top of the simulated boards, with the journal
// and the forced results of the control API wrapped around them.

#include "board/bremlo.h"
#include "boardsim/simulator.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>

using boardsim::detail::FindBoard;
using boardsim::detail::ForcedResult;
using boardsim::detail::JournalEnabled;
using boardsim::detail::Record;
using boardsim::detail::TBoard;
using boardsim::detail::TForced;

namespace {

// A C interface lets no exception out; anything unexpected (an allocation failure in the
// journal) becomes a failure without a code of its own.
template <typename Body>
uint32_t Guarded(Body body, uint32_t onException = ADLOG_ERROR_GEN_FAILURE) {
    try {
        // The body holds the journal entry as well as the board call, so an exception in either
        // ends here. One thrown while the journal line is built means the board call never
        // happens.
        return body();
    } catch (...) {
        return onException;
    }
}

// The longest int64_t text, -9223372036854775808, takes 20 characters plus the terminator, so 24
// are enough. The uint32_t arguments widen without loss and never print as negative.
std::string Dec(int64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%" PRId64, value);
    return text;
}

// Upper-case digits without zero padding: offset 0x38 gives "0x38" and 0 gives "0x0". Journal
// lines are compared as text, so the format has to stay as it is.
std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%" PRIX32, value);
    return text;
}

// Without a format or precision, to_chars picks the shortest text that reads back as the same
// double, in fixed or scientific form: 62500 gives "62500", 100000 gives "1e+05". It writes no
// terminator, which is why the string is built from the end pointer.
std::string Shortest(double value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

// Runs `act` unless the function's result is forced; returns the forced result if there is one.
template <typename Act> uint32_t WithForced(const char* function, Act act) {
    // Looked up once and kept as a copy: whether to act and which code to return follow from the
    // same setting, even if another thread changes the switch while act runs.
    const std::optional<TForced> forced = ForcedResult(function);
    // A plain forced result skips act entirely, including the board lookup and argument checks
    // inside it, so even an unlisted board index gets the forced code.
    if (forced && !forced->StillPerform)
        return forced->Code;
    const uint32_t result = act();
    return forced ? forced->Code : result;
}

} // namespace

extern "C" {

int32_t BRD_GetHighestBoardIndex(void) {
    // The index passes through the shared helpers as uint32_t. With no boards listed, 0 - 1
    // travels as 0xFFFFFFFF and this cast turns it back into -1.
    return static_cast<int32_t>(Guarded([] {
        // The entry is made before the forced result is consulted, so forced calls appear in the
        // journal too. Testing the switch first avoids building the text while the journal is off.
        if (JournalEnabled())
            Record("BRD_GetHighestBoardIndex", 0, "BRD_GetHighestBoardIndex()");
        return WithForced("BRD_GetHighestBoardIndex", [] {
            return static_cast<uint32_t>(boardsim::detail::ListedBoards() - 1);
        });
    }));
}

uint32_t BRD_GetNameA(int64_t board, uint32_t capacity, char* buffer, uint32_t* length) {
    return Guarded([&] {
        if (JournalEnabled())
            Record("BRD_GetNameA", board,
                   "BRD_GetNameA(" + Dec(board) + ", " + Dec(capacity) + ")");
        return WithForced("BRD_GetNameA", [&] {
            TBoard* target = FindBoard(board);
            return target ? target->GetName(capacity, buffer, length)
                          : ADLOG_ERROR_INVALID_PARAMETER;
        });
    });
}

uint32_t BRD_Reset(int64_t board) {
    return Guarded([&] {
        if (JournalEnabled())
            Record("BRD_Reset", board, "BRD_Reset(" + Dec(board) + ")");
        return WithForced("BRD_Reset", [&] {
            TBoard* target = FindBoard(board);
            return target ? target->Reset() : ADLOG_ERROR_INVALID_PARAMETER;
        });
    });
}

uint32_t ADC_SetRange1(int64_t board, int32_t which, int32_t channel, int32_t range) {
    return Guarded([&] {
        if (JournalEnabled())
            Record("ADC_SetRange1", board,
                   "ADC_SetRange1(" + Dec(board) + ", " + Dec(which) + ", " + Dec(channel) + ", " +
                       Dec(range) + ")");
        return WithForced("ADC_SetRange1", [&] {
            TBoard* target = FindBoard(board);
            return target ? target->SetRange(which, channel, range) : ADLOG_ERROR_INVALID_PARAMETER;
        });
    });
}

uint32_t ADC_SetRate(int64_t board, int32_t which, double rate) {
    return Guarded([&] {
        if (JournalEnabled())
            Record("ADC_SetRate", board,
                   "ADC_SetRate(" + Dec(board) + ", " + Dec(which) + ", " + Shortest(rate) + ")");
        return WithForced("ADC_SetRate", [&] {
            TBoard* target = FindBoard(board);
            return target ? target->SetRate(which, rate) : ADLOG_ERROR_INVALID_PARAMETER;
        });
    });
}

uint32_t PIO_Out32(int64_t board, uint32_t offset, uint32_t value) {
    return Guarded([&] {
        if (JournalEnabled())
            Record("PIO_Out32", board,
                   "PIO_Out32(" + Dec(board) + ", " + Hex(offset) + ", " + Hex(value) + ")");
        return WithForced("PIO_Out32", [&] {
            TBoard* target = FindBoard(board);
            return target ? target->WriteRegister(offset, value) : ADLOG_ERROR_INVALID_PARAMETER;
        });
    });
}

uint32_t PIO_In32(int64_t board, uint32_t offset) {
    // This function returns a register value, not a status, so an error code such as 87 would pass
    // for register contents. An unlisted board and an exception both answer all ones instead.
    return Guarded(
        [&] {
            if (JournalEnabled())
                Record("PIO_In32", board, "PIO_In32(" + Dec(board) + ", " + Hex(offset) + ")");
            return WithForced("PIO_In32", [&] {
                TBoard* target = FindBoard(board);
                return target ? target->ReadRegister(offset) : 0xFFFFFFFFu;
            });
        },
        0xFFFFFFFFu);
}

uint32_t PIO_PollForIRQ(int64_t board, uint32_t which) {
    return Guarded([&] {
        if (JournalEnabled())
            Record("PIO_PollForIRQ", board,
                   "PIO_PollForIRQ(" + Dec(board) + ", " + Dec(which) + ")");
        return WithForced("PIO_PollForIRQ", [&] {
            // The simulated board raises no interrupts, so there is never anything to poll.
            if (FindBoard(board) == nullptr || which != 0)
                return ADLOG_ERROR_INVALID_PARAMETER;
            // The u suffix matters: a lambda with a deduced return type needs the same type from
            // each return, and the error macros are unsigned.
            return 0u;
        });
    });
}

uint32_t PIO_GetDeviceHandle(int64_t board, AsyncDevice** handle) {
    return Guarded([&] {
        if (JournalEnabled())
            Record("PIO_GetDeviceHandle", board, "PIO_GetDeviceHandle(" + Dec(board) + ")");
        return WithForced("PIO_GetDeviceHandle", [&] {
            TBoard* target = FindBoard(board);
            if (target == nullptr || handle == nullptr)
                return ADLOG_ERROR_INVALID_PARAMETER;
            // Argument errors win over this switch. The value is loaded once, so the code tested
            // is the code returned, and *handle stays untouched on failure. On success the handle
            // is the board object itself.
            if (const uint32_t failure = boardsim::detail::Switches().DeviceHandleFailure.load())
                return failure;
            *handle = target;
            return 0u;
        });
    });
}

uint32_t PIO_DMAPiongIn(int64_t board, void* buffer, uint32_t size, AsyncIoBlock* block) {
    return Guarded([&] {
        if (JournalEnabled())
            Record("PIO_DMAPiongIn", board,
                   "PIO_DMAPiongIn(" + Dec(board) + ", " + Dec(size) + ")");
        // Outside WithForced, so the observer also runs for a forced result or an unlisted board,
        // after the call is journaled and before the read can reach the board.
        boardsim::detail::NotifyIssue(board);
        return WithForced("PIO_DMAPiongIn", [&] {
            TBoard* target = FindBoard(board);
            return target ? target->Issue(buffer, size, block) : ADLOG_ERROR_INVALID_PARAMETER;
        });
    });
}

uint32_t PIO_DMAPiongControl(int64_t board, char* command, uint32_t length, uint32_t* lengthInOut) {
    return Guarded([&] {
        if (JournalEnabled()) {
            std::string bytes;
            // A null command is journaled as []. The cast to uint8_t stops a signed char from
            // being sign-extended: byte 0x90 would otherwise print as 0xFFFFFF90.
            for (uint32_t i = 0; command != nullptr && i < length; ++i)
                bytes += (i > 0 ? ", " : "") + Hex(static_cast<uint8_t>(command[i]));
            Record("PIO_DMAPiongControl", board,
                   "PIO_DMAPiongControl(" + Dec(board) + ", [" + bytes + "], " + Dec(length) + ")");
        }
        // Named because two paths below share it: the result forced for one command byte and the
        // one forced for the whole function.
        auto act = [&] {
            TBoard* target = FindBoard(board);
            if (target == nullptr || command == nullptr || length == 0 || lengthInOut == nullptr)
                return ADLOG_ERROR_INVALID_PARAMETER;
            if (length != 1)
                return ADLOG_ERROR_INVALID_FUNCTION;
            // No command has a reply, so *lengthInOut stays as the caller set it.
            const uint32_t result = target->Command(static_cast<uint8_t>(command[0]));
            // Reached whatever code Command returned, but not for rejected arguments or a forced
            // result that does not act.
            boardsim::detail::NotifyDMACommand(board, static_cast<uint8_t>(command[0]));
            return result;
        };
        // A result forced for this byte takes precedence over one for the whole function. Command
        // byte 0x10 looks up "PIO_DMAPiongControl/0x10"; other lengths have no such key and go
        // straight to WithForced.
        if (command != nullptr && length == 1) {
            char key[40];
            std::snprintf(key, sizeof key, "PIO_DMAPiongControl/0x%02X",
                          static_cast<unsigned>(static_cast<uint8_t>(command[0])));
            if (const std::optional<TForced> forced = ForcedResult(key)) {
                if (forced->StillPerform)
                    act();
                return forced->Code;
            }
        }
        return WithForced("PIO_DMAPiongControl", act);
    });
}

} // extern "C"

namespace boardsim::detail {

// The caller already has the board, so no lookup is needed. The observer runs before the journal
// entry, the reverse of PIO_DMAPiongIn, and also when the result is forced. A forced code without
// StillPerform leaves the board's Cancel uncalled.
uint32_t JournaledCancel(TBoard& board) {
    NotifyCancel(board.Index());
    return Guarded([&] {
        if (JournalEnabled())
            Record("CancelIo", board.Index(), "CancelIo(" + Dec(board.Index()) + ")");
        return WithForced("CancelIo", [&] { return board.Cancel(); });
    });
}

} // namespace boardsim::detail
