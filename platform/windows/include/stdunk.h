// The standard non-delegating unknown of kernel COM objects (CUnknown) and pool-tagged, zero-filling
// operator new.
//
// An object's faces forward QueryInterface, AddRef and Release to its outer unknown (DECLARE_STD_UNKNOWN);
// the non-delegating unknown counts references and deletes the object at 0. An object created without an
// outer unknown is its own outer: its outer unknown then reaches its non-delegating methods.
#pragma once

#include <string.h>

#include "unknown.h"

DECLARE_INTERFACE(INonDelegatingUnknown) {
    STDMETHOD(NonDelegatingQueryInterface)(THIS_ REFIID InterfaceId, PVOID * Interface) PURE;
    STDMETHOD_(ULONG, NonDelegatingAddRef)(THIS) PURE;
    STDMETHOD_(ULONG, NonDelegatingRelease)(THIS) PURE;
};
typedef INonDelegatingUnknown* PNONDELEGATINGUNKNOWN;

// Pool tag of objects allocated without one.
#define PC_NEW_TAG 'wNcP'  // "PcNw"

// Zero-filled pool memory for `new (PoolType, Tag) T(...)`. An object that does not derive from CUnknown and
// comes from these is destroyed with its destructor and ExFreePool, not with delete.
inline void* operator new(size_t size, POOL_TYPE poolType, ULONG tag) noexcept {
    void* p = ExAllocatePoolWithTag(poolType, size, tag);
    if (p) memset(p, 0, size);
    return p;
}
inline void* operator new(size_t size, POOL_TYPE poolType) noexcept {
    return operator new(size, poolType, PC_NEW_TAG);
}
inline void operator delete(void* p, POOL_TYPE, ULONG) noexcept {
    if (p) ExFreePool(p);
}
inline void operator delete(void* p, POOL_TYPE) noexcept {
    if (p) ExFreePool(p);
}

class CUnknown : public INonDelegatingUnknown {
  public:
    explicit CUnknown(PUNKNOWN pUnknownOuter);
    virtual ~CUnknown();
    CUnknown(const CUnknown&) = delete;
    CUnknown& operator=(const CUnknown&) = delete;

    PUNKNOWN GetOuterUnknown() { return m_pUnknownOuter; }

    // IID_IUnknown gives the non-delegating unknown; anything else: null and STATUS_INVALID_PARAMETER.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) override;
    STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

    // Objects live in pool: `new (NonPagedPool, tag) CMyObject(outer)` zero-fills; the last release deletes.
    static void* operator new(size_t size, POOL_TYPE poolType, ULONG tag) noexcept {
        return ::operator new(size, poolType, tag);
    }
    static void* operator new(size_t size, POOL_TYPE poolType) noexcept {
        return ::operator new(size, poolType);
    }
    static void operator delete(void* p) noexcept {
        if (p) ExFreePool(p);
    }
    static void operator delete(void* p, POOL_TYPE, ULONG) noexcept {
        if (p) ExFreePool(p);
    }
    static void operator delete(void* p, POOL_TYPE) noexcept {
        if (p) ExFreePool(p);
    }

  protected:
    volatile LONG m_lRefCount;

  private:
    // The non-delegating unknown seen as an IUnknown: the outer unknown of an object that has none, and the
    // answer to IID_IUnknown.
    struct NonDelegatingFace final : public IUnknown {
        CUnknown* owner;
        STDMETHODIMP QueryInterface(REFIID InterfaceId, PVOID* Interface) override {
            return owner->NonDelegatingQueryInterface(InterfaceId, Interface);
        }
        STDMETHODIMP_(ULONG) AddRef() override { return owner->NonDelegatingAddRef(); }
        STDMETHODIMP_(ULONG) Release() override { return owner->NonDelegatingRelease(); }
    };
    NonDelegatingFace m_face;
    PUNKNOWN m_pUnknownOuter;
};
typedef CUnknown* PCUNKNOWN;

// The faces' IUnknown, forwarded to the outer unknown; the class declares its NonDelegatingQueryInterface.
#define DECLARE_STD_UNKNOWN()                                                                \
    STDMETHODIMP NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) override; \
    STDMETHODIMP QueryInterface(REFIID InterfaceId, PVOID* Interface) override {             \
        return GetOuterUnknown()->QueryInterface(InterfaceId, Interface);                    \
    }                                                                                        \
    STDMETHODIMP_(ULONG) AddRef() override {                                                 \
        return GetOuterUnknown()->AddRef();                                                  \
    }                                                                                        \
    STDMETHODIMP_(ULONG) Release() override {                                                \
        return GetOuterUnknown()->Release();                                                 \
    }

#define DEFINE_STD_CONSTRUCTOR(Class) \
    explicit Class(PUNKNOWN pUnknownOuter) : CUnknown(pUnknownOuter) {}
