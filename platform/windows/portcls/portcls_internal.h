// The port-class library's internals: what its ports show the adapter layer, and its records of adapter
// devices. Product code never includes this header.
#pragma once

#include <portcls.h>

#include <string>

// {C3D4E5F6-1A2B-4C3D-8E9F-0A1B2C3D4E03}
DEFINE_GUID(IID_IPortClassSubdevice, 0xc3d4e5f6, 0x1a2b, 0x4c3d, 0x8e, 0x9f, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e,
            0x03);

// What a port registered as a subdevice lets the library do at stop and removal, whatever the port object's
// own reference count.
DECLARE_INTERFACE_(IPortClassSubdevice, IUnknown) {
    // Closes every open pin and filter instance (stream, DMA channel and service-group references go).
    STDMETHOD_(void, CloseInstances)(THIS) PURE;
    // Releases the miniport and everything the port holds from it (service groups, the descriptor).
    STDMETHOD_(void, ReleaseMiniport)(THIS) PURE;
};
typedef IPortClassSubdevice* PPORTCLASSSUBDEVICE;

// The port registered on an adapter device under this name (case-insensitive), with a reference for the
// caller; null when there is none.
PUNKNOWN PcReferenceSubdevicePort(PDEVICE_OBJECT fdo, const std::u16string& name);
