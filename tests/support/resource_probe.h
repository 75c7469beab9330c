// What a process holds, probed from inside under Wine: committed memory,
// open handles and the GDI table's high-water slot. A process that keeps
// objects it should have let go shows growth in one of them.
#pragma once

#include <windows.h>
#include <tlhelp32.h>

#include <stdint.h>
#include <string.h>

namespace probe {

// Committed bytes of the process: every committed region of its address space.
inline uint64_t CommittedBytes() {
    uint64_t total = 0;
    MEMORY_BASIC_INFORMATION m;
    for (uintptr_t at = 0; VirtualQuery(reinterpret_cast<void*>(at), &m, sizeof m) == sizeof m;) {
        if (m.State == MEM_COMMIT) total += m.RegionSize;
        const uintptr_t next = reinterpret_cast<uintptr_t>(m.BaseAddress) + m.RegionSize;
        if (next <= at) break;
        at = next;
    }
    return total;
}

// Open handles, by probing every handle value the table can hold so far.
inline int OpenHandles() {
    int n = 0;
    DWORD flags;
    for (uintptr_t h = 4; h < 4 * 16384; h += 4)
        if (GetHandleInformation(reinterpret_cast<HANDLE>(h), &flags)) ++n;
    return n;
}

// GDI objects, by probing: the highest table slot that new objects take. A
// process that keeps objects pushes new ones into ever higher slots.
inline int GdiHighSlot() {
    HBRUSH brushes[32];
    int high = 0;
    for (HBRUSH& b : brushes) {
        b = CreateSolidBrush(RGB(1, 2, 3));
        const int slot = static_cast<int>(reinterpret_cast<uintptr_t>(b) & 0xFFFF);
        if (slot > high) high = slot;
    }
    for (HBRUSH b : brushes) DeleteObject(b);
    return high;
}

// Busy blocks of the process heap, where movable global blocks live (the
// kernel's own counters do not see blocks made with GlobalAlloc directly).
inline int ProcessHeapBusy() {
    HANDLE heap = GetProcessHeap();
    HeapLock(heap);
    PROCESS_HEAP_ENTRY e = {};
    int n = 0;
    while (HeapWalk(heap, &e))
        if (e.wFlags & PROCESS_HEAP_ENTRY_BUSY) ++n;
    HeapUnlock(heap);
    return n;
}

// Threads of this process.
inline int OwnThreads() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 t;
    memset(&t, 0, sizeof t);
    t.dwSize = sizeof t;
    int n = 0;
    for (BOOL ok = Thread32First(snap, &t); ok; ok = Thread32Next(snap, &t))
        n += t.th32OwnerProcessID == GetCurrentProcessId();
    CloseHandle(snap);
    return n;
}

// Thread-local-storage indexes the process can still have. A process has
// about a thousand; TlsAlloc fails when they are gone.
inline int TlsIndexesLeft() {
    DWORD got[2048];
    int n = 0;
    for (DWORD i; n < 2048 && (i = TlsAlloc()) != TLS_OUT_OF_INDEXES;) got[n++] = i;
    for (int k = 0; k < n; ++k) TlsFree(got[k]);
    return n;
}

struct Snapshot {
    uint64_t committed = 0;
    int handles = 0, gdiSlot = 0;
};
inline Snapshot Take() { return {CommittedBytes(), OpenHandles(), GdiHighSlot()}; }

}  // namespace probe
