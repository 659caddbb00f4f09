/* The system status codes the driver answers with, and those the program reports itself. Plain
   C, like the driver interface. */
#ifndef ADLOG_BOARD_STATUS_CODES_H
#define ADLOG_BOARD_STATUS_CODES_H

#define ADLOG_ERROR_SUCCESS 0u
#define ADLOG_ERROR_INVALID_FUNCTION 1u    /* a DMA command the board does not have */
#define ADLOG_ERROR_INVALID_HANDLE 6u      /* no device to cancel reads on */
#define ADLOG_ERROR_NOT_ENOUGH_MEMORY 8u   /* a run that could not get its buffers */
#define ADLOG_ERROR_GEN_FAILURE 31u        /* a failure that came with no code of its own */
#define ADLOG_ERROR_INVALID_PARAMETER 87u  /* a bad board index, offset or read */
#define ADLOG_ERROR_OPERATION_ABORTED 995u /* a read ended by a stop or a cancel */
#define ADLOG_ERROR_IO_INCOMPLETE 996u     /* a wait for a read ran out before it completed */
#define ADLOG_ERROR_IO_PENDING 997u        /* a read was accepted and is still under way */
#define ADLOG_ERROR_NOT_READY_STOP 1229u   /* answered by the stop command when nothing runs */

/* Warnings some drivers attach to a read that still filled its buffer. */
#define ADLOG_READ_WARNING_18 18u
#define ADLOG_READ_WARNING_757 757u

#ifdef __cplusplus
namespace board {
// A completed read whose buffer holds data: success, or one of the warnings above.
constexpr bool ReadFilledBuffer(unsigned code) {
    return code == ADLOG_ERROR_SUCCESS || code == ADLOG_READ_WARNING_18 ||
           code == ADLOG_READ_WARNING_757;
}
} // namespace board
#endif

#endif
