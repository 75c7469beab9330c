// The allocation-failure sweep: a table of calls, each run on a source of
// every storage kind and depth it takes, with the n-th allocation of each
// seam kind failing for n = 1, 2, 3, ... until the call no longer reaches the
// failing allocation. Every run must answer either what the unarmed run
// answers, with the same source and result, or an allowed failure code with
// the source as it was (every pixel, its palette and its storage kind) and
// the result record unallocated; and once what the call made is freed,
// nothing stays allocated and no temporary file is left. Programs that use it
// link vorn_kernel_internals (the seam's header); their CMakeLists run the
// sweeps as tests of their own (vorn_add_sweeps).
#pragma once

#include <gtest/gtest.h>

#include "kernel/kernel.h"
#include "kernel/kernel_seam.h"
#include "tests/support/bitmap.h"
#include "tests/support/live_counts.h"
#include "tests/support/pixel_model.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace sweep {

enum Kind { kPlain, kDisk, kMemoryTiles, kDiskTiles, kRuns, kStrips, kKindCount };
inline const char* const kKindNames[] = {"plain",      "temporary file", "memory tiles",
                                         "disk tiles", "run-length",     "strips"};

inline bool Serves(Kind k, int32_t bits) {
    if (k == kRuns) return bits == 1;
    if (k == kStrips) return bits == 1 || bits == 24;
    return true;
}

// The depths a kind is swept at: every depth in plain memory, a few in the
// others (fewest on disk, where each run is slowest).
inline std::vector<int32_t> Depths(Kind k) {
    switch (k) {
        case kPlain: return {1, 4, 8, 16, 24, 32, 48};
        case kRuns: return {1};
        case kStrips: return {1, 24};
        case kDisk: return {1, 24};
        case kDiskTiles: return {24};
        default: return {1, 8, 24};
    }
}

// The thread's memory settings while a source of the kind is made and the
// call runs: for tiles a tile of three lines and a ceiling of 0 (so the
// sources and whatever the call makes past one tile get tiles), for disk
// tiles one tile in memory and one view.
struct KindSettings {
    int32_t reserve, ceiling, tile, tiles, view;
    KindSettings(Kind k, uint32_t bytesPerLine) {
        GetMemoryThresholds(&reserve, &ceiling, &tile, &tiles, &view);
        if (k == kMemoryTiles || k == kDiskTiles)
            SetMemoryThresholds(0, 0, (int32_t)(3 * bytesPerLine), k == kMemoryTiles ? -100 : 1, 1, 31);
    }
    ~KindSettings() { SetMemoryThresholds(reserve, ceiling, tile, tiles, view, 31); }
    KindSettings(const KindSettings&) = delete;
    KindSettings& operator=(const KindSettings&) = delete;
};

// The sources: an odd width, and lines for several tiles of three.
constexpr int32_t kWidth = 37, kHeight = 17;

inline uint32_t MemoryType(Kind k) {
    switch (k) {
        case kDisk: return BMT_DISK;
        case kRuns: return BMT_COMPRESSED;
        case kStrips: return BMT_SUPER_COMPRESSED;
        default: return BMT_CONVENTIONAL;
    }
}

inline uint32_t StorageOf(const BitmapRecord* r) {
    return r->flags & (BF_ALLOCATED | BF_MEMORY | BF_DISK | BF_TILES | BF_RUNLENGTH | BF_STRIPS);
}

// What can be seen of a record: geometry, palette and every stored pixel
// (padding bits left out), or that it holds nothing.
struct Snapshot {
    bool allocated = false;
    int32_t w = 0, h = 0, bits = 0;
    uint32_t order = 0, orientation = 0, colors = 0, storage = 0;
    std::vector<uint8_t> palette, pixels, overlays;
    model::Image displayed;
    // The same displayed image, whatever the orientation code it is stored under.
    bool SameDisplayed(const Snapshot& o) const {
        return allocated == o.allocated && bits == o.bits && order == o.order && colors == o.colors &&
               palette == o.palette && displayed == o.displayed && overlays == o.overlays;
    }
    bool Same(const Snapshot& o) const {
        return allocated == o.allocated && w == o.w && h == o.h && bits == o.bits && order == o.order &&
               orientation == o.orientation && colors == o.colors && palette == o.palette && pixels == o.pixels &&
               overlays == o.overlays;
    }
};

inline Snapshot Take(BitmapRecord* r) {
    Snapshot s;
    s.allocated = (r->flags & BF_ALLOCATED) != 0;
    if (!s.allocated) return s;
    s.w = r->width;
    s.h = r->height;
    s.bits = r->bitsPerPixel;
    s.order = r->colorOrder;
    s.orientation = r->orientation;
    s.colors = r->colors;
    s.storage = StorageOf(r);
    if (r->palette && r->colors)
        s.palette.assign((const uint8_t*)r->palette, (const uint8_t*)(r->palette + std::min(r->colors, 256u)));
    const model::Image im = model::Read(r);
    s.pixels.resize(im.px.size() * 8);
    memcpy(s.pixels.data(), im.px.data(), s.pixels.size());
    if (s.orientation >= 1 && s.orientation <= 8) s.displayed = model::Displayed(im, s.orientation);
    if (r->overlays)
        for (uint32_t i = 0; i < OVERLAY_COUNT; ++i) {
            const OverlaySlot& slot = r->overlays->slots[i];
            if (!slot.bitmap) continue;
            const int32_t words[] = {(int32_t)i, slot.x, slot.y, (int32_t)slot.flags, (int32_t)slot.bitPosition};
            s.overlays.insert(s.overlays.end(), (const uint8_t*)words, (const uint8_t*)(words + 5));
            s.overlays.insert(s.overlays.end(), (const uint8_t*)slot.palette, (const uint8_t*)(slot.palette + 2));
            const Snapshot o = Take(slot.bitmap);
            const int32_t geometry[] = {o.allocated, o.w, o.h, o.bits, (int32_t)o.orientation};
            s.overlays.insert(s.overlays.end(), (const uint8_t*)geometry, (const uint8_t*)(geometry + 5));
            s.overlays.insert(s.overlays.end(), o.pixels.begin(), o.pixels.end());
        }
    return s;
}

inline std::ostream& operator<<(std::ostream& os, const Snapshot& s) {
    if (!s.allocated) return os << "{unallocated}";
    return os << "{" << s.w << "x" << s.h << "x" << s.bits << ", order " << s.order << ", orientation " << s.orientation
              << ", " << s.colors << " colours, storage 0x" << std::hex << s.storage << std::dec << "}";
}

// What a call made: a record it fills (freed after the run), the bytes of
// anything else it made (taken and freed by the call's runner, on success
// only), and what the call's preparation made for it (a DIB), which the
// runner frees unless the call took it.
struct Made {
    TestBitmap result;
    TestBitmap second;  // a second source, for calls that take two
    std::vector<uint8_t> extra;
    HGLOBAL input = nullptr;
};

struct Call {
    const char* what;
    // Run unarmed before the call, to give it what it needs besides the
    // source, or to give the source what the call is to take along (overlays).
    void (*prepare)(BitmapRecord* source, Made* made);
    int32_t (*run)(BitmapRecord* source, Made* made);
    // The depths the call takes (empty: every depth of the kind).
    std::vector<int32_t> depths = {};
    // Failure answers the call may give besides -1 and the disk's.
    std::vector<int32_t> alsoAllowed = {};
    // The source's orientation code.
    uint32_t orientation = 1;
    // The source only feeds the call (a DIB is made of it): plain memory will do.
    bool plainOnly = false;
    // A failure may leave the source under another orientation code, with
    // the same displayed image.
    bool failureMayTurn = false;
    // The call writes the source's pixels in place as it goes: a failure may
    // leave some of them written, each pixel either as it was or as the
    // call makes it.
    bool failureMayWritePart = false;
    // The call gets past some failures another way, with another result
    // that is just as right (a palette left unsorted): a success need not
    // match the unarmed one.
    bool successMayDiffer = false;
    // Swept a second time with every allocation from the n-th on failing, as
    // when memory runs out for good: for calls that change the source on the
    // way and must put it back.
    bool lasting = false;

    Call Depths(std::vector<int32_t> d) const { return With(&Call::depths, std::move(d)); }
    Call Also(std::vector<int32_t> codes) const { return With(&Call::alsoAllowed, std::move(codes)); }
    Call Orientation(uint32_t code) const { return With(&Call::orientation, code); }
    Call PlainOnly() const { return With(&Call::plainOnly, true); }
    Call MayTurn() const { return With(&Call::failureMayTurn, true); }
    Call MayWritePart() const { return With(&Call::failureMayWritePart, true); }
    Call MayDiffer() const { return With(&Call::successMayDiffer, true); }
    Call Lasting() const { return With(&Call::lasting, true); }

private:
    template <typename T>
    Call With(T Call::*field, T value) const {
        Call c = *this;
        c.*field = std::move(value);
        return c;
    }
};

// A palette that is neither gray nor fixed, so that every index stays a colour of its own.
inline std::vector<RGBQUAD> ColourfulPalette(int32_t bits) {
    std::vector<RGBQUAD> p(1u << bits);
    for (uint32_t i = 0; i < p.size(); ++i)
        p[i] = RGBQUAD{(BYTE)(i * 37 + 11), (BYTE)(i * 91 + 3), (BYTE)(255 - i * 13), 0};
    return p;
}

inline int32_t MakeSource(BitmapRecord* b, Kind k, int32_t bits, uint32_t orientation) {
    const model::Image im = model::Pattern(kWidth, kHeight, bits, (uint32_t)bits * 7 + k);
    const uint32_t order = bits == 16 ? CO_BGR : bits > 8 && bits != 24 ? CO_RGB : CO_BGR;
    int32_t rc = CreateBitmap(b, 164, MemoryType(k), im.w, im.h, bits, order, nullptr, orientation, nullptr, 0);
    if (rc != VS_OK) return rc;
    if (bits <= 8) {
        const std::vector<RGBQUAD> p = ColourfulPalette(bits);
        if ((rc = SetBitmapPalette(b, p.data(), (uint32_t)p.size())) != VS_OK) return rc;
    }
    model::Write(b, im);
    const uint32_t f = b->flags;
    const bool right = k == kPlain    ? (f & BF_MEMORY) && !(f & (BF_TILES | BF_RUNLENGTH | BF_STRIPS))
                       : k == kDisk   ? (f & BF_DISK) != 0
                       : k == kRuns   ? (f & BF_RUNLENGTH) != 0
                       : k == kStrips ? (f & BF_STRIPS) != 0
                                      : (f & BF_TILES) != 0;
    return right ? VS_OK : -100;
}

// The files in the thread's temporary folder.
inline std::vector<std::string> TempFiles() {
    char dir[VORN_TEMP_DIR_CHARS] = {};
    GetTempDirectory(dir, sizeof dir);
    std::string pattern = dir;
    if (!pattern.empty() && pattern.back() != '\\') pattern += '\\';
    pattern += "*";
    std::vector<std::string> names;
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA(pattern.c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(fd.cFileName);
    } while (FindNextFileA(h, &fd));
    FindClose(h);
    std::sort(names.begin(), names.end());
    return names;
}

// A temporary folder of the test's own for the thread's temporary files,
// so that whatever is left there is the sweep's; put back and removed at
// the end of the scope.
struct OwnTempFolder {
    char saved[VORN_TEMP_DIR_CHARS] = {};
    std::string path;
    OwnTempFolder() {
        GetTempDirectory(saved, sizeof saved);
        path = std::string(saved);
        if (!path.empty() && path.back() != '\\') path += '\\';
        path += "vorn_sweep_" + std::to_string(GetCurrentProcessId());
        CreateDirectoryA(path.c_str(), nullptr);
        EXPECT_EQ(SetTempDirectory(path.c_str()), VS_OK);
    }
    ~OwnTempFolder() {
        SetTempDirectory(saved);
        RemoveDirectoryA(path.c_str());
    }
};

// The codec modules of strips and the thread's records are had once, before counting.
inline void Warm() {
    for (int32_t bits : {1, 24}) {
        TestBitmap warm;
        CreateBitmap(warm.get(), 164, BMT_SUPER_COMPRESSED, 8, 8, bits, CO_BGR, nullptr, 1, nullptr, 0);
    }
    GetKernelThreadBlock();
}

// Where two snapshots of one geometry differ: the count of pixels and the first.
inline std::string Difference(const Snapshot& a, const Snapshot& b) {
    if (a.w != b.w || a.h != b.h || a.bits != b.bits || a.pixels.size() != b.pixels.size()) return "other geometry";
    std::string out = a.palette == b.palette ? "" : "palettes differ; ";
    int32_t count = 0, first = -1;
    for (size_t i = 0; i < a.pixels.size() / 8; ++i)
        if (memcmp(&a.pixels[i * 8], &b.pixels[i * 8], 8) != 0) {
            if (first < 0) first = (int32_t)i;
            ++count;
        }
    out += std::to_string(count) + " pixels differ";
    if (first >= 0) out += ", first at (" + std::to_string(first % a.w) + ", " + std::to_string(first / a.w) + ")";
    return out;
}

// Each pixel of `got` as in `before` or as in `after`, with the geometry and palette of `before`.
inline bool PartWritten(const Snapshot& got, const Snapshot& before, const Snapshot& after) {
    if (!got.Same(before) &&
        (got.w != before.w || got.h != before.h || got.bits != before.bits || got.palette != before.palette ||
         got.orientation != before.orientation || got.pixels.size() != after.pixels.size()))
        return false;
    for (size_t i = 0; i < got.pixels.size(); i += 8)
        if (memcmp(&got.pixels[i], &before.pixels[i], 8) != 0 && memcmp(&got.pixels[i], &after.pixels[i], 8) != 0)
            return false;
    return true;
}

struct Outcome {
    int32_t rc = 0;
    Snapshot source, result;
    std::vector<uint8_t> extra;
};

// The seam as armed for one run: its kind and n, and whether the failing
// allocation was reached, known once it is disarmed.
struct Armed {
    SeamKind seam = SEAM_GLOBAL;
    int32_t n = 0;
    bool on = false, reached = false, lasting = false;
};
inline Armed g_armed;

inline void Arm(SeamKind seam, int32_t n, bool lasting) {
    g_armed = Armed{seam, n, n > 0, false, lasting};
    if (n > 0 && lasting)
        KernelSeamFailFrom(seam, n);
    else if (n > 0)
        KernelSeamFailNth(seam, n);
}

// Disarms the seam, noting whether the failure was reached (the seam no
// longer counts down). A call's runner that reads what the call made calls
// it first, so that reading allocates nothing under the seam.
inline void Disarm() {
    if (!g_armed.on) return;
    // Lasting failures: the failing of every allocation, once reached, ends
    // first, so that the countdown tells whether it was reached.
    if (g_armed.lasting) KernelSeamFailAll(g_armed.seam, false);
    bool pending = false;
    for (int32_t i = 0; i < g_armed.n && !pending; ++i) pending = KernelSeamShouldFail(g_armed.seam);
    KernelSeamReset();
    g_armed.on = false;
    g_armed.reached = !pending;
}

// The bytes of a record's snapshot, for what a call filled that the sweep
// does not look at itself.
inline std::vector<uint8_t> Bytes(BitmapRecord* r) {
    const Snapshot s = Take(r);
    std::vector<uint8_t> out(s.palette);
    out.insert(out.end(), s.pixels.begin(), s.pixels.end());
    const int32_t geometry[] = {s.allocated, s.w, s.h, s.bits, (int32_t)s.order, (int32_t)s.orientation};
    out.insert(out.end(), (const uint8_t*)geometry, (const uint8_t*)(geometry + 6));
    return out;
}

inline bool Allowed(const Call& c, int32_t rc) {
    if (rc == VS_NO_MEMORY || rc == VS_WRITE_ERROR || rc == VS_SEEK_ERROR || rc == VS_READ_ERROR || rc == VS_DISK_FULL)
        return true;
    return std::find(c.alsoAllowed.begin(), c.alsoAllowed.end(), rc) != c.alsoAllowed.end();
}

// One run of the call on a new source of kind `k`, with the n-th allocation
// of `seam` failing (n = 0: unarmed); `reached` says whether it failed.
inline Outcome RunOnce(const Call& c, Kind k, int32_t bits, SeamKind seam, int32_t n, bool lasting, bool* reached,
                       Snapshot* original) {
    Outcome o;
    const LiveCounts level = LiveCounts::Now();
    const std::vector<std::string> files = TempFiles();
    {
        TestBitmap source;
        {
            BitmapRecord probe{};
            InitBitmapHandle(&probe, 164, kWidth, kHeight, bits);
            KindSettings settings(k, probe.bytesPerLine);
            const int32_t made = MakeSource(source.get(), k, bits, c.orientation);
            EXPECT_EQ(made, VS_OK) << "source";
            if (made != VS_OK) return o;
            Made m;
            if (c.prepare) c.prepare(source.get(), &m);
            *original = Take(source.get());
            Arm(seam, n, lasting);
            o.rc = c.run(source.get(), &m);
            Disarm();
            *reached = g_armed.reached;
            o.result = Take(m.result.get());
            o.extra = m.extra;
            FreeBitmap(m.result.get());
            FreeBitmap(m.second.get());
            if (m.input) GlobalFree(m.input);
            m.input = nullptr;
            o.source = Take(source.get());
        }
    }
    const LiveCounts after = LiveCounts::Now();
    EXPECT_EQ(after, level) << "allocations left once the source and what the call made are freed";
    EXPECT_EQ(TempFiles(), files) << "temporary files left";
    return o;
}

// Failures the running test has had so far.
inline int32_t FailuresSoFar() {
    const testing::TestResult* r = testing::UnitTest::GetInstance()->current_test_info()->result();
    int32_t n = 0;
    for (int i = 0; i < r->total_part_count(); ++i) n += r->GetTestPartResult(i).failed();
    return n;
}

// The storage kinds in three groups, each swept by a test of its own.
enum Group { kPlainGroup, kDiskGroup, kCompressedGroup };
inline bool InGroup(Kind k, Group g) {
    switch (g) {
        case kPlainGroup: return k == kPlain;
        case kDiskGroup: return k == kDisk || k == kDiskTiles;
        default: return k == kMemoryTiles || k == kRuns || k == kStrips;
    }
}

// The sweep of one call on every kind of the group and depth it takes,
// under each seam kind; it ends at the call's first fault.
inline int32_t SweepCall(const Call& c, Group group, int32_t limit = 100000) {
    const int32_t failures = FailuresSoFar();
    int32_t failed = 0;  // runs answered with a failure
    for (int ki = 0; ki < kKindCount; ++ki) {
        const Kind k = Kind(ki);
        if (!InGroup(k, group) || (c.plainOnly && k != kPlain)) continue;
        for (int32_t bits : Depths(k)) {
            if (!c.depths.empty() && std::find(c.depths.begin(), c.depths.end(), bits) == c.depths.end()) continue;
            if (!Serves(k, bits)) continue;
            SCOPED_TRACE(testing::Message() << c.what << ", " << kKindNames[k] << ", " << bits << " bits");
            bool reached = false;
            Snapshot original;
            const Outcome want = RunOnce(c, k, bits, SEAM_GLOBAL, 0, false, &reached, &original);
            EXPECT_EQ(want.rc, VS_OK) << "unarmed";
            if (FailuresSoFar() != failures) return failed;
            for (SeamKind seam : {SEAM_GLOBAL, SEAM_HEAP, SEAM_MAPPING, SEAM_FILE})
                for (bool lasting : {false, true}) {
                    if (lasting && !c.lasting) continue;
                    // One by one at first, then in growing steps: calls on disk
                    // tiles map a view for nearly every line.
                    for (int32_t n = 1;; n += n < 64 ? 1 : n / 4) {
                        SCOPED_TRACE(testing::Message() << "seam " << seam << ", allocation " << n
                                                        << (lasting ? " and every later one" : ""));
                        Snapshot before;
                        const Outcome got = RunOnce(c, k, bits, seam, n, lasting, &reached, &before);
                        if (got.rc == want.rc && reached && c.successMayDiffer) {
                            EXPECT_EQ(got.result.allocated, want.result.allocated);
                            EXPECT_FALSE(got.extra.empty() && !want.extra.empty()) << "nothing made";
                        } else if (got.rc == want.rc) {
                            EXPECT_TRUE(got.source.Same(want.source))
                                << "source " << got.source << ", unarmed " << want.source;
                            EXPECT_TRUE(got.result.Same(want.result))
                                << "result " << got.result << ", unarmed " << want.result;
                            EXPECT_TRUE(got.extra == want.extra) << "what the call made differs";
                        } else {
                            ++failed;
                            EXPECT_TRUE(reached) << "answered " << got.rc << " without a failed allocation";
                            EXPECT_TRUE(Allowed(c, got.rc)) << "answered " << got.rc << "; unarmed " << want.rc;
                            EXPECT_TRUE(c.failureMayTurn        ? got.source.SameDisplayed(before)
                                        : c.failureMayWritePart ? PartWritten(got.source, before, want.source)
                                                                : got.source.Same(before))
                                << "source " << got.source << ", before " << before << ": "
                                << Difference(got.source, before) << "; against the unarmed result "
                                << Difference(got.source, want.source);
                            EXPECT_EQ(got.source.storage, before.storage) << "storage of the source";
                            EXPECT_FALSE(got.result.allocated) << "a result was left";
                        }
                        if (FailuresSoFar() != failures) return failed;
                        if (!reached) break;
                        if (n >= limit) {
                            ADD_FAILURE() << "still failing allocations after " << limit;
                            return failed;
                        }
                    }
                }
        }
    }
    return failed;
}

// Sweeps each call of a table over the group; the calls allocate, so some
// runs fail.
template <size_t N>
void SweepTable(const Call (&calls)[N], Group group) {
    OwnTempFolder folder;
    Warm();
    int32_t failed = 0;
    for (const Call& c : calls) failed += SweepCall(c, group);
    EXPECT_GT(failed, 0) << "no run met a failing allocation";
}

}  // namespace sweep
