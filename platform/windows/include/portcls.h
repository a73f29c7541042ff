// The port-class library's adapter interface: driver and adapter-device registration, its dispatch routine,
// adapter power management, subdevices and physical connections.
#pragma once

#include "unknown.h"
#include "wdm.h"

// The part of an adapter device's extension that belongs to the port-class library.
#define PORT_CLASS_DEVICE_EXTENSION_SIZE (64 * sizeof(ULONG_PTR))
static_assert(PORT_CLASS_DEVICE_EXTENSION_SIZE == 512, "the port-class reserves 512 bytes of the extension");

typedef UCHAR CM_RESOURCE_TYPE;
struct _CM_PARTIAL_RESOURCE_DESCRIPTOR;
typedef struct _CM_PARTIAL_RESOURCE_DESCRIPTOR* PCM_PARTIAL_RESOURCE_DESCRIPTOR;

// {A8F2B3C1-5E4D-4B7A-9C1E-2D3F4A5B6C01}
DEFINE_GUID(IID_IResourceList, 0xa8f2b3c1, 0x5e4d, 0x4b7a, 0x9c, 0x1e, 0x2d, 0x3f, 0x4a, 0x5b, 0x6c, 0x01);

// The resources of an adapter device as its start routine gets them (a USB device has none).
DECLARE_INTERFACE_(IResourceList, IUnknown) {
    STDMETHOD_(ULONG, NumberOfEntries)(THIS) PURE;
    STDMETHOD_(ULONG, NumberOfEntriesOfType)(THIS_ CM_RESOURCE_TYPE Type) PURE;
    STDMETHOD_(PCM_PARTIAL_RESOURCE_DESCRIPTOR, FindTranslatedEntry)
    (THIS_ CM_RESOURCE_TYPE Type, ULONG Index) PURE;
    STDMETHOD_(PCM_PARTIAL_RESOURCE_DESCRIPTOR, FindUntranslatedEntry)
    (THIS_ CM_RESOURCE_TYPE Type, ULONG Index) PURE;
    STDMETHOD(AddEntry)
    (THIS_ PCM_PARTIAL_RESOURCE_DESCRIPTOR Translated, PCM_PARTIAL_RESOURCE_DESCRIPTOR Untranslated) PURE;
    STDMETHOD(AddEntryFromParent)
    (THIS_ struct IResourceList * Parent, CM_RESOURCE_TYPE Type, ULONG Index) PURE;
    STDMETHOD_(PCM_RESOURCE_LIST, TranslatedList)(THIS) PURE;
    STDMETHOD_(PCM_RESOURCE_LIST, UntranslatedList)(THIS) PURE;
};
typedef IResourceList* PRESOURCELIST;

// {B0A6E2D4-7C3F-4E81-A5B9-3F1D2C4E6A02}
DEFINE_GUID(IID_IAdapterPowerManagement, 0xb0a6e2d4, 0x7c3f, 0x4e81, 0xa5, 0xb9, 0x3f, 0x1d, 0x2c, 0x4e, 0x6a,
            0x02);

// What an adapter implements so that the library can tell it about device power changes.
DECLARE_INTERFACE_(IAdapterPowerManagement, IUnknown) {
    STDMETHOD_(void, PowerChangeState)(THIS_ POWER_STATE NewState) PURE;
    STDMETHOD(QueryPowerChangeState)(THIS_ POWER_STATE NewStateQuery) PURE;
    STDMETHOD(QueryDeviceCapabilities)(THIS_ PDEVICE_CAPABILITIES PowerDeviceCaps) PURE;
};
typedef IAdapterPowerManagement* PADAPTERPOWERMANAGEMENT;

typedef NTSTATUS (*PCPFNSTARTDEVICE)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);

#ifdef __cplusplus
extern "C" {
#endif

// Fills every major function of the driver with PcDispatchIrp and sets its add-device routine.
NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                   PDRIVER_ADD_DEVICE AddDevice);
// Creates the adapter device (FDO) on the PDO; StartDevice runs when the device receives IRP_MN_START_DEVICE.
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize);
NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// pvContext1 is the adapter device.
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID pvContext1);
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown);
NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                      PUNKNOWN ToUnknown, ULONG ToPin);

#ifdef __cplusplus
}
#endif

// ---------------------------------------------------------------------------------------------------------
// Ports, miniports and service groups.
//
// A port (created by PcNewPort) is the library's side of a filter; the driver's miniport describes the filter
// and creates its streams. The port initialises the miniport, creates pins through it and copies data through
// the streams' DMA channels when the miniport's service group is notified.
// ---------------------------------------------------------------------------------------------------------

#include "ksmedia.h"

typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;
struct _ADAPTER_OBJECT;
typedef struct _ADAPTER_OBJECT* PADAPTER_OBJECT;

// {4158C561-03C7-4275-BFDA-51B6343A877F}
DEFINE_GUID(CLSID_PortWaveCyclic, 0x4158c561, 0x03c7, 0x4275, 0xbf, 0xda, 0x51, 0xb6, 0x34, 0x3a, 0x87, 0x7f);
// {03118262-9CC3-4E1A-853B-34BBE2B1A3AF}
DEFINE_GUID(CLSID_PortTopology, 0x03118262, 0x9cc3, 0x4e1a, 0x85, 0x3b, 0x34, 0xbb, 0xe2, 0xb1, 0xa3, 0xaf);
// {04D9FEF7-7337-41EC-BBF6-6D932D8B520E}
DEFINE_GUID(CLSID_PortMidi, 0x04d9fef7, 0x7337, 0x41ec, 0xbb, 0xf6, 0x6d, 0x93, 0x2d, 0x8b, 0x52, 0x0e);

// {F1841F2B-6CF0-47C6-99F9-3682864D9F16}
DEFINE_GUID(IID_IPort, 0xf1841f2b, 0x6cf0, 0x47c6, 0x99, 0xf9, 0x36, 0x82, 0x86, 0x4d, 0x9f, 0x16);
// {D72B5DF2-9095-47EE-95F6-E90D41A0A343}
DEFINE_GUID(IID_IPortWaveCyclic, 0xd72b5df2, 0x9095, 0x47ee, 0x95, 0xf6, 0xe9, 0x0d, 0x41, 0xa0, 0xa3, 0x43);
// {AF42D46C-2B16-4FF5-8834-9EED1DE8B29B}
DEFINE_GUID(IID_IPortTopology, 0xaf42d46c, 0x2b16, 0x4ff5, 0x88, 0x34, 0x9e, 0xed, 0x1d, 0xe8, 0xb2, 0x9b);
// {2394FDAD-72DB-4DA2-9877-5E2F8BBD0A36}
DEFINE_GUID(IID_IPortMidi, 0x2394fdad, 0x72db, 0x4da2, 0x98, 0x77, 0x5e, 0x2f, 0x8b, 0xbd, 0x0a, 0x36);
// {CEE16C4F-EADF-408F-8692-58FF9BBCC93E}
DEFINE_GUID(IID_IMiniport, 0xcee16c4f, 0xeadf, 0x408f, 0x86, 0x92, 0x58, 0xff, 0x9b, 0xbc, 0xc9, 0x3e);
// {7243C0BD-3AEE-450F-9169-81DA80F8FBFB}
DEFINE_GUID(IID_IMiniportWaveCyclic, 0x7243c0bd, 0x3aee, 0x450f, 0x91, 0x69, 0x81, 0xda, 0x80, 0xf8, 0xfb,
            0xfb);
// {36278961-D864-496F-8BA5-9C4B1D7CB699}
DEFINE_GUID(IID_IMiniportTopology, 0x36278961, 0xd864, 0x496f, 0x8b, 0xa5, 0x9c, 0x4b, 0x1d, 0x7c, 0xb6,
            0x99);
// {3086CE0F-5E04-44FF-A355-5899C5F4D31C}
DEFINE_GUID(IID_IMiniportMidi, 0x3086ce0f, 0x5e04, 0x44ff, 0xa3, 0x55, 0x58, 0x99, 0xc5, 0xf4, 0xd3, 0x1c);
// {A75E3F2C-C284-41DE-A3A8-C8E8A1A56402}
DEFINE_GUID(IID_IMiniportWaveCyclicStream, 0xa75e3f2c, 0xc284, 0x41de, 0xa3, 0xa8, 0xc8, 0xe8, 0xa1, 0xa5,
            0x64, 0x02);
// {77D4EF4E-CE1E-43C9-B956-F20BD889D684}
DEFINE_GUID(IID_IMiniportMidiStream, 0x77d4ef4e, 0xce1e, 0x43c9, 0xb9, 0x56, 0xf2, 0x0b, 0xd8, 0x89, 0xd6,
            0x84);
// {CDEF1439-BE44-45BB-B08B-D71BBE893915}
DEFINE_GUID(IID_IDrmAudioStream, 0xcdef1439, 0xbe44, 0x45bb, 0xb0, 0x8b, 0xd7, 0x1b, 0xbe, 0x89, 0x39, 0x15);
// {EBF990D1-8721-4AFC-91CA-15144CC7378B}
DEFINE_GUID(IID_IDmaChannel, 0xebf990d1, 0x8721, 0x4afc, 0x91, 0xca, 0x15, 0x14, 0x4c, 0xc7, 0x37, 0x8b);
// {35590F87-AF85-4AE1-8280-03FDCEC76D1E}
DEFINE_GUID(IID_IServiceSink, 0x35590f87, 0xaf85, 0x4ae1, 0x82, 0x80, 0x03, 0xfd, 0xce, 0xc7, 0x6d, 0x1e);
// {A1E79DB1-C9EF-4765-AA93-F69C20D72BF2}
DEFINE_GUID(IID_IServiceGroup, 0xa1e79db1, 0xc9ef, 0x4765, 0xaa, 0x93, 0xf6, 0x9c, 0x20, 0xd7, 0x2b, 0xf2);

// The node number that stands for the filter itself in a connection.
#define PCFILTER_NODE ((ULONG)-1)

// Property and method tables of filters, pins and nodes; the library does not look into them.
struct PCAUTOMATION_TABLE;
typedef const PCAUTOMATION_TABLE* PPCAUTOMATION_TABLE;

struct PCPIN_DESCRIPTOR {
    ULONG MaxGlobalInstanceCount;
    ULONG MaxFilterInstanceCount;
    ULONG MinFilterInstanceCount;
    const PCAUTOMATION_TABLE* AutomationTable;
    KSPIN_DESCRIPTOR KsPinDescriptor;
};
typedef PCPIN_DESCRIPTOR* PPCPIN_DESCRIPTOR;
static_assert(offsetof(PCPIN_DESCRIPTOR, AutomationTable) == 16 &&
                  offsetof(PCPIN_DESCRIPTOR, KsPinDescriptor) == 24,
              "PCPIN_DESCRIPTOR layout");

struct PCNODE_DESCRIPTOR {
    ULONG Flags;
    const PCAUTOMATION_TABLE* AutomationTable;
    const GUID* Type;
    const GUID* Name;
};
typedef PCNODE_DESCRIPTOR* PPCNODE_DESCRIPTOR;
static_assert(sizeof(PCNODE_DESCRIPTOR) == 32, "PCNODE_DESCRIPTOR layout");

struct PCCONNECTION_DESCRIPTOR {
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
};
typedef PCCONNECTION_DESCRIPTOR* PPCCONNECTION_DESCRIPTOR;
static_assert(sizeof(PCCONNECTION_DESCRIPTOR) == 16, "PCCONNECTION_DESCRIPTOR layout");

struct PCFILTER_DESCRIPTOR {
    ULONG Version;
    const PCAUTOMATION_TABLE* AutomationTable;
    ULONG PinSize;
    ULONG PinCount;
    const PCPIN_DESCRIPTOR* Pins;
    ULONG NodeSize;
    ULONG NodeCount;
    const PCNODE_DESCRIPTOR* Nodes;
    ULONG ConnectionCount;
    const PCCONNECTION_DESCRIPTOR* Connections;
    ULONG CategoryCount;
    const GUID* Categories;
};
typedef PCFILTER_DESCRIPTOR* PPCFILTER_DESCRIPTOR;
static_assert(offsetof(PCFILTER_DESCRIPTOR, Pins) == 24 && offsetof(PCFILTER_DESCRIPTOR, Nodes) == 40 &&
                  offsetof(PCFILTER_DESCRIPTOR, Connections) == 56 && sizeof(PCFILTER_DESCRIPTOR) == 80,
              "PCFILTER_DESCRIPTOR layout");

// Something that wants to be called back when a service group is serviced.
DECLARE_INTERFACE_(IServiceSink, IUnknown) {
    STDMETHOD_(void, RequestService)(THIS) PURE;
};
typedef IServiceSink* PSERVICESINK;

// A set of sinks serviced together, later, on the DPC context (requests made before that merge).
DECLARE_INTERFACE_(IServiceGroup, IServiceSink) {
    STDMETHOD(AddMember)(THIS_ PSERVICESINK ServiceSink) PURE;
    STDMETHOD_(void, RemoveMember)(THIS_ PSERVICESINK ServiceSink) PURE;
    STDMETHOD_(void, SupportDelayedService)(THIS) PURE;
    // Delay in 100 ns units: negative relative, positive absolute system time.
    STDMETHOD_(void, RequestDelayedService)(THIS_ ULONGLONG ullDelay) PURE;
    STDMETHOD_(void, CancelDelayedService)(THIS) PURE;
};
typedef IServiceGroup* PSERVICEGROUP;

DECLARE_INTERFACE_(IPort, IUnknown) {
    STDMETHOD(Init)
    (THIS_ PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
     PRESOURCELIST ResourceList) PURE;
};
typedef IPort* PPORT;

DECLARE_INTERFACE_(IPortWaveCyclic, IPort) {
    // Requests the group's service; callable at DISPATCH_LEVEL with spin locks held.
    STDMETHOD_(void, Notify)(THIS_ PSERVICEGROUP ServiceGroup) PURE;
};
typedef IPortWaveCyclic* PPORTWAVECYCLIC;

DECLARE_INTERFACE_(IPortTopology, IPort){};
typedef IPortTopology* PPORTTOPOLOGY;

DECLARE_INTERFACE_(IPortMidi, IPort) {
    STDMETHOD_(void, Notify)(THIS_ PSERVICEGROUP ServiceGroup) PURE;
    STDMETHOD_(void, RegisterServiceGroup)(THIS_ PSERVICEGROUP ServiceGroup) PURE;
};
typedef IPortMidi* PPORTMIDI;

DECLARE_INTERFACE_(IMiniport, IUnknown) {
    STDMETHOD(GetDescription)(THIS_ PPCFILTER_DESCRIPTOR * Description) PURE;
    STDMETHOD(DataRangeIntersection)
    (THIS_ ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength,
     PVOID ResultantFormat, PULONG ResultantFormatLength) PURE;
};
typedef IMiniport* PMINIPORT;

// The buffer of a wave stream as the port sees it.
DECLARE_INTERFACE_(IDmaChannel, IUnknown) {
    STDMETHOD(AllocateBuffer)(THIS_ ULONG BufferSize, PPHYSICAL_ADDRESS PhysicalAddressConstraint) PURE;
    STDMETHOD_(void, FreeBuffer)(THIS) PURE;
    STDMETHOD_(ULONG, TransferCount)(THIS) PURE;
    STDMETHOD_(ULONG, MaximumBufferSize)(THIS) PURE;
    STDMETHOD_(ULONG, AllocatedBufferSize)(THIS) PURE;
    STDMETHOD_(ULONG, BufferSize)(THIS) PURE;
    STDMETHOD_(void, SetBufferSize)(THIS_ ULONG BufferSize) PURE;
    STDMETHOD_(PVOID, SystemAddress)(THIS) PURE;
    STDMETHOD_(PHYSICAL_ADDRESS, PhysicalAddress)(THIS) PURE;
    STDMETHOD_(PADAPTER_OBJECT, GetAdapterObject)(THIS) PURE;
    STDMETHOD_(void, CopyTo)(THIS_ PVOID Destination, PVOID Source, ULONG ByteCount) PURE;
    STDMETHOD_(void, CopyFrom)(THIS_ PVOID Destination, PVOID Source, ULONG ByteCount) PURE;
};
typedef IDmaChannel* PDMACHANNEL;

DECLARE_INTERFACE_(IMiniportWaveCyclicStream, IUnknown) {
    STDMETHOD(SetFormat)(THIS_ PKSDATAFORMAT DataFormat) PURE;
    // Returns the interval in ms at which the port will be notified; FramingSize gets the bytes per interval.
    STDMETHOD_(ULONG, SetNotificationFreq)(THIS_ ULONG Interval, PULONG FramingSize) PURE;
    STDMETHOD(SetState)(THIS_ KSSTATE State) PURE;
    STDMETHOD(GetPosition)(THIS_ PULONG Position) PURE;
    STDMETHOD(NormalizePhysicalPosition)(THIS_ PLONGLONG PhysicalPosition) PURE;
    STDMETHOD_(void, Silence)(THIS_ PVOID Buffer, ULONG ByteCount) PURE;
};
typedef IMiniportWaveCyclicStream* PMINIPORTWAVECYCLICSTREAM;

struct DRMRIGHTS {
    BOOL CopyProtect;
    ULONG Reserved;
    BOOL DigitalOutputDisable;
};
typedef const DRMRIGHTS* PCDRMRIGHTS;

DECLARE_INTERFACE_(IDrmAudioStream, IUnknown) {
    STDMETHOD(SetContentId)(THIS_ ULONG ContentId, PCDRMRIGHTS DrmRights) PURE;
};
typedef IDrmAudioStream* PDRMAUDIOSTREAM;

DECLARE_INTERFACE_(IMiniportWaveCyclic, IMiniport) {
    STDMETHOD(Init)(THIS_ PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVECYCLIC Port) PURE;
    STDMETHOD(NewStream)
    (THIS_ PMINIPORTWAVECYCLICSTREAM * Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, ULONG Pin,
     BOOLEAN Capture, PKSDATAFORMAT DataFormat, PDMACHANNEL * DmaChannel, PSERVICEGROUP * ServiceGroup) PURE;
};
typedef IMiniportWaveCyclic* PMINIPORTWAVECYCLIC;

DECLARE_INTERFACE_(IMiniportTopology, IMiniport) {
    STDMETHOD(Init)(THIS_ PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port) PURE;
};
typedef IMiniportTopology* PMINIPORTTOPOLOGY;

DECLARE_INTERFACE_(IMiniportMidiStream, IUnknown) {
    STDMETHOD(SetFormat)(THIS_ PKSDATAFORMAT DataFormat) PURE;
    STDMETHOD(SetState)(THIS_ KSSTATE State) PURE;
    STDMETHOD(Read)(THIS_ PVOID BufferAddress, ULONG BufferLength, PULONG BytesRead) PURE;
    STDMETHOD(Write)(THIS_ PVOID BufferAddress, ULONG BytesToWrite, PULONG BytesWritten) PURE;
};
typedef IMiniportMidiStream* PMINIPORTMIDISTREAM;

DECLARE_INTERFACE_(IMiniportMidi, IMiniport) {
    STDMETHOD(Init)
    (THIS_ PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTMIDI Port, PSERVICEGROUP * ServiceGroup)
        PURE;
    STDMETHOD_(void, Service)(THIS) PURE;
    STDMETHOD(NewStream)
    (THIS_ PMINIPORTMIDISTREAM * Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, ULONG Pin,
     BOOLEAN Capture, PKSDATAFORMAT DataFormat, PSERVICEGROUP * ServiceGroup) PURE;
};
typedef IMiniportMidi* PMINIPORTMIDI;

#ifdef __cplusplus
extern "C" {
#endif

// A port of the class CLSID_PortWaveCyclic, CLSID_PortTopology or CLSID_PortMidi, with one reference.
NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId);
// The library has no miniports of its own: STATUS_NOT_SUPPORTED.
NTSTATUS PcNewMiniport(PMINIPORT* OutMiniport, REFCLSID ClassId);
// A service group with one reference; OuterUnknown must be null.
NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown);

#ifdef __cplusplus
}
#endif
