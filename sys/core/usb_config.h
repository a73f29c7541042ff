// The device's USB configuration as the driver sees it: the streaming-interface summary, the descriptor
// walkers, the pipe binders that tie the engines' pipes to interfaces, and the topology line groups with the
// physical connections between the wave filters and the topology filter.
#pragma once

#include <wdm.h>
#include <usb.h>

class CDeviceCore;

// Interfaces the driver uses and the number of interface slots it keeps.
inline constexpr int kAudioOutInterface = 0;
inline constexpr int kAudioInInterface = 1;
inline constexpr int kMidiInterface = 2;
inline constexpr int kMaxInterfaces = 8;

// What the stream engine needs to know about the two streaming interfaces.
struct StreamInterfaceSummary {
    uint32_t combined;       // always 0: output and input are on interfaces 0 and 1, MIDI on 2
    uint32_t inputPresent;   // always 1
    uint32_t outputPresent;  // always 1
    uint32_t reserved0;
    uint8_t onAlternateSetting;   // 1: the setting with the streaming endpoint
    uint8_t offAlternateSetting;  // 0: the zero-bandwidth setting
    uint8_t reserved1;
    uint16_t outputPacketSize;  // wMaxPacketSize of interface 0, alternate 1, high-bandwidth bits included
    uint16_t inputPacketSize;   // the same for interface 1
};

// One streaming interface's format and endpoint, as found in the configuration descriptor.
struct StreamFormatInfo {
    uint32_t found;  // 1 only when the interface, its format and its endpoint were all found
    uint8_t formatType;
    uint8_t channels;
    uint8_t bitResolution;
    uint8_t rateCount;
    uint32_t sampleRate;  // the first tSamFreq, 24 bits
    uint8_t directionIn;
    uint32_t isochronous;
    uint16_t packetSize;
};

// Descriptor walkers over a configuration descriptor of `length` bytes. The cursor is a byte offset; the
// Find functions move it to what they found and return 1, or return 0.
int FindInterfaceDescriptor(const USB_CONFIGURATION_DESCRIPTOR* descriptor, ULONG length, ULONG* cursor,
                            int interfaceNumber, int alternateSetting);
int FindEndpointDescriptor(const USB_CONFIGURATION_DESCRIPTOR* descriptor, ULONG length, ULONG* cursor,
                           int interfaceNumber, int alternateSetting);
int FindFormatTypeDescriptor(const USB_CONFIGURATION_DESCRIPTOR* descriptor, ULONG length, ULONG* cursor,
                             int interfaceNumber, int alternateSetting);
int ReadStreamFormat(const USB_CONFIGURATION_DESCRIPTOR* descriptor, ULONG length, int interfaceNumber,
                     int alternateSetting, StreamFormatInfo* info);
void BuildStreamInterfaceSummary(StreamInterfaceSummary* summary,
                                 const USB_CONFIGURATION_DESCRIPTOR* descriptor, ULONG length);

// Binds one pipe of one interface of the core. The base class takes no pipe.
class CPipeBinder {
  public:
    virtual void TakePipe() {}

    // Selects the interface at `alternateSetting` when the core has no information for it yet, then takes
    // the pipe. Returns 1/0.
    int Bind(CDeviceCore* core, int interfaceNumber, int alternateSetting);
    int BindMidiOut(CDeviceCore* core) { return Bind(core, kMidiInterface, 0); }
    int BindMidiIn(CDeviceCore* core) { return Bind(core, kMidiInterface, 1); }
    int BindAudioOut(CDeviceCore* core) { return Bind(core, kAudioOutInterface, 0); }
    int BindAudioIn(CDeviceCore* core) { return Bind(core, kAudioInInterface, 0); }

    // Clears a halted pipe (URB_FUNCTION_RESET_PIPE). Returns 1 when the request and its URB succeeded.
    int ResetPipe();
    // Stack locations for the transfer IRPs of this pipe: the lower device's plus one.
    CCHAR GetIrpStackSize() const;
    PIRP AllocateIrp() const;
    // Sends a prepared transfer entry's IRP to the device's USB target; 1 when the stack accepted it.
    int SubmitTransfer(class CTransferEntry* entry);

    USBD_PIPE_HANDLE pipeHandle = nullptr;
    USHORT maximumPacketSize = 0;
    CDeviceCore* core = nullptr;
    int32_t interfaceNumber = 0;

  protected:
    ~CPipeBinder() = default;
    // Copies handle and packet size of pipe `index` of the core's information for the interface; a null
    // handle and size 0 when the interface has no such pipe.
    void TakePipeAt(ULONG index);
};

// Takes pipe 0 of its interface (the MIDI output pipe, the isochronous pipes).
class CFirstPipeBinder : public CPipeBinder {
  public:
    void TakePipe() override { TakePipeAt(0); }
};

// Takes pipe 1 of its interface (the MIDI input pipe).
class CSecondPipeBinder : public CPipeBinder {
  public:
    void TakePipe() override { TakePipeAt(1); }
};

// A streaming-interface binder that switches its interface between the zero-bandwidth and the streaming
// alternate setting. The stream engine takes the pipe again after each switch.
class CAudioPipeBinder : public CFirstPipeBinder {
  public:
    int SelectOnSetting();
    void SelectOffSetting();
    int IsActive() const { return active; }

    int32_t active = 0;
};

// Topology line groups: a line count, then up to 20 consecutive groups {sample rate, lines, first line}.
struct LineGroup {
    int32_t sampleRate;
    int32_t lineCount;
    int32_t firstLine;
};

struct LineGroupTable {
    static constexpr int kMaxGroups = 20;

    int32_t lineCount;
    LineGroup groups[kMaxGroups];

    // The topology line of the wave filter at `lineIndex` within the group of `sampleRate`: the group's
    // first line plus the index, the first line when the index is beyond the group, 0 without a group.
    static int32_t GetLineForRate(const LineGroupTable* table, int32_t sampleRate, int32_t lineIndex);
};

extern const LineGroupTable RenderLineGroups;
extern const LineGroupTable CaptureLineGroups;

// The topology pins that the wave filters connect to: render line i enters pin renderLinePins[i], capture
// line i leaves pin captureLinePins[i].
struct TopologyLineMaps {
    static constexpr int kMaxLines = 128;

    int32_t renderLinePins[kMaxLines];
    int32_t captureLinePins[kMaxLines];
    int32_t renderLineCount;
    int32_t captureLineCount;

    // Render line i on pin i; capture line i on pin i + render + capture + render (33).
    void Init();
};

// Wave filter kinds.
inline constexpr int kWaveKindCapture = 2;
inline constexpr int kWaveKindRenderCapture = 3;

// One physical connection between a wave filter and the topology filter.
struct PhysicalConnection {
    int32_t fromTopology;  // 0: wave pin to topology pin; 1: topology pin to wave pin
    ULONG fromPin;
    ULONG toPin;
};

// The connections of a wave filter of `kind` at `lineIndex` of its rate group; returns how many (0 to 2).
int PhysicalConnectionsFor(int kind, int32_t lineIndex, int32_t sampleRate, const TopologyLineMaps* maps,
                           PhysicalConnection out[2]);
