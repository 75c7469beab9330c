// Reference data made at test time by tests/geometry/references/make_references.py
// (Pillow and numpy), found in references\ beside the test program. A missing
// file fails the test that wants it.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace refs {

inline std::string Folder() {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string s(path, n);
    return s.substr(0, s.find_last_of("\\/") + 1) + "references\\";
}

inline std::vector<uint8_t> Load(const std::string& name) {
    std::vector<uint8_t> data;
    FILE* f = fopen((Folder() + name).c_str(), "rb");
    if (!f) {
        ADD_FAILURE() << "missing reference " << Folder() + name << " (made by the geometry_references test)";
        return data;
    }
    uint8_t buf[65536];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + got);
    fclose(f);
    return data;
}

// Little-endian reader over a reference file.
struct Reader {
    const std::vector<uint8_t>& d;
    size_t at = 0;
    bool Has(size_t n) const { return at + n <= d.size(); }
    uint32_t U32() {
        uint32_t v = 0;
        if (Has(4)) memcpy(&v, &d[at], 4);
        at += 4;
        return v;
    }
    int32_t I32() { return (int32_t)U32(); }
    const uint8_t* Bytes(size_t n) {
        const uint8_t* p = Has(n) ? &d[at] : nullptr;
        at += n;
        return p;
    }
};

}  // namespace refs
