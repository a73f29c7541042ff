// The standard non-delegating unknown.
#include <stdunk.h>

#include "kernel/sched.h"

// The count starts at zero, so the creator takes the first reference, as PcNewServiceGroup does
// after new.
CUnknown::CUnknown(PUNKNOWN pUnknownOuter) : m_lRefCount(0) {
    m_face.owner = this;
    // Without an outer unknown the object's own face stands in, so the pointer is never null here.
    m_pUnknownOuter = pUnknownOuter ? pUnknownOuter : static_cast<PUNKNOWN>(&m_face);
}

CUnknown::~CUnknown() = default;

STDMETHODIMP CUnknown::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown)) {
        *Interface = static_cast<PUNKNOWN>(&m_face);
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingAddRef() {
    return static_cast<ULONG>(InterlockedIncrement(&m_lRefCount));
}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingRelease() {
    LONG n = InterlockedDecrement(&m_lRefCount);
    if (n < 0) {
        sim::detail::K().Fail("object", "a COM object released more often than it was referenced");
        return 0;
    }
    if (n == 0) {
        // Keep a release from inside the destructor from deleting the object a second time.
        m_lRefCount = 1;
        // A paired AddRef and Release inside the destructor now counts 1, 2, 1 and does not get
        // back here.
        delete this;
    }
    // n is a local copy, still readable after the delete.
    return static_cast<ULONG>(n);
}
