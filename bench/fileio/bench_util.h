// Helpers of the file-layer benchmarks: a monotonic clock in seconds and a
// whole file read into memory.
#pragma once

#include <windows.h>

#include <stdint.h>
#include <stdio.h>

#include <vector>
#include "bench/support/clock.h"

// The file's bytes; empty when it cannot be read whole.
inline std::vector<uint8_t> ReadWholeFile(const char* name) {
    std::vector<uint8_t> out;
    FILE* f = fopen(name, "rb");
    if (!f) return out;
    fseek(f, 0, SEEK_END);
    out.resize(size_t(ftell(f)));
    fseek(f, 0, SEEK_SET);
    if (fread(out.data(), 1, out.size(), f) != out.size()) out.clear();
    fclose(f);
    return out;
}
