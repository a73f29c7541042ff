/*
 * Keeps stream clients in linked lists, empties channel sets and switches the run flag under the
 * router's lock. The list functions take no lock themselves, so callers have to guard the list
 * they change.
 */
#include "engine/stream_client.h"

#include "core/kernel_utils.h"

int ClientList::Append(CStreamClient* client) {
    CStreamClient** link = &head;
    while (*link) {
        // Linking a listed client again would close the list into a cycle that the data path never leaves.
        if (*link == client) return 0;
        link = &(*link)->next;
    }
    client->next = nullptr;
    *link = client;
    return 1;
}

CStreamClient* ClientList::Unlink(CStreamClient* client) {
    // Walking the links rather than the nodes lets the head and a middle client be removed by the
    // same assignment.
    for (CStreamClient** link = &head; *link; link = &(*link)->next) {
        if (*link != client) continue;
        *link = client->next;
        client->next = nullptr;
        return client;
    }
    return nullptr;
}

void ChannelSet::Reset() {
    attached = 0;
    for (int i = 0; i < kRouterChannelSlots; ++i) {
        render[i] = nullptr;
        capture[i] = nullptr;
    }
}

void RunFlag::Set(int32_t value) {
    if (!lock) {
        running = value;
        return;
    }
    SpinLockHolder holder(lock);
    holder.Acquire();
    running = value;
    holder.Release();
}
