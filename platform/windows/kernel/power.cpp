// The power manager's calls for drivers: power IRPs go down like any other, and each device object keeps
// the power state its driver last reported.
#include "io_state.h"

using namespace sim::detail;

extern "C" {

NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return IofCallDriver(DeviceObject, Irp);
}

void PoStartNextPowerIrp(PIRP Irp) {
    Lock l(K().mu);
    auto rec = Io().Irp(Irp);
    if (rec && rec->major != IRP_MJ_POWER)
        K().Fail("irp", "PoStartNextPowerIrp on an IRP that is not a power IRP (" +
                            std::string(MajorName(rec->major)) + ")");
}

POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State) {
    Kernel& k = K();
    Lock l(k.mu);
    POWER_STATE old;
    old.DeviceState = PowerDeviceUnspecified;
    DeviceRec* r = Io().Device(DeviceObject);
    if (!r) {
        k.Fail("io", "PoSetPowerState on " + Hex(reinterpret_cast<uint64_t>(DeviceObject)) +
                         ", which is no device");
        return old;
    }
    if (Type == DevicePowerState) {
        old.DeviceState = r->power;
        r->power = State.DeviceState;
        k.calls.Record("PoSetPowerState",
                       Io().DeviceText(DeviceObject) + " D" + std::to_string(State.DeviceState - 1));
    } else {
        old.SystemState = PowerSystemWorking;
    }
    return old;
}

}  // extern "C"
