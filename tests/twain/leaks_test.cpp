// Repeated engine calls against an in-process source give back every block,
// handle and file they took, on the ways that work and the ways that fail.
#include "fake_dsm.h"
#include "tests/support/live_counts.h"
#include "tests/support/pixel_model.h"
#include "tests/support/resource_probe.h"
#include "tests/support/seam_sweep.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// What the process holds: the kernel's blocks, busy blocks of the process heap
// (containers made with GlobalAlloc), handles.
struct Held {
    LiveCounts live;
    int heapBusy, handles;
    static Held Now() { return {LiveCounts::Now(), probe::ProcessHeapBusy(), probe::OpenHandles()}; }
};

constexpr int kRounds = 300;
// Rounds that run every case of a table once first: what the first use of a
// road makes once for the process (a loaded format module) is not counted.
constexpr int kWarmRounds = 48;

// Runs `body` kRounds times after the warm-up rounds and checks that nothing
// grows with the number of rounds.
template <typename F>
void ExpectNoGrowth(const char* what, F body) {
    for (int i = 0; i < kWarmRounds; ++i) body(i);
    const Held before = Held::Now();
    for (int i = kWarmRounds; i < kWarmRounds + kRounds; ++i) body(i);
    const Held after = Held::Now();
    EXPECT_EQ(before.live, after.live) << what;
    EXPECT_LT(after.heapBusy - before.heapBusy, kRounds / 2)
        << what << ": heap blocks " << before.heapBusy << " -> " << after.heapBusy;
    EXPECT_LT(after.handles - before.handles, kRounds / 2) << what;
}

HGLOBAL Block(const std::vector<uint8_t>& bytes) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, bytes.size() ? bytes.size() : 1);
    memcpy(GlobalLock(h), bytes.data(), bytes.size());
    GlobalUnlock(h);
    return h;
}

std::vector<uint8_t> Bytes(std::initializer_list<uint32_t> words, uint16_t type) {
    std::vector<uint8_t> b(2);
    memcpy(&b[0], &type, 2);
    for (uint32_t w : words) {
        size_t at = b.size();
        b.resize(at + 4);
        memcpy(&b[at], &w, 4);
    }
    return b;
}

// A source with one answer per capability. A refused answer may still leave
// a container in the record, as careless sources do.
struct Answer {
    TW_UINT16 conType;
    std::vector<uint8_t> bytes;
    TW_UINT16 rc = TWRC_SUCCESS;
};

struct LeakSource {
    std::map<uint16_t, Answer> answers;
    std::vector<uint16_t> supported;
    TW_UINT16 setRc = TWRC_SUCCESS;
    TW_UINT16 operator()(pTW_IDENTITY, TW_UINT32, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
        if (dat == DAT_STATUS) {
            static_cast<TW_STATUS*>(data)->ConditionCode = TWCC_BADVALUE;
            return TWRC_SUCCESS;
        }
        if (dat != DAT_CAPABILITY) return TWRC_SUCCESS;
        auto* cap = static_cast<TW_CAPABILITY*>(data);
        if (msg == MSG_SET || msg == MSG_RESET) return setRc;
        if (cap->Cap == CAP_SUPPORTEDCAPS) {
            std::vector<uint8_t> b(6 + 2 * supported.size());
            b[0] = TWTY_UINT16;
            uint32_t n = static_cast<uint32_t>(supported.size());
            memcpy(&b[2], &n, 4);
            if (n) memcpy(&b[6], supported.data(), 2 * n);
            cap->ConType = TWON_ARRAY;
            cap->hContainer = Block(b);
            return TWRC_SUCCESS;
        }
        auto it = answers.find(cap->Cap);
        if (it == answers.end()) return TWRC_FAILURE;
        cap->ConType = it->second.conType;
        cap->hContainer = Block(it->second.bytes);
        return it->second.rc;
    }
};

struct LeakTest : ::testing::Test {
    BareSession b;
    LeakSource src;
    void SetUp() override {
        b.dsm.handler = std::ref(src);
        const uint32_t item = 0;
        src.answers[ICAP_PIXELTYPE] = {TWON_ONEVALUE, Bytes({TWPT_RGB}, TWTY_UINT16)};
        src.answers[ICAP_XRESOLUTION] = {TWON_RANGE, Bytes({75, 1200, 1, 300, 300}, TWTY_UINT32)};
        src.answers[ICAP_BITDEPTH] = {TWON_ENUMERATION, Bytes({2, 0, 0, 8, 24}, TWTY_UINT32)};
        src.answers[CAP_XFERCOUNT] = {TWON_ARRAY, Bytes({3, 1, 2, 3}, TWTY_UINT32)};
        src.answers[ICAP_YRESOLUTION] = {TWON_ONEVALUE, Bytes({item}, TWTY_UINT16), TWRC_FAILURE};
        src.answers[ICAP_BRIGHTNESS] = {TWON_DONTCARE16, Bytes({1}, TWTY_UINT16)};
        src.answers[ICAP_CONTRAST] = {TWON_ARRAY, Bytes({0x7FFFFFFF}, TWTY_UINT32)};  // items past the block
        src.supported = {ICAP_PIXELTYPE,   ICAP_XRESOLUTION, ICAP_BITDEPTH, CAP_XFERCOUNT,
                         ICAP_YRESOLUTION, ICAP_BRIGHTNESS,  ICAP_CONTRAST, ICAP_HALFTONES};
    }
};

// The counters see what a careless caller keeps.
TEST(LeakCounters, SeeContainersAndKernelBlocksLeftBehind) {
    std::vector<HGLOBAL> kept;
    std::vector<void*> blocks;
    std::vector<HANDLE> events;
    const Held before = Held::Now();
    for (int i = 0; i < kRounds; ++i) {
        kept.push_back(Block({1, 2, 3}));
        blocks.push_back(AllocGlobalBlock(GMEM_MOVEABLE, 16));
        events.push_back(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    }
    const Held after = Held::Now();
    EXPECT_GE(after.heapBusy - before.heapBusy, kRounds);
    EXPECT_EQ(before.handles + kRounds, after.handles);
    for (HANDLE h : events) CloseHandle(h);
    EXPECT_EQ(before.live.global + kRounds, after.live.global);
    for (HGLOBAL h : kept) GlobalFree(h);
    for (void* p : blocks) FreeGlobalBlock(&p);
    EXPECT_EQ(before.live, Held::Now().live);
}

TEST_F(LeakTest, CapabilityQueriesOfEveryContainerAndRefusal) {
    ExpectNoGrowth("queries", [&](int) {
        for (uint16_t id : src.supported)
            for (int kind = 0; kind < 3; ++kind) {
                CapValueRecord* r = nullptr;
                const int32_t rc = kind == 0   ? b.s.GetCapValues(id, &r)
                                   : kind == 1 ? b.s.GetCapCurrent(id, &r)
                                               : b.s.GetCapDefault(id, &r);
                if (rc == VS_OK) FreeCapValueRecord(r);
            }
    });
}

TEST_F(LeakTest, PublicGetSetResetWithFreedContainers) {
    ExpectNoGrowth("get/set/reset", [&](int i) {
        for (uint16_t id : src.supported) {
            for (uint32_t mode :
                 {V_VTWAIN_CAPABILITY_GETCURRENT, V_VTWAIN_CAPABILITY_GETDEFAULT, V_VTWAIN_CAPABILITY_GETVALUES}) {
                TW_CAPABILITY cap = {id, TWON_DONTCARE16, nullptr};
                GetCap(&b.s, &cap, mode);
                FreeCapContainer(&cap);
            }
            src.setRc = i % 2 ? TWRC_FAILURE : TWRC_SUCCESS;
            TW_CAPABILITY cap = {id, TWON_ONEVALUE, nullptr};
            const uint32_t items[3] = {1, 2, 3};
            switch (i % 4) {
                case 0: MakeOneValue(&cap, TWTY_UINT16, 5); break;
                case 1: MakeRange(&cap, TWTY_UINT32, 0, 9, 1, 3, 4); break;
                case 2: MakeArray(&cap, TWTY_UINT32, 3, items); break;
                default: MakeEnumeration(&cap, TWTY_UINT32, 3, 0, 1, items); break;
            }
            SetCap(&b.s, &cap, V_VTWAIN_CAPABILITY_SET);
            FreeCapContainer(&cap);
            b.s.ResetCap(id);
            src.setRc = TWRC_SUCCESS;
        }
    });
}

int32_t VORN_API DropEach(TwainSession*, uint32_t, TW_CAPABILITY* cap, uint32_t user) {
    if (cap) {
        FreeCapContainer(cap);
        void* p = cap;
        FreeGlobalBlock(&p);
    }
    return static_cast<int32_t>(user);
}

TEST_F(LeakTest, SupportedListWalksThatRunOutOrStopEarly) {
    ExpectNoGrowth("walks", [&](int i) {
        ForEachSupportedCap(&b.s, DropEach, V_VTWAIN_CAPABILITY_GETCURRENT, i % 3 == 0 ? 2 : i % 3 == 1 ? 0 : -5);
        uint16_t* list = nullptr;
        uint32_t count = 0;
        b.s.ReadSupportedCapList(&list, &count);
        b.s.FreeSupportedCapList();
    });
}

TEST_F(LeakTest, ScanSettingsReadAndApplied) {
    ExpectNoGrowth("settings", [&](int i) {
        ScanSettings s = {};
        s.StructSize = SCAN_SETTINGS_SIZE;
        s.ImagePartSize = SCAN_SETTINGS_PART1_SIZE;
        s.TransferPartSize = SCAN_SETTINGS_PART2_SIZE;
        s.ColourPartSize = SCAN_SETTINGS_PART3_SIZE;
        ASSERT_EQ(i % 5 == 4 ? VS_INVALID_PARAM : VS_OK,
                  ReadScanSettings(&b.s, &s, SCAN_SETTINGS_SIZE, i % 5 == 4 ? 5 : 3 + i % 2));
        src.setRc = i % 2 ? TWRC_FAILURE : TWRC_SUCCESS;
        ApplyScanSettings(&b.s, &s, 1 + (i / 2) % 2, nullptr, 0);
        src.setRc = TWRC_SUCCESS;
    });
}

std::string TempName(const char* tag) {
    char folder[MAX_PATH], name[MAX_PATH];
    GetTempPathA(MAX_PATH, folder);
    snprintf(name, sizeof name, "%svorn-leak-%s-%lu.tpl", folder, tag, GetCurrentProcessId());
    return name;
}

TEST_F(LeakTest, TemplatesSavedLoadedAndReadRecordByRecord) {
    const std::string name = TempName("t");
    const std::string missing = TempName("missing");
    DeleteFileA(missing.c_str());
    int readBack = 0;
    ExpectNoGrowth("templates", [&](int i) {
        TemplateSaveAll(&b.s, name.c_str(), nullptr, nullptr, 0);
        TemplateFile* f = nullptr;
        if (OpenTemplate(&b.s, &f, name.c_str(), 0) == VS_OK) {
            uint32_t count = 0;
            CountTemplateCaps(&b.s, f, &count);
            for (uint32_t k = 0; k <= count + 1; ++k) {
                TW_CAPABILITY* cap = nullptr;
                if (ReadTemplateCap(&b.s, f, &cap, k) == VS_OK && cap) DropEach(nullptr, 0, cap, 0);
            }
            TW_CAPABILITY one = {ICAP_PIXELTYPE, TWON_DONTCARE16, nullptr};
            MakeOneValue(&one, TWTY_UINT16, 1);
            WriteTemplateCap(&b.s, f, &one);  // refused: opened for reading
            FreeCapContainer(&one);
            CloseTemplate(&b.s, f);
        }
        // Written record by record, one of each container, then cut short and read.
        f = nullptr;
        if (OpenTemplate(&b.s, &f, name.c_str(), 1) == VS_OK) {
            const uint32_t items[3] = {1, 2, 3};
            for (int kind = 0; kind < 5; ++kind) {
                TW_CAPABILITY cap = {ICAP_BITDEPTH, TWON_ONEVALUE, nullptr};
                if (kind == 0) MakeOneValue(&cap, TWTY_UINT16, 8);
                if (kind == 1) MakeRange(&cap, TWTY_UINT32, 0, 9, 1, 3, 4);
                if (kind == 2) MakeArray(&cap, TWTY_UINT32, 3, items);
                if (kind == 3) MakeEnumeration(&cap, TWTY_UINT32, 3, 0, 1, items);
                if (kind == 4) MakeOneValue(&cap, TWTY_UINT16, 1), cap.ConType = TWON_DONTCARE16;  // refused
                WriteTemplateCap(&b.s, f, &cap);
                FreeCapContainer(&cap);
            }
            CloseTemplate(&b.s, f);
        }
        HANDLE h = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            SetFilePointer(h, -(i % 17) - 1, nullptr, FILE_END);
            SetEndOfFile(h);
            CloseHandle(h);
        }
        f = nullptr;
        if (OpenTemplate(&b.s, &f, name.c_str(), 0) == VS_OK) {
            for (uint32_t k = 0; k < 6; ++k) {
                TW_CAPABILITY* cap = nullptr;
                if (ReadTemplateCap(&b.s, f, &cap, k) == VS_OK && cap) {
                    ++readBack;
                    DropEach(nullptr, 0, cap, 0);
                }
            }
            CloseTemplate(&b.s, f);
        }
        f = nullptr;
        if (OpenTemplate(&b.s, &f, missing.c_str(), i % 2) == VS_OK) CloseTemplate(&b.s, f);
    });
    EXPECT_GE(readBack, 3 * kRounds);  // the records before the cut one come back
    DeleteFileA(name.c_str());
    DeleteFileA(missing.c_str());
}

std::vector<uint8_t> FileBytes(const std::string& name) {
    std::vector<uint8_t> b;
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return b;
    b.resize(GetFileSize(h, nullptr));
    DWORD n = 0;
    if (!b.empty()) ReadFile(h, b.data(), DWORD(b.size()), &n, nullptr);
    CloseHandle(h);
    return b;
}

// Templates saved and read back record by record with every allocation of
// every seam kind failing in turn: a save answers -1 or writes the unfailed
// save's file; a read answers -1 or gives every record as the unfailed read
// does, and hands out nothing on a failure.
TEST_F(LeakTest, TemplatesUnderEachAllocationFailingInTurn) {
    const std::string name = TempName("sweep");
    ASSERT_EQ(VS_OK, TemplateSaveAll(&b.s, name.c_str(), nullptr, nullptr, 0));
    const std::vector<uint8_t> saved = FileBytes(name);
    ASSERT_GT(saved.size(), 80u);
    int failedSaves = 0;
    // The first pass's first failure makes a handle of Wine's own once: the second pass checks them.
    for (bool second : {false, true})
        failedSaves = SweepAllocations(
            [&] {
                DeleteFileA(name.c_str());
                return TemplateSaveAll(&b.s, name.c_str(), nullptr, nullptr, 0);
            },
            [&](const SweepStep& s) {
                if (s.status == VS_OK) {
                    EXPECT_TRUE(FileBytes(name) == saved) << "a save that succeeded wrote another template";
                } else {
                    EXPECT_EQ(VS_NO_MEMORY, s.status);
                }
            },
            kEverySeamKind, VS_OK, 3000, second);
    EXPECT_GT(failedSaves, 0);
    // Every record, read back as bytes: capability, container type and container.
    auto readAll = [&](std::vector<std::vector<uint8_t>>* records) {
        records->clear();
        TemplateFile* f = nullptr;
        int32_t rc = OpenTemplate(&b.s, &f, name.c_str(), 0);
        if (rc != VS_OK) {
            EXPECT_EQ(nullptr, f);
            return rc;
        }
        uint32_t count = 0;
        rc = CountTemplateCaps(&b.s, f, &count);
        for (uint32_t k = 0; k < count && rc == VS_OK; ++k) {
            TW_CAPABILITY* cap = nullptr;
            rc = ReadTemplateCap(&b.s, f, &cap, k);
            if (rc != VS_OK) {
                EXPECT_EQ(nullptr, cap) << "a failed read handed out a record";
                break;
            }
            std::vector<uint8_t> r(4);
            memcpy(&r[0], &cap->Cap, 2);
            memcpy(&r[2], &cap->ConType, 2);
            if (cap->hContainer) {
                const auto* p = static_cast<const uint8_t*>(GlobalLock(cap->hContainer));
                r.insert(r.end(), p, p + GlobalSize(cap->hContainer));
                GlobalUnlock(cap->hContainer);
            }
            records->push_back(r);
            DropEach(nullptr, 0, cap, 0);
        }
        const int32_t closed = CloseTemplate(&b.s, f);
        return rc == VS_OK ? closed : rc;
    };
    std::vector<std::vector<uint8_t>> want, got;
    ASSERT_EQ(VS_OK, readAll(&want));
    ASSERT_GE(want.size(), 3u);
    const int failedReads = SweepAllocations([&] { return readAll(&got); },
                                             [&](const SweepStep& s) {
                                                 if (s.status == VS_OK) {
                                                     EXPECT_TRUE(got == want)
                                                         << "a read that succeeded gave other records";
                                                 } else {
                                                     EXPECT_EQ(VS_NO_MEMORY, s.status);
                                                 }
                                             });
    EXPECT_GT(failedReads, 0);
    DeleteFileA(name.c_str());
}

// A source of three pages, 16 x 8 RGB, that breaks off at page `stopPage`,
// strip `stopStrip` with `stopRc` (memory strips are two of four rows each).
struct PageSource {
    TW_UINT16 compression = TWCP_NONE;
    int stopPage = 1, stopStrip = 1;
    TW_UINT16 stopRc = TWRC_CANCEL;
    int page = 0, strip = 0, pending = 3;
    TW_IMAGEINFO info = {};
    PageSource() {
        info.ImageWidth = 16, info.ImageLength = 8, info.BitsPerPixel = 24, info.PixelType = TWPT_RGB;
        info.SamplesPerPixel = 3, info.BitsPerSample[0] = info.BitsPerSample[1] = info.BitsPerSample[2] = 8;
    }
    void Restart() { page = 0, strip = 0, pending = 3; }
    static HGLOBAL Dib() {
        const uint32_t rowBytes = 48, size = sizeof(BITMAPINFOHEADER) + rowBytes * 8;
        HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
        auto* bih = static_cast<BITMAPINFOHEADER*>(GlobalLock(h));
        bih->biSize = sizeof(BITMAPINFOHEADER), bih->biWidth = 16, bih->biHeight = 8, bih->biPlanes = 1;
        bih->biBitCount = 24, bih->biSizeImage = rowBytes * 8;
        GlobalUnlock(h);
        return h;
    }
    TW_UINT16 operator()(pTW_IDENTITY, TW_UINT32, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
        switch (dat) {
            case DAT_STATUS: static_cast<TW_STATUS*>(data)->ConditionCode = TWCC_OPERATIONERROR; return TWRC_SUCCESS;
            case DAT_IMAGEINFO: *static_cast<TW_IMAGEINFO*>(data) = info; return TWRC_SUCCESS;
            case DAT_SETUPMEMXFER: {
                auto* setup = static_cast<TW_SETUPMEMXFER*>(data);
                setup->MinBufSize = 16, setup->MaxBufSize = setup->Preferred = 4096;
                return TWRC_SUCCESS;
            }
            case DAT_PENDINGXFERS:
                if (msg == MSG_ENDXFER) {
                    --pending, ++page, strip = 0;
                } else if (msg == MSG_RESET) {
                    pending = 0;
                }
                if (data) static_cast<TW_PENDINGXFERS*>(data)->Count = static_cast<TW_UINT16>(pending);
                return TWRC_SUCCESS;
            case DAT_IMAGENATIVEXFER:
                if (page == stopPage) return stopRc;
                *static_cast<TW_HANDLE*>(data) = Dib();
                return TWRC_XFERDONE;
            case DAT_IMAGEMEMXFER: {
                if (page == stopPage && strip == stopStrip) return stopRc;
                auto* m = static_cast<TW_IMAGEMEMXFER*>(data);
                uint8_t* out = static_cast<uint8_t*>(m->Memory.TheMem);
                uint32_t n = 0;
                for (int row = 0; row < 4; ++row) {
                    if (compression == TWCP_PACKBITS) out[n++] = 47;  // a literal run of the whole row
                    for (int k = 0; k < 48; ++k) out[n++] = static_cast<uint8_t>(row * 7 + k);
                }
                m->Compression = compression;
                m->BytesPerRow = 48, m->Columns = 16, m->Rows = 4;
                m->XOffset = 0, m->YOffset = static_cast<TW_UINT32>(4 * strip);
                m->BytesWritten = n;
                return ++strip == 2 ? TWRC_XFERDONE : TWRC_SUCCESS;
            }
            default: return TWRC_SUCCESS;
        }
    }
};

int g_pages = 0;
int32_t g_answer = 1;
int32_t VORN_API FreeEachPage(TwainSession*, BitmapRecord* page, uint32_t) {
    ++g_pages;
    if (page) FreeBitmap(page);
    return g_answer;
}

struct TransferLeakTest : ::testing::Test {
    BareSession b;
    PageSource src;
    void SetUp() override {
        g_pages = 0;
        b.dsm.handler = std::ref(src);
        b.s.PageCallback = &FreeEachPage;
    }
    void TearDown() override {
        b.s.FreeSessionBitmap();
        g_answer = 1;
    }
};

// Pages taken whole, then the source cancels or fails at each point of the
// batch in turn: the pages before it, the bitmap being filled and the
// decoder of compressed strips all go.
TEST_F(TransferLeakTest, NativeAndMemoryPagesBrokenOffPartWay) {
    const TW_UINT16 stops[] = {TWRC_CANCEL, TWRC_FAILURE, TWRC_SUCCESS};
    ExpectNoGrowth("native", [&](int i) {
        src.Restart();
        g_answer = i % 5 == 0 ? VS_STOP_FEED_PAGES : 1;
        src.stopPage = i % 4, src.stopRc = stops[(i / 4) % 3];
        b.s.NativeTransferLoop();
        b.s.FreeSessionBitmap();
    });
    EXPECT_GT(g_pages, kRounds);
    for (TW_UINT16 compression : {TWCP_NONE, TWCP_PACKBITS}) {
        src.compression = compression;
        g_pages = 0;
        ExpectNoGrowth(compression == TWCP_NONE ? "memory" : "memory, packed", [&](int i) {
            src.Restart();
            g_answer = i % 5 == 0 ? VS_STOP_FEED_PAGES : 1;
            src.stopPage = i % 4, src.stopStrip = (i / 4) % 2, src.stopRc = stops[(i / 8) % 2];
            b.s.MemoryTransfer();
            b.s.FreeSessionBitmap();
        });
        EXPECT_GT(g_pages, kRounds / 2);
    }
}

int TempFilesMade() {
    char folder[MAX_PATH];
    GetTempPathA(MAX_PATH, folder);
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA((std::string(folder) + "VORN*.tmp").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return 0;
    int n = 0;
    do ++n;
    while (FindNextFileA(h, &found));
    FindClose(h);
    return n;
}

// Pages collected into one multi-page file through the engine's temporary
// file, the source breaking off at each page in turn or the callback stopping
// the feed: no temporary file, handle or block stays behind.
TEST_F(TransferLeakTest, FilePagesCollectedAndBrokenOffPartWay) {
    char folder[MAX_PATH];
    ASSERT_NE(0u, GetTempPathA(MAX_PATH, folder));
    const std::string target = std::string(folder) + "vorn-leak-collected.tif";
    std::string written;
    auto inner = b.dsm.handler;
    b.dsm.handler = [&](pTW_IDENTITY d, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) -> TW_UINT16 {
        if (dat == DAT_CAPABILITY && msg == MSG_GET) {  // ICAP_XFERMECH: native, file and memory
            auto* cap = static_cast<TW_CAPABILITY*>(data);
            cap->ConType = TWON_ENUMERATION;
            cap->hContainer = Block(Bytes({3, 0, 0, 0x00010000, 0x00000002}, TWTY_UINT16));
            return TWRC_SUCCESS;
        }
        if (dat == DAT_SETUPFILEXFER && msg == MSG_SET) written = static_cast<TW_SETUPFILEXFER*>(data)->FileName;
        if (dat == DAT_IMAGEFILEXFER) {
            if (src.page == src.stopPage) return src.stopRc;
            // A 16 x 8 BMP of 24 bits, as a source writes it.
            const uint32_t pixels = 48 * 8;
            BITMAPFILEHEADER fh = {0x4D42, static_cast<DWORD>(14 + 40 + pixels), 0, 0, 14 + 40};
            BITMAPINFOHEADER ih = {40, 16, 8, 1, 24, BI_RGB, pixels, 2835, 2835, 0, 0};
            std::vector<uint8_t> bytes(pixels, static_cast<uint8_t>(src.page * 40));
            HANDLE f = CreateFileA(written.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
            DWORD n = 0;
            WriteFile(f, &fh, 14, &n, nullptr);
            WriteFile(f, &ih, 40, &n, nullptr);
            WriteFile(f, bytes.data(), pixels, &n, nullptr);
            CloseHandle(f);
            return TWRC_XFERDONE;
        }
        return inner(d, dg, dat, msg, data);
    };
    const TW_UINT16 stops[] = {TWRC_CANCEL, TWRC_FAILURE, TWRC_SUCCESS};
    const int tempBefore = TempFilesMade();
    ExpectNoGrowth("file", [&](int i) {
        src.Restart();
        g_answer = i % 5 == 0 ? VS_STOP_FEED_PAGES : 1;
        src.stopPage = i % 4, src.stopRc = stops[(i / 4) % 3];
        strcpy(b.s.FileTransferName, target.c_str());
        b.s.FileTransferFormat = TWFF_TIFFMULTI;
        b.s.AppendPages = 1;
        b.s.KeepFile = 0;
        b.s.FileTransferLoop();
    });
    EXPECT_GT(g_pages, kRounds);
    EXPECT_EQ(tempBefore, TempFilesMade());
    DeleteFileA(target.c_str());
}

// Native and memory pages saved straight to files, on this thread and on the
// page-saving thread, the source breaking off part way: no thread, handle,
// block or temporary file stays behind.
TEST_F(TransferLeakTest, PagesToFilesBrokenOffPartWay) {
    char folder[MAX_PATH];
    ASSERT_NE(0u, GetTempPathA(MAX_PATH, folder));
    const std::string base = std::string(folder) + "vorn-leak-page.bmp";
    const TW_UINT16 stops[] = {TWRC_CANCEL, TWRC_FAILURE, TWRC_SUCCESS};
    const int tempBefore = TempFilesMade();
    for (uint32_t threadMode : {0u, 1u}) {
        const int threadsBefore = probe::OwnThreads();
        b.s.ThreadMode = threadMode;
        auto setUp = [&](int i, bool memory) {
            src.Restart();
            src.stopPage = i % 4, src.stopStrip = (i / 4) % 2, src.stopRc = stops[(i / 8) % 3];
            // A strip answered with success and no bytes for ever never ends its page.
            if (memory && src.stopRc == TWRC_SUCCESS) src.stopRc = TWRC_CANCEL;
            strcpy(b.s.BaseFileName, base.c_str());
            b.s.SaveFormat = i % 2 ? 6 : 3;
            b.s.SaveBitsPerPixel = 24;
            b.s.MultiPageFile = (i / 2) % 2;
            b.s.UsePreferredSize = 1;
        };
        ExpectNoGrowth(threadMode ? "native to files, threaded" : "native to files", [&](int i) {
            setUp(i, false);
            b.s.NativePagesToFiles();
        });
        ExpectNoGrowth(threadMode ? "memory to files, threaded" : "memory to files", [&](int i) {
            setUp(i, true);
            b.s.MemoryPagesToFiles();
        });
        EXPECT_EQ(threadsBefore, probe::OwnThreads()) << threadMode;
    }
    EXPECT_EQ(tempBefore, TempFilesMade());
}

// The stored line y of a page as the sources above send it: native pages
// black, memory strips of four rows, row r byte k = r * 7 + k in RGB order,
// stored BGR.
std::vector<uint8_t> SentLine(bool memory, int y) {
    std::vector<uint8_t> line(48, 0);
    if (!memory) return line;
    for (int k = 0; k < 48; ++k) line[(k / 3) * 3 + 2 - k % 3] = static_cast<uint8_t>((y % 4) * 7 + k);
    return line;
}

// Whether a bitmap holds the 16 x 8 page the source sent, line by line as displayed.
bool HoldsSentPage(BitmapRecord* page, bool memory) {
    if (!page || page->width != 16 || page->height != 8 || page->bitsPerPixel != 24) return false;
    for (int y = 0; y < 8; ++y) {
        std::vector<uint8_t> line = model::StoredLine(page, page->orientation == 4 ? 7 - y : y);
        if (line.size() < 48) return false;
        line.resize(48);
        if (line != SentLine(memory, y)) return false;
    }
    return true;
}

// The memory road's buffer stays with the session for its next batch.
void FreeTransferBuffer(TwainSession* s) {
    if (s->TransferBuffer) FreeGlobalBlock(&s->TransferBuffer);
}

struct Delivered {
    bool memory = false, file = false;
    int pages = 0, whole = 0;
};
int32_t VORN_API CheckEachPage(TwainSession*, BitmapRecord* page, uint32_t user) {
    auto* d = reinterpret_cast<Delivered*>(user);
    ++d->pages;
    // The file road hands a bare record: the page is in the file.
    d->whole += d->file ? page && page->structSize == sizeof(BitmapRecord) : HoldsSentPage(page, d->memory);
    if (page) FreeBitmap(page);
    return 1;
}

// Every allocation of every seam kind failing in turn on each transfer road:
// the batch answers a failure or all three pages; every page that reaches
// the callback is whole; the session keeps no bitmap, block, handle or
// temporary file.
TEST_F(TransferLeakTest, EachAllocationFailingInTurnOnEveryTransferRoad) {
    const struct {
        const char* name;
        TW_UINT16 compression;
        int road;  // 0 native, 1 memory
    } roads[] = {{"native", TWCP_NONE, 0}, {"memory", TWCP_NONE, 1}, {"memory, packed", TWCP_PACKBITS, 1}};
    const int tempBefore = TempFilesMade();
    src.stopPage = -1;
    for (const auto& r : roads) {
        SCOPED_TRACE(r.name);
        src.compression = r.compression;
        Delivered d;
        d.memory = r.road == 1;
        b.s.PageCallback = &CheckEachPage;
        b.s.PageUser = reinterpret_cast<uint32_t>(&d);
        auto run = [&] {
            src.Restart();
            d.pages = d.whole = 0;
            const int32_t rc = r.road == 0 ? b.s.NativeTransferLoop() : b.s.MemoryTransfer();
            b.s.FreeSessionBitmap();
            FreeTransferBuffer(&b.s);
            return rc;
        };
        ASSERT_EQ(VS_OK, run());
        ASSERT_EQ(3, d.whole);
        const int failed = SweepAllocations(run, [&](const SweepStep& s) {
            EXPECT_EQ(d.pages, d.whole) << "a page that reached the callback was not whole";
            if (s.status == VS_OK) {
                EXPECT_EQ(3, d.pages);
            } else {
                EXPECT_EQ(VS_NO_MEMORY, s.status);
                EXPECT_LT(d.pages, 3);
            }
            EXPECT_EQ(tempBefore, TempFilesMade());
        });
        EXPECT_GT(failed, 0);
    }
}

// Whether the file holds `pages` pages (none: no file), each the page sent.
bool FileHoldsPages(const std::string& name, int pages, bool memory) {
    if (GetFileAttributesA(name.c_str()) == INVALID_FILE_ATTRIBUTES) return pages == 0;
    for (int p = 1; p <= pages + 1; ++p) {
        LoadOptions options;
        InitLoadOptions(&options, sizeof options);
        options.pageNumber = p;
        BitmapRecord page;
        memset(&page, 0, sizeof page);
        page.structSize = sizeof page;
        vorn::BitmapOwner owner(&page);
        const int32_t rc = LoadBitmapFile(name.c_str(), &page, sizeof page, 24, 1, &options, nullptr);
        if (p > pages) return rc != VS_OK;
        if (rc != VS_OK || !HoldsSentPage(&page, memory)) return false;
    }
    return false;
}

// Pages saved straight to files (numbered files of one page, or one TIFF of
// every page; on this thread and on the page-saving thread) and file pages
// collected into one TIFF, with every allocation of every seam kind failing
// in turn: the batch answers a failure or saved every page; whatever files
// are left hold whole pages only; nothing stays held.
TEST_F(TransferLeakTest, EachAllocationFailingInTurnOnEveryRoadToFiles) {
    char folder[MAX_PATH];
    ASSERT_NE(0u, GetTempPathA(MAX_PATH, folder));
    const std::string base = std::string(folder) + "vorn-sweep-page";
    const struct {
        const char* name;
        int road;  // 0 native to files, 1 memory to files, 2 file pages collected
        int32_t format;
        uint32_t multiPage, threadMode;
    } roads[] = {
        {"native to numbered BMP files", 0, 6, 0, 0},   {"native into one TIFF", 0, 3, 1, 0},
        {"native into one TIFF, threaded", 0, 3, 1, 1}, {"memory to numbered TIFF files", 1, 3, 0, 0},
        {"memory into one TIFF, threaded", 1, 3, 1, 1}, {"file pages collected", 2, 3, 1, 0},
    };
    auto inner = b.dsm.handler;
    std::string written;
    b.dsm.handler = [&](pTW_IDENTITY d, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) -> TW_UINT16 {
        if (dat == DAT_CAPABILITY && msg == MSG_GET) {  // ICAP_XFERMECH: native, file and memory
            auto* cap = static_cast<TW_CAPABILITY*>(data);
            cap->ConType = TWON_ENUMERATION;
            cap->hContainer = Block(Bytes({3, 0, 0, 0x00010000, 0x00000002}, TWTY_UINT16));
            return TWRC_SUCCESS;
        }
        if (dat == DAT_SETUPFILEXFER && msg == MSG_SET) written = static_cast<TW_SETUPFILEXFER*>(data)->FileName;
        if (dat == DAT_IMAGEFILEXFER) {
            // A black 16 x 8 BMP of 24 bits, as a source writes it.
            const uint32_t pixels = 48 * 8;
            BITMAPFILEHEADER fh = {0x4D42, static_cast<DWORD>(14 + 40 + pixels), 0, 0, 14 + 40};
            BITMAPINFOHEADER ih = {40, 16, 8, 1, 24, BI_RGB, pixels, 2835, 2835, 0, 0};
            std::vector<uint8_t> bytes(pixels, 0);
            HANDLE f = CreateFileA(written.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
            DWORD n = 0;
            WriteFile(f, &fh, 14, &n, nullptr);
            WriteFile(f, &ih, 40, &n, nullptr);
            WriteFile(f, bytes.data(), pixels, &n, nullptr);
            CloseHandle(f);
            return TWRC_XFERDONE;
        }
        return inner(d, dg, dat, msg, data);
    };
    const int tempBefore = TempFilesMade();
    src.stopPage = -1;
    for (const auto& r : roads) {
        SCOPED_TRACE(r.name);
        const bool shared = r.road == 2 || r.multiPage;
        const std::string ext = r.format == 6 ? ".bmp" : ".tif";
        std::vector<std::string> files;
        if (shared) {
            files.push_back(base + ext);
        } else {
            for (int p = 1; p <= 3; ++p) files.push_back(base + "000" + std::to_string(p) + ext);
        }
        auto clear = [&] {
            for (const std::string& f : files) DeleteFileA(f.c_str());
        };
        Delivered d;
        d.file = r.road == 2;
        b.s.PageCallback = &CheckEachPage;
        b.s.PageUser = reinterpret_cast<uint32_t>(&d);
        b.s.ThreadMode = r.threadMode;
        auto run = [&] {
            clear();
            src.Restart();
            d.pages = d.whole = 0;
            int32_t rc;
            if (r.road == 2) {
                strcpy(b.s.FileTransferName, files[0].c_str());
                b.s.FileTransferFormat = TWFF_TIFFMULTI;
                b.s.AppendPages = 1;
                b.s.KeepFile = 0;
                rc = b.s.FileTransferLoop();
            } else {
                strcpy(b.s.BaseFileName, (base + ext).c_str());
                b.s.SaveFormat = r.format;
                b.s.SaveBitsPerPixel = 24;
                b.s.MultiPageFile = r.multiPage;
                b.s.UsePreferredSize = 1;
                rc = r.road == 0 ? b.s.NativePagesToFiles() : b.s.MemoryPagesToFiles();
            }
            b.s.FreeSessionBitmap();
            FreeTransferBuffer(&b.s);
            return rc;
        };
        const bool memory = r.road == 1;
        ASSERT_EQ(VS_OK, run());
        if (shared) {
            ASSERT_TRUE(FileHoldsPages(files[0], 3, memory));
        } else {
            for (const std::string& f : files) ASSERT_TRUE(FileHoldsPages(f, 1, memory)) << f;
        }
        const int failed = SweepAllocations(run, [&](const SweepStep& s) {
            if (s.status == VS_OK) {
                if (shared) {
                    EXPECT_TRUE(FileHoldsPages(files[0], 3, memory)) << "not every page was saved";
                } else {
                    for (const std::string& f : files) EXPECT_TRUE(FileHoldsPages(f, 1, memory)) << f;
                }
            } else {
                EXPECT_TRUE(s.status == VS_NO_MEMORY || (s.kind >= SEAM_MAPPING && s.status < 0))
                    << "answered " << s.status;
                // What is left holds whole pages.
                for (const std::string& f : files) {
                    bool whole = false;
                    for (int pages = 0; pages <= 3 && !whole; ++pages) whole = FileHoldsPages(f, pages, memory);
                    EXPECT_TRUE(whole) << f << " holds a damaged page";
                }
            }
            EXPECT_EQ(d.pages, d.whole);
            EXPECT_EQ(tempBefore, TempFilesMade());
        });
        EXPECT_GT(failed, 0);
        clear();
    }
}

}  // namespace
