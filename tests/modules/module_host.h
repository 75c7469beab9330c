// What the file layer gives a format module, built by hand for the module
// tests: the modules loaded from the program's folder, file routines on
// system files (with a write that can be made to fail) and on memory, a
// model of the save row services that records every line it hands over,
// test images whose padding holds garbage, and the manifest through which
// tools/check_saved.py reads every saved file back with libtiff's tools,
// ImageMagick and Pillow.
#pragma once

#include <windows.h>

#include "modules/module_interface.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace vorn::modules::test {

inline std::string ExeDir() {
    char path[MAX_PATH];
    // The returned length bounds the string, and cutting after the last separator keeps the
    // trailing backslash, so callers can append a file name directly.
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string s(path, n);
    return s.substr(0, s.find_last_of("\\/") + 1);
}

// Saved files go to saved\ beside the program, where the checker finds them.
inline std::string SavedDir() {
    const std::string d = ExeDir() + "saved\\";
    // The result is ignored because the call also fails when the folder is already there, which is
    // the normal case from the second call on.
    CreateDirectoryA(d.c_str(), nullptr);
    return d;
}

inline std::vector<uint8_t> ReadAll(const std::string& name) {
    std::vector<uint8_t> out;
    FILE* f = fopen(name.c_str(), "rb");
    // A file that cannot be opened gives an empty vector, the same as an empty file, so a test has
    // to check the size to notice a missing one.
    if (!f) return out;
    uint8_t buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) out.insert(out.end(), buffer, buffer + n);
    fclose(f);
    return out;
}
inline void WriteAll(const std::string& name, const std::vector<uint8_t>& bytes) {
    FILE* f = fopen(name.c_str(), "wb");
    // A failed ASSERT returns from this helper alone. The calling test is marked failed but
    // carries on with its next statement.
    ASSERT_TRUE(f) << name;
    if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// ---------------------------------------------------------------------------
// A module DLL and its entry points.
// ---------------------------------------------------------------------------
struct Module {
    HMODULE handle = nullptr;
    FltProc save = nullptr, load = nullptr, info = nullptr;
    FltProc startSaveData = nullptr, saveData = nullptr, stopSaveData = nullptr;
    FltProc startCompress = nullptr, compress = nullptr, endCompress = nullptr;
    FltSaveBufferProc saveBuffer = nullptr;
    FltLoadBufferProc loadBuffer = nullptr;

    // A DLL that does not load leaves every pointer null, and a missing export leaves its own
    // pointer null. Neither fails the test here, so tests must check the pointers they call.
    explicit Module(const std::string& file) {
        handle = LoadLibraryA((ExeDir() + file).c_str());
        if (!handle) return;
        auto get = [this](const char* name) {
            return reinterpret_cast<FltProc>(reinterpret_cast<void*>(GetProcAddress(handle, name)));
        };
        save = get("fltSave"), load = get("fltLoad"), info = get("fltInfo");
        startSaveData = get("fltStartSaveData"), saveData = get("fltSaveData"), stopSaveData = get("fltStopSaveData");
        startCompress = get("fltStartCompressBuffer"), compress = get("fltCompressBuffer");
        endCompress = get("fltEndCompressBuffer");
        saveBuffer =
            reinterpret_cast<FltSaveBufferProc>(reinterpret_cast<void*>(GetProcAddress(handle, "fltSaveBuffer")));
        loadBuffer =
            reinterpret_cast<FltLoadBufferProc>(reinterpret_cast<void*>(GetProcAddress(handle, "fltLoadBuffer")));
    }
    ~Module() {
        // The entry points are invalid once the library is released, so none may be kept beyond
        // the Module's life. Copying is deleted because a second destructor would release the same
        // handle again.
        if (handle) FreeLibrary(handle);
    }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
};

// The code goes between fixed parts: "FAX" gives VFFAX14S.DLL.
inline std::string ModuleFile(const char* code) { return std::string("VF") + code + "14S.DLL"; }

// ---------------------------------------------------------------------------
// File routines. System files follow the kernel's default routines (create
// always with 0x100, a zero-byte write ends the file); a write can be made
// to fail once a byte budget is spent. Memory files follow the layer's
// memory files (handle 5, truncate with 0x200, the block grows).
// ---------------------------------------------------------------------------
struct FileSystem {
    // Spent by growth of the file, not by bytes written: rewriting an existing header costs
    // nothing, while appending 10 bytes costs 10.
    int64_t writeBudget = -1;  // bytes that may still be written; -1 unlimited
    // A failed open is taken back out of opens, while closes counts every call, so equal counts
    // mean each opened handle was closed.
    uint32_t opens = 0, closes = 0;
    // Memory file, used when `memory` is set.
    bool memory = false;
    std::vector<uint8_t> block;
    // One position for the whole block: reads, writes and seeks share it, and opening sets it back
    // to 0, so two opens of a memory file are not independent.
    uint32_t position = 0;
    uint32_t lastOpenFlags = 0;
};

inline int32_t VORN_MODULE_API FsOpen(const char* name, uint32_t flags, uint32_t permission, void* user) {
    auto* fs = static_cast<FileSystem*>(user);
    fs->lastOpenFlags = flags;
    ++fs->opens;
    if (fs->memory) {
        fs->position = 0;
        // Opening without 0x200 keeps the block, so a test can put bytes in it first or read back
        // what an earlier save left.
        if (flags & 0x200) fs->block.clear();
        return 5;
    }
    DWORD access = GENERIC_READ;
    // The low two bits choose the access: 0 reads, 1 writes, 2 does both.
    if ((flags & 3) == 1) access = GENERIC_WRITE;
    if ((flags & 3) == 2) access = GENERIC_READ | GENERIC_WRITE;
    // 0x100 takes precedence over 0x200. Windows refuses TRUNCATE_EXISTING without write access,
    // so 0x200 with read access alone ends in -1.
    const DWORD creation = (flags & 0x100) ? CREATE_ALWAYS : (flags & 0x200) ? TRUNCATE_EXISTING : OPEN_EXISTING;
    // Others may write to the open file just when both bits of 0x180 are given; with one of them
    // they may still read.
    const DWORD share = (permission & 0x180) == 0x180 ? FILE_SHARE_READ | FILE_SHARE_WRITE : FILE_SHARE_READ;
    HANDLE h = CreateFileA(name, access, share, nullptr, creation, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        --fs->opens;
        return -1;
    }
    // Windows handles have 32 significant bits, so the cut to int32_t loses nothing. The other
    // routines widen through intptr_t, which restores the sign extension.
    return int32_t(reinterpret_cast<intptr_t>(h));
}
inline int32_t VORN_MODULE_API FsRead(int32_t handle, void* buffer, uint32_t count, void* user) {
    auto* fs = static_cast<FileSystem*>(user);
    if (fs->memory) {
        // Reading exactly at the end gives 0, as for a file that is used up; a position a seek has
        // put beyond the end gives -1.
        if (handle != 5 || !buffer || fs->position > fs->block.size()) return -1;
        uint32_t n = uint32_t(fs->block.size()) - fs->position;
        if (n > count) n = count;
        if (n) memcpy(buffer, fs->block.data() + fs->position, n);
        fs->position += n;
        return int32_t(n);
    }
    DWORD got = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(intptr_t(handle)), buffer, count, &got, nullptr)) return -1;
    return int32_t(got);
}
// With a write budget the disk is nearly full: bytes that would make the
// file longer spend the budget, and a write that needs more is cut short;
// overwriting and ending the file always work.
inline int32_t VORN_MODULE_API FsWrite(int32_t handle, const void* buffer, uint32_t count, void* user) {
    auto* fs = static_cast<FileSystem*>(user);
    HANDLE h = reinterpret_cast<HANDLE>(intptr_t(handle));
    // A zero-byte write skips the budget, because it ends the file instead of adding to it.
    if (fs->writeBudget >= 0 && count) {
        // Moving by 0 from the current position leaves the file pointer alone and returns where it
        // is.
        const uint64_t pos = fs->memory ? fs->position : SetFilePointer(h, 0, nullptr, FILE_CURRENT);
        const uint64_t size = fs->memory ? fs->block.size() : GetFileSize(h, nullptr);
        // Only the part past the present end counts. At position 150 of a 100-byte file, 10 bytes
        // make a growth of 60, because the gap becomes part of the file too.
        const uint64_t growth = pos + count > size ? pos + count - size : 0;
        if (growth > uint64_t(fs->writeBudget)) {
            // With 100 bytes in the file, position 90, count 30 and a budget of 5, growth is 20
            // and allowed is 30 - (20 - 5) = 15: ten bytes overwritten and five new.
            const uint32_t allowed = uint32_t(count - (growth - uint64_t(fs->writeBudget)));
            fs->writeBudget = 0;
            const int64_t saved = fs->writeBudget;
            // Lifting the limit lets the inner call write the allowed bytes without being measured
            // again. The budget is then put back to 0, so later growth fails while overwriting
            // still works.
            fs->writeBudget = -1;
            if (allowed) FsWrite(handle, buffer, allowed, user);
            fs->writeBudget = saved;
            return allowed ? int32_t(allowed) : -1;
        }
        fs->writeBudget -= int64_t(growth);
    }
    if (fs->memory) {
        if (handle != 5 || !buffer) return -1;
        // Writing past the end fills the gap with zeros, since resize clears new bytes. A memory
        // file is not shortened here, not even by a zero-byte write.
        if (size_t(fs->position) + count > fs->block.size()) fs->block.resize(size_t(fs->position) + count);
        if (count) memcpy(fs->block.data() + fs->position, buffer, count);
        fs->position += count;
        return int32_t(count);
    }
    // For system files a zero-byte write cuts or extends the file to the current position, so a
    // module has to seek to the wanted length first.
    if (count == 0) return SetEndOfFile(h) ? 0 : -1;
    DWORD put = 0;
    if (!WriteFile(h, buffer, count, &put, nullptr)) return -1;
    return int32_t(put);
}
inline uint32_t VORN_MODULE_API FsSeek(int32_t handle, int32_t offset, uint32_t origin, void* user) {
    auto* fs = static_cast<FileSystem*>(user);
    if (fs->memory) {
        const int64_t base = origin == 0 ? 0 : origin == 1 ? fs->position : int64_t(fs->block.size());
        // An origin above 2 is refused for memory files before the position changes; for system
        // files it counts as the end.
        if (origin > 2) return 0xFFFFFFFFu;
        fs->position = uint32_t(base + offset);
        return fs->position;
    }
    const DWORD method = origin == 1 ? FILE_CURRENT : origin == 0 ? FILE_BEGIN : FILE_END;
    return SetFilePointer(reinterpret_cast<HANDLE>(intptr_t(handle)), offset, nullptr, method);
}
inline int32_t VORN_MODULE_API FsClose(int32_t handle, void* user) {
    auto* fs = static_cast<FileSystem*>(user);
    // Counted before the result is known, so a close of a bad handle also shows in the count.
    ++fs->closes;
    if (fs->memory) return handle == 5 ? 0 : -1;
    return CloseHandle(reinterpret_cast<HANDLE>(intptr_t(handle))) ? 0 : -1;
}

// A kernel block whose file routines are the FileSystem's.
struct KernelBlock {
    FileSystem fs;
    ModuleKernelBlock block{};
    KernelBlock() {
        block.files.open = &FsOpen, block.files.read = &FsRead, block.files.write = &FsWrite;
        block.files.seek = &FsSeek, block.files.close = &FsClose;
        // Every routine gets the same FileSystem as its user pointer, so counters, budget and
        // position are shared. It points into this object, which is why copying is deleted: a copy
        // would go on using the first one's file state.
        block.files.openData = block.files.readData = block.files.writeData = &fs;
        block.files.seekData = block.files.closeData = &fs;
        block.ditheringMethod = 7, block.xResolution = 150, block.yResolution = 150;
    }
    KernelBlock(const KernelBlock&) = delete;
    KernelBlock& operator=(const KernelBlock&) = delete;
};

// A module's description of a file, as GetFileInformation asks for page 1;
// the module's answer, and the record in *info.
inline int32_t Describe(const Module& m, const std::string& file, FileInfoRecord* info) {
    KernelBlock kernel;
    // The caller's record is cleared first, so fields the module leaves alone read as zero and not
    // as remains of an earlier call.
    memset(info, 0, sizeof *info);
    info->structSize = 1140;
    InfoContext c{};
    c.fileName = file.c_str();
    c.fileHandle = -1;  // the module opens the file by name
    c.info = info;
    c.kernelBlock = &kernel.block.files;
    // A module without fltInfo answers -16 here, so tests need no check of their own before
    // asking.
    return m.info ? m.info(&c) : -16;
}

// ---------------------------------------------------------------------------
// Test images: a bitmap record over lines of its own, every line's padding
// (bytes and unused bits) filled with garbage.
// ---------------------------------------------------------------------------
inline uint32_t Stride(int32_t width, int32_t bits) { return uint32_t((uint64_t(width) * bits + 31) / 32 * 4); }
// Bytes that hold pixels, without the alignment to 4 that Stride adds: 13 pixels of 1 bit pack
// into 2 bytes, while their line takes 4.
inline uint32_t Packed(int32_t width, int32_t bits) { return uint32_t((uint64_t(width) * bits + 7) / 8); }

// Index x of a line of 1 to 8-bit indices packed most significant bit
// first; depths of 3, 5, 6 and 7 bits straddle bytes.
inline uint32_t PixelIndex(const uint8_t* line, int32_t x, int32_t bits) {
    // Two bytes are joined into 16 bits and the index is moved to the bottom. For x = 2 at 3 bits,
    // the index starts at bit 6 and straddles a byte, and the shift is 16 - 3 - 6 = 7.
    const uint32_t bit = uint32_t(x) * bits, shift = 16 - bits - bit % 8;
    // The second byte is read only when the index reaches into it, so the last pixel of a packed
    // line does not read past its end.
    const uint32_t two = uint32_t(line[bit / 8]) << 8 | (bit % 8 + bits > 8 ? line[bit / 8 + 1] : 0);
    return (two >> shift) & ((1u << bits) - 1);
}
// Clears the unused low bits of a packed line's last byte.
inline void CleanRowBits(std::vector<uint8_t>& line, int32_t width, int32_t bits) {
    const uint64_t used = uint64_t(width) * bits;
    // Keeps the used bits from the top: 13 one-bit pixels leave 5 in the last byte, and 0xFF00 >>
    // 5 gives a low byte of 0xF8. The line must be cut to its packed length, or back() is a
    // padding byte.
    if (used % 8 && !line.empty()) line.back() &= uint8_t(0xFF00u >> (used % 8));
}
inline void SetPixelIndex(uint8_t* line, int32_t x, int32_t bits, uint32_t v) {
    const uint32_t bit = uint32_t(x) * bits, shift = 16 - bits - bit % 8;
    const uint32_t two = (v & ((1u << bits) - 1)) << shift;
    // The bits are ORed in, so the pixel must be zero beforehand. Setting a pixel twice mixes the
    // two values.
    line[bit / 8] |= uint8_t(two >> 8);
    if (bit % 8 + bits > 8) line[bit / 8 + 1] |= uint8_t(two);
}

struct Image {
    // Points into the two vectors below, so they must not be resized from outside. Copying is
    // deleted because a copied record would still point at the first image's lines.
    ModuleBitmap record{};
    std::vector<uint8_t> data;
    std::vector<uint8_t> palette;  // RGBQUAD

    Image(int32_t width, int32_t height, int32_t bits, uint32_t colorOrder = 0, uint32_t orientation = 1) {
        record.structSize = 164;
        record.width = width, record.height = height, record.bitsPerPixel = bits;
        record.bytesPerLine = Stride(width, bits);
        record.orientation = orientation;
        record.colorOrder = colorOrder;
        record.xResolution = 300, record.yResolution = 200;
        record.lowBit = 0, record.highBit = bits - 1, record.rangeLow = 0;
        // The top of the range is 1 for 1 bit, 255 for 8 and 65535 for 16 and 24. From 31 bits up
        // a fixed value is used, and the shift itself is capped at 16.
        record.rangeHigh = bits >= 31 ? 0x7FFFFFFF : (1 << (bits > 16 ? 16 : bits)) - 1;
        data.assign(size_t(record.bytesPerLine) * height, 0);
        record.data = data.data();
        record.dataSize = uint32_t(data.size());
        // Images up to 8 bits start with a gray ramp, so they have a palette before a test sets
        // one. Deeper images keep a null palette pointer.
        if (bits <= 8) SetGrayRamp();
    }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    ModuleBitmap* get() { return &record; }
    uint8_t* line(int32_t y) { return data.data() + size_t(y) * record.bytesPerLine; }

    void SetPalette(const std::vector<uint8_t>& rgbq) {
        palette = rgbq;
        // The buffer holds 256 entries however few are given, so a lookup by any 8-bit index stays
        // inside it, while colors below counts just the given ones: 8 bytes make 2.
        palette.resize(1024, 0);
        record.palette = palette.data();
        record.colors = uint32_t(rgbq.size() / 4);
    }
    void SetGrayRamp(bool descending = false) {
        const uint32_t n = 1u << record.bitsPerPixel;
        std::vector<uint8_t> p(4 * n);
        for (uint32_t i = 0; i < n; ++i) {
            // Spreads the indices evenly over 0 to 255: at 2 bits they give 0, 85, 170 and 255,
            // and at 8 bits each index is its own gray value.
            uint8_t v = uint8_t(i * 255 / (n - 1));
            if (descending) v = uint8_t(255 - v);
            p[4 * i] = p[4 * i + 1] = p[4 * i + 2] = v;
        }
        SetPalette(p);
    }
    void SetColourPalette(uint32_t seed = 1) {
        const uint32_t n = 1u << record.bitsPerPixel;
        std::vector<uint8_t> p(4 * n);
        // The colours depend on the seed alone, so the same seed gives the same palette on every
        // run. The fourth byte of each entry stays 0.
        uint32_t s = seed;
        for (uint32_t i = 0; i < n; ++i) {
            s = s * 1103515245u + 12345u;
            p[4 * i] = uint8_t(s >> 24), p[4 * i + 1] = uint8_t(s >> 16), p[4 * i + 2] = uint8_t(s >> 8);
        }
        SetPalette(p);
    }
    // Smooth colour ramps with a little noise (what JPEG keeps well), or,
    // with `noisy`, every sample at random.
    void Fill(uint32_t seed = 7, bool noisy = false) {
        const int32_t bits = record.bitsPerPixel;
        uint32_t s = seed;
        for (int32_t y = 0; y < record.height; ++y) {
            uint8_t* l = line(y);
            for (int32_t x = 0; x < record.width; ++x) {
                // The generator advances once per pixel, whatever the depth, so an image is fully
                // determined by its size, depth, seed and the noisy flag.
                s = s * 1664525u + 1013904223u;
                // Smooth images get noise from 0 to 3, taken from the high bits, which vary better
                // than the low ones in a generator of this kind.
                const uint32_t noise = noisy ? (s >> 8) : ((s >> 28) & 3);
                if (bits <= 8) {
                    const uint32_t levels = 1u << bits;
                    // The ramp wraps at the number of levels. At 8 bits, x = 10 and y = 0 give 70
                    // / 5 + 1 = 15; at 1 bit the same sum leaves 1.
                    uint32_t v = noisy ? (s >> 16) % levels : ((x * 7 + y * 3) / 5 + ((x / 9 + y / 7) % 3)) % levels;
                    // Relies on the zeroed lines from the constructor. A second Fill of the same
                    // indexed image would OR new indices over the old ones.
                    SetPixelIndex(l, x, bits, v);
                } else if (bits == 16 || bits == 12) {
                    const uint32_t v = noisy ? (s >> 8) & 0xFFFF : ((x * 613 + y * 1303) & 0xFFFF) ^ noise;
                    if (bits == 16) {
                        l[2 * x] = uint8_t(v), l[2 * x + 1] = uint8_t(v >> 8);
                    }
                } else {
                    const int32_t bytes = bits / 8;
                    const bool wide = bits == 48 || bits == 64;
                    for (int32_t c = 0; c < bytes; ++c) {
                        uint32_t v;
                        // With 16-bit samples two bytes share a channel, so bytes 0 and 1 belong
                        // to channel 0. The odd byte is the high one and follows the ramp.
                        const int32_t channel = wide ? c / 2 : c;
                        if (noisy)
                            v = (s >> (c % 24)) & 0xFF;
                        else if (channel == 0)
                            v = (x * 255 / (record.width > 1 ? record.width - 1 : 1)) + noise;
                        else if (channel == 1)
                            v = (y * 255 / (record.height > 1 ? record.height - 1 : 1)) + noise;
                        else if (channel == 2)
                            v = ((x + y) * 128 / (record.width + record.height)) + 64 + noise;
                        else
                            v = 0x5A;
                        if (wide && c % 2 == 0) v = (v * 37 + x) & 0xFF;  // low byte of a 16-bit sample
                        // Noise can lift a ramp's end above a byte, as 255 + 3 = 258. Clamping
                        // keeps it at 255, where a plain cast would wrap it to 2.
                        l[c + x * bytes] = uint8_t(v > 255 ? 255 : v);
                    }
                }
            }
        }
        // Has to follow the pixels: indices are ORed in, so garbage placed earlier in the unused
        // bits could not be told from a faulty write.
        Garbage(0xA5);
    }
    // Padding bytes and unused bits of every line.
    void Garbage(uint8_t pattern) {
        const uint64_t used = uint64_t(record.width) * record.bitsPerPixel;
        const uint32_t bytes = uint32_t((used + 7) / 8);
        for (int32_t y = 0; y < record.height; ++y) {
            uint8_t* l = line(y);
            // Pixel bits stay and the rest of the last byte takes the pattern. For 13 one-bit
            // pixels the kept mask is 0xF8 and the garbage mask 0x07.
            if (used % 8)
                l[bytes - 1] = uint8_t((l[bytes - 1] & (0xFF00u >> (used % 8))) | (pattern & (0xFFu >> (used % 8))));
            // The value changes with the position, so padding copied to the wrong offset differs
            // from padding copied correctly.
            for (uint32_t i = bytes; i < record.bytesPerLine; ++i) l[i] = uint8_t(pattern + i);
        }
    }
};

// How a test image is made.
struct Picture {
    int32_t width, height, bits;
    uint32_t order;        // ColorOrder of a deep bitmap
    uint32_t orientation;  // 1 top down, 4 bottom up, ...
    // Used up to 8 bits; MakePicture ignores it for deeper pictures. The last two kinds define two
    // entries, so they suit 1-bit images.
    enum Kind { Gray, GrayDown, Colour, WhiteBlack, BlackWhite } palette;
};

// The seed drives the pixels and, for Colour, the palette as well. The image is on the heap
// because Image can be neither copied nor moved.
inline std::unique_ptr<Image> MakePicture(const Picture& p, uint32_t seed = 7) {
    auto image = std::make_unique<Image>(p.width, p.height, p.bits, p.order, p.orientation);
    if (p.bits <= 8) {
        switch (p.palette) {
            case Picture::Gray: image->SetGrayRamp(); break;
            case Picture::GrayDown: image->SetGrayRamp(true); break;
            case Picture::Colour: image->SetColourPalette(seed); break;
            case Picture::WhiteBlack: image->SetPalette({255, 255, 255, 0, 0, 0, 0, 0}); break;
            case Picture::BlackWhite: image->SetPalette({0, 0, 0, 0, 255, 255, 255, 0}); break;
        }
    }
    image->Fill(seed);
    return image;
}

// ---------------------------------------------------------------------------
// Model of the save row services. It hands the module the bitmap's lines
// (or the row callback's), converted as far as the modules ask (order
// swaps, palette or gray to 24 bits, gray values, 1-bit threshold), with
// garbage in every line's padding; any other request fails the test. Every
// line handed over is recorded, so a test knows the exact pixels the file
// must hold.
// ---------------------------------------------------------------------------
struct RowRecord {
    struct Run {
        ModuleBitmap descriptor;
        std::vector<uint8_t> palette;
        std::vector<std::vector<uint8_t>> lines;
    };
    // Filled when a module starts the row services again on the same record; the fields below then
    // describe the newest run.
    std::vector<Run> earlier;  // the runs before the last (a stamp's)
    ModuleBitmap descriptor{};
    std::vector<uint8_t> palette;
    // An entry stays empty until its line has been read, which tells a line the module skipped
    // from one that was handed over.
    std::vector<std::vector<uint8_t>> lines;  // by line number, packed
    uint32_t flagsAsked = 0;
    int32_t starts = 0, ends = 0;
    uint8_t garbage = 0x3C;
    int32_t failAtLine = -1;  // ReadSaveRows answers failStatus there
    int32_t failStatus = 0;
};
// The start routine receives no user pointer, so it finds its record through this shared slot.
// Returning a reference lets SaveSetup set and clear it. Reads and the end go through the state
// and do not need it.
inline RowRecord*& CurrentRows() {
    static RowRecord* r = nullptr;
    return r;
}

struct RowState {
    // Borrowed from the test's SaveSetup, so it outlives this state, which the start routine
    // allocates and the end routine deletes.
    RowRecord* record;
    ModuleBitmap* descriptor;
    uint32_t kind;  // conversion
};
enum : uint32_t { CONV_COPY, CONV_SWAP24, CONV_SWAP48, CONV_TO_RGB24, CONV_GRAY8, CONV_THRESHOLD1, CONV_BAD };

inline uint8_t PaletteGray(const uint8_t* e) {
    // The entry is stored blue, green, red, weighted 1, 5 and 2 out of 8 with rounding: pure red
    // gives (510 + 4) >> 3 = 64. Equal parts come back unchanged.
    return e[0] == e[1] && e[1] == e[2] ? e[0] : uint8_t((2 * e[2] + 5 * e[1] + e[0] + 4) >> 3);
}

inline int32_t VORN_MODULE_API ModelStartSaveRows(ModuleBitmap* source, ModuleBitmap** descriptor, int32_t bits,
                                                  uint32_t* flags, uint8_t** rowBuffer, uint32_t rowsPerBuffer,
                                                  uint32_t, uint32_t, void** state) {
    RowRecord* rec = CurrentRows();
    if (!rec) {
        ADD_FAILURE() << "row services called with no record";
        return -13;
    }
    // From the second start on, the previous run is copied away before its descriptor, palette and
    // lines are overwritten.
    if (rec->starts++ > 0) rec->earlier.push_back({rec->descriptor, rec->palette, rec->lines});
    rec->flagsAsked = *flags;
    // Starts as a copy of the source, so size, orientation and resolution carry over; depth,
    // stride, colours and data are replaced. It belongs to the model and is deleted by the end
    // routine.
    auto* d = new ModuleBitmap(*source);
    d->bitsPerPixel = bits;
    d->bytesPerLine = Stride(source->width, bits);
    d->data = nullptr;
    const uint32_t f = *flags;
    uint32_t order = 0;
    // Order 1 is blue first, 0 red first and 2 gray. The BGR flag wins if gray is asked for as
    // well.
    if (bits > 8) order = (f & SRF_BGR) ? 1 : ((f & (SRF_GRAY | SRF_GRAY_ORDER)) ? 2 : 0);
    d->colorOrder = bits <= 8 ? 0 : order;
    auto* st = new RowState{rec, d, CONV_BAD};
    const int32_t sb = source->bitsPerPixel;
    rec->palette.assign(1024, 0);
    if (bits <= 8) {
        if ((f & SRF_GRAY) && bits == 8) {
            // The line bytes are gray values here, so an identity ramp lets FromRecord look them
            // up like any other palette.
            for (int i = 0; i < 256; ++i)
                rec->palette[4 * i] = rec->palette[4 * i + 1] = rec->palette[4 * i + 2] = uint8_t(i);
            d->colors = 256;
            if (sb == 8 && source->palette)
                st->kind = CONV_GRAY8;
            else if (sb == 8 && source->colorOrder == 2)
                st->kind = CONV_COPY;
        } else if (bits == sb) {
            // Fits the 1024 bytes above as long as the source has at most 256 colours. Entries
            // beyond its count stay zero.
            if (source->palette) memcpy(rec->palette.data(), source->palette, 4 * source->colors);
            d->colors = source->colors;
            st->kind = CONV_COPY;
        } else if (bits == 1 && sb <= 8 && (f & SRF_FIXED_PALETTE)) {
            // Entry 0 is already black from the zeroed palette, so just entry 1 is set.
            // CONV_THRESHOLD1 writes a 1 bit for light pixels to match.
            rec->palette[4] = rec->palette[5] = rec->palette[6] = 255;  // fixed: black, white
            d->colors = 2;
            st->kind = CONV_THRESHOLD1;
        }
        d->palette = rec->palette.data();
    } else {
        d->palette = nullptr, d->colors = 0;
        // When the orders differ, exchanging the first and third sample is enough, in either
        // direction. Gray (2) is not a colour order and is excluded.
        if (bits == sb && (bits == 24 || bits == 32) && order != 2 && source->colorOrder != 2)
            st->kind = order == source->colorOrder ? CONV_COPY : CONV_SWAP24;
        else if (bits == sb && (bits == 48 || bits == 64) && order != 2)
            st->kind = order == source->colorOrder ? CONV_COPY : CONV_SWAP48;
        else if (bits == sb && bits == 16 && order == 2 && source->colorOrder == 2)
            st->kind = CONV_COPY;
        else if (bits == 24 && sb <= 8 && source->palette && order != 2)
            st->kind = CONV_TO_RGB24;
        d->colorOrder = order;
    }
    // An unsupported request fails the test and also returns -13. The descriptor and state are
    // handed over even so, and the end routine can release them.
    if (st->kind == CONV_BAD)
        ADD_FAILURE() << "the row model has no conversion from " << sb << " bits (order " << source->colorOrder
                      << ") to " << bits << " with flags 0x" << std::hex << f;
    // The record keeps its own copy, because the module's descriptor is deleted at the end and the
    // test reads the record after that.
    rec->descriptor = *d;
    rec->descriptor.palette = rec->palette.data();
    rec->lines.assign(size_t(source->height), {});
    *descriptor = d;
    *state = st;
    // A null rowBuffer means no buffer is wanted. Otherwise the block comes from malloc, matching
    // the free in the end routine, and a row count of 0 is treated as 1.
    if (rowBuffer)
        *rowBuffer = static_cast<uint8_t*>(malloc(size_t(d->bytesPerLine) * (rowsPerBuffer ? rowsPerBuffer : 1)));
    *flags |= st->kind == CONV_COPY ? 0 : 0x400;
    return st->kind == CONV_BAD ? -13 : 1;
}

inline int32_t VORN_MODULE_API ModelReadSaveRows(ModuleBitmap* source, ModuleBitmap* descriptor, uint8_t* buffer,
                                                 int32_t first, int32_t count, uint32_t, SaveRowCallback callback,
                                                 void* user, void* state) {
    auto* st = static_cast<RowState*>(state);
    RowRecord* rec = st->record;
    const int32_t w = source->width, sb = source->bitsPerPixel, db = descriptor->bitsPerPixel;
    std::vector<uint8_t> in(size_t(source->bytesPerLine) + 16);
    for (int32_t y = first; y < first + count; ++y) {
        // Lines before the failing one in the same call have already been converted and recorded,
        // so a test can see how far the module got.
        if (y == rec->failAtLine) return rec->failStatus;
        // A line number outside the image ends the call with 0, which differs both from the 1 of
        // success and from the negative statuses.
        if (y < 0 || y >= source->height) return 0;
        if (callback) {
            // The callback supplies one source line at a time, and the bitmap's own data is not
            // touched. Any answer but 1 stops the read and goes back to the module unchanged.
            const int32_t rc = callback(source, in.data(), y, 1, user);
            if (rc != 1) return rc;
        } else {
            memcpy(in.data(), source->data + size_t(y) * source->bytesPerLine, source->bytesPerLine);
        }
        uint8_t* out = buffer + size_t(y - first) * descriptor->bytesPerLine;
        const uint32_t packed = Packed(w, db);
        // The threshold case only sets bits, so the line must start at zero or pixels of the
        // previous read would show through.
        memset(out, 0, descriptor->bytesPerLine);
        switch (st->kind) {
            case CONV_COPY: memcpy(out, in.data(), packed); break;
            case CONV_SWAP24: {
                // 3 or 4 bytes per pixel; with 4, the last byte stays in place.
                const int32_t n = db / 8;
                for (int32_t x = 0; x < w; ++x) {
                    memcpy(out + x * n, in.data() + x * n, n);
                    std::swap(out[x * n], out[x * n + 2]);
                }
                break;
            }
            case CONV_SWAP48: {
                const int32_t n = db / 8;
                for (int32_t x = 0; x < w; ++x) {
                    memcpy(out + x * n, in.data() + x * n, n);
                    // A sample is two bytes, so both move together: 0 and 1 trade with 4 and 5. A
                    // fourth sample, at 64 bits, is left as it is.
                    std::swap(out[x * n], out[x * n + 4]);
                    std::swap(out[x * n + 1], out[x * n + 5]);
                }
                break;
            }
            case CONV_TO_RGB24:
                for (int32_t x = 0; x < w; ++x) {
                    const uint8_t* e = source->palette + 4 * PixelIndex(in.data(), x, sb);
                    const bool bgr = descriptor->colorOrder == 1;
                    // Palette entries are blue first, so a blue-first line takes them in order and
                    // a red-first line takes them turned round.
                    out[3 * x] = bgr ? e[0] : e[2], out[3 * x + 1] = e[1], out[3 * x + 2] = bgr ? e[2] : e[0];
                }
                break;
            case CONV_GRAY8:
                for (int32_t x = 0; x < w; ++x) out[x] = PaletteGray(source->palette + 4 * in[x]);
                break;
            case CONV_THRESHOLD1:
                for (int32_t x = 0; x < w; ++x) {
                    // An 8-bit source without a palette holds gray values already, so the sample
                    // itself is compared. Otherwise the index goes through the palette first.
                    const uint8_t g = sb == 8 && !source->palette
                                          ? in[x]
                                          : PaletteGray(source->palette + 4 * PixelIndex(in.data(), x, sb));
                    // 128 and above become a 1 bit, 127 and below stay 0. The leftmost pixel is
                    // the top bit of its byte.
                    if (g >= 128) out[x / 8] |= uint8_t(0x80 >> (x % 8));
                }
                break;
            default: return -13;
        }
        // Recorded before the model adds its garbage. A copied line can still carry the source's
        // unused bits in its last byte, so compare by pixels or clear them with CleanRowBits.
        rec->lines[size_t(y)].assign(out, out + packed);
        // What a module must not copy into a file: the rest of the line.
        const uint64_t used = uint64_t(w) * db;
        if (used % 8) out[packed - 1] |= uint8_t(rec->garbage & (0xFFu >> (used % 8)));
        // XOR with the position gives each padding byte its own value, so a module that writes
        // whole strides into a file yields visible differences.
        for (uint32_t i = packed; i < descriptor->bytesPerLine; ++i) out[i] = uint8_t(rec->garbage ^ i);
    }
    return 1;
}

// Undoes the start: state, descriptor and row buffer are released and their pointers cleared. The
// flags keep their low eight bits, which drops the 0x400 that the start sets for converted lines.
inline void VORN_MODULE_API ModelEndSaveRows(ModuleBitmap*, ModuleBitmap** descriptor, uint32_t* flags,
                                             uint8_t** rowBuffer, void** state) {
    auto* st = static_cast<RowState*>(*state);
    if (st) {
        // Counted once per released state, so a test can compare starts and ends to see that the
        // module closed each run.
        ++st->record->ends;
        delete st;
    }
    delete *descriptor;
    *descriptor = nullptr;
    *state = nullptr;
    if (rowBuffer && *rowBuffer) {
        free(*rowBuffer);
        *rowBuffer = nullptr;
    }
    *flags &= 0xFF;
}

// A save context as SaveFile builds it, on the model's row services.
struct SaveSetup {
    KernelBlock kernel;
    // Filled during Run and read afterwards, so the SaveSetup has to live until the expected
    // pixels have been taken from it.
    RowRecord rows;
    FileThreadBlock fileBlock{};
    std::unique_ptr<SaveContext> context{new SaveContext()};
    std::string name;

    SaveSetup(const std::string& file, ModuleBitmap* bitmap, int32_t format, int32_t bits, uint32_t flags = 0) {
        // Stored first because the context keeps a bare pointer to this string's characters;
        // changing name later would leave that pointer stale.
        name = file;
        SaveContext& c = *context;
        // Everything not set below is zero. The context is plain data filled field by field, so a
        // new field a module needs must be added here.
        memset(&c, 0, sizeof c);
        c.fileName = name.c_str();
        // The bitmap is borrowed: the Image behind it must outlive the run.
        c.bitmap = bitmap;
        c.bits = bits;
        c.format = format;
        c.flags = flags;
        c.quality = 2;
        c.options.structSize = 1646;
        c.options.flags = SOF_DEFAULT;
        c.startSaveRows = &ModelStartSaveRows;
        c.readSaveRows = &ModelReadSaveRows;
        c.endSaveRows = &ModelEndSaveRows;
        c.fileBlock = &fileBlock;
        c.kernelBlock = &kernel.block;
        CurrentRows() = &rows;
    }
    ~SaveSetup() {
        // Clears the slot only if it still points at these rows, so the end of one setup does not
        // disconnect another created after it.
        if (CurrentRows() == &rows) CurrentRows() = nullptr;
    }
    int32_t Run(const Module& m) {
        // Set again because a later setup may have taken the slot since construction. The module's
        // save pointer must not be null, which the tests assert beforehand.
        CurrentRows() = &rows;
        return m.save(context.get());
    }
};

// ---------------------------------------------------------------------------
// Expected pixels, as the file stores them top to bottom, for the checker:
// "VREF", width, height, kind (0 RGB bytes, 1 16-bit gray, 2 RGB of 16-bit
// samples), then the samples (16-bit little-endian).
// ---------------------------------------------------------------------------
struct Expected {
    uint32_t width = 0, height = 0, kind = 0;
    std::vector<uint8_t> pixels;
};

// From the lines the row model handed over (with the descriptor's palette);
// `reversed` when the module writes them bottom line first.
inline Expected FromRecord(const RowRecord& r, bool reversed = false, bool invertBits = false);
inline Expected FromRun(const RowRecord::Run& run) {
    RowRecord r;
    // Rebuilds just the fields FromRecord reads, so earlier runs follow the same conversion as the
    // last one, in line order and not reversed.
    r.descriptor = run.descriptor, r.palette = run.palette, r.lines = run.lines;
    return FromRecord(r);
}
inline Expected FromRecord(const RowRecord& r, bool reversed, bool invertBits) {
    Expected e;
    const ModuleBitmap& d = r.descriptor;
    e.width = uint32_t(d.width), e.height = uint32_t(d.height);
    const int32_t bits = d.bitsPerPixel;
    // Every depth but 16, 48 and 64 is written as RGB bytes, 1-bit images included, so the checker
    // sees colours and not indices.
    e.kind = bits == 16 ? 1 : (bits == 48 || bits == 64) ? 2 : 0;
    const size_t per = e.kind == 1 ? 2 : e.kind == 2 ? 6 : 3;
    e.pixels.resize(size_t(e.width) * e.height * per);
    for (uint32_t row = 0; row < e.height; ++row) {
        const auto& l = r.lines[reversed ? e.height - 1 - row : row];
        // A line that was not handed over stays zero in the reference, that is black, so a skipped
        // line shows as a difference unless the picture is black there.
        if (l.empty()) continue;
        uint8_t* o = e.pixels.data() + size_t(row) * e.width * per;
        for (uint32_t x = 0; x < e.width; ++x, o += per) {
            if (bits <= 8) {
                uint32_t i = PixelIndex(l.data(), int32_t(x), bits);
                const uint8_t* p = r.palette.data() + 4 * i;
                (void)invertBits;
                // The palette holds blue first and the reference red first, so the outer two bytes
                // change places.
                o[0] = p[2], o[1] = p[1], o[2] = p[0];
            } else if (bits == 16) {
                o[0] = l[2 * x], o[1] = l[2 * x + 1];
            } else if (bits == 24 || bits == 32) {
                // The step is 3 or 4 bytes, and the fourth byte of a 32-bit pixel is not written
                // to the reference.
                const uint8_t* p = l.data() + x * (bits / 8);
                const bool bgr = d.colorOrder == 1;
                o[0] = bgr ? p[2] : p[0], o[1] = p[1], o[2] = bgr ? p[0] : p[2];
            } else {
                const uint8_t* p = l.data() + x * (bits / 8);
                const bool bgr = d.colorOrder == 1;
                // Whole 16-bit samples are copied with their byte order kept, the low byte first.
                // At 64 bits the fourth sample is left out.
                memcpy(o + 0, p + (bgr ? 4 : 0), 2);
                memcpy(o + 2, p + 2, 2);
                memcpy(o + 4, p + (bgr ? 0 : 4), 2);
            }
        }
    }
    return e;
}

inline void WriteExpected(const std::string& file, const Expected& e) {
    // The header takes 16 bytes, and its numbers are stored in memory order, which is
    // little-endian on Windows. A 1728 by 90 image of kind 0 gives 16 + 466560 bytes.
    std::vector<uint8_t> b(16);
    memcpy(b.data(), "VREF", 4);
    memcpy(b.data() + 4, &e.width, 4);
    memcpy(b.data() + 8, &e.height, 4);
    memcpy(b.data() + 12, &e.kind, 4);
    b.insert(b.end(), e.pixels.begin(), e.pixels.end());
    WriteAll(file, b);
}

// One line of saved\manifest.txt: key=value pairs the checker reads
// (file, expect, type, page, pages, compression, orientation, xres, yres,
// psnr, coding, width, height).
inline void Manifest(const std::string& line) {
    static bool fresh = true;
    const std::string name = SavedDir() + "manifest.txt";
    // The first call in each run of the program empties the manifest and later calls append, so
    // entries from an earlier run do not mix in. Closing after every line keeps finished entries
    // if a later test crashes.
    FILE* f = fopen(name.c_str(), fresh ? "w" : "a");
    fresh = false;
    ASSERT_TRUE(f);
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
}

// Garbage left on the C heap that the modules share with the program.
inline void DirtyHeap(uint8_t pattern) {
    std::vector<void*> blocks;
    // The pattern also seeds the sizes, so the same pattern leaves the same sequence of requests,
    // each from 16 to 70015 bytes.
    uint32_t s = pattern;
    for (int i = 0; i < 600; ++i) {
        s = s * 1103515245u + 12345u;
        const size_t n = 16 + (s >> 8) % 70000;
        void* p = malloc(n);
        if (!p) break;
        memset(p, pattern, n);
        blocks.push_back(p);
    }
    // Every second block goes first, while its neighbours are still held, and the rest follow. A
    // later malloc may then return memory filled with the pattern, which exposes a module that
    // reads before it writes.
    for (size_t i = 0; i < blocks.size(); i += 2) free(blocks[i]);
    for (size_t i = 1; i < blocks.size(); i += 2) free(blocks[i]);
}

}  // namespace vorn::modules::test
