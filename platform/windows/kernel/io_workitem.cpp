// Work items: routines a driver queues (up to DISPATCH_LEVEL) to run at PASSIVE_LEVEL on a system worker
// thread. A queued item holds a reference on its device until its routine has returned, so the device object
// outlives the routine. Workers are added while every worker is busy, so a routine that waits does not hold
// up the next item.
#include <deque>
#include <map>

#include "io_state.h"
#include "pool.h"

struct _IO_WORKITEM {
    PDEVICE_OBJECT device;
};

namespace sim::detail {

namespace {

constexpr ULONG kWorkItemTag = 'iWoI';

struct ItemRec {
    PDEVICE_OBJECT device = nullptr;
    PDRIVER_OBJECT driver = nullptr;
    bool queued = false;                // queued, or its routine runs
    const ThreadRec* runner = nullptr;  // the worker running its routine
    PIO_WORKITEM_ROUTINE routine = nullptr;
    PVOID context = nullptr;
};

struct WorkItems : Extension {
    explicit WorkItems(Machine&) {
        IoAddUnloadCheck([](PDRIVER_OBJECT driver) {
            Lock l(K().mu);
            K().machine.Ext<WorkItems>().CheckDriver(driver);
        });
    }
    void CheckDriver(PDRIVER_OBJECT driver) {
        for (auto& [item, rec] : items)
            if (rec.driver == driver && rec.queued)
                K().Fail("workitem", "work item " + Hex(reinterpret_cast<uint64_t>(item)) + " of " +
                                         Io().DriverText(driver) + " still queued at unload");
    }
    void CheckLeaks() override {
        for (auto& [item, rec] : items)
            if (rec.queued)
                K().Fail("workitem",
                         "work item " + Hex(reinterpret_cast<uint64_t>(item)) + " still queued at shutdown");
    }

    std::map<PIO_WORKITEM, ItemRec> items;
    std::deque<PIO_WORKITEM> queue;
    int idle = 0;
    int workers = 0;
};

WorkItems& Items() {
    return K().machine.Ext<WorkItems>();
}

void WorkerLoop() {
    Kernel& k = K();
    ThreadRec* self = Self();
    for (;;) {
        PIO_WORKITEM item;
        ItemRec run;
        {
            Lock l(k.mu);
            WorkItems& w = Items();
            ++w.idle;
            k.BlockUntil(
                l, self, [&w] { return !w.queue.empty(); }, "work items");
            --w.idle;
            item = w.queue.front();
            w.queue.pop_front();
            ItemRec& rec = w.items[item];
            rec.runner = self;
            run = rec;
        }
        {
            DriverScope scope(run.driver);
            run.routine(run.device, run.context);
        }
        Lock l(k.mu);
        if (self->irql != PASSIVE_LEVEL) {
            k.Fail("irql", "a work item routine returned at IRQL " + std::to_string(self->irql));
            self->irql = PASSIVE_LEVEL;
        }
        // The routine may have freed its item.
        auto it = Items().items.find(item);
        if (it != Items().items.end()) {
            it->second.runner = nullptr;
            it->second.queued = false;
        }
        if (ObjectHeader* h = ObFind(run.device)) ObDereference(l, h);
        k.SignalSweep(l);
    }
}

}  // namespace

}  // namespace sim::detail

using namespace sim::detail;

extern "C" {

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
    Items();
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    if (self->irql > DISPATCH_LEVEL) k.Fail("irql", "IoAllocateWorkItem above DISPATCH_LEVEL");
    PIO_WORKITEM item = nullptr;
    if (!k.faults.ShouldFail(sim::FaultCall{"IoAllocateWorkItem", 0, 0, DeviceObject})) {
        item = static_cast<PIO_WORKITEM>(
            ThePool().Allocate(k, NonPagedPool, sizeof(_IO_WORKITEM), kWorkItemTag, true));
        if (item) {
            item->device = DeviceObject;
            ItemRec rec;
            rec.device = DeviceObject;
            rec.driver = DeviceObject ? DeviceObject->DriverObject : nullptr;
            Items().items[item] = rec;
        }
    }
    k.calls.Record("IoAllocateWorkItem", Hex(reinterpret_cast<uint64_t>(item)));
    k.SwitchPoint(l, self);
    return item;
}

void IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                     PVOID Context) {
    Items();
    (void)QueueType;
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    if (self->irql > DISPATCH_LEVEL) k.Fail("irql", "IoQueueWorkItem above DISPATCH_LEVEL");
    WorkItems& w = Items();
    auto it = w.items.find(IoWorkItem);
    if (it == w.items.end()) {
        k.Fail("workitem", "IoQueueWorkItem of " + Hex(reinterpret_cast<uint64_t>(IoWorkItem)) +
                               ", which is no work item from IoAllocateWorkItem");
        return;
    }
    ItemRec& rec = it->second;
    if (rec.queued) {
        k.Fail("workitem", "work item " + Hex(reinterpret_cast<uint64_t>(IoWorkItem)) +
                               " queued again before its routine ran");
        return;
    }
    rec.queued = true;
    rec.routine = WorkerRoutine;
    rec.context = Context;
    if (ObjectHeader* h = ObFind(rec.device)) ObReference(l, h);
    w.queue.push_back(IoWorkItem);
    // A worker counted idle may already be on its way to an earlier item: start another whenever the queue
    // holds more items than there are idle workers, so that a routine that waits never holds up the next.
    if (w.queue.size() > static_cast<size_t>(w.idle)) {
        ThreadRec* t = k.CreateThread("system worker " + std::to_string(++w.workers), ThreadKind::Worker,
                                      [] { WorkerLoop(); });
        k.StartHost(t);
    }
    k.calls.Record("IoQueueWorkItem", Hex(reinterpret_cast<uint64_t>(IoWorkItem)));
    k.SignalSweep(l);
    k.SwitchPoint(l, self);
}

void IoFreeWorkItem(PIO_WORKITEM IoWorkItem) {
    Items();
    ThreadRec* self = Self();
    Kernel& k = K();
    Lock l(k.mu);
    WorkItems& w = Items();
    auto it = w.items.find(IoWorkItem);
    if (it == w.items.end()) {
        k.Fail("workitem", "IoFreeWorkItem of " + Hex(reinterpret_cast<uint64_t>(IoWorkItem)) +
                               ", which is no work item from IoAllocateWorkItem");
        return;
    }
    // Its own routine may free it (the worker already holds what it needs); nobody else may free a queued
    // item.
    if (it->second.queued && it->second.runner != self) {
        k.Fail("workitem",
               "work item " + Hex(reinterpret_cast<uint64_t>(IoWorkItem)) + " freed while queued");
        return;
    }
    w.items.erase(it);
    ThePool().Free(k, IoWorkItem, kWorkItemTag, true);
    k.calls.Record("IoFreeWorkItem", Hex(reinterpret_cast<uint64_t>(IoWorkItem)));
    k.SwitchPoint(l, self);
}

}  // extern "C"
