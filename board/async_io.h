// Asynchronous-I/O completion block shared by the program and the board driver library.
// Plain C layout so that a driver built on its own can complete reads through it: the driver
// only writes the block's fields and calls back through the two small function tables below,
// so it needs no symbol of the program.
#ifndef ADLOG_BOARD_ASYNC_IO_H
#define ADLOG_BOARD_ASYNC_IO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An event the driver signals when a read completes. The program owns it. */
typedef struct AsyncEvent {
    void (*Signal)(struct AsyncEvent* self);
} AsyncEvent;

/* The driver's device handle: the place where reads can be cancelled. The driver owns it and
   never frees it while the library is loaded. */
typedef struct AsyncDevice {
    /* Completes every read of this device still under way with 995 (operation aborted).
       Returns 0, or an error code. */
    uint32_t (*CancelIo)(struct AsyncDevice* self);
} AsyncDevice;

enum AsyncState { AsyncPending = 0, AsyncSucceeded = 1, AsyncFailed = 2 };

/* One read's completion block. The caller zero-fills it once, sets Event, and hands it to a
   read. The driver sets State to AsyncPending when it accepts the read. On completion it first
   writes BytesTransferred and ErrorCode, then State (with release ordering), then signals Event,
   and after that never touches the block again. ErrorCode 0 with AsyncFailed means the failure
   came without a code. */
typedef struct AsyncIoBlock {
    uint32_t State;
    uint32_t ErrorCode;
    uint32_t BytesTransferred;
    uint32_t Reserved;
    AsyncEvent* Event;
} AsyncIoBlock;

#ifdef __cplusplus
}
#endif

#endif
