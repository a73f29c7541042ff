// The ports: creation and Init with their miniports, interface queries and reference balance, Notify
// through service groups, simulated clients opening wave and MIDI pins (intersection, state steps, position
// reads, buffer copies with wrap, MIDI reads and retried writes), the DMA channel rules, and the release of
// pins and miniports at removal.
#include <wdm.h>

#include <ksmedia.h>
#include <portcls.h>
#include <stdunk.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/io_fixture.h"
#include "sim/pnp.h"
#include "sim/portcls.h"
#include "support/sim_test.h"

namespace {

using iotest::TestBus;
using iotest::TestDriver;

// The multi-character constant is written backwards because a pool tag is stored with its lowest
// byte first, so it reads "Test" in memory. The test objects and the stream buffers use this tag,
// which lets the removal tests prove with PoolBytesInUse(kTag) that nothing was left allocated.
constexpr ULONG kTag = 'tseT';       // "Test"
constexpr ULONG kGroupTag = 'gScP';  // the library's service groups
// Kept small so that positions can be followed by hand and a wrap takes only two notifications.
// Valid positions are 0 to 15.
constexpr ULONG kBuffer = 16;        // bytes in a test wave stream's buffer

// Miniports and streams count themselves here in constructor and destructor; the adapter and the
// sinks do not. After a good start it is 3, and each open pin adds one stream, so two open pins
// make 5.
int live = 0;  // test COM objects alive
// Points at the fixture's log during a test. The removal test points it at the bus's log instead,
// so that releases and PnP requests land in one ordered list.
std::vector<std::string>* gLog = nullptr;
// GetPosition and Read expect this to be false, so a port that called the stream straight from
// Notify would fail the test. Being per thread, it does not disturb a stream call running on
// another thread at the same moment.
thread_local bool inNotify = false;  // set on the thread that runs a test's Notify call

// Destructors log too and may run when no fixture is set up, so a null gLog drops the text.
void Log(std::string s) {
    if (gLog) gLog->push_back(std::move(s));
}

// Runs fn in one DPC routine, as a USB completion runs the driver's notifications.
void InOneDpc(std::function<void()> fn) {
    // Static because a queued KDPC must stay valid until its routine has run. There is one object,
    // so calls must not be nested.
    static KDPC dpc;
    // The routine gets the address of the parameter fn as its context, so the DPC has to finish
    // before this function returns.
    KeInitializeDpc(
        &dpc, [](PKDPC, PVOID ctx, PVOID, PVOID) { (*static_cast<std::function<void()>*>(ctx))(); }, &fn);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    // Lets the queued DPC and whatever it requested run to the end, so callers can check results
    // on the next line.
    sim::Machine::Current()->Settle();
}

// Gives out an interface pointer with one reference for the caller. The caller casts to the wanted
// base first, because with multiple inheritance each interface sits at its own address inside the
// object and a PVOID cannot be adjusted later.
template <class Face, class Obj>
NTSTATUS Answer(Obj* self, Face* face, PVOID* out) {
    *out = face;
    // This is the delegating AddRef from DECLARE_STD_UNKNOWN: it counts on the outer object if
    // there is one, otherwise on the object itself.
    self->AddRef();
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------
// Test miniports

KSDATARANGE analogRange = {
    sizeof(KSDATARANGE),        0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
    KSDATAFORMAT_SPECIFIER_NONE};
// Two channels, 16 to 20 bits, 48000 Hz only. The upper limit of 20 matters to the tests: it
// travels through the intersection into the opened format's valid bits.
KSDATARANGE_AUDIO pcmRange = {{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
                               KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
                              2,
                              16,
                              20,
                              48000,
                              48000};
// The size field covers the whole music range, not just the leading KSDATARANGE, so a reader knows
// that the extra fields follow. The mask 0xFFFF sets all sixteen channel bits.
KSDATARANGE_MUSIC midiRange = {{sizeof(KSDATARANGE_MUSIC), 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC,
                                KSDATAFORMAT_SUBTYPE_MIDI, KSDATAFORMAT_SPECIFIER_NONE},
                               KSMUSIC_TECHNOLOGY_PORT,
                               0,
                               0,
                               0xFFFF};
// Belongs to the MIDI bridge pin, and also serves as the client range that no wave pin can match.
KSDATARANGE midiBusRange = {
    sizeof(KSDATARANGE),        0, 0, 0, KSDATAFORMAT_TYPE_MUSIC, KSDATAFORMAT_SUBTYPE_MIDI_BUS,
    KSDATAFORMAT_SPECIFIER_NONE};
PKSDATARANGE analogRanges[] = {&analogRange};
// The extended ranges go in through their leading KSDATARANGE member. The wave intersection later
// compares against this very address, so the range must not be copied on the way.
PKSDATARANGE pcmRanges[] = {&pcmRange.DataRange};
PKSDATARANGE midiRanges[] = {&midiRange.DataRange};
PKSDATARANGE midiBusRanges[] = {&midiBusRange};

// Builds a pin with a single data range. The descriptor keeps the pointers it is given, so ranges
// must point to an array that lives as long as the filter, here a global.
PCPIN_DESCRIPTOR MakePin(PKSDATARANGE* ranges, KSPIN_DATAFLOW flow, KSPIN_COMMUNICATION comm) {
    PCPIN_DESCRIPTOR p{};
    // A streaming pin allows one instance per filter and in total; a bridge pin, which connects to
    // hardware and not to a client, allows none.
    p.MaxGlobalInstanceCount = p.MaxFilterInstanceCount = comm == KSPIN_COMMUNICATION_SINK ? 1 : 0;
    p.KsPinDescriptor.DataRangesCount = 1;
    p.KsPinDescriptor.DataRanges = ranges;
    p.KsPinDescriptor.DataFlow = flow;
    p.KsPinDescriptor.Communication = comm;
    p.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
    return p;
}

// Wave: 0 render bridge, 1 render stream, 2 capture stream. MIDI: 0 render stream, 1 bridge, 2 capture.
PCPIN_DESCRIPTOR wavePins[] = {MakePin(analogRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE),
                               MakePin(pcmRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK),
                               MakePin(pcmRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK)};
// The position in the array is the pin number that clients pass to Open and that reaches
// NewStream, so reordering entries changes what the tests open.
PCPIN_DESCRIPTOR midiPins[] = {MakePin(midiRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK),
                               MakePin(midiBusRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE),
                               MakePin(midiRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK)};
PCPIN_DESCRIPTOR topoPins[] = {MakePin(analogRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE)};

// Wraps a pin array in a filter description without nodes or connections. PinSize and NodeSize
// tell the reader the stride between entries. The count must equal the array's length, as nothing
// here checks it.
PCFILTER_DESCRIPTOR Filter(PCPIN_DESCRIPTOR* pins, ULONG count) {
    PCFILTER_DESCRIPTOR f{};
    f.PinSize = sizeof(PCPIN_DESCRIPTOR);
    f.PinCount = count;
    f.Pins = pins;
    f.NodeSize = sizeof(PCNODE_DESCRIPTOR);
    return f;
}
// The descriptions are globals because GetDescription hands out their address and keeps no copy.
PCFILTER_DESCRIPTOR waveFilter = Filter(wavePins, 3);
PCFILTER_DESCRIPTOR midiFilter = Filter(midiPins, 3);
PCFILTER_DESCRIPTOR topoFilter = Filter(topoPins, 1);

// A wave stream that is its own DMA channel over a small buffer, with a position the test sets.
class TestWaveStream : public IMiniportWaveCyclicStream, public IDmaChannel, public CUnknown {
  public:
    // The outer unknown is passed on to CUnknown, so a non-null one would take over the reference
    // count. A new object starts with a count of zero, and its creator must add the first
    // reference.
    explicit TestWaveStream(PUNKNOWN outer) : CUnknown(outer) {
        live++;
        buf = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kBuffer, kTag));
        // A fill other than zero makes untouched bytes visible: the render test finds zeros after
        // the data only if the port really wrote silence there.
        memset(buf, 0xEE, kBuffer);  // not cleared, as an endpoint buffer
    }
    ~TestWaveStream() override {
        ExFreePool(buf);
        Log("stream gone");
        live--;
    }
    DECLARE_STD_UNKNOWN()
    NTSTATUS SetFormat(PKSDATAFORMAT) override {
        Log("SetFormat");
        return formatAnswer;
    }
    // The answers differ from the requested 10 on purpose: the client must report an interval of 2
    // and a framing size of 384, which shows that the port took the stream's values and not its
    // own request.
    ULONG SetNotificationFreq(ULONG interval, PULONG framing) override {
        Log("SetNotificationFreq " + std::to_string(interval));
        *framing = 384;
        return 2;
    }
    // States are logged as numbers: 0 is stop, 1 acquire, 2 pause and 3 run. The port must call
    // this at PASSIVE_LEVEL.
    NTSTATUS SetState(KSSTATE s) override {
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        Log("SetState " + std::to_string(s));
        // Running restarts the position, so a test must set its own position after the step to
        // RUN; one set before would be lost.
        if (s == KSSTATE_RUN) position = 0;
        return STATUS_SUCCESS;
    }
    // Position reads belong to the deferred service, which runs at DISPATCH_LEVEL after Notify has
    // returned; both conditions are checked here.
    NTSTATUS GetPosition(PULONG p) override {
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        EXPECT_FALSE(inNotify);
        *p = position;
        return STATUS_SUCCESS;
    }
    NTSTATUS NormalizePhysicalPosition(PLONGLONG) override { return STATUS_SUCCESS; }
    // Records offset and length relative to the buffer, so the sequence of fills can be compared
    // as text, for example "silence 10+6" for the last six of sixteen bytes.
    void Silence(PVOID b, ULONG n) override {
        Check(b, n);
        memset(b, 0, n);
        ops.push_back("silence " + std::to_string(Offset(b)) + "+" + std::to_string(n));
    }
    // The constructor already owns the buffer, so the port has no business allocating or freeing
    // it; either call fails the test.
    NTSTATUS AllocateBuffer(ULONG, PPHYSICAL_ADDRESS) override {
        ADD_FAILURE() << "AllocateBuffer";
        return STATUS_SUCCESS;
    }
    void FreeBuffer() override { ADD_FAILURE() << "FreeBuffer"; }
    ULONG TransferCount() override { return kBuffer; }
    ULONG MaximumBufferSize() override { return kBuffer; }
    ULONG AllocatedBufferSize() override { return kBuffer; }
    // Counted, as is SystemAddress, because the open test expects the port to ask once and then
    // work from the values it got.
    ULONG BufferSize() override {
        sizeReads++;
        return kBuffer;
    }
    // Setting the size is tolerated as long as it leaves the size unchanged.
    void SetBufferSize(ULONG n) override {
        EXPECT_EQ(n, kBuffer) << "SetBufferSize other than the allocated size";
    }
    PVOID SystemAddress() override {
        addressReads++;
        return buf;
    }
    // There is no real DMA behind the stream, so the virtual address stands in for the physical
    // one.
    PHYSICAL_ADDRESS PhysicalAddress() override {
        PHYSICAL_ADDRESS a;
        a.QuadPart = reinterpret_cast<LONGLONG>(buf);
        return a;
    }
    PADAPTER_OBJECT GetAdapterObject() override { return nullptr; }
    // The DMA buffer is the destination here and the source in CopyFrom, so each checks and logs
    // the side that lies in the buffer.
    void CopyTo(PVOID dst, PVOID src, ULONG n) override {
        Check(dst, n);
        memcpy(dst, src, n);
        ops.push_back("to " + std::to_string(Offset(dst)) + "+" + std::to_string(n));
    }
    void CopyFrom(PVOID dst, PVOID src, ULONG n) override {
        Check(src, n);
        memcpy(dst, src, n);
        ops.push_back("from " + std::to_string(Offset(src)) + "+" + std::to_string(n));
    }

    PUCHAR buf;
    // Play or capture offset in bytes, moved by hand by the tests.
    ULONG position = 0;
    int sizeReads = 0, addressReads = 0;
    NTSTATUS formatAnswer = STATUS_SUCCESS;
    std::vector<std::string> ops;

  private:
    size_t Offset(PVOID p) const { return static_cast<PUCHAR>(p) - buf; }
    // The end may touch the buffer's end but not pass it: offset 12 with 4 bytes ends at 16 and is
    // accepted, while 12 with 5 is reported.
    void Check(PVOID p, ULONG n) const {
        EXPECT_GE(static_cast<PUCHAR>(p), buf);
        EXPECT_LE(static_cast<PUCHAR>(p) + n, buf + kBuffer) << "a copy beyond the buffer";
    }
};

// IUnknown is answered through the stream interface, because the class inherits IUnknown by two
// paths and a direct cast would be ambiguous. A miss clears the output and returns
// STATUS_INVALID_PARAMETER, the answer the ports give too.
NTSTATUS TestWaveStream::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniportWaveCyclicStream))
        return Answer(this, static_cast<IMiniportWaveCyclicStream*>(this), out);
    if (IsEqualGUID(iid, IID_IDmaChannel)) return Answer(this, static_cast<IDmaChannel*>(this), out);
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// What every test miniport shares: the port, adapter and service group it was given, and its answers.
struct MiniportState {
    PUNKNOWN adapter = nullptr;
    // Starts as a non-null marker, so finding null later proves that Init ran and passed on the
    // null list given to the port.
    PRESOURCELIST resources = reinterpret_cast<PRESOURCELIST>(1);
    PUNKNOWN port = nullptr;
    PSERVICEGROUP group = nullptr;
    NTSTATUS initAnswer = STATUS_SUCCESS;
    // Drops what the miniport holds and clears the pointers, so a second call does nothing. The
    // adapter is left alone because Init stores it without taking a reference.
    void Release() {
        if (port) port->Release();
        if (group) group->Release();
        port = nullptr;
        group = nullptr;
    }
};

class TestWave : public IMiniportWaveCyclic, public CUnknown {
  public:
    TestWave() : CUnknown(nullptr) { live++; }
    // The miniport and its port hold references on each other. The cycle ends when the port lets
    // go of the miniport, whose destructor then returns the port and group references.
    ~TestWave() override {
        s.Release();
        Log("wave miniport gone");
        live--;
    }
    DECLARE_STD_UNKNOWN()
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* d) override {
        Log("GetDescription");
        *d = &waveFilter;
        return STATUS_SUCCESS;
    }
    // Follows the two-call pattern: a length of zero asks for the size and gets 104 with
    // STATUS_BUFFER_OVERFLOW, then a second call with 104 bytes receives the format. A length in
    // between, such as 64, is refused before anything is written.
    NTSTATUS DataRangeIntersection(ULONG pin, PKSDATARANGE client, PKSDATARANGE mine, ULONG length,
                                   PVOID result, PULONG resultLength) override {
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        // Compares addresses, not contents: the port must hand in the range from the pin's own
        // descriptor.
        EXPECT_EQ(mine, &pcmRange.DataRange);
        Log("intersect " + std::to_string(pin) + " " + std::to_string(length));
        if (length == 0) {
            *resultLength = 104;
            return STATUS_BUFFER_OVERFLOW;
        }
        if (length < 104) return STATUS_BUFFER_TOO_SMALL;
        auto* f = static_cast<KSDATAFORMAT_WAVEFORMATEXTENSIBLE*>(result);
        f->DataFormat = *mine;
        // The copied range carries the size of KSDATARANGE_AUDIO, so the size is replaced by that
        // of the format: 64 bytes of KSDATAFORMAT plus 40 of WAVEFORMATEXTENSIBLE make 104.
        f->DataFormat.FormatSize = 104;
        f->WaveFormatExt.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        f->WaveFormatExt.Format.nChannels = 2;
        f->WaveFormatExt.Format.wBitsPerSample = 32;
        // Taken from the client's range and not from the pin's, so the resulting format shows
        // which range the port passed as the client's.
        f->WaveFormatExt.Samples.wValidBitsPerSample =
            static_cast<USHORT>(reinterpret_cast<PKSDATARANGE_AUDIO>(client)->MaximumBitsPerSample);
        *resultLength = overstate ? 200 : 104;
        return STATUS_SUCCESS;
    }
    // Keeps the port with a reference and creates the group that each stream of this miniport
    // shares. If the group cannot be created, that status wins over the answer the test
    // configured.
    NTSTATUS Init(PUNKNOWN adapter, PRESOURCELIST list, PPORTWAVECYCLIC port) override {
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        Log("Init");
        s.adapter = adapter;
        s.resources = list;
        s.port = port;
        port->AddRef();
        NTSTATUS st = PcNewServiceGroup(&s.group, nullptr);
        return NT_SUCCESS(st) ? s.initAnswer : st;
    }
    NTSTATUS NewStream(PMINIPORTWAVECYCLICSTREAM* stream, PUNKNOWN outer, POOL_TYPE pool, ULONG pin,
                       BOOLEAN capture, PKSDATAFORMAT format, PDMACHANNEL* dma,
                       PSERVICEGROUP* group) override {
        // Logging the arguments lets a test compare the whole call as one string; the pool type
        // prints as 0 for NonPagedPool.
        Log("NewStream " + std::to_string(pin) + (capture ? " capture" : " render") + " pool " +
            std::to_string(pool) + " size " + std::to_string(format->FormatSize));
        outerSeen = outer;
        // Refuses before anything is created, so the caller gets no object it would have to
        // release.
        if (streamAnswer != STATUS_SUCCESS) return streamAnswer;
        auto* st = new (NonPagedPool, kTag) TestWaveStream(outer);
        // One object serves as stream and as DMA channel. It is handed out twice, with one
        // reference for each pointer, so the pin must release both before the stream goes.
        st->AddRef();
        *stream = st;
        st->AddRef();
        *dma = st;
        // The caller gets its own reference on the group, apart from the one the miniport keeps
        // until its destructor.
        s.group->AddRef();
        *group = s.group;
        (capture ? captureStream : renderStream) = st;
        return STATUS_SUCCESS;
    }
    MiniportState s;
    NTSTATUS streamAnswer = STATUS_SUCCESS;
    bool overstate = false;  // the intersection claims more bytes than it was given
    PUNKNOWN outerSeen = nullptr;
    // Plain pointers without a reference: they are good only while the pin is open and are not
    // cleared when the stream goes.
    TestWaveStream* renderStream = nullptr;
    TestWaveStream* captureStream = nullptr;
};

// Only the query for the specific miniport interface is logged, which lets a test see that the
// port asks for it before calling Init.
NTSTATUS TestWave::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (IsEqualGUID(iid, IID_IMiniportWaveCyclic)) Log("QI IMiniportWaveCyclic");
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) ||
        IsEqualGUID(iid, IID_IMiniportWaveCyclic))
        return Answer(this, static_cast<IMiniportWaveCyclic*>(this), out);
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// Unlike the other two miniports it keeps neither port nor group, so those members of its state
// stay null and its destructor has nothing to release.
class TestTopology : public IMiniportTopology, public CUnknown {
  public:
    TestTopology() : CUnknown(nullptr) { live++; }
    ~TestTopology() override {
        s.Release();
        Log("topology miniport gone");
        live--;
    }
    DECLARE_STD_UNKNOWN()
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* d) override {
        Log("GetDescription");
        *d = &topoFilter;
        return STATUS_SUCCESS;
    }
    NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS Init(PUNKNOWN adapter, PRESOURCELIST list, PPORTTOPOLOGY port) override {
        Log("Init");
        s.adapter = adapter;
        s.resources = list;
        EXPECT_NE(port, nullptr);
        return s.initAnswer;
    }
    MiniportState s;
};

NTSTATUS TestTopology::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (IsEqualGUID(iid, IID_IMiniportTopology)) Log("QI IMiniportTopology");
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) ||
        IsEqualGUID(iid, IID_IMiniportTopology))
        return Answer(this, static_cast<IMiniportTopology*>(this), out);
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// Two byte queues driven by the test: Read drains input, and Write fills output as far as room
// allows. It has no outer unknown and no buffer of its own.
class TestMidiStream : public IMiniportMidiStream, public CUnknown {
  public:
    explicit TestMidiStream(bool capture) : CUnknown(nullptr), capture_(capture) { live++; }
    ~TestMidiStream() override {
        Log(std::string(capture_ ? "capture" : "render") + " midi stream gone");
        live--;
    }
    DECLARE_STD_UNKNOWN()
    NTSTATUS SetFormat(PKSDATAFORMAT) override { return STATUS_SUCCESS; }
    NTSTATUS SetState(KSSTATE st) override {
        Log("midi SetState " + std::to_string(st));
        return STATUS_SUCCESS;
    }
    // Delivers up to n bytes and removes them from the queue. An empty queue is no error: it
    // answers success with zero bytes, which tells the port to stop reading.
    NTSTATUS Read(PVOID b, ULONG n, PULONG got) override {
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        EXPECT_FALSE(inNotify) << "Read inside Notify";
        reads++;
        ULONG i = 0;
        for (; i < n && !input.empty(); i++) {
            static_cast<PUCHAR>(b)[i] = input.front();
            input.pop_front();
        }
        *got = i;
        return STATUS_SUCCESS;
    }
    // Accepts what fits and still reports success; the caller has to look at the written count.
    // With room for 2, a write of 5 bytes takes 2 and leaves room at 0, so the next write takes
    // none.
    NTSTATUS Write(PVOID b, ULONG n, PULONG written) override {
        writes++;
        ULONG take = std::min(n, room);
        room -= take;
        output.insert(output.end(), static_cast<PUCHAR>(b), static_cast<PUCHAR>(b) + take);
        *written = take;
        return STATUS_SUCCESS;
    }
    std::deque<UCHAR> input;
    std::vector<UCHAR> output;
    // Large enough that writes succeed in full unless a test lowers it.
    ULONG room = 1000;
    int reads = 0;
    int writes = 0;

  private:
    bool capture_;
};

NTSTATUS TestMidiStream::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniportMidiStream))
        return Answer(this, static_cast<IMiniportMidiStream*>(this), out);
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
}

class TestMidi : public IMiniportMidi, public CUnknown {
  public:
    TestMidi() : CUnknown(nullptr) { live++; }
    ~TestMidi() override {
        s.Release();
        Log("midi miniport gone");
        live--;
    }
    DECLARE_STD_UNKNOWN()
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* d) override {
        Log("GetDescription");
        *d = &midiFilter;
        return STATUS_SUCCESS;
    }
    NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    // The output group is cleared first, so each failing return leaves the caller with null and
    // not with a stray pointer.
    NTSTATUS Init(PUNKNOWN adapter, PRESOURCELIST list, PPORTMIDI port, PSERVICEGROUP* group) override {
        Log("Init");
        s.adapter = adapter;
        s.resources = list;
        s.port = port;
        port->AddRef();
        *group = nullptr;
        NTSTATUS st = PcNewServiceGroup(&s.group, nullptr);
        if (!NT_SUCCESS(st)) return st;
        // Registered before the configured failure is returned, so the failure test also covers a
        // port that already holds the group and must give it back.
        port->RegisterServiceGroup(s.group);
        if (!NT_SUCCESS(s.initAnswer)) return s.initAnswer;
        s.group->AddRef();
        *group = s.group;
        return STATUS_SUCCESS;
    }
    // Counts how often the port passes a service on to the miniport; two notifications merged into
    // one service count once.
    void Service() override { services++; }
    NTSTATUS NewStream(PMINIPORTMIDISTREAM* stream, PUNKNOWN, POOL_TYPE, ULONG pin, BOOLEAN capture,
                       PKSDATAFORMAT format, PSERVICEGROUP* group) override {
        Log("NewStream " + std::to_string(pin) + (capture ? " capture" : " render") + " size " +
            std::to_string(format->FormatSize));
        EXPECT_TRUE(IsEqualGUID(format->SubFormat, KSDATAFORMAT_SUBTYPE_MIDI));
        auto* st = new (NonPagedPool, kTag) TestMidiStream(capture);
        st->AddRef();
        *stream = st;
        *group = nullptr;
        // Just the capture stream gets the service group, with a reference for the caller. A
        // render stream has none, so its retries cannot depend on a notification.
        if (capture) {
            s.group->AddRef();
            *group = s.group;
            captureStream = st;
        } else {
            renderStream = st;
        }
        return STATUS_SUCCESS;
    }
    MiniportState s;
    int services = 0;
    TestMidiStream* captureStream = nullptr;
    TestMidiStream* renderStream = nullptr;
};

NTSTATUS TestMidi::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (IsEqualGUID(iid, IID_IMiniportMidi)) Log("QI IMiniportMidi");
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) ||
        IsEqualGUID(iid, IID_IMiniportMidi))
        return Answer(this, static_cast<IMiniportMidi*>(this), out);
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// The driver's adapter object as the miniports get it.
class TestAdapter : public IUnknown, public CUnknown {
  public:
    TestAdapter() : CUnknown(nullptr) {}
    ~TestAdapter() override = default;
    DECLARE_STD_UNKNOWN()
};

// Adds no interface of its own; the definition is needed because DECLARE_STD_UNKNOWN declares this
// method in the class.
NTSTATUS TestAdapter::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    return CUnknown::NonDelegatingQueryInterface(iid, out);
}

// ---------------------------------------------------------------------------------------------------------
// Fixture: an adapter device whose start installs one filter of each kind, as the driver does.

class Ports : public simtest::MachineTest {
  public:
    // The driver callbacks are plain functions without a context argument, so they reach the
    // fixture through this pointer. It is set first in SetUp and cleared last in TearDown.
    static inline Ports* self = nullptr;

    static NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
        return PcAddAdapterDevice(driver, pdo, Start, 14, 544);
    }
    // Creates the port, Inits it with the miniport, registers it, keeps the port's IUnknown when asked.
    static NTSTATUS Install(PDEVICE_OBJECT fdo, const wchar_t* name, REFCLSID clsid, PUNKNOWN miniport,
                            bool keep) {
        PPORT port = nullptr;
        NTSTATUS st = PcNewPort(&port, clsid);
        if (!NT_SUCCESS(st)) return st;
        // No IRP and no resource list are passed; the null list is what the miniports are expected
        // to see in Init.
        st = port->Init(fdo, nullptr, miniport, self->adapter, nullptr);
        if (NT_SUCCESS(st)) st = PcRegisterSubdevice(fdo, const_cast<PWSTR>(name), port);
        // Drops the creator's reference whether Init worked or not. From here on just the port can
        // keep the miniport alive, so a miniport whose Init failed is destroyed during the start.
        miniport->Release();
        // Takes a second reference that outlives this function, as a driver does that wants to use
        // its port later. The unload routine gives it back.
        if (NT_SUCCESS(st) && keep) {
            PUNKNOWN u = nullptr;
            EXPECT_EQ(port->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(&u)), STATUS_SUCCESS);
            self->kept.push_back(u);
        }
        port->Release();
        return st;
    }
    // Creates new miniports on each start and overwrites the fixture's pointers, so after a stop
    // and restart they refer to the new set.
    static NTSTATUS Start(PDEVICE_OBJECT fdo, PIRP, PRESOURCELIST) {
        self->fdo = fdo;
        self->wave = new (NonPagedPool, kTag) TestWave();
        self->topo = new (NonPagedPool, kTag) TestTopology();
        self->midi = new (NonPagedPool, kTag) TestMidi();
        // New objects have a count of zero. This adds the creator's reference, which Install
        // releases; without it the first release inside the port could destroy a miniport still in
        // use.
        for (CUnknown* u : {static_cast<CUnknown*>(self->wave), static_cast<CUnknown*>(self->topo),
                            static_cast<CUnknown*>(self->midi)})
            u->NonDelegatingAddRef();
        // The order MIDI, topology, wave is relied on by the expected logs and by the injected
        // group failure, where the second group created is the wave miniport's.
        NTSTATUS st =
            Install(fdo, L"Midi1-1", CLSID_PortMidi, static_cast<IMiniportMidi*>(self->midi), false);
        if (NT_SUCCESS(st))
            st = Install(fdo, L"Topology", CLSID_PortTopology, static_cast<IMiniportTopology*>(self->topo),
                         true);
        if (NT_SUCCESS(st))
            st = Install(fdo, L"Wave1-1", CLSID_PortWaveCyclic, static_cast<IMiniportWaveCyclic*>(self->wave),
                         true);
        return st;
    }

    // Sets up the driver and the device object but does not start the device; a test calls Plug
    // when it wants the filters.
    void SetUp() override {
        self = this;
        live = 0;
        inNotify = false;
        gLog = &log;
        adapter = new (NonPagedPool, kTag) TestAdapter();
        adapter->NonDelegatingAddRef();
        driver.entry = [](PDRIVER_OBJECT d) { return PcInitializeAdapterDriver(d, nullptr, AddDevice); };
        // The driver lets go of the port references it kept when it unloads, after the removal.
        driver.unload = [](PDRIVER_OBJECT) {
            // Runs after a removal. A restart adds further entries to kept, so the loop releases
            // the ports of each start.
            for (PUNKNOWN u : self->kept) u->Release();
            self->kept.clear();
            self->ReleaseAdapter();
        };
        sim::Pnp pnp(m());
        pnp.AddService({"TestDrv",
                        TestDriver::Entry,
                        "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TestDrv",
                        {"TEST\\DEVICE"}});
        pdo = pnp.CreatePdo(bus, "testbus", "TEST\\DEVICE");
    }
    // The adapter may already be gone if the driver was unloaded. The log is detached after the
    // machine is torn down, because objects destroyed there still write to it.
    void TearDown() override {
        ReleaseAdapter();
        MachineTest::TearDown();
        gLog = nullptr;
        self = nullptr;
    }
    // Called from both unload and TearDown; clearing the pointer makes the second call harmless.
    void ReleaseAdapter() {
        if (adapter) adapter->NonDelegatingRelease();
        adapter = nullptr;
    }
    NTSTATUS Plug() {
        sim::Pnp pnp(m());
        return pnp.Plug(pdo);
    }
    // Waits until the removal has finished, so that a test can check releases and the unload right
    // after it.
    void Remove() {
        sim::Pnp pnp(m());
        pnp.Gone(pdo);
        pnp.WaitIdle();
    }
    // The registered port's own interface, with a reference.
    template <class T>
    T* PortOf(CUnknown* miniport, REFIID iid) {
        // Works through the port pointer saved in Init, so the miniport must be one that keeps it,
        // as the wave and MIDI miniports do. The caller releases the result.
        auto* s = miniport == wave ? &wave->s : miniport == midi ? &midi->s : &topo->s;
        T* face = nullptr;
        EXPECT_EQ(s->port->QueryInterface(iid, reinterpret_cast<PVOID*>(&face)), STATUS_SUCCESS);
        return face;
    }
    // Notify as the driver does: at DISPATCH_LEVEL with a spin lock of its own held.
    template <class P>
    void NotifyAtDispatch(P* port, PSERVICEGROUP group) {
        // Taking the lock raises the thread to DISPATCH_LEVEL. Holding it across Notify mirrors a
        // driver that notifies from inside its own locked section, so a port that called back at
        // once would do so under that lock.
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        inNotify = true;
        port->Notify(group);
        inNotify = false;
        KeReleaseSpinLock(&lock, old);
    }

    TestDriver driver;
    TestBus bus;
    PDEVICE_OBJECT pdo = nullptr, fdo = nullptr;
    TestAdapter* adapter = nullptr;
    TestWave* wave = nullptr;
    TestTopology* topo = nullptr;
    TestMidi* midi = nullptr;
    std::vector<PUNKNOWN> kept;
    std::vector<std::string> log;
};

// Picks the lines that begin with the prefix, keeping their order; rfind with position 0 tests
// only the start of the string.
std::vector<std::string> Select(const std::vector<std::string>& log, std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& l : log)
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

// ---------------------------------------------------------------------------------------------------------

TEST_F(Ports, EachPortQueriesItsMiniportInitsItAndTakesItsDescriptionOnce) {
    m().calls().Select({"PcNewPort", "IPort::Init", "PcRegisterSubdevice"});
    ASSERT_EQ(Plug(), STATUS_SUCCESS);
    EXPECT_EQ(log, (std::vector<std::string>{"QI IMiniportMidi", "Init", "GetDescription",
                                             "QI IMiniportTopology", "Init", "GetDescription",
                                             "QI IMiniportWaveCyclic", "Init", "GetDescription"}));
    EXPECT_EQ(m().calls().Entries(),
              (std::vector<std::string>{
                  "PcNewPort(Midi = 0x00000000)", "IPort::Init(Midi = 0x00000000)",
                  "PcRegisterSubdevice(Midi1-1 = 0x00000000)", "PcNewPort(Topology = 0x00000000)",
                  "IPort::Init(Topology = 0x00000000)", "PcRegisterSubdevice(Topology = 0x00000000)",
                  "PcNewPort(WaveCyclic = 0x00000000)", "IPort::Init(WaveCyclic = 0x00000000)",
                  "PcRegisterSubdevice(Wave1-1 = 0x00000000)"}));
    // The adapter's unknown reaches every miniport unchanged, with the resource list the port was given.
    for (MiniportState* s : {&wave->s, &topo->s, &midi->s}) {
        EXPECT_EQ(s->adapter, static_cast<PUNKNOWN>(adapter));
        EXPECT_EQ(s->resources, nullptr);
    }
    // The wave and MIDI miniports got their port's own interface.
    auto* wp = PortOf<IPortWaveCyclic>(wave, IID_IPortWaveCyclic);
    // Equal addresses show that Init received the same interface that a query on the port returns.
    EXPECT_EQ(wave->s.port, static_cast<PUNKNOWN>(wp));
    auto* mp = PortOf<IPortMidi>(midi, IID_IPortMidi);
    EXPECT_EQ(midi->s.port, static_cast<PUNKNOWN>(mp));
    wp->Release();
    mp->Release();
    EXPECT_EQ(sim::PortClass(m()).Subdevices(fdo),
              (std::vector<std::string>{"Midi1-1", "Topology", "Wave1-1"}));
}

TEST_F(Ports, PortsAnswerTheirOwnInterfacesOnly) {
    struct Case {
        const GUID* clsid;
        const GUID* own;
        const GUID* foreign;
    };
    for (Case c : {Case{&CLSID_PortWaveCyclic, &IID_IPortWaveCyclic, &IID_IPortMidi},
                   Case{&CLSID_PortTopology, &IID_IPortTopology, &IID_IPortWaveCyclic},
                   Case{&CLSID_PortMidi, &IID_IPortMidi, &IID_IPortTopology}}) {
        PPORT port = nullptr;
        ASSERT_EQ(PcNewPort(&port, *c.clsid), STATUS_SUCCESS);
        for (const GUID* iid : {&IID_IUnknown, &IID_IPort, c.own}) {
            PUNKNOWN u = nullptr;
            EXPECT_EQ(port->QueryInterface(*iid, reinterpret_cast<PVOID*>(&u)), STATUS_SUCCESS);
            ASSERT_NE(u, nullptr);
            // The count falls back to 1, the creator's reference, so each successful query added
            // exactly one.
            EXPECT_EQ(u->Release(), 1u);
        }
        // Starts as a non-null marker so that the null check proves the failed query cleared the
        // output.
        PUNKNOWN u = reinterpret_cast<PUNKNOWN>(1);
        for (const GUID* iid : {c.foreign, &IID_IMiniport, &IID_IServiceSink}) {
            EXPECT_EQ(port->QueryInterface(*iid, reinterpret_cast<PVOID*>(&u)), STATUS_INVALID_PARAMETER);
            EXPECT_EQ(u, nullptr);
        }
        EXPECT_EQ(port->Release(), 0u);
    }
    PPORT port = reinterpret_cast<PPORT>(1);
    // An interface id is not a port class. The pointer again starts non-null to show that the
    // failure clears it.
    EXPECT_EQ(PcNewPort(&port, IID_IPort), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(port, nullptr);
    PMINIPORT mini = reinterpret_cast<PMINIPORT>(1);
    EXPECT_EQ(PcNewMiniport(&mini, CLSID_PortWaveCyclic), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(mini, nullptr);
}

TEST_F(Ports, InjectedFailuresOfPortsAndServiceGroups) {
    PPORT port = nullptr;
    m().faults().FailNth("PcNewPort", 1);
    EXPECT_EQ(PcNewPort(&port, CLSID_PortTopology), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(port, nullptr);
    PSERVICEGROUP group = nullptr;
    // The count starts from here: the next group request is the one that fails.
    m().faults().FailNth("PcNewServiceGroup", 1);
    EXPECT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(group, nullptr);
    // A start whose wave miniport cannot get its group fails, and the wave miniport is gone at once.
    m().faults().FailNth("PcNewServiceGroup", 2);
    // The MIDI miniport is installed first and gets its group; the wave miniport's request is the
    // second, and its status travels back through Init and Start to the plug.
    EXPECT_EQ(Plug(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Select(log, "wave miniport gone").size(), 1u);
}

// A miniport whose Init fails is released by the port with everything it registered; Init's status comes
// back. Table: each kind.
TEST_F(Ports, AFailedMiniportInitIsReleasedAndItsStatusReturned) {
    for (int kind = 0; kind < 3; kind++) {
        log.clear();
        CUnknown* mini;
        PUNKNOWN face;
        const GUID* clsid;
        if (kind == 0) {
            auto* w = new (NonPagedPool, kTag) TestWave();
            w->s.initAnswer = STATUS_DEVICE_NOT_READY;
            mini = w, face = static_cast<IMiniportWaveCyclic*>(w), clsid = &CLSID_PortWaveCyclic;
        } else if (kind == 1) {
            auto* t = new (NonPagedPool, kTag) TestTopology();
            t->s.initAnswer = STATUS_DEVICE_NOT_READY;
            mini = t, face = static_cast<IMiniportTopology*>(t), clsid = &CLSID_PortTopology;
        } else {
            auto* md = new (NonPagedPool, kTag) TestMidi();
            md->s.initAnswer = STATUS_DEVICE_NOT_READY;
            mini = md, face = static_cast<IMiniportMidi*>(md), clsid = &CLSID_PortMidi;
        }
        // Stands for the reference the driver holds as the creator.
        mini->NonDelegatingAddRef();
        PPORT port = nullptr;
        ASSERT_EQ(PcNewPort(&port, *clsid), STATUS_SUCCESS);
        EXPECT_EQ(port->Init(nullptr, nullptr, face, adapter, nullptr), STATUS_DEVICE_NOT_READY) << kind;
        face->Release();
        // Once the creator's reference is gone nothing is alive, so the port kept none of its own
        // after the failed Init.
        EXPECT_EQ(live, 0) << kind;
        // The miniport's references on the port went with it: the creator's reference is the last.
        EXPECT_EQ(port->Release(), 0u) << kind;
        // Covers the group as well, which for the MIDI kind had already been registered with the
        // port.
        EXPECT_EQ(m().PoolBytesInUse(kGroupTag), 0u) << kind;
    }
}

TEST_F(Ports, AWavePinOpensThroughTheIntersectionAndStepsItsStates) {
    ASSERT_EQ(Plug(), STATUS_SUCCESS);
    log.clear();
    sim::PinClient client;
    // The name is written in lower case although "Wave1-1" was registered: the lookup ignores
    // case.
    ASSERT_EQ(client.Open(fdo, "wave1-1", 1), STATUS_SUCCESS);
    // The order shows the opening sequence: ask for the format's size, fetch the format, create
    // the stream with it, then set the notification interval.
    EXPECT_EQ(log,
              (std::vector<std::string>{"intersect 1 0", "intersect 1 104",
                                        "NewStream 1 render pool 0 size 104", "SetNotificationFreq 10"}));
    // The client's range was the pin's own: 20 bits at most.
    auto fmt = client.Format();
    ASSERT_EQ(fmt.size(), 104u);
    EXPECT_EQ(reinterpret_cast<KSDATAFORMAT_WAVEFORMATEXTENSIBLE*>(fmt.data())
                  ->WaveFormatExt.Samples.wValidBitsPerSample,
              20);
    TestWaveStream* s = wave->renderStream;
    EXPECT_EQ(s->sizeReads, 1);
    EXPECT_EQ(s->addressReads, 1);
    EXPECT_EQ(client.BufferSize(), kBuffer);
    EXPECT_EQ(client.BufferAddress(), s->buf);
    EXPECT_EQ(client.NotificationInterval(), 2u);
    EXPECT_EQ(client.FramingSize(), 384u);

    log.clear();
    // The first call walks from stop through 1 and 2 to 3; the repeated one adds nothing. ACQUIRE
    // then walks back through 2 to 1, and Close adds the final 0, which gives the seven state
    // lines checked below.
    EXPECT_EQ(client.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(client.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(client.SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    EXPECT_EQ(client.State(), KSSTATE_ACQUIRE);
    client.Close();
    EXPECT_FALSE(client.IsOpen());
    EXPECT_EQ(log, (std::vector<std::string>{"SetState 1", "SetState 2", "SetState 3", "SetState 2",
                                             "SetState 1", "SetState 0", "stream gone"}));
    // A capture pin's stream is created for capture; a format given directly goes to NewStream as it is.
    log.clear();
    KSDATAFORMAT_WAVEFORMATEX pcm{};
    pcm.DataFormat = pcmRange.DataRange;
    // 64 bytes of KSDATAFORMAT plus 18 of WAVEFORMATEX. It is written out because the structure's
    // sizeof may include padding at the end.
    pcm.DataFormat.FormatSize = 82;
    ASSERT_EQ(client.Open(fdo, "Wave1-1", 2, &pcm.DataFormat), STATUS_SUCCESS);
    EXPECT_EQ(log,
              (std::vector<std::string>{"NewStream 2 capture pool 0 size 82", "SetNotificationFreq 10"}));
}

TEST_F(Ports, PinsThatCannotBeOpened) {
    ASSERT_EQ(Plug(), STATUS_SUCCESS);
    sim::PinClient client;
    struct Case {
        const char* filter;
        ULONG pin;
        NTSTATUS status;
    };
    // Bridge pins answer differently from a pin number past the end: pin 0 of the wave filter
    // exists but cannot be opened, while pin 3 is beyond the three pins described.
    for (Case c :
         {Case{"Wave1-2", 1, STATUS_OBJECT_NAME_NOT_FOUND}, Case{"Wave1-1", 0, STATUS_INVALID_DEVICE_REQUEST},
          Case{"Wave1-1", 3, STATUS_INVALID_PARAMETER}, Case{"Topology", 0, STATUS_INVALID_DEVICE_REQUEST},
          Case{"Midi1-1", 1, STATUS_INVALID_DEVICE_REQUEST}}) {
        EXPECT_EQ(client.Open(fdo, c.filter, c.pin), c.status) << c.filter << " " << c.pin;
        EXPECT_FALSE(client.IsOpen());
    }
    // A client range of another kind matches nothing; the miniport's refusal comes back as it is.
    KSDATARANGE other = midiBusRange;
    EXPECT_EQ(client.Open(fdo, "Wave1-1", 1, nullptr, &other), STATUS_NO_MATCH);
    wave->streamAnswer = STATUS_INSUFFICIENT_RESOURCES;
    EXPECT_EQ(client.Open(fdo, "Wave1-1", 1), STATUS_INSUFFICIENT_RESOURCES);
    // None of the refused opens left a stream behind.
    EXPECT_EQ(live, 3);  // the three miniports
}

TEST_F(Ports, FormatChangesGoToTheStreamAndAnOverstatedIntersectionIsAFault) {
    ASSERT_EQ(Plug(), STATUS_SUCCESS);
    sim::PinClient client;
    ASSERT_EQ(client.Open(fdo, "Wave1-1", 1), STATUS_SUCCESS);
    // The pin creates its stream without aggregation.
    EXPECT_EQ(wave->outerSeen, nullptr);
    KSDATAFORMAT_WAVEFORMATEX pcm{};
    pcm.DataFormat = pcmRange.DataRange;
    pcm.DataFormat.FormatSize = 82;
    wave->renderStream->formatAnswer = STATUS_INVALID_DEVICE_REQUEST;
    EXPECT_EQ(client.SetFormat(&pcm.DataFormat), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(client.Format().size(), 104u) << "a refused format replaced the pin's";
    wave->renderStream->formatAnswer = STATUS_SUCCESS;
    EXPECT_EQ(client.SetFormat(&pcm.DataFormat), STATUS_SUCCESS);
    EXPECT_EQ(client.Format().size(), 82u);
    client.Close();
    // Without an open pin there is no stream to ask, so the client itself refuses.
    EXPECT_EQ(client.SetFormat(&pcm.DataFormat), STATUS_INVALID_DEVICE_STATE);

    // The miniport now claims 200 bytes for a buffer of 104. The open must end before NewStream,
    // which the count of three live objects confirms.
    wave->overstate = true;
    EXPECT_EQ(client.Open(fdo, "Wave1-1", 1), STATUS_NO_MATCH);
    EXPECT_TRUE(Reported("portcls", "intersection wrote 200 bytes into a buffer of 104"));
    EXPECT_EQ(live, 3);
}

// A stop lets go of pins and miniports as a removal does; the device keeps its adapter device and a new
// start installs its filters again.
TEST_F(Ports, StopReleasesPinsAndMiniportsAndANewStartInstallsAgain) {
    ASSERT_EQ(Plug(), STATUS_SUCCESS);
    sim::PinClient client;
    ASSERT_EQ(client.Open(fdo, "Wave1-1", 2), STATUS_SUCCESS);
    ASSERT_EQ(client.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    sim::Pnp pnp(m());
    ASSERT_EQ(pnp.Stop(pdo), STATUS_SUCCESS);
    // The stop closed the pin although the client never did.
    EXPECT_FALSE(client.IsOpen());
    // The miniports are gone even though the fixture still holds references on two of the ports.
    EXPECT_EQ(live, 0);
    EXPECT_TRUE(sim::PortClass(m()).Subdevices(fdo).empty());
    EXPECT_EQ(client.Open(fdo, "Wave1-1", 2), STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(pnp.Start(pdo), STATUS_SUCCESS);
    EXPECT_EQ(live, 3);
    EXPECT_EQ(client.Open(fdo, "Wave1-1", 2), STATUS_SUCCESS);
}

// Notify only requests the service; the port reads the position and refills the render buffer from its
// write cursor up to the play position, wrapping at the buffer's end, later on the DPC context.
TEST_F(Ports, RenderFillsTheWholeBufferBeforeRunAndRefillsUpToThePlayPosition) {
    // The data is the sequence 1 to 40, so each byte in the buffer can be traced back to its place
    // in the client's stream.
    ASSERT_EQ(Plug(), STATUS_SUCCESS);
    sim::PinClient client;
    ASSERT_EQ(client.Open(fdo, "Wave1-1", 1), STATUS_SUCCESS);
    TestWaveStream* s = wave->renderStream;
    std::vector<uint8_t> app(40);
    for (size_t i = 0; i < app.size(); i++) app[i] = static_cast<uint8_t>(i + 1);
    client.Render(app.data(), 10);
    ASSERT_EQ(client.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    // Ten bytes of data, then silence, before RUN.
    EXPECT_EQ(s->ops, (std::vector<std::string>{"to 0+10", "silence 10+6"}));
    for (ULONG i = 0; i < kBuffer; i++) EXPECT_EQ(s->buf[i], i < 10 ? i + 1 : 0) << i;
    s->ops.clear();
    client.Render(app.data() + 10, 30);

    auto* port = PortOf<IPortWaveCyclic>(wave, IID_IPortWaveCyclic);
    // Set after RUN, because that step resets the position to 0. The port has filled the buffer
    // and its write cursor is back at 0, so 12 bytes have been played and can be refilled.
    s->position = 12;
    // Two notifications from one DPC: the service runs once, after it.
    InOneDpc([&] {
        NotifyAtDispatch(port, wave->s.group);
        NotifyAtDispatch(port, wave->s.group);
        EXPECT_TRUE(s->ops.empty());
    });
    // Both notifications were merged, and the service could not run before the DPC that requested
    // it had ended.
    EXPECT_EQ(client.Notifications(), 1u);
    EXPECT_EQ(s->ops, (std::vector<std::string>{"to 0+12"}));
    // Moving from 12 to 4 passes the end of the buffer: 4 bytes go to offsets 12 to 15 and 4 more
    // to offsets 0 to 3.
    s->position = 4;  // wrapped
    NotifyAtDispatch(port, wave->s.group);
    m().Settle();
    EXPECT_EQ(s->ops, (std::vector<std::string>{"to 0+12", "to 12+4", "to 0+4"}));
    EXPECT_EQ(client.Positions(), (std::vector<ULONG>{12, 4}));
    // 10 bytes before RUN, 12 in the first refill and 8 in the second make 30; the last ten given
    // to the client are still waiting.
    std::vector<uint8_t> expect(app.begin(), app.begin() + 30);
    EXPECT_EQ(client.Rendered(), expect);
    EXPECT_EQ(client.SilenceBytes(), 6u);
    port->Release();
}

TEST_F(Ports, CaptureCopiesFromTheLastPositionToTheNewOneWithWrap) {
    ASSERT_EQ(Plug(), STATUS_SUCCESS);
    sim::PinClient client;
    ASSERT_EQ(client.Open(fdo, "Wave1-1", 2), STATUS_SUCCESS);
    TestWaveStream* s = wave->captureStream;
    // Each byte names its offset, so a copy from the wrong place shows up in the captured data.
    for (ULONG i = 0; i < kBuffer; i++) s->buf[i] = static_cast<UCHAR>(0x40 + i);
    auto* port = PortOf<IPortWaveCyclic>(wave, IID_IPortWaveCyclic);
    // Not running: the service counts the notification and reads nothing.
    NotifyAtDispatch(port, wave->s.group);
    m().Settle();
    EXPECT_EQ(client.Notifications(), 1u);
    EXPECT_TRUE(client.Positions().empty());
    ASSERT_EQ(client.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_TRUE(s->ops.empty()) << "a capture buffer is not filled";
    // The position 10 yields bytes 0 to 9. The same position again yields nothing, since no
    // movement means no new data. Then 2 yields 10 to 15 followed by 0 and 1.
    for (ULONG pos : {10u, 10u, 2u}) {
        s->position = pos;
        NotifyAtDispatch(port, wave->s.group);
        m().Settle();
    }
    EXPECT_EQ(s->ops, (std::vector<std::string>{"from 0+10", "from 10+6", "from 0+2"}));
    std::vector<uint8_t> expect;
    // 10 + 6 + 2 bytes make 18, with the pattern starting over after sixteen.
    for (ULONG i = 0; i < 18; i++) expect.push_back(static_cast<uint8_t>(0x40 + i % kBuffer));
    EXPECT_EQ(client.Captured(), expect);
    port->Release();
}

TEST_F(Ports, APositionOutsideTheBufferIsAFaultOfTheStream) {
    ASSERT_EQ(Plug(), STATUS_SUCCESS);
    sim::PinClient client;
    ASSERT_EQ(client.Open(fdo, "Wave1-1", 2), STATUS_SUCCESS);
    ASSERT_EQ(client.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    // The first value outside the range, as offsets end at 15. Accepting it as 0 would hide a
    // stream that forgets to wrap.
    wave->captureStream->position = kBuffer;
    auto* port = PortOf<IPortWaveCyclic>(wave, IID_IPortWaveCyclic);
    NotifyAtDispatch(port, wave->s.group);
    m().Settle();
    EXPECT_TRUE(Reported("portcls", "GetPosition answered 16 for a buffer of 16 bytes"));
    EXPECT_TRUE(client.Captured().empty());
    port->Release();
}

TEST_F(Ports, MidiCaptureIsReadDryOnTheDeferredServiceAndNeverInsideNotify) {
    ASSERT_EQ(Plug(), STATUS_SUCCESS);
    sim::PinClient client;
    ASSERT_EQ(client.Open(fdo, "Midi1-1", 2), STATUS_SUCCESS);
    EXPECT_EQ(Select(log, "NewStream"), std::vector<std::string>{"NewStream 2 capture size 64"});
    ASSERT_EQ(client.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    TestMidiStream* s = midi->captureStream;
    for (int i = 0; i < 150; i++) s->input.push_back(static_cast<UCHAR>(i));
    auto* port = PortOf<IPortMidi>(midi, IID_IPortMidi);
    InOneDpc([&] {
        NotifyAtDispatch(port, midi->s.group);
        NotifyAtDispatch(port, nullptr);  // the registered group: merges
        // Both notifications have been given by now, yet nothing may be read until this DPC ends.
        EXPECT_EQ(s->reads, 0);
    });
    EXPECT_EQ(midi->services, 1);
    // Reading stops at a read that returns nothing, not at a short one, so the 22 bytes are
    // followed by a fourth call.
    EXPECT_EQ(s->reads, 4);  // 64 + 64 + 22 + the empty read
    auto got = client.Captured();
    ASSERT_EQ(got.size(), 150u);
    for (int i = 0; i < 150; i++) EXPECT_EQ(got[i], i);
    port->Release();
}

TEST_F(Ports, MidiRenderBytesThatFindNoRoomAreRetried) {
    ASSERT_EQ(Plug(), STATUS_SUCCESS);
    sim::PinClient client;
    ASSERT_EQ(client.Open(fdo, "Midi1-1", 0), STATUS_SUCCESS);
    TestMidiStream* s = midi->renderStream;
    s->room = 2;
    const UCHAR bytes[] = {0x90, 0x3C, 0x40, 0x80, 0x3C};
    // Bytes handed over before RUN are held back by the port.
    client.Render(bytes, sizeof(bytes));
    EXPECT_TRUE(s->output.empty()) << "written before RUN";
    ASSERT_EQ(client.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    // Room for 2 out of 5 bytes leaves 3 pending. They must be kept in order and not written
    // twice.
    EXPECT_EQ(s->output.size(), 2u);
    EXPECT_EQ(client.PendingBytes(), 3u);
    int writes = s->writes;
    // Times are in units of 100 ns, so this is 40 ms, long enough for at least two more attempts.
    m().RunFor(400000);  // retried at the timer's pace, still no room
    EXPECT_GE(s->writes, writes + 2);
    EXPECT_EQ(s->output.size(), 2u);
    s->room = 10;
    m().RunFor(400000);
    // The complete sequence appears once, so the retries neither lost nor repeated a byte.
    EXPECT_EQ(s->output, std::vector<UCHAR>(bytes, bytes + sizeof(bytes)));
    EXPECT_EQ(client.Rendered(), std::vector<uint8_t>(bytes, bytes + sizeof(bytes)));
    EXPECT_EQ(client.PendingBytes(), 0u);
    client.Close();
    EXPECT_EQ(Select(log, "midi SetState"),
              (std::vector<std::string>{"midi SetState 1", "midi SetState 2", "midi SetState 3",
                                        "midi SetState 2", "midi SetState 1", "midi SetState 0"}));
}

// At removal the library closes the open pins and releases every miniport with what its port holds, though
// the driver still holds its wave and topology ports; the streams and groups are gone before the bus sees
// the removal.
TEST_F(Ports, RemovalClosesPinsAndReleasesMiniportsWhateverThePortsCount) {
    ASSERT_EQ(Plug(), STATUS_SUCCESS);
    sim::PinClient render, capture, midiIn, midiOut;
    ASSERT_EQ(render.Open(fdo, "Wave1-1", 1), STATUS_SUCCESS);
    ASSERT_EQ(capture.Open(fdo, "Wave1-1", 2), STATUS_SUCCESS);
    ASSERT_EQ(midiIn.Open(fdo, "Midi1-1", 2), STATUS_SUCCESS);
    ASSERT_EQ(midiOut.Open(fdo, "Midi1-1", 0), STATUS_SUCCESS);
    ASSERT_EQ(render.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(midiIn.SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    // Three miniports and one stream for each of the four pins.
    EXPECT_EQ(live, 3 + 4);
    log.clear();
    bus.log.clear();
    // The bus logs the PnP requests it sees, so sharing its log shows the order of releases
    // relative to them.
    gLog = &bus.log;
    Remove();
    // Minor code 23 is the surprise removal and 2 the final remove. The filters are handled in the
    // order of registration, MIDI first. Pins that never left stop, such as the wave capture pin,
    // log no state change before their stream goes.
    EXPECT_EQ(bus.log,
              (std::vector<std::string>{
                  "pdo pnp 23",
                  // the pins: the render pin steps down from RUN
                  "midi SetState 1", "midi SetState 0", "capture midi stream gone", "render midi stream gone",
                  "SetState 2", "SetState 1", "SetState 0", "stream gone", "stream gone",
                  // the miniports
                  "midi miniport gone", "topology miniport gone", "wave miniport gone", "pdo pnp 2"}));
    for (auto* c : {&render, &capture, &midiIn, &midiOut}) {
        EXPECT_FALSE(c->IsOpen());
        EXPECT_EQ(c->SetState(KSSTATE_RUN), STATUS_INVALID_DEVICE_STATE);
    }
    EXPECT_EQ(live, 0);
    EXPECT_EQ(m().PoolBytesInUse(kGroupTag), 0u);
    // The unload released the kept ports and the adapter, which the empty test pool two lines on
    // depends on.
    EXPECT_EQ(driver.unloads, 1);
    EXPECT_EQ(m().PoolBytesInUse(kTag), 0u);
}

TEST_F(Ports, ClosingEveryPinGivesBackEveryReference) {
    ASSERT_EQ(Plug(), STATUS_SUCCESS);
    {
        // The clients close their pins when they go out of scope at the end of the block.
        sim::PinClient a, b;
        ASSERT_EQ(a.Open(fdo, "Wave1-1", 1), STATUS_SUCCESS);
        ASSERT_EQ(b.Open(fdo, "Midi1-1", 2), STATUS_SUCCESS);
        EXPECT_EQ(live, 5);
    }
    EXPECT_EQ(live, 3);
    // The miniports hold their groups and ports only: one reference of the group each.
    EXPECT_EQ(wave->s.group->AddRef(), 2u);
    EXPECT_EQ(wave->s.group->Release(), 1u);
    Remove();
    EXPECT_EQ(live, 0);
    EXPECT_EQ(m().PoolBytesInUse(kTag), 0u);
}

// ---------------------------------------------------------------------------------------------------------
// Service groups on their own

class Sink : public IServiceSink, public CUnknown {
  public:
    Sink() : CUnknown(nullptr) {}
    ~Sink() override = default;
    DECLARE_STD_UNKNOWN()
    void RequestService() override {
        // Group members are called at DISPATCH_LEVEL, so a member must not wait or touch paged
        // memory here.
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        times.push_back(KeQueryInterruptTime());
    }
    std::vector<ULONGLONG> times;
};

// Answers the plain unknown and the sink interface; a miss clears the output as in the other test
// objects.
NTSTATUS Sink::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IServiceSink))
        return Answer(this, static_cast<IServiceSink*>(this), out);
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
}

using ServiceGroups = simtest::MachineTest;

TEST_F(ServiceGroups, MembersAreServicedLaterAndDelayedServiceComesAtItsTime) {
    PSERVICEGROUP g = nullptr;
    ASSERT_EQ(PcNewServiceGroup(&g, nullptr), STATUS_SUCCESS);
    PSERVICEGROUP refused = reinterpret_cast<PSERVICEGROUP>(1);
    EXPECT_EQ(PcNewServiceGroup(&refused, g), STATUS_INVALID_PARAMETER);  // no aggregation
    EXPECT_EQ(refused, nullptr);
    auto* a = new (NonPagedPool, kTag) Sink();
    auto* b = new (NonPagedPool, kTag) Sink();
    // The creator's reference on each sink, released at the end of the test.
    a->AddRef();
    b->AddRef();
    EXPECT_EQ(g->AddMember(a), STATUS_SUCCESS);
    // Adding a member twice succeeds but changes nothing: it is serviced once below and holds a
    // single reference, or the final Release would not reach zero.
    EXPECT_EQ(g->AddMember(a), STATUS_SUCCESS);  // once only
    EXPECT_EQ(g->AddMember(b), STATUS_SUCCESS);
    InOneDpc([&] {
        g->RequestService();
        g->RequestService();
        EXPECT_TRUE(a->times.empty());
    });
    // Two requests from one DPC were merged into one service for each member.
    EXPECT_EQ(a->times.size(), 1u);
    EXPECT_EQ(b->times.size(), 1u);
    // Once removed, the second sink must see neither the delayed service nor any later one, so its
    // count stays at 1 to the end.
    g->RemoveMember(b);
    ULONGLONG start = KeQueryInterruptTime();
    // Prepares the group for delayed requests and has to come before the first of them.
    g->SupportDelayedService();
    // A negative time is relative to now, in units of 100 ns: 50000 of them are 5 ms.
    g->RequestDelayedService(static_cast<ULONGLONG>(-50000LL));  // 5 ms
    // After 4 ms the service must not have come; the next 20 ms are more than enough for it.
    m().RunFor(40000);
    EXPECT_EQ(a->times.size(), 1u);
    m().RunFor(200000);
    ASSERT_EQ(a->times.size(), 2u);
    EXPECT_GE(a->times[1] - start, 50000u);
    // Requested again and cancelled before its time, so the same 20 ms bring no further service.
    g->RequestDelayedService(static_cast<ULONGLONG>(-50000LL));
    g->CancelDelayedService();
    m().RunFor(200000);
    EXPECT_EQ(a->times.size(), 2u);
    EXPECT_EQ(b->times.size(), 1u);
    // The group held one reference on each member: after the group goes, the creators' are the last.
    EXPECT_EQ(g->Release(), 0u);
    EXPECT_EQ(a->Release(), 0u);
    EXPECT_EQ(b->Release(), 0u);
    EXPECT_EQ(m().PoolBytesInUse(kGroupTag), 0u);
}

}  // namespace
