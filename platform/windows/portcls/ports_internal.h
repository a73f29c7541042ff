// The port-class library's ports and their pins. Product code never includes this header.
#pragma once

#include <stdunk.h>

#include <cstdint>
#include <new>
#include <vector>

#include "portcls_internal.h"

namespace sim::detail {

enum class PortKind { WaveCyclic, Topology, Midi };

class CPortBase;

// Objects of the library itself live on the host heap, not in the machine's pool: the driver keeps its
// wave and topology ports for ever, and a test may hold a pin after the device is gone.
#define PORTCLS_HOST_ALLOCATED                        \
    static void* operator new(size_t size) noexcept { \
        void* p = ::operator new(size, std::nothrow); \
        if (p) memset(p, 0, size);                    \
        return p;                                     \
    }                                                 \
    static void operator delete(void* p) noexcept {   \
        ::operator delete(p);                         \
    }

// One open pin: the miniport's stream with its DMA channel and service group, driven the way the system
// drives it. Its lock guards everything below that the DPC-side service touches.
class PortPin : public IServiceSink, public CUnknown {
  public:
    PortPin(CPortBase* port, PortKind kind, ULONG pinId, bool capture);
    ~PortPin() override;
    DECLARE_STD_UNKNOWN()
    PORTCLS_HOST_ALLOCATED

    // A wave stream's service group was serviced (DPC context).
    STDMETHODIMP_(void) RequestService() override;
    // The MIDI port was serviced (DPC context): read a capture stream dry, retry a render stream's bytes.
    void ServiceMidi();

    NTSTATUS SetState(KSSTATE state);
    NTSTATUS SetFormat(const KSDATAFORMAT* format);
    void Render(const void* data, size_t bytes);
    // Back to STOP, then release the stream, DMA channel and group (PASSIVE_LEVEL).
    void Close();

    // Set up by the port when it opens the pin.
    PortKind kind;
    ULONG pinId;
    bool capture;
    PMINIPORTWAVECYCLICSTREAM wave = nullptr;
    PMINIPORTMIDISTREAM midi = nullptr;
    PDMACHANNEL dma = nullptr;
    PSERVICEGROUP group = nullptr;
    std::vector<uint8_t> format;
    ULONG bufferSize = 0;
    PUCHAR buffer = nullptr;
    ULONG interval = 0;
    ULONG framing = 0;

    mutable KSPIN_LOCK lock;
    bool open = true;
    bool closing = false;
    bool running = false;
    KSSTATE state = KSSTATE_STOP;
    ULONG writeCursor = 0;         // render: the buffer is filled up to here
    ULONG readCursor = 0;          // capture: the buffer is taken up to here
    std::vector<uint8_t> pending;  // application data not yet given to the stream
    size_t pendingOffset = 0;
    uint64_t notifications = 0;
    std::vector<ULONG> positions;
    std::vector<uint8_t> rendered;
    std::vector<uint8_t> captured;
    uint64_t silence = 0;

  private:
    // Fills n bytes of the buffer from `from` on (wrapping) with application data, then silence.
    void FillLocked(ULONG from, ULONG n);
    void TakeLocked(ULONG from, ULONG n);
    void WriteMidiLocked();
    void ArmRetryLocked();
    static void RetryDpc(PKDPC, PVOID context, PVOID, PVOID);

    CPortBase* port_;  // valid while the pin is open
    KTIMER retryTimer_;
    KDPC retryDpc_;
};

// {5E0C1D6A-93B2-4F57-A1D8-7C2E4B9F3A10}
DEFINE_GUID(IID_IPortClassPins, 0x5e0c1d6a, 0x93b2, 0x4f57, 0xa1, 0xd8, 0x7c, 0x2e, 0x4b, 0x9f, 0x3a, 0x10);

// What the three port classes share: the miniport and its descriptor, the open pins, and the release at
// stop and removal. A port asked for IID_IPortClassPins answers its IPortClassSubdevice face, which is this.
class CPortBase : public IPortClassSubdevice, public CUnknown {
  public:
    CPortBase(PortKind kind);
    ~CPortBase() override;
    PORTCLS_HOST_ALLOCATED

    STDMETHODIMP_(void) CloseInstances() override;
    STDMETHODIMP_(void) ReleaseMiniport() override;

    // Opens a pin as the system does (PASSIVE_LEVEL); *out gets it with one reference.
    NTSTATUS OpenPin(ULONG pinId, const KSDATAFORMAT* format, const KSDATARANGE* clientRange, PUNKNOWN outer,
                     PortPin** out);
    // A pin closed: the port lets go of it.
    void Forget(PortPin* pin);
    PortKind Kind() const { return kind_; }

  protected:
    // IPort::Init for every kind: query, Init, GetDescription; undone on a failure.
    NTSTATUS InitPort(PDEVICE_OBJECT device, PUNKNOWN unknownMiniport, PUNKNOWN unknownAdapter,
                      PRESOURCELIST resourceList);
    // IID_IUnknown, IID_IPort and the kind's own interface (`face`), and the library's own faces.
    NTSTATUS QueryPort(REFIID iid, REFIID own, PUNKNOWN face, PVOID* out);
    // Takes the kind's miniport interface as miniport_.
    NTSTATUS QueryMiniport(PUNKNOWN unknownMiniport);

    // Per kind: call the miniport's Init, create a stream, drop what Init gave.
    virtual NTSTATUS InitMiniport(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList) = 0;
    virtual NTSTATUS NewStream(PortPin* pin, PUNKNOWN outer, PKSDATAFORMAT format) = 0;
    virtual void DropMiniportHoldings() {}
    // The open pins, with a reference each for the caller.
    std::vector<PortPin*> SnapshotPins();

    PMINIPORT miniport_ = nullptr;  // the kind's interface seen as IMiniport (one reference)
    PPCFILTER_DESCRIPTOR descriptor_ = nullptr;
    bool initialized_ = false;

  private:
    NTSTATUS Intersect(ULONG pinId, const PCPIN_DESCRIPTOR& pin, const KSDATARANGE* clientRange,
                       std::vector<uint8_t>* result);
    const PCPIN_DESCRIPTOR* Pin(ULONG pinId);

    PortKind kind_;
    KSPIN_LOCK lock_;
    std::vector<PortPin*> pins_;  // open pins, one reference each
};

}  // namespace sim::detail
