// Stream clients of the router: the interface every producer or consumer of audio implements, the lists the
// router keeps them in, the channel set through which they are attached, and the run flag they share with
// the router's lock.
#pragma once

#include <wdm.h>

// Device channels a router can list; a unit uses the first 6 for render and the first 10 for capture.
inline constexpr int kRouterChannelSlots = 32;

// One device channel of a client. The router calls these at DISPATCH_LEVEL with its lock held, so none of
// them may block or take the router's lock. The base versions do nothing and report nothing; they are
// defined here so that code built with run-time type information can derive from the class too.
class CStreamClient {
  public:
    // Captured work samples of one channel: the first at data, the next ones strideBytes further each. They
    // lie in the transfer buffer at the packet's offset and need not be 4-byte aligned: read them bytewise or
    // through memcpy, as the sample routines do.
    virtual void WriteToClient(const int32_t* /*data*/, int /*frames*/, uint32_t /*strideBytes*/) {}
    // Writes frames render work samples to work (contiguous); nonzero when it wrote them, 0 when it has
    // nothing to give (then it wrote nothing).
    virtual int ReadFromClient(int32_t* /*work*/, int /*frames*/) { return 0; }
    // Adds frames render work samples to work.
    virtual void MixFromClient(int32_t* /*work*/, int /*frames*/) {}
    // Once per period, before any data operation.
    virtual void BeginPeriod() {}
    // Once per period, after the data operations, with the frames the period moved.
    virtual void Advance(int /*frames*/) {}

    // Link of the client list the client is in; written only by ClientList.
    CStreamClient* next = nullptr;
};

// A singly linked list of clients through CStreamClient::next; the head is one router channel slot. A
// client is in at most one list at a time.
struct ClientList {
    CStreamClient* head = nullptr;

    void Clear() { head = nullptr; }
    // Appends at the tail (attachment order is call order). A client already in this list is left where it
    // is and 0 is returned; otherwise 1.
    int Append(CStreamClient* client);
    // Removes the client wherever it is and returns it, or returns null when it is not in the list.
    CStreamClient* Unlink(CStreamClient* client);
    static int HasNext(const CStreamClient* node) { return node->next != nullptr; }
};

// The unit of attachment, owned by the object that hands it to the router: slot i is the client of device
// channel i, or null.
struct ChannelSet {
    int32_t attached;  // 1 while attached to a router; changed only under the router's lock
    CStreamClient* render[kRouterChannelSlots];
    CStreamClient* capture[kRouterChannelSlots];

    void Reset();
};

// Whether a client currently takes part. Writers take the router's lock so that a client never starts or
// stops in the middle of a period; the data path reads the flag plainly, already holding that lock.
struct RunFlag {
    int32_t running = 0;
    PKSPIN_LOCK lock = nullptr;  // the router's lock

    // Binds the flag to the router's lock and clears it.
    void Bind(PKSPIN_LOCK routerLock) {
        lock = routerLock;
        running = 0;
    }
    // Stores the value under the router's lock (plainly while the flag is not bound yet).
    void Set(int32_t value);
    void SetRunning() { Set(1); }
    void ClearRunning() { Set(0); }
    // For callers that already hold the router's lock: taking it again would deadlock.
    void SetLocked(int32_t value) { running = value; }
    int32_t IsRunning() const { return running; }
};
