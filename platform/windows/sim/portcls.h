// The port-class library's records of adapter devices, for tests and the lab. Product code never uses it.
#pragma once

#include <string>
#include <vector>

#include "../include/portcls.h"
#include "machine.h"

namespace sim {

struct PhysicalConnection {
    const void* from;  // the ports' unknowns as registered
    ULONG fromPin;
    const void* to;
    ULONG toPin;
};

class PortClass {
  public:
    explicit PortClass(Machine& machine) : machine_(machine) {}

    // True for an FDO that PcAddAdapterDevice created and that is not removed.
    bool IsAdapterDevice(PDEVICE_OBJECT device) const;
    ULONG MaxObjects(PDEVICE_OBJECT fdo) const;
    // Subdevice names in registration order.
    std::vector<std::string> Subdevices(PDEVICE_OBJECT fdo) const;
    std::vector<PhysicalConnection> Connections(PDEVICE_OBJECT fdo) const;
    bool HasPowerManagement(PDEVICE_OBJECT fdo) const;
    // The device power state the library last gave the adapter (PowerDeviceUnspecified before the start).
    DEVICE_POWER_STATE DeviceState(PDEVICE_OBJECT fdo) const;
    // Times the adapter's start routine ran on this device.
    int Starts(PDEVICE_OBJECT fdo) const;

  private:
    Machine& machine_;
};

}  // namespace sim
