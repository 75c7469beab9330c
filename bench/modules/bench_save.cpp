// Module-level saving of an A4 page at 300 dpi through fltSave (TIFF G4 of
// the bilevel page, TIFF LZW and Deflate, PNG and JPEG quality 75 of the
// colour page), best of five, into system files. The row services here
// copy lines, as the layer's do when the bitmap already has the format the
// module asks for. Run by bench/modules/run.sh:
//   bench_save.exe PAGE.rgb PAGE.bw OUT_DIR
#include <windows.h>

#include "modules/module_interface.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>
#include "bench/support/clock.h"

namespace {

constexpr int32_t kWidth = 2480, kHeight = 3508;

struct Rows {
    ModuleBitmap descriptor;
    uint8_t palette[1024];
    bool swap;
};

int32_t VORN_MODULE_API Start(ModuleBitmap* source, ModuleBitmap** descriptor, int32_t bits, uint32_t* flags, uint8_t**,
                              uint32_t, uint32_t, uint32_t, void** state) {
    auto* r = new Rows();
    r->descriptor = *source;
    r->descriptor.bitsPerPixel = bits;
    r->descriptor.colorOrder = bits > 8 ? ((*flags & SRF_BGR) ? 1 : 0) : 0;
    r->swap = bits == 24 && r->descriptor.colorOrder != source->colorOrder;
    if (source->palette) memcpy(r->palette, source->palette, 1024);
    r->descriptor.palette = r->palette;
    *descriptor = &r->descriptor;
    *state = r;
    return 1;
}
int32_t VORN_MODULE_API Read(ModuleBitmap* source, ModuleBitmap* descriptor, uint8_t* buffer, int32_t first,
                             int32_t count, uint32_t, SaveRowCallback, void*, void* state) {
    auto* r = static_cast<Rows*>(state);
    for (int32_t y = 0; y < count; ++y) {
        uint8_t* out = buffer + size_t(y) * descriptor->bytesPerLine;
        memcpy(out, source->data + size_t(first + y) * source->bytesPerLine, source->bytesPerLine);
        if (r->swap)
            for (int32_t x = 0; x < source->width; ++x) {
                const uint8_t t = out[3 * x];
                out[3 * x] = out[3 * x + 2], out[3 * x + 2] = t;
            }
    }
    return 1;
}
void VORN_MODULE_API End(ModuleBitmap*, ModuleBitmap** descriptor, uint32_t*, uint8_t**, void** state) {
    delete static_cast<Rows*>(*state);
    *descriptor = nullptr, *state = nullptr;
}

int32_t VORN_MODULE_API Open(const char* name, uint32_t, uint32_t, void*) {
    HANDLE h =
        CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return h == INVALID_HANDLE_VALUE ? -1 : int32_t(intptr_t(h));
}
int32_t VORN_MODULE_API ReadFn(int32_t h, void* b, uint32_t n, void*) {
    DWORD got = 0;
    return ReadFile(HANDLE(intptr_t(h)), b, n, &got, nullptr) ? int32_t(got) : -1;
}
int32_t VORN_MODULE_API WriteFn(int32_t h, const void* b, uint32_t n, void*) {
    if (n == 0) return SetEndOfFile(HANDLE(intptr_t(h))) ? 0 : -1;
    DWORD put = 0;
    return WriteFile(HANDLE(intptr_t(h)), b, n, &put, nullptr) ? int32_t(put) : -1;
}
uint32_t VORN_MODULE_API SeekFn(int32_t h, int32_t o, uint32_t origin, void*) {
    return SetFilePointer(HANDLE(intptr_t(h)), o, nullptr,
                          origin == 0   ? FILE_BEGIN
                          : origin == 1 ? FILE_CURRENT
                                        : FILE_END);
}
int32_t VORN_MODULE_API CloseFn(int32_t h, void*) { return CloseHandle(HANDLE(intptr_t(h))) ? 0 : -1; }

std::vector<uint8_t> ReadAll(const char* name) {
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

std::string ExeDir() {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string s(path, n);
    return s.substr(0, s.find_last_of("\\/") + 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: bench_save PAGE.rgb PAGE.bw OUT_DIR\n");
        return 2;
    }
    const std::vector<uint8_t> rgb = ReadAll(argv[1]), bw = ReadAll(argv[2]);
    const uint32_t rgbLine = (kWidth * 24 + 31) / 32 * 4, bwLine = (kWidth + 31) / 32 * 4;
    if (rgb.size() != size_t(kWidth) * kHeight * 3 || bw.size() != size_t((kWidth + 7) / 8) * kHeight) {
        fprintf(stderr, "bad page files\n");
        return 1;
    }
    // The colour page in RGB and in BGR (the kernel's own order, which the
    // CMP module takes without a swap), and the bilevel page.
    std::vector<uint8_t> colour(size_t(rgbLine) * kHeight), colourBgr(colour.size()), bilevel(size_t(bwLine) * kHeight);
    for (int32_t y = 0; y < kHeight; ++y) {
        uint8_t* line = colour.data() + size_t(y) * rgbLine;
        memcpy(line, rgb.data() + size_t(y) * kWidth * 3, size_t(kWidth) * 3);
        uint8_t* swapped = colourBgr.data() + size_t(y) * rgbLine;
        for (int32_t x = 0; x < kWidth; ++x)
            swapped[3 * x] = line[3 * x + 2], swapped[3 * x + 1] = line[3 * x + 1], swapped[3 * x + 2] = line[3 * x];
        memcpy(bilevel.data() + size_t(y) * bwLine, bw.data() + size_t(y) * ((kWidth + 7) / 8), (kWidth + 7) / 8);
    }
    uint8_t palette[1024] = {255, 255, 255, 0, 0, 0, 0, 0};
    auto bitmap = [&](int32_t bits) {
        ModuleBitmap b{};
        b.structSize = 164, b.width = kWidth, b.height = kHeight, b.bitsPerPixel = bits;
        b.bytesPerLine = bits == 1 ? bwLine : rgbLine;
        b.data = bits == 1 ? bilevel.data() : colour.data();
        b.orientation = 1, b.colorOrder = 0, b.xResolution = 300, b.yResolution = 300;
        if (bits == 1) b.palette = palette, b.colors = 2;
        return b;
    };
    ModuleKernelBlock kernel{};
    kernel.files.open = &Open, kernel.files.read = &ReadFn, kernel.files.write = &WriteFn;
    kernel.files.seek = &SeekFn, kernel.files.close = &CloseFn;
    kernel.xResolution = kernel.yResolution = 150;
    const struct {
        const char* name;
        const char* module;
        int32_t format, bits;
        const char* file;
    } runs[] = {{"tif_g4", "VFTIF14S.DLL", 29, 1, "g4.tif"},
                {"tif_lzw", "VFTIF14S.DLL", 17, 24, "lzw.tif"},
                {"tif_deflate", "VFTIF14S.DLL", 86, 24, "deflate.tif"},
                {"png", "VFPNG14S.DLL", 75, 24, "page.png"},
                {"jpeg_q75", "VFCMP14S.DLL", 10, 24, "page.jpg"}};
    for (const auto& r : runs) {
        HMODULE m = LoadLibraryA((ExeDir() + r.module).c_str());
        auto save = m ? reinterpret_cast<FltProc>(reinterpret_cast<void*>(GetProcAddress(m, "fltSave"))) : nullptr;
        if (!save) {
            fprintf(stderr, "%s: no fltSave\n", r.module);
            return 1;
        }
        ModuleBitmap b = bitmap(r.bits);
        if (r.format == 10) b.colorOrder = 1, b.data = colourBgr.data();
        const std::string out = std::string(argv[3]) + "\\" + r.file;
        SaveContext c{};
        c.fileName = out.c_str();
        c.bitmap = &b;
        c.bits = r.bits;
        c.format = r.format;
        c.quality = -1;
        c.options.structSize = 1646;
        c.options.jpegQuality = 75;
        c.startSaveRows = &Start, c.readSaveRows = &Read, c.endSaveRows = &End;
        c.kernelBlock = &kernel;
        double best = 1e30;
        for (int i = 0; i < 5; ++i) {
            const double a = Now();
            const int32_t rc = save(&c);
            const double z = Now();
            if (rc != 1) {
                fprintf(stderr, "%s: %d\n", r.name, rc);
                return 1;
            }
            const double ms = (z - a) * 1000.0;
            if (ms < best) best = ms;
        }
        printf("%s %.1f\n", r.name, best);
        FreeLibrary(m);
    }
    return 0;
}
