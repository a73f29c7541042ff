// A machine with the Qzwm3517 driver installed and QM-530 devices to plug, for the driver-core tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/device_context.h"
#include "core/driver_entry.h"
#include "qm530/qm530.h"
#include "sim/pnp.h"
#include "sim/usb.h"
#include "support/sim_test.h"

namespace coretest {

inline constexpr char kServiceKey[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Qzwm3517";

// One plugged QM-530.
struct Plugged {
    std::shared_ptr<qm530::Device> device;
    sim::usb::Attachment* port = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
};

// The result of one device I/O control request.
struct Reply {
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    std::vector<uint8_t> output;
};

class CoreTest : public simtest::MachineTest {
  protected:
    CoreTest();

    sim::Pnp& pnp() { return pnp_; }
    sim::usb::Bus& bus() { return sim::usb::Bus::Of(m()); }

    static qm530::Options HighSpeed(uint32_t rate = 48000);
    static qm530::Options FullSpeed(uint32_t rate = 48000);
    // Plugs a device and waits until the PnP manager is done with it.
    Plugged Plug(qm530::Options options = HighSpeed(), sim::usb::Controller* controller = nullptr);
    // The status the device's start ended with.
    NTSTATUS StartStatus(const Plugged& p);
    // Unplugs and waits for the removal (which waits for open files).
    void Unplug(const Plugged& p);

    PDEVICE_OBJECT Fdo(const Plugged& p) { return pnp_.Top(p.pdo); }
    CDeviceContext* Context(const Plugged& p);
    // \Device\Qzwm3517<N> for N = 1..4 (null when there is none).
    PDEVICE_OBJECT ControlDevice(int n);
    static std::string DeviceName(int n);
    static std::string LinkName(int n);

    // A kernel-mode buffered request with one buffer of max(in, out) bytes preset to `fill` and `input`.
    Reply Ioctl(PDEVICE_OBJECT device, ULONG code, ULONG inputLength, ULONG outputLength,
                const std::vector<uint8_t>& input = {}, uint8_t fill = 0xAB);
    // A request built by hand (for user-mode requestors and other major functions). The system buffer, when
    // bytes > 0, is `bytes` long and preset to `fill`.
    Reply SendIrp(PDEVICE_OBJECT device, UCHAR major, UCHAR minor, KPROCESSOR_MODE mode, ULONG code = 0,
                  ULONG bytes = 0, uint8_t fill = 0xAB);

    // Opens the control device as a kernel driver does (IRP_MJ_CREATE); null on failure with *status set.
    PFILE_OBJECT Open(int n, NTSTATUS* status = nullptr);
    // The last reference of the file object sends cleanup and close.
    void Close(PFILE_OBJECT file);

    uint64_t UntaggedPoolBytes() { return m().PoolBytesInUse(0); }

  private:
    sim::Pnp pnp_;
};

}  // namespace coretest
