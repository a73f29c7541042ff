// The device-status records: five pointers into a unit's kernel ASIO state and their dispatcher.
#include "engine/device_status.h"

#include "engine/position_pair.h"

CDeviceStatusRecord* g_deviceStatusRecords = nullptr;

uint32_t KernelTimeMs() {
    return static_cast<uint32_t>(KeQueryInterruptTime() / 10000);
}

void CDeviceStatusRecord::Clear() {
    positionPair = nullptr;
    published = nullptr;
    tickPosition = nullptr;
    frameStamp = nullptr;
    syncState = nullptr;
}

int32_t CDeviceStatusRecord::Dispatch(void* context, uint32_t code, ULONG_PTR, ULONG_PTR, uint32_t*,
                                      int32_t*) {
    auto* record = static_cast<CDeviceStatusRecord*>(context);
    if (!record) return -1;
    // A record reached while it is cleared answers as an unknown code rather than reading through null:
    // -1 is below every ready state and matches no period index.
    switch (code) {
        case DSR_IS_STOPPING:
            if (!record->positionPair || !record->positionPair->Function) return -1;
            return record->positionPair->Call(PP_IS_STOPPING);
        case DSR_GET_TICK_POSITION:
            return record->tickPosition ? *record->tickPosition : -1;
        case DSR_GET_FRAME_STAMP:
            return record->frameStamp ? *record->frameStamp : -1;
        case DSR_GET_PERIOD_INDEX:
            return record->published ? record->published->index : -1;
        case DSR_GET_SYNC_STATE:
            return record->syncState ? *record->syncState : -1;
        default:
            return -1;
    }
}
