// Multimedia timer functions.
#pragma once

#include "windef.h"

typedef UINT MMRESULT;

#define TIMERR_NOERROR 0
#define TIMERR_BASE 96
#define TIMERR_NOCANDO (TIMERR_BASE + 1)

#ifdef __cplusplus
extern "C" {
#endif

// Milliseconds since boot on the machine's clock, plus a configurable offset, modulo 2^32.
DWORD timeGetTime(void);
// Raise (and release) the system timer resolution to `uPeriod` ms; every begin needs its end.
MMRESULT timeBeginPeriod(UINT uPeriod);
MMRESULT timeEndPeriod(UINT uPeriod);

#ifdef __cplusplus
}
#endif
