// Service groups: sinks serviced together on the DPC context. A request made while the group's service is
// still queued merges with it; the group keeps a reference on itself while its service is queued, and on
// every member while it has it.
#include <stdunk.h>

#include <vector>

#include "kernel/io_state.h"
#include "kernel/sched.h"
#include "portcls_internal.h"

using namespace sim::detail;

namespace {

constexpr ULONG kGroupTag = 'gScP';  // "PcSg"

class CServiceGroup : public IServiceGroup, public CUnknown {
  public:
    explicit CServiceGroup(PUNKNOWN outer) : CUnknown(outer) {
        KeInitializeSpinLock(&lock_);
        KeInitializeDpc(&dpc_, &CServiceGroup::ServiceDpc, this);
        KeInitializeDpc(&timerDpc_, &CServiceGroup::ServiceDpc, this);
        KeInitializeTimer(&timer_);
    }
    ~CServiceGroup() override {
        // Nothing is queued any more: a queued service or delayed service holds a reference.
        for (PSERVICESINK m : members_) m->Release();
    }
    DECLARE_STD_UNKNOWN()

    STDMETHODIMP_(void) RequestService() override {
        AddRef();
        if (!KeInsertQueueDpc(&dpc_, nullptr, nullptr)) Release();  // merged with the queued one
    }
    STDMETHODIMP AddMember(PSERVICESINK sink) override {
        if (!sink) return STATUS_INVALID_PARAMETER;
        sink->AddRef();
        KIRQL old;
        KeAcquireSpinLock(&lock_, &old);
        bool present = false;
        for (PSERVICESINK m : members_) present = present || m == sink;
        if (!present) members_.push_back(sink);
        KeReleaseSpinLock(&lock_, old);
        if (present) sink->Release();
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(void) RemoveMember(PSERVICESINK sink) override {
        bool found = false;
        KIRQL old;
        KeAcquireSpinLock(&lock_, &old);
        for (auto it = members_.begin(); it != members_.end(); ++it) {
            if (*it != sink) continue;
            members_.erase(it);
            found = true;
            break;
        }
        KeReleaseSpinLock(&lock_, old);
        if (found) sink->Release();
    }
    STDMETHODIMP_(void) SupportDelayedService() override {}
    STDMETHODIMP_(void) RequestDelayedService(ULONGLONG delay) override {
        LARGE_INTEGER due;
        due.QuadPart = static_cast<LONGLONG>(delay);
        // A delayed service that came due and still waits in the queue is served now; its reference goes
        // to the new timer.
        if (KeRemoveQueueDpc(&timerDpc_))
            RequestService();
        else
            AddRef();
        if (KeSetTimer(&timer_, due, &timerDpc_)) Release();  // replaced a pending one, which had one
    }
    STDMETHODIMP_(void) CancelDelayedService() override {
        if (KeCancelTimer(&timer_)) Release();
        if (KeRemoveQueueDpc(&timerDpc_)) Release();
    }

  private:
    static void ServiceDpc(PKDPC, PVOID context, PVOID, PVOID) {
        auto* self = static_cast<CServiceGroup*>(context);
        self->ServiceMembers();
        self->Release();
    }
    void ServiceMembers() {
        std::vector<PSERVICESINK> snapshot;
        KIRQL old;
        KeAcquireSpinLock(&lock_, &old);
        snapshot = members_;
        for (PSERVICESINK m : snapshot) m->AddRef();
        KeReleaseSpinLock(&lock_, old);
        for (PSERVICESINK m : snapshot) {
            m->RequestService();
            m->Release();
        }
    }

    KSPIN_LOCK lock_;
    std::vector<PSERVICESINK> members_;
    KDPC dpc_;
    KDPC timerDpc_;
    KTIMER timer_;
};

STDMETHODIMP CServiceGroup::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (IsEqualGUIDAligned(iid, IID_IUnknown)) return CUnknown::NonDelegatingQueryInterface(iid, out);
    if (IsEqualGUIDAligned(iid, IID_IServiceGroup) || IsEqualGUIDAligned(iid, IID_IServiceSink)) {
        *out = static_cast<IServiceGroup*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
}

}  // namespace

extern "C" NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown) {
    Kernel& k = K();
    NTSTATUS st = STATUS_SUCCESS;
    {
        Lock l(k.mu);
        if (k.faults.ShouldFail(sim::FaultCall{"PcNewServiceGroup", kGroupTag, 0, nullptr}))
            st = STATUS_INSUFFICIENT_RESOURCES;
        else if (!OutServiceGroup || OuterUnknown)
            st = STATUS_INVALID_PARAMETER;
        k.calls.Record("PcNewServiceGroup", StatusText(st));
    }
    if (OutServiceGroup) *OutServiceGroup = nullptr;
    if (!NT_SUCCESS(st)) return st;
    auto* group = new (NonPagedPool, kGroupTag) CServiceGroup(nullptr);
    if (!group) return STATUS_INSUFFICIENT_RESOURCES;
    group->AddRef();
    *OutServiceGroup = group;
    return STATUS_SUCCESS;
}
