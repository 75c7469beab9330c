// A long mixed batch through the component: a few hundred native pages of
// every depth, header, run-length and bit-field layout the virtual scanner
// sends, with one bad page among them. Every good page reaches the host with
// the scanner's pixels, the batch ends with the bad page's code, and the
// process's committed memory, handles and GDI objects stay flat.
//
// The batch is seeded; VORN_SOAK_PAGES=<n> runs a longer one (a soak).
#include "support.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <random>
#include <string>
#include <vector>

#include "automation/acquiro_private.h"
#include "kernel/kernel.h"
#include "testing/vscanner/vscanner_client.h"
#include "tests/support/bitfield_model.h"
#include "tests/support/event_sink.h"
#include "tests/support/pixel_model.h"
#include "tests/support/resource_probe.h"

namespace {

// One page of the batch as the scanner is told to send it.
struct PageKind {
    int width, height, bpp;
    std::vector<uint32_t> masks;  // bit fields, else empty
    bool bad = false;
    std::string line;  // the script line
};

const char* const kMaskText[][2] = {
    {"0xf800,0x7e0,0x1f", "16"},        {"0x7c00,0x3e0,0x1f", "16"},    {"0xf00,0xf0,0xf", "16"},
    {"0x3ff00000,0xffc00,0x3ff", "32"}, {"0xff0000,0xff00,0xff", "32"}, {"0xff,0xff00,0xff0000", "32"},
};
const std::vector<uint32_t> kMasks[] = {
    {0xF800, 0x7E0, 0x1F},        {0x7C00, 0x3E0, 0x1F},    {0xF00, 0xF0, 0xF},
    {0x3FF00000, 0xFFC00, 0x3FF}, {0xFF0000, 0xFF00, 0xFF}, {0xFF, 0xFF00, 0xFF0000},
};

std::vector<PageKind> MixedBatch(int count, uint32_t seed) {
    std::mt19937 random(seed);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<uint32_t>(n)); };
    const int bad = count / 3 + pick(count / 3);
    std::vector<PageKind> pages;
    for (int i = 0; i < count; ++i) {
        PageKind p;
        p.width = 16 + pick(225);
        p.height = 8 + pick(193);
        const int depths[] = {1, 4, 8, 16, 24, 32};
        p.bpp = depths[pick(6)];
        const int headers[] = {12, 40, 108, 124};
        int header = headers[pick(4)];
        std::string extra;
        bool rle = false, fields = false;
        if (p.bpp == 4 || p.bpp == 8) {
            rle = pick(3) == 0;
            extra += pick(2) ? " type=palette" : " type=gray";
            if (pick(3) == 0) extra += " colors=" + std::to_string(2 + pick((1 << p.bpp) - 2));
            if (rle) extra += p.bpp == 8 ? " compression=rle8" : " compression=rle4";
        }
        if (p.bpp == 16 || p.bpp == 32) {
            fields = pick(3) != 0;
            if (fields) {
                const int m = (p.bpp == 16 ? 0 : 3) + pick(3);
                p.masks = kMasks[m];
                extra += std::string(" compression=bitfields masks=") + kMaskText[m][0];
                if (header >= 108 && pick(2)) extra += " masksafter";
            }
        }
        // A core header carries 1, 4, 8 and 24 bits and no compression.
        if (header == 12 && (p.bpp == 16 || p.bpp == 32 || rle)) header = 40;
        if (header != 12 && !rle && pick(4) == 0) extra += " topdown";
        if (i == bad) {
            p.bad = true;
            extra += " truncate=64";
        }
        p.line = "page width=" + std::to_string(p.width) + " height=" + std::to_string(p.height) +
                 " bpp=" + std::to_string(p.bpp) + " header=" + std::to_string(header) + extra + "\n";
        pages.push_back(p);
    }
    return pages;
}

using probe::Snapshot;
using probe::Take;

// Checks every page against the scanner's formula and takes the snapshots.
class BatchSink : public EventSink {
public:
    BatchSink(const std::vector<PageKind>& pages, VScanClient& vs, int warm)
        : EventSink(DIID__VORNAcquiroEvents), pages_(pages), vs_(vs), warm_(warm) {
        for (size_t i = 0; i < pages.size(); ++i)
            if (!pages[i].bad) good_.push_back(static_cast<int>(i));
    }
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override {
        if (id != 1 || p->cArgs != 1 || V_VT(&p->rgvarg[0]) != VT_I4) return DISP_E_MEMBERNOTFOUND;
        HGLOBAL h = reinterpret_cast<HGLOBAL>(static_cast<uintptr_t>(V_I4(&p->rgvarg[0])));
        BitmapRecord* page = nullptr;
        if (auto* block = static_cast<const uint8_t*>(GlobalLock(h))) {
            memcpy(&page, block + 8, 4);
            GlobalUnlock(h);
        }
        const int n = delivered++;
        if (n < static_cast<int>(good_.size()) && page) Check(page, good_[static_cast<size_t>(n)]);
        if (n + 1 == warm_) before = Take();
        if (n + 1 == static_cast<int>(good_.size())) after = Take();
        return S_OK;
    }

    int delivered = 0;
    int wrongPages = 0;
    std::string firstWrong;
    Snapshot before, after;

private:
    void Check(BitmapRecord* page, int position) {
        const PageKind& k = pages_[static_cast<size_t>(position)];
        bool ok = page->width == k.width && page->height == k.height && page->bitsPerPixel == k.bpp;
        for (int y = 0; ok && y < k.height; ++y) {
            const std::vector<uint8_t> row = model::StoredLine(page, page->orientation == 1 ? y : k.height - 1 - y);
            ok = !row.empty();
            for (int x = 0; ok && x < k.width; ++x) {
                const uint32_t sent = vs_.Pixel(position, x, y);
                const uint32_t want =
                    k.masks.empty() ? sent : ModelBitFieldPixel(sent, static_cast<uint16_t>(k.bpp), k.masks);
                const uint32_t stored = static_cast<uint32_t>(model::Get(row.data(), static_cast<uint32_t>(x), k.bpp));
                if ((k.bpp == 32 ? stored & 0xFFFFFF : stored) != want) ok = false;  // no fourth byte is sent
            }
        }
        if (!ok && wrongPages++ == 0) firstWrong = std::to_string(position) + ": " + k.line;
    }

    const std::vector<PageKind>& pages_;
    VScanClient& vs_;
    int warm_;
    std::vector<int> good_;
};

int BatchPages() {
    const char* soak = getenv("VORN_SOAK_PAGES");
    const int n = soak ? atoi(soak) : 0;
    return n >= 60 ? n : 400;
}

}  // namespace

TEST(LongBatch, MixedPagesAllArriveAndNothingGrows) {
    VScanClient vs;
    ASSERT_TRUE(vs.Load()) << "virtual scanner not installed";
    const int count = BatchPages();
    const std::vector<PageKind> pages = MixedBatch(count, 20240611u);
    std::string script =
        "identity name=\"VORN Virtual Scanner\" family=\"VORN Test Sources\" manufacturer=\"VORN Testing\"\n"
        "cap ICAP_XFERMECH enum UINT16 0 current=0\n"
        "trace off\n";
    for (const PageKind& p : pages) script += p.line;
    ASSERT_EQ(1, vs.SetScript(script.c_str())) << vs.LastError();

    HWND hwnd = CreateWindowExW(0, L"STATIC", L"batch", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    ComPtr<IVORNAcquiro> acq = Create<IVORNAcquiro>(CLSID_VORNAcquiro);
    ASSERT_TRUE(acq);
    short ret = -1;
    ASSERT_EQ(S_OK, acq->InitSession(static_cast<long>(reinterpret_cast<uintptr_t>(hwnd)), &ret));
    ComPtr<IConnectionPointContainer> cpc;
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(S_OK, acq.As(&cpc));
    ASSERT_EQ(S_OK, cpc->FindConnectionPoint(DIID__VORNAcquiroEvents, point.GetAddressOf()));
    BatchSink sink(pages, vs, 40);
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, point->Advise(&sink, &cookie));

    const HRESULT hr = acq->Acquire(0, &ret);
    point->Unadvise(cookie);
    EXPECT_EQ(static_cast<HRESULT>(0x800A0000u + 20013), hr) << "the bad page's -13";
    EXPECT_EQ(20013, ret);
    EXPECT_EQ(count, vs.PagesDelivered());
    EXPECT_EQ(count - 1, sink.delivered) << "every good page reaches the host";
    EXPECT_EQ(0, sink.wrongPages) << "first wrong page " << sink.firstWrong;

    // From page 40 to the last page: no growth a page would leave behind.
    const int64_t grown = static_cast<int64_t>(sink.after.committed) - static_cast<int64_t>(sink.before.committed);
    printf("committed %llu -> %llu bytes, handles %d -> %d, GDI slot %d -> %d over %d pages\n",
           static_cast<unsigned long long>(sink.before.committed),
           static_cast<unsigned long long>(sink.after.committed), sink.before.handles, sink.after.handles,
           sink.before.gdiSlot, sink.after.gdiSlot, count - 41);
    EXPECT_LT(grown, 2 << 20) << "committed memory grew by " << grown << " bytes";
    EXPECT_LE(sink.after.handles, sink.before.handles + 2);
    EXPECT_LE(sink.after.gdiSlot, sink.before.gdiSlot + 2);

    EXPECT_EQ(S_OK, acq->EndSession(&ret));
    acq.Reset();
    DestroyWindow(hwnd);
}
