// Acquisition to files from the virtual scanner with no scripted delay:
//   bench_tofiles.exe batch OUT_DIR MODE FORMAT BITS THREAD [PAGES [DPI]]
//       one batch (MODE 2 memory, 4 native; FORMAT 68 TIFF Group 4 or 10 JPEG;
//       BITS 1 or 24; THREAD 1 saves the strips on the page-saving thread) of
//       A4 document pages; prints pages per second and the peak private bytes
//       of this process, which runs this batch alone.
//   bench_tofiles.exe soak OUT_DIR PAGES [THREAD [MODE [FORMAT]]]
//       a long memory batch of A4 pages at 300 dpi, 1 bit, into Group 4 TIFF
//       files in thread mode; prints private bytes and handles after pages
//       10, 100, 250 and every 500th.
//   bench_tofiles.exe page OUT_DIR BITS
//       writes the scanner's first A4 page as a PBM or PPM for the tools' run,
//       and prints the memcpy rate of a page of that many bytes.
// Run through bench/tofiles/run.sh inside tools/wine-harness.sh.
#include "testing/vscanner/vscanner_client.h"
#include "twain/twain.h"

#include <psapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>
#include "bench/support/clock.h"

namespace {

struct Memory {
    size_t privateBytes, peakPrivate;
    DWORD handles;
};
Memory MemoryNow() {
    PROCESS_MEMORY_COUNTERS_EX m = {};
    m.cb = sizeof m;
    GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&m), sizeof m);
    // Open kernel handles, counted over the handle values (Wine answers no
    // count of its own).
    DWORD handles = 0;
    for (uintptr_t v = 4; v < 0x10000; v += 4) {
        DWORD flags;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(v), &flags)) ++handles;
    }
    return {m.PagefileUsage, m.PeakPagefileUsage, handles};
}

std::string Script(int pages, int bits, int dpi) {
    return "identity name=\"Bench\"\n"
           "cap ICAP_XFERMECH enum UINT16 0,1,2 current=0 default=0\n"
           "cap ICAP_COMPRESSION enum UINT16 0 current=0 default=0\n"
           "memxfer preferred=262144\n"
           "trace off\n"  // the stand-in's own record of the triplets would grow
           "page count=" +
           std::to_string(pages) + " content=document size=a4 res=" + std::to_string(dpi) +
           " bpp=" + std::to_string(bits) + (bits == 24 ? " type=rgb" : "") + "\n";
}

class Host {
public:
    Host() {
        WNDCLASSA wc = {};
        wc.lpfnWndProc = DefWindowProcA;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "VornBenchHost";
        RegisterClassA(&wc);
        hwnd = CreateWindowExA(0, "VornBenchHost", "bench", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                               wc.hInstance, nullptr);
        ApplicationInfo info = {};
        info.StructSize = 808;
        info.Window = hwnd;
        strcpy(info.Manufacturer, "VORN");
        strcpy(info.ProductFamily, "Benchmarks");
        strcpy(info.VersionInfo, "1.0");
        strcpy(info.AppName, "bench_tofiles");
        opened = OpenSession(&session, &info);
    }
    ~Host() {
        if (session) CloseSession(&session);
        DestroyWindow(hwnd);
    }
    bool Choose() {
        SourceChoice bench = {8, "Bench"};
        return opened == 1 && ChooseSource(session, &bench) == 1;
    }
    HWND hwnd = nullptr;
    TwainSession* session = nullptr;
    int32_t opened = 0;
};

struct Soak {
    double start;
};
int32_t VORN_API OnSoakPage(TwainSession*, uint32_t page, const char*, uint32_t after, uint32_t user) {
    if (!after) return 1;
    auto* soak = reinterpret_cast<Soak*>(user);
    if (page == 10 || page == 100 || page == 250 || page % 500 == 0) {
        const Memory m = MemoryNow();
        printf("soak page %u: private %.1f MB, handles %lu, GDI objects %lu, %.1f pages/s\n", page,
               m.privateBytes / 1048576.0, static_cast<unsigned long>(m.handles),
               static_cast<unsigned long>(GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS)),
               page / (Now() - soak->start));
        fflush(stdout);
    }
    return 1;
}

int Usage() {
    fprintf(stderr, "usage: bench_tofiles batch|soak|page OUT_DIR ...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return Usage();
    const std::string what = argv[1], out = std::string(argv[2]) + "\\";
    VScanClient vs;
    if (!vs.Load()) {
        fprintf(stderr, "the virtual scanner is not installed (run under tools/wine-harness.sh)\n");
        return 1;
    }
    if (what == "page" && argc >= 4) {
        const int bits = atoi(argv[3]);
        if (vs.SetScript(Script(1, bits, 300).c_str()) != 1) return 1;
        const int w = 2480, h = 3508;  // A4 at 300 dpi
        const std::string name = out + (bits == 1 ? "page.pbm" : "page.ppm");
        FILE* f = fopen(name.c_str(), "wb");
        if (!f) return 1;
        fprintf(f, "P%c\n%d %d\n%s", bits == 1 ? '4' : '6', w, h, bits == 1 ? "" : "255\n");
        std::vector<uint8_t> row(bits == 1 ? (w + 7) / 8 : size_t(w) * 3);
        for (int y = 0; y < h; ++y) {
            std::fill(row.begin(), row.end(), uint8_t(0));
            for (int x = 0; x < w; ++x) {
                const uint32_t v = vs.Pixel(0, x, y);
                if (bits == 1) {
                    if (!v) row[size_t(x) / 8] |= uint8_t(0x80 >> (x % 8));  // PBM: 1 is black; index 0 is black
                } else {
                    row[3 * size_t(x)] = uint8_t(v >> 16), row[3 * size_t(x) + 1] = uint8_t(v >> 8);
                    row[3 * size_t(x) + 2] = uint8_t(v);
                }
            }
            fwrite(row.data(), 1, row.size(), f);
        }
        fclose(f);
        const size_t bytes = size_t(h) * row.size();
        std::vector<uint8_t> a(bytes, 1), b(bytes, 2);
        double best = 1e30;
        for (int i = 0; i < 20; ++i) {
            const double t0 = Now();
            memcpy(b.data(), a.data(), bytes);
            const double t = Now() - t0;
            a[bytes / 2] = b[bytes / 3];
            if (t < best) best = t;
        }
        printf("memcpy %d-bit page (%zu bytes): %.1f pages/s\n", bits, bytes, 1.0 / best);
        return 0;
    }
    Host host;
    if (what == "batch" && argc >= 7) {
        const uint32_t mode = uint32_t(atoi(argv[3])), thread = uint32_t(atoi(argv[6]));
        const int32_t format = atoi(argv[4]), bits = atoi(argv[5]);
        const int pages = argc > 7 ? atoi(argv[7]) : 20, dpi = argc > 8 ? atoi(argv[8]) : 300;
        if (vs.SetScript(Script(pages, bits, dpi).c_str()) != 1 || !host.Choose()) return 1;
        const std::string base = out + (format == 10 ? "bench.jpg" : "bench.tif");
        const double t0 = Now();
        const int32_t rc = FastAcquireToFiles(host.session, base.c_str(), thread ? 8 : 0, mode, format, bits,
                                              format == 68 ? 1 : 0, 0, 1, nullptr, 0);
        const double t = Now() - t0;
        if (rc != 1) {
            fprintf(stderr, "FastAcquireToFiles answered %d\n", rc);
            return 1;
        }
        const Memory m = MemoryNow();
        printf("batch %s %s thread=%u: %.2f pages/s, peak private %.1f MB\n", mode == 2 ? "memory" : "native",
               format == 10 ? "jpeg" : "g4", thread, pages / t, m.peakPrivate / 1048576.0);
        return 0;
    }
    if (what == "soak" && argc >= 4) {
        const int pages = atoi(argv[3]);
        if (vs.SetScript(Script(pages, 1, 300).c_str()) != 1 || !host.Choose()) return 1;
        Soak soak{Now()};
        const uint32_t flags = argc > 4 && atoi(argv[4]) == 0 ? 0 : 8;
        const uint32_t mode = argc > 5 ? uint32_t(atoi(argv[5])) : 2, format = argc > 6 ? uint32_t(atoi(argv[6])) : 68;
        const int32_t rc = FastAcquireToFiles(host.session, (out + "soak.tif").c_str(), flags, mode, int32_t(format), 1,
                                              0, 0, 1, OnSoakPage, reinterpret_cast<uint32_t>(&soak));
        if (rc != 1) {
            fprintf(stderr, "FastAcquireToFiles answered %d\n", rc);
            return 1;
        }
        return 0;
    }
    return Usage();
}
