// The WaveCyclic, topology and MIDI ports: PcNewPort, the ports' Init with their miniports, Notify and the
// MIDI port's service, data-range intersection and pin creation, and the release at stop and removal.
#include <cstring>
#include <string>

#include "kernel/io_state.h"
#include "kernel/sched.h"
#include "ports_internal.h"

namespace sim::detail {

namespace {

// These names appear in the call log and are also what PcNewPort hands to the fault check.
const char* KindName(PortKind kind) {
    switch (kind) {
        case PortKind::WaveCyclic:
            return "WaveCyclic";
        case PortKind::Topology:
            return "Topology";
        default:
            return "Midi";
    }
}

// Takes the kernel's mu for the log entry. PcNewPort already holds that lock when it logs, so it
// writes to the log directly instead of calling this.
void Record(std::string_view call, std::string text) {
    Lock l(K().mu);
    K().calls.Record(call, std::move(text));
}

void Violation(std::string text) {
    K().Fail("portcls", std::move(text));
}

// Compares the three GUIDs exactly, so a wildcard GUID matches only the same wildcard. Sizes and
// the fields of longer range structures are left to the miniport.
bool SameKind(const KSDATARANGE& a, const KSDATARANGE& b) {
    return IsEqualGUIDAligned(a.MajorFormat, b.MajorFormat) && IsEqualGUIDAligned(a.SubFormat, b.SubFormat) &&
           IsEqualGUIDAligned(a.Specifier, b.Specifier);
}

// The ranges the port intersects itself when the miniport leaves it to the port: analog audio bridges and
// MIDI streams and buses, none of which has a specifier structure.
bool PortIntersects(const KSDATARANGE& r) {
    if (!IsEqualGUIDAligned(r.Specifier, KSDATAFORMAT_SPECIFIER_NONE)) return false;
    if (IsEqualGUIDAligned(r.MajorFormat, KSDATAFORMAT_TYPE_AUDIO))
        return IsEqualGUIDAligned(r.SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG);
    if (IsEqualGUIDAligned(r.MajorFormat, KSDATAFORMAT_TYPE_MUSIC))
        return IsEqualGUIDAligned(r.SubFormat, KSDATAFORMAT_SUBTYPE_MIDI) ||
               IsEqualGUIDAligned(r.SubFormat, KSDATAFORMAT_SUBTYPE_MIDI_BUS);
    return false;
}

}  // namespace

// --- the common part ---

CPortBase::CPortBase(PortKind kind) : CUnknown(nullptr), kind_(kind) {
    KeInitializeSpinLock(&lock_);
}

CPortBase::~CPortBase() = default;

// Answers for all three port classes, which pass in their own interface id and pointer because
// this base is not an IPort itself. Both internal ids yield the same IPortClassSubdevice pointer,
// which PinClient casts down to CPortBase to reach OpenPin. A successful answer carries a
// reference for the caller.
NTSTATUS CPortBase::QueryPort(REFIID iid, REFIID own, PUNKNOWN face, PVOID* out) {
    if (IsEqualGUIDAligned(iid, IID_IUnknown)) return CUnknown::NonDelegatingQueryInterface(iid, out);
    if (IsEqualGUIDAligned(iid, IID_IPort) || IsEqualGUIDAligned(iid, own))
        *out = face;
    else if (IsEqualGUIDAligned(iid, IID_IPortClassSubdevice) || IsEqualGUIDAligned(iid, IID_IPortClassPins))
        *out = static_cast<IPortClassSubdevice*>(this);
    else
        *out = nullptr;
    if (!*out) return STATUS_INVALID_PARAMETER;
    AddRef();
    return STATUS_SUCCESS;
}

// Asks the miniport for the interface that fits this port's kind. The reference from the query
// goes into miniport_ and is given back by ReleaseMiniport.
NTSTATUS CPortBase::QueryMiniport(PUNKNOWN unknownMiniport) {
    // Indexed by the numeric value of PortKind, so the order here must follow that enum.
    static const GUID* const iids[] = {&IID_IMiniportWaveCyclic, &IID_IMiniportTopology, &IID_IMiniportMidi};
    PUNKNOWN m = nullptr;
    NTSTATUS st =
        unknownMiniport->QueryInterface(*iids[static_cast<int>(kind_)], reinterpret_cast<PVOID*>(&m));
    if (NT_SUCCESS(st) && !m) st = STATUS_INVALID_PARAMETER;
    // Every kind's interface starts with IMiniport's slots.
    if (NT_SUCCESS(st)) miniport_ = static_cast<PMINIPORT>(m);
    return st;
}

// Binds a miniport in three steps: query its interface, run its Init, fetch its descriptor. If a
// step after the query fails, ReleaseMiniport undoes everything, which leaves the port ready for
// another Init. A second Init on a bound port is refused before that block, so it does not disturb
// the miniport already there. Each outcome is logged.
NTSTATUS CPortBase::InitPort(PDEVICE_OBJECT device, PUNKNOWN unknownMiniport, PUNKNOWN unknownAdapter,
                             PRESOURCELIST resourceList) {
    (void)device;
    NTSTATUS st;
    if (initialized_ || miniport_)
        st = STATUS_INVALID_DEVICE_REQUEST;
    else if (!unknownMiniport)
        st = STATUS_INVALID_PARAMETER;
    else
        st = QueryMiniport(unknownMiniport);
    if (NT_SUCCESS(st)) {
        st = InitMiniport(unknownAdapter, resourceList);
        if (NT_SUCCESS(st)) {
            PPCFILTER_DESCRIPTOR d = nullptr;
            st = miniport_->GetDescription(&d);
            // Success without a descriptor would leave Pin and OpenPin with nothing to work on, so
            // it is reported and turned into a failure.
            if (NT_SUCCESS(st) && !d) {
                Violation(std::string(KindName(kind_)) +
                          " miniport answered GetDescription without a descriptor");
                st = STATUS_UNSUCCESSFUL;
            }
            descriptor_ = NT_SUCCESS(st) ? d : nullptr;
        }
        if (NT_SUCCESS(st))
            initialized_ = true;
        else
            ReleaseMiniport();
    }
    Record("IPort::Init", std::string(KindName(kind_)) + " = " + StatusText(st));
    return st;
}

// Lets go of what the port holds from the miniport first and of the miniport last, so a MIDI
// service still running can finish its call into it. A repeated call finds null fields and
// releases nothing twice. The derived destructors call this rather than the base's, because by
// then a virtual DropMiniportHoldings would no longer reach the override.
void CPortBase::ReleaseMiniport() {
    DropMiniportHoldings();
    descriptor_ = nullptr;
    initialized_ = false;
    PMINIPORT m = miniport_;
    miniport_ = nullptr;
    if (m) m->Release();
}

// Copies the list and takes a reference on each pin under the lock; the caller must release every
// one. This lets callers work on the pins with lock_ free, which closing requires because Forget
// acquires it again.
std::vector<PortPin*> CPortBase::SnapshotPins() {
    std::vector<PortPin*> pins;
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    pins = pins_;
    for (PortPin* p : pins) p->AddRef();
    KeReleaseSpinLock(&lock_, old);
    return pins;
}

// Closing a pin removes it from pins_ through Forget, so the loop runs over a snapshot. The
// snapshot's reference keeps the pin alive after Forget has dropped the list's own.
void CPortBase::CloseInstances() {
    std::vector<PortPin*> pins = SnapshotPins();
    for (PortPin* p : pins) {
        p->Close();
        p->Release();
    }
}

// Called at the end of a pin's Close. The list's reference is released only if the pin was found,
// and after the unlock, since a release may destroy the pin.
void CPortBase::Forget(PortPin* pin) {
    bool found = false;
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    for (auto it = pins_.begin(); it != pins_.end(); ++it) {
        if (*it != pin) continue;
        pins_.erase(it);
        found = true;
        break;
    }
    KeReleaseSpinLock(&lock_, old);
    if (found) pin->Release();
}

// Returns the descriptor of one pin, or null for an id out of range, a missing table or an
// undersized stride.
const PCPIN_DESCRIPTOR* CPortBase::Pin(ULONG pinId) {
    if (!descriptor_ || pinId >= descriptor_->PinCount || !descriptor_->Pins) return nullptr;
    if (descriptor_->PinSize < sizeof(PCPIN_DESCRIPTOR)) {
        Violation("a filter descriptor's PinSize " + std::to_string(descriptor_->PinSize) +
                  " is smaller than a PCPIN_DESCRIPTOR");
        return nullptr;
    }
    auto* base = reinterpret_cast<const UCHAR*>(descriptor_->Pins);
    // PinSize is the stride, as a miniport may append its own data to each entry: with a PinSize
    // of 80, pin 2 starts at byte 160. The index is widened before the multiplication.
    return reinterpret_cast<const PCPIN_DESCRIPTOR*>(base + size_t(pinId) * descriptor_->PinSize);
}

// Picks a format for a pin opened without one. Ranges are tried in the descriptor's order and the
// first that yields a format wins; one that fails is passed over, and STATUS_NO_MATCH means none
// was left. Each try asks the miniport twice, first for the size with no buffer, then for the
// data.
NTSTATUS CPortBase::Intersect(ULONG pinId, const PCPIN_DESCRIPTOR& pin, const KSDATARANGE* clientRange,
                              std::vector<uint8_t>* result) {
    const KSPIN_DESCRIPTOR& ks = pin.KsPinDescriptor;
    for (ULONG i = 0; i < ks.DataRangesCount && ks.DataRanges; i++) {
        PKSDATARANGE mine = ks.DataRanges[i];
        if (!mine) continue;
        // The miniport gets the client's range in a buffer of the range's own size.
        const KSDATARANGE* client = clientRange ? clientRange : mine;
        if (!SameKind(*client, *mine)) continue;
        std::vector<uint8_t> clientCopy(std::max<size_t>(client->FormatSize, sizeof(KSDATARANGE)) + 8);
        memcpy(clientCopy.data(), client, std::max<size_t>(client->FormatSize, sizeof(KSDATARANGE)));
        auto* clientArg = reinterpret_cast<PKSDATARANGE>(clientCopy.data());

        ULONG size = 0;
        NTSTATUS st = miniport_->DataRangeIntersection(pinId, clientArg, mine, 0, nullptr, &size);
        // The miniport leaves this range to the port, which can answer only for the kinds
        // PortIntersects accepts.
        if (st == STATUS_NOT_IMPLEMENTED) {
            if (!PortIntersects(*mine)) continue;
            result->assign(sizeof(KSDATAFORMAT), 0);
            auto* f = reinterpret_cast<KSDATAFORMAT*>(result->data());
            *f = *mine;
            // The range may be a longer structure with its own FormatSize, but only the common
            // header was copied, so the size is set to match.
            f->FormatSize = sizeof(KSDATAFORMAT);
            f->Reserved = 0;
            return STATUS_SUCCESS;
        }
        // A size query that found a match answers STATUS_BUFFER_OVERFLOW and sets size. Any other
        // status, success included, moves on to the next range.
        if (st != STATUS_BUFFER_OVERFLOW) continue;  // no match with this range
        // Bounds the allocation below, and ensures that the result can at least hold a
        // KSDATAFORMAT header.
        if (size < sizeof(KSDATAFORMAT) || size > 4096) {
            Violation("a miniport's intersection size query answered " + std::to_string(size) + " bytes");
            continue;
        }
        std::vector<uint8_t> buf(size);
        ULONG got = 0;
        st = miniport_->DataRangeIntersection(pinId, clientArg, mine, size, buf.data(), &got);
        if (!NT_SUCCESS(st)) continue;
        // The count is checked against the buffer before resize trusts it; a shorter but complete
        // answer is cut to its real length.
        if (got > size || got < sizeof(KSDATAFORMAT)) {
            Violation("a miniport's intersection wrote " + std::to_string(got) + " bytes into a buffer of " +
                      std::to_string(size));
            continue;
        }
        buf.resize(got);
        *result = std::move(buf);
        return STATUS_SUCCESS;
    }
    return STATUS_NO_MATCH;
}

// Opens a pin in order: check the port and the pin, settle the format, build the PortPin, have the
// port class create the stream, then list the pin. On success the caller owns one reference and
// the list another; on failure the output stays null.
NTSTATUS CPortBase::OpenPin(ULONG pinId, const KSDATAFORMAT* format, const KSDATARANGE* clientRange,
                            PUNKNOWN outer, PortPin** out) {
    *out = nullptr;
    if (!initialized_ || !miniport_) return STATUS_INVALID_DEVICE_STATE;
    const PCPIN_DESCRIPTOR* pin = Pin(pinId);
    if (!pin) return STATUS_INVALID_PARAMETER;
    // Bridge pins and the topology filter's pins cannot be instantiated.
    if (kind_ == PortKind::Topology || pin->KsPinDescriptor.Communication != KSPIN_COMMUNICATION_SINK)
        return STATUS_INVALID_DEVICE_REQUEST;

    std::vector<uint8_t> fmt;
    if (format) {
        // FormatSize is raised to at least the header's size, so a caller's format must be backed
        // by a whole KSDATAFORMAT.
        size_t n = std::max<size_t>(format->FormatSize, sizeof(KSDATAFORMAT));
        fmt.assign(reinterpret_cast<const uint8_t*>(format), reinterpret_cast<const uint8_t*>(format) + n);
    } else {
        NTSTATUS st = Intersect(pinId, *pin, clientRange, &fmt);
        Record("PcIntersect", std::to_string(pinId) + " = " + StatusText(st));
        if (!NT_SUCCESS(st)) return st;
    }
    // The direction is seen from the filter: data flowing out of it to the client is capture.
    bool capture = pin->KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT;
    auto* p = new PortPin(this, kind_, pinId, capture);
    if (!p) return STATUS_INSUFFICIENT_RESOURCES;
    // This reference becomes the caller's, or is dropped below if no stream can be made.
    p->AddRef();
    // Stored before NewStream, which passes the miniport a pointer into this vector.
    p->format = fmt;
    NTSTATUS st = NewStream(p, outer, reinterpret_cast<PKSDATAFORMAT>(p->format.data()));
    Record("PcNewStream", std::string(KindName(kind_)) + " pin " + std::to_string(pinId) +
                              (capture ? " capture" : " render") + " = " + StatusText(st));
    if (!NT_SUCCESS(st)) {
        p->open = false;
        p->Release();
        return st;
    }
    // The second reference belongs to pins_ and is given back by Forget.
    p->AddRef();
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    // Listed only once the stream exists, so CloseInstances and the MIDI service do not meet a
    // half-built pin.
    pins_.push_back(p);
    KeReleaseSpinLock(&lock_, old);
    *out = p;
    return STATUS_SUCCESS;
}

// --- WaveCyclic ---

namespace {

class CPortWaveCyclic : public IPortWaveCyclic, public CPortBase {
  public:
    CPortWaveCyclic() : CPortBase(PortKind::WaveCyclic) {}
    // Pins close first, so their streams are released while the port still holds the miniport.
    ~CPortWaveCyclic() override {
        CloseInstances();
        ReleaseMiniport();
    }
    DECLARE_STD_UNKNOWN()

    STDMETHODIMP Init(PDEVICE_OBJECT device, PIRP, PUNKNOWN unknownMiniport, PUNKNOWN unknownAdapter,
                      PRESOURCELIST resourceList) override {
        return InitPort(device, unknownMiniport, unknownAdapter, resourceList);
    }
    // Only requests the group's service: the copying happens later on the DPC context.
    STDMETHODIMP_(void) Notify(PSERVICEGROUP group) override {
        if (group) group->RequestService();
    }

  protected:
    NTSTATUS InitMiniport(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList) override {
        return Wave()->Init(unknownAdapter, resourceList, this);
    }
    // Creates the stream and moves its references into the pin, where PortPin::Close later
    // releases them. The service group is optional, while the stream and the DMA channel are not.
    // Whatever the miniport handed out is released again if a required part is missing.
    NTSTATUS NewStream(PortPin* pin, PUNKNOWN outer, PKSDATAFORMAT format) override {
        PMINIPORTWAVECYCLICSTREAM stream = nullptr;
        PDMACHANNEL dma = nullptr;
        PSERVICEGROUP group = nullptr;
        NTSTATUS st =
            Wave()->NewStream(&stream, outer, NonPagedPool, pin->pinId, pin->capture, format, &dma, &group);
        if (!NT_SUCCESS(st)) return st;
        if (!stream || !dma) {
            Violation("a wave miniport's NewStream succeeded without a stream or a DMA channel");
            if (stream) stream->Release();
            if (dma) dma->Release();
            if (group) group->Release();
            return STATUS_UNSUCCESSFUL;
        }
        pin->wave = stream;
        pin->dma = dma;
        pin->group = group;
        ULONG framing = 0;
        pin->interval = stream->SetNotificationFreq(10, &framing);
        pin->framing = framing;
        // The buffer is read once: the stream copies through it from then on.
        ULONG size = dma->BufferSize();
        // Falls back to the allocated size when the channel reports no buffer size in use.
        if (!size) size = dma->AllocatedBufferSize();
        pin->bufferSize = size;
        pin->buffer = static_cast<PUCHAR>(dma->SystemAddress());
        // The copy loops take positions modulo bufferSize, so an empty buffer must not get
        // through. The pin's pointers are cleared as well, so that it does not keep references
        // already given back.
        if (!pin->bufferSize || !pin->buffer) {
            pin->wave = nullptr;
            pin->dma = nullptr;
            pin->group = nullptr;
            stream->Release();
            dma->Release();
            if (group) group->Release();
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // Joining comes last: from here on RequestService may run on the pin and use its stream,
        // channel and buffer fields.
        if (group) group->AddMember(pin);
        return STATUS_SUCCESS;
    }

  private:
    PMINIPORTWAVECYCLIC Wave() { return static_cast<PMINIPORTWAVECYCLIC>(miniport_); }
};

STDMETHODIMP CPortWaveCyclic::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    return QueryPort(iid, IID_IPortWaveCyclic, static_cast<IPortWaveCyclic*>(this), out);
}

// --- Topology ---

class CPortTopology : public IPortTopology, public CPortBase {
  public:
    CPortTopology() : CPortBase(PortKind::Topology) {}
    // There are no pins to close, because OpenPin refuses them for a topology port.
    ~CPortTopology() override { ReleaseMiniport(); }
    DECLARE_STD_UNKNOWN()

    STDMETHODIMP Init(PDEVICE_OBJECT device, PIRP, PUNKNOWN unknownMiniport, PUNKNOWN unknownAdapter,
                      PRESOURCELIST resourceList) override {
        return InitPort(device, unknownMiniport, unknownAdapter, resourceList);
    }

  protected:
    NTSTATUS InitMiniport(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList) override {
        return static_cast<PMINIPORTTOPOLOGY>(miniport_)->Init(unknownAdapter, resourceList, this);
    }
    // OpenPin turns topology pins away before it would get here; the base class still needs an
    // answer.
    NTSTATUS NewStream(PortPin*, PUNKNOWN, PKSDATAFORMAT) override { return STATUS_INVALID_DEVICE_REQUEST; }
};

STDMETHODIMP CPortTopology::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    return QueryPort(iid, IID_IPortTopology, static_cast<IPortTopology*>(this), out);
}

// --- MIDI ---

class CPortMidi;

// The MIDI port's member of its service groups. It does not keep the port alive: the port detaches it (under
// its lock, which a running service holds) before it lets go of its miniport.
class CMidiSink : public IServiceSink, public CUnknown {
  public:
    explicit CMidiSink(CPortMidi* port) : CUnknown(nullptr), port_(port) { KeInitializeSpinLock(&lock_); }
    ~CMidiSink() override = default;
    DECLARE_STD_UNKNOWN()
    PORTCLS_HOST_ALLOCATED
    STDMETHODIMP_(void) RequestService() override;
    // Init keeps an existing sink, and ReleaseMiniport has detached it by then, so a repeated Init
    // has to point it at the port again.
    void Reattach(CPortMidi* port) {
        KIRQL old;
        KeAcquireSpinLock(&lock_, &old);
        port_ = port;
        KeReleaseSpinLock(&lock_, old);
    }
    // RequestService holds this lock for the whole service, so returning from here means that no
    // service is still using the port, and later requests do nothing.
    void Detach() {
        KIRQL old;
        KeAcquireSpinLock(&lock_, &old);
        port_ = nullptr;
        KeReleaseSpinLock(&lock_, old);
    }

  private:
    KSPIN_LOCK lock_;
    // A plain pointer without a reference; null while detached.
    CPortMidi* port_;
};

STDMETHODIMP CMidiSink::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (IsEqualGUIDAligned(iid, IID_IUnknown)) return CUnknown::NonDelegatingQueryInterface(iid, out);
    if (IsEqualGUIDAligned(iid, IID_IServiceSink)) {
        *out = static_cast<IServiceSink*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
}

class CPortMidi : public IPortMidi, public CPortBase {
  public:
    CPortMidi() : CPortBase(PortKind::Midi) { KeInitializeSpinLock(&groupLock_); }
    // The sink goes last, since ReleaseMiniport still removes it from its groups and detaches it.
    ~CPortMidi() override {
        CloseInstances();
        ReleaseMiniport();
        if (sink_) sink_->Release();
    }
    DECLARE_STD_UNKNOWN()

    STDMETHODIMP Init(PDEVICE_OBJECT device, PIRP, PUNKNOWN unknownMiniport, PUNKNOWN unknownAdapter,
                      PRESOURCELIST resourceList) override {
        // Created once and kept over repeated Inits. It must exist before InitPort, because
        // InitMiniport attaches it and adds it to the miniport's group.
        if (!sink_) {
            sink_ = new CMidiSink(this);
            if (!sink_) return STATUS_INSUFFICIENT_RESOURCES;
            sink_->AddRef();
        }
        return InitPort(device, unknownMiniport, unknownAdapter, resourceList);
    }
    // Only requests service: the input pipe calls this with its lock held, and Read takes that lock.
    STDMETHODIMP_(void) Notify(PSERVICEGROUP group) override {
        // A null group stands for the registered one. Its reference is taken under groupLock_, so
        // a RegisterServiceGroup or a release running at the same time cannot free the group
        // before the request is made. With no registered group the call does nothing.
        if (!group) {
            KIRQL old;
            KeAcquireSpinLock(&groupLock_, &old);
            group = registered_;
            if (group) group->AddRef();
            KeReleaseSpinLock(&groupLock_, old);
            if (!group) return;
            group->RequestService();
            group->Release();
            return;
        }
        group->RequestService();
    }
    // Takes two references: one that Join stores in joined_ or gives back for a duplicate, and one
    // for registered_. A null group clears the registration but leaves the sink in the groups it
    // has joined.
    STDMETHODIMP_(void) RegisterServiceGroup(PSERVICEGROUP group) override {
        if (group) {
            group->AddRef();
            Join(group);
        }
        PSERVICEGROUP old;
        KIRQL irql;
        KeAcquireSpinLock(&groupLock_, &irql);
        old = registered_;
        registered_ = group;
        if (group) group->AddRef();
        KeReleaseSpinLock(&groupLock_, irql);
        if (old) old->Release();
    }

    // The group service (DPC context): the miniport's Service, then every open pin.
    void Service() {
        PMINIPORTMIDI m = static_cast<PMINIPORTMIDI>(miniport_);
        if (m) m->Service();
        std::vector<PortPin*> pins = SnapshotPins();
        for (PortPin* p : pins) {
            p->ServiceMidi();
            p->Release();
        }
    }

  protected:
    NTSTATUS InitMiniport(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList) override {
        // Done before the miniport's Init, which may register a service group and request service
        // before it returns.
        sink_->Reattach(this);
        PSERVICEGROUP group = nullptr;
        NTSTATUS st = static_cast<PMINIPORTMIDI>(miniport_)->Init(unknownAdapter, resourceList, this, &group);
        if (!NT_SUCCESS(st)) {
            if (group) group->Release();
            return st;
        }
        // The port's sink joins the group the miniport handed out; the port keeps that reference.
        if (group) Join(group);
        return st;
    }
    // Unlike a WaveCyclic pin, a MIDI pin does not join the group; the port's one sink does and
    // serves all pins. The pin keeps the reference the miniport returned, and Join gets a second.
    // The sink therefore stays in the group after the pin closes, until DropMiniportHoldings.
    NTSTATUS NewStream(PortPin* pin, PUNKNOWN outer, PKSDATAFORMAT format) override {
        PMINIPORTMIDISTREAM stream = nullptr;
        PSERVICEGROUP group = nullptr;
        NTSTATUS st = static_cast<PMINIPORTMIDI>(miniport_)->NewStream(
            &stream, outer, NonPagedPool, pin->pinId, pin->capture, format, &group);
        if (!NT_SUCCESS(st)) return st;
        if (!stream) {
            Violation("a MIDI miniport's NewStream succeeded without a stream");
            if (group) group->Release();
            return STATUS_UNSUCCESSFUL;
        }
        pin->midi = stream;
        pin->group = group;
        if (group) {
            group->AddRef();
            Join(group);
        }
        return STATUS_SUCCESS;
    }
    // Leaves every group, lets go of them and of the registered one; a running service ends first.
    void DropMiniportHoldings() override {
        std::vector<PSERVICEGROUP> groups;
        PSERVICEGROUP registered;
        KIRQL old;
        KeAcquireSpinLock(&groupLock_, &old);
        // The lists are taken over under groupLock_ and worked through after it is released.
        // Detach waits for a running service, and that service may call Notify, which needs
        // groupLock_; waiting with it held would deadlock.
        groups = std::move(joined_);
        joined_.clear();
        registered = registered_;
        registered_ = nullptr;
        KeReleaseSpinLock(&groupLock_, old);
        // The sink leaves every group before it is detached, and the groups' references go last
        // because RemoveMember still needs them.
        for (PSERVICEGROUP g : groups) g->RemoveMember(sink_);
        if (sink_) sink_->Detach();
        for (PSERVICEGROUP g : groups) g->Release();
        if (registered) registered->Release();
    }

  private:
    friend class CMidiSink;
    // Adds the sink to the group once; takes over the caller's reference.
    void Join(PSERVICEGROUP group) {
        bool present = false;
        KIRQL old;
        KeAcquireSpinLock(&groupLock_, &old);
        for (PSERVICEGROUP g : joined_) present = present || g == group;
        if (!present) joined_.push_back(group);
        KeReleaseSpinLock(&groupLock_, old);
        if (present) {
            // joined_ already holds a reference on this group, so the caller's extra one is given
            // back.
            group->Release();
            return;
        }
        group->AddMember(sink_);
    }
    CMidiSink* sink_ = nullptr;
    KSPIN_LOCK groupLock_;
    std::vector<PSERVICEGROUP> joined_;  // one reference each, the sink a member of each
    PSERVICEGROUP registered_ = nullptr;
};

STDMETHODIMP_(void) CMidiSink::RequestService() {
    KIRQL old;
    // Held across the whole service so that Detach can wait for it; a detached sink does nothing.
    KeAcquireSpinLock(&lock_, &old);
    if (port_) port_->Service();
    KeReleaseSpinLock(&lock_, old);
}

STDMETHODIMP CPortMidi::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    return QueryPort(iid, IID_IPortMidi, static_cast<IPortMidi*>(this), out);
}

}  // namespace

}  // namespace sim::detail

using namespace sim::detail;

extern "C" {

// Creates the port for one of three class ids and hands the caller its first reference. Every call
// is logged, failures included, with the kind shown as "?" when the status is an error.
NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId) {
    Kernel& k = K();
    PortKind kind = PortKind::WaveCyclic;
    NTSTATUS st = STATUS_SUCCESS;
    if (IsEqualGUIDAligned(ClassId, CLSID_PortWaveCyclic))
        kind = PortKind::WaveCyclic;
    else if (IsEqualGUIDAligned(ClassId, CLSID_PortTopology))
        kind = PortKind::Topology;
    else if (IsEqualGUIDAligned(ClassId, CLSID_PortMidi))
        kind = PortKind::Midi;
    else
        st = STATUS_NOT_SUPPORTED;
    {
        Lock l(k.mu);
        // The fault check is reached only for a supported class, and makes the call fail as if
        // memory had run out.
        if (NT_SUCCESS(st) && k.faults.ShouldFail(sim::FaultCall{"PcNewPort", 0, 0, nullptr, KindName(kind)}))
            st = STATUS_INSUFFICIENT_RESOURCES;
        // Tested last, so a missing output pointer overrides any earlier status.
        if (!OutPort) st = STATUS_INVALID_PARAMETER;
        k.calls.Record("PcNewPort",
                       std::string(NT_SUCCESS(st) ? KindName(kind) : "?") + " = " + StatusText(st));
    }
    // Cleared before the status is returned, so a failing call does not leave the caller a stale
    // pointer.
    if (OutPort) *OutPort = nullptr;
    if (!NT_SUCCESS(st)) return st;
    PPORT port = nullptr;
    switch (kind) {
        case PortKind::WaveCyclic:
            // The port classes inherit from both an IPort interface and CPortBase, so the cast
            // names the branch that the IPort pointer must come from.
            if (auto* p = new CPortWaveCyclic()) port = static_cast<IPortWaveCyclic*>(p);
            break;
        case PortKind::Topology:
            if (auto* p = new CPortTopology()) port = static_cast<IPortTopology*>(p);
            break;
        case PortKind::Midi:
            if (auto* p = new CPortMidi()) port = static_cast<IPortMidi*>(p);
            break;
    }
    if (!port) return STATUS_INSUFFICIENT_RESOURCES;
    port->AddRef();
    *OutPort = port;
    return STATUS_SUCCESS;
}

// Offers no miniports of its own: every class id is refused and logged, and the output, if given,
// is set to null.
NTSTATUS PcNewMiniport(PMINIPORT* OutMiniport, REFCLSID ClassId) {
    (void)ClassId;
    if (OutMiniport) *OutMiniport = nullptr;
    Record("PcNewMiniport", StatusText(STATUS_NOT_SUPPORTED));
    return STATUS_NOT_SUPPORTED;
}

}  // extern "C"
