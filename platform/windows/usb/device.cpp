// What a device model answers on endpoints it does not implement: a stall, as a device without such an
// endpoint would.
#include "../sim/usb.h"

namespace sim::usb {

Handshake Device::IsoOut(uint8_t, const Slot&, const uint8_t*, uint32_t) {
    return Handshake::Stall;
}
Handshake Device::IsoIn(uint8_t, const Slot&, uint8_t*, uint32_t, uint32_t* length) {
    *length = 0;
    return Handshake::Stall;
}
Handshake Device::BulkOut(uint8_t, const uint8_t*, uint32_t) {
    return Handshake::Stall;
}
Handshake Device::BulkIn(uint8_t, uint8_t*, uint32_t, uint32_t* length) {
    *length = 0;
    return Handshake::Stall;
}

}  // namespace sim::usb
