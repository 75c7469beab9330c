// The virtual scanner's own cost: 20-page batches of A4 document pages at 300 dpi
// taken through Wine's manager with no scripted delay, as the engine's benchmarks
// take them, beside a memcpy of the same bytes in the same run. "first" renders
// every page; "again" takes one page 20 times, rendered once and then cached.
// Run: tools/wine-harness.sh <build> wine <build>/bench/vscanner/bench_vscanner.exe
#include "testing/vscanner/dsm_link.h"
#include "testing/vscanner/vscanner_client.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>
#include "bench/support/clock.h"

namespace {

double MemcpySeconds(size_t bytes) {
    std::vector<uint8_t> a(bytes, 1), b(bytes, 2);
    double best = 1e30;
    for (int i = 0; i < 5; ++i) {
        double t0 = Now();
        memcpy(b.data(), a.data(), bytes);
        double t = Now() - t0;
        a[bytes / 2] = b[bytes / 3];
        if (t < best) best = t;
    }
    return best;
}

struct Case {
    const char* what;
    int mech;  // TWSX_NATIVE or TWSX_MEMORY
    int type, depthIndex, compressionIndex;
    int pages;
};

// Seconds for one batch: enable, every page by the mechanism, end.
double Batch(DsmLink& dsm, const Case& c, size_t* pageBytes) {
    TW_USERINTERFACE ui = {0, 0, dsm.window};
    if (dsm.Src(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui) != TWRC_SUCCESS) return -1;
    if (dsm.WaitEvent() != MSG_XFERREADY) return -1;
    std::vector<uint8_t> buf(65536);
    double t0 = Now();
    for (int page = 0; page < c.pages; ++page) {
        TW_IMAGEINFO ii = {};
        dsm.Src(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &ii);
        *pageBytes = static_cast<size_t>(ii.ImageWidth * ii.BitsPerPixel + 7) / 8 * ii.ImageLength;
        if (c.mech == TWSX_NATIVE) {
            TW_UINT32 h = 0;
            if (dsm.Src(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &h) != TWRC_XFERDONE) return -1;
            GlobalFree(reinterpret_cast<HGLOBAL>(static_cast<uintptr_t>(h)));
        } else {
            TW_UINT16 rc;
            do {
                TW_IMAGEMEMXFER mx = {};
                mx.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
                mx.Memory.Length = static_cast<TW_UINT32>(buf.size());
                mx.Memory.TheMem = buf.data();
                rc = dsm.Src(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &mx);
            } while (rc == TWRC_SUCCESS);
            if (rc != TWRC_XFERDONE) return -1;
        }
        TW_PENDINGXFERS px = {};
        dsm.Src(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &px);
    }
    double t = Now() - t0;
    dsm.Src(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
    return t;
}

}  // namespace

int main() {
    VScanClient vs;
    DsmLink dsm;
    if (!vs.Load() || !dsm.Load() || dsm.Open() != TWRC_SUCCESS) {
        fprintf(stderr, "no virtual scanner: run under tools/wine-harness.sh\n");
        return 1;
    }
    const Case cases[] = {
        {"1-bit native", TWSX_NATIVE, 0, 0, 0, 20},      {"1-bit memory", TWSX_MEMORY, 0, 0, 0, 20},
        {"1-bit memory G4", TWSX_MEMORY, 0, 0, 3, 20},   {"8-bit native", TWSX_NATIVE, 1, 2, 0, 20},
        {"24-bit native", TWSX_NATIVE, 2, 3, 0, 20},     {"24-bit memory", TWSX_MEMORY, 2, 3, 0, 20},
        {"24-bit memory JPEG", TWSX_MEMORY, 2, 3, 4, 20},
    };
    printf("%-20s %10s %10s %10s %12s %12s\n", "20 pages A4 300 dpi", "first s", "pages/s", "again s",
           "memcpy ms", "first/memcpy");
    for (const Case& c : cases) {
        double times[2] = {0, 0};
        size_t bytes = 0;
        for (int run = 0; run < 2; ++run) {
            // The first run: one batch of 20 pages, each rendered. The second: the
            // first page alone 20 times, from the cache after its first rendering.
            char script[1024];
            snprintf(script, sizeof script,
                     "cap ICAP_XFERMECH enum UINT16 0,2 current=%d\n"
                     "cap ICAP_PIXELTYPE enum UINT16 0,1,2 current=%d\n"
                     "cap ICAP_BITDEPTH enum UINT16 1,4,8,24 current=%d\n"
                     "cap ICAP_COMPRESSION enum UINT16 0,1,4,5,6 current=%d\n"
                     "cap ICAP_XRESOLUTION range FIX32 50,600,50 current=300\n"
                     "memxfer max=65536 preferred=65536\n"
                     "page count=%d content=document size=a4 res=300 negotiated\n",
                     c.mech == TWSX_MEMORY ? 1 : 0, c.type, c.depthIndex, c.compressionIndex, run ? 1 : c.pages);
            Case one = c;
            one.pages = run ? 1 : c.pages;
            for (int batch = 0; batch < (run ? c.pages : 1); ++batch) {
                vs.SetScript(script);
                if (dsm.OpenSource(nullptr) != TWRC_SUCCESS) return 1;
                double t = Batch(dsm, one, &bytes);
                dsm.CloseSource();
                if (t < 0) {
                    fprintf(stderr, "%s: the batch failed\n", c.what);
                    return 1;
                }
                times[run] += t;
            }
        }
        double copy = MemcpySeconds(bytes) * c.pages;
        printf("%-20s %10.2f %10.1f %10.2f %12.1f %12.0fx\n", c.what, times[0], c.pages / times[0], times[1],
               copy * 1000, times[0] / copy);
        fflush(stdout);
    }
    return 0;
}
