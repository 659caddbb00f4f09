/* The board driver library's interface. The program links to libbremlo.so by name; any library
   that exports these eleven functions with these types can stand in for it. Status results are
   system error codes, 0 for success (board/status_codes.h). */
#ifndef ADLOG_BREMLO_H
#define ADLOG_BREMLO_H

#include <stdint.h>

#include "board/async_io.h"
#include "board/status_codes.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define BREMLO_API __attribute__((visibility("default")))
#else
#define BREMLO_API
#endif

/* Highest board index, signed; negative when there is no board. */
BREMLO_API int32_t BRD_GetHighestBoardIndex(void);
/* 0: the name is the first *length bytes of buffer. *length holds the capacity on entry. */
BREMLO_API uint32_t BRD_GetNameA(int64_t board, uint32_t capacity, char* buffer, uint32_t* length);
BREMLO_API uint32_t BRD_Reset(int64_t board);
/* which: 0 or 1; channel: -1 (all); range: index of the input range, 0 to 6. */
BREMLO_API uint32_t ADC_SetRange1(int64_t board, int32_t which, int32_t channel, int32_t range);
/* which: 0; rate: speed per channel in Hz. */
BREMLO_API uint32_t ADC_SetRate(int64_t board, int32_t which, double rate);
BREMLO_API uint32_t PIO_Out32(int64_t board, uint32_t offset, uint32_t value);
BREMLO_API uint32_t PIO_In32(int64_t board, uint32_t offset);
BREMLO_API uint32_t PIO_PollForIRQ(int64_t board, uint32_t which);
/* 0: *handle is the device on which this board's DMA reads complete; never closed. */
BREMLO_API uint32_t PIO_GetDeviceHandle(int64_t board, AsyncDevice** handle);
/* 0 or 997 (ADLOG_ERROR_IO_PENDING): accepted; the read completes through *block, after which
   buffer holds size bytes of sample words. Anything else: refused, block untouched. */
BREMLO_API uint32_t PIO_DMAPiongIn(int64_t board, void* buffer, uint32_t size, AsyncIoBlock* block);
/* Sends a DMA command text; the library may write a reply into command and *length. */
BREMLO_API uint32_t PIO_DMAPiongControl(int64_t board, char* command, uint32_t length,
                                        uint32_t* lengthInOut);

#ifdef __cplusplus
}
#endif

#endif
