// Live allocations of every kind the kernel's allocation-failure seam counts,
// for tests that check that nothing stays allocated. Programs that use it
// link vorn_kernel_internals (the seam's header). The calling thread's kernel
// block, made on its first use, is made before counting: it is not the test's.
#pragma once

#include "kernel/kernel.h"
#include "kernel/kernel_seam.h"

#include <ostream>

struct LiveCounts {
    int32_t global, heap, mapping, file;
    static LiveCounts Now() {
        GetKernelThreadBlock();
        return {KernelSeamLive(SEAM_GLOBAL), KernelSeamLive(SEAM_HEAP), KernelSeamLive(SEAM_MAPPING),
                KernelSeamLive(SEAM_FILE)};
    }
    bool operator==(const LiveCounts& o) const {
        return global == o.global && heap == o.heap && mapping == o.mapping && file == o.file;
    }
};

inline void PrintTo(const LiveCounts& c, std::ostream* os) {
    *os << "{global " << c.global << ", heap " << c.heap << ", mapping " << c.mapping << ", file " << c.file << "}";
}
