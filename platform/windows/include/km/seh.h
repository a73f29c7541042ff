// Structured exception handling for kernel-mode code that reaches caller memory.
//
// On Windows a probe, a lock of caller pages or a read of caller memory raises an exception that the driver
// catches with __try/__except. Kernel-mode code here builds without C++ exceptions, and the C++ library
// already owns the name __try, so the same shape is spelled SEH_TRY / SEH_EXCEPT(filter) / SEH_END:
//
//     NTSTATUS status = STATUS_SUCCESS;
//     SEH_TRY {
//         ProbeForRead(address, length, 1);
//     } SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
//         status = GetExceptionCode();
//     } SEH_END
//
// A raise (ExRaiseStatus, a failed probe or lock, a load or store that hits an invalid or guard page of a
// simulated user region) jumps back into the innermost guarded block of the calling thread. The jump skips
// every frame in between without running their destructors, so a guarded block belongs in one small helper
// per kind of access, in which no object with a destructor lives; a local changed inside the guarded part and
// read after a raise must be volatile. Leaving the guarded part by return or break is safe.
#pragma once

#include <setjmp.h>

#include "../ntdef.h"

#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_CONTINUE_SEARCH 0
#define EXCEPTION_CONTINUE_EXECUTION (-1)

typedef struct _QZ_SEH_FRAME {
    struct _QZ_SEH_FRAME* Previous;
    NTSTATUS Code;
    int Active;  // in the thread's chain
    sigjmp_buf Jump;
} QZ_SEH_FRAME;

#ifdef __cplusplus
extern "C" {
#endif

void QzSehEnter(QZ_SEH_FRAME* Frame);
void QzSehLeave(QZ_SEH_FRAME* Frame);
// After a raise: nonzero when the filter's disposition runs the handler; EXCEPTION_CONTINUE_SEARCH passes the
// exception on to the next guarded block.
int QzSehDispatch(QZ_SEH_FRAME* Frame, int Disposition);
NTSTATUS QzSehExceptionCode(void);
__attribute__((noreturn)) void ExRaiseStatus(NTSTATUS Status);

#ifdef __cplusplus
}
#endif

#define GetExceptionCode() QzSehExceptionCode()

// The guarded block's frame lives in the helper itself; it leaves the thread's chain however the block is
// left.
struct QzSehScope {
    QZ_SEH_FRAME Frame;
    QzSehScope() { QzSehEnter(&Frame); }
    ~QzSehScope() {
        if (Frame.Active) QzSehLeave(&Frame);
    }
    QzSehScope(const QzSehScope&) = delete;
    QzSehScope& operator=(const QzSehScope&) = delete;
};

#define SEH_TRY                 \
    {                           \
        QzSehScope QzSehScope_; \
        if (sigsetjmp(QzSehScope_.Frame.Jump, 1) == 0) {
#define SEH_EXCEPT(filter)          \
    QzSehLeave(&QzSehScope_.Frame); \
    }                               \
    else if (QzSehDispatch(&QzSehScope_.Frame, (filter))) {
#define SEH_END \
    }           \
    }
