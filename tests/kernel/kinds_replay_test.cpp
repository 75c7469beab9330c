// Plain memory, a temporary file, memory tiles and disk tiles (mapped and
// through their files) at every depth: seeded random line, part-line,
// column, span, pixel, exchange-run and height operations, some with an
// allocation failing on the way, replayed on a bitmap of each kind and on a
// byte model of the stored lines kept by the test, every byte compared after
// each step.
#include "test_util.h"
#include "tests/support/pixel_model.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

enum Kind { PLAIN, DISK, MEMORY_TILES, DISK_TILES, FILE_TILES, RUNS, KIND_COUNT };
const char* const kNames[] = {"plain",      "temporary file",      "memory tiles",
                              "disk tiles", "unmapped disk tiles", "run-length lines"};

// Byte offset of a pixel column in a line, by depth.
uint32_t ColumnByte(int32_t bits, uint32_t x) {
    if (bits == 12) return x + x / 2;
    return (uint32_t)((uint64_t)x * (uint32_t)bits / 8);
}

// The stored lines as the test sees them.
struct Model {
    int32_t w = 0, h = 0, bits = 0;
    uint32_t bpl = 0;
    std::vector<uint8_t> bytes;
    uint8_t* line(int32_t y) { return bytes.data() + (size_t)y * bpl; }
};

// Bits of byte i of a line that hold pixels.
uint8_t PixelMask(const Model& m, uint32_t i) {
    const uint64_t bits = (uint64_t)m.w * (uint32_t)m.bits, first = (uint64_t)i * 8;
    if (first + 8 <= bits) return 0xFF;
    if (first >= bits) return 0;
    return (uint8_t)(0xFF << (8 - (bits - first)));
}

// Exchange runs of `n` model pixels from pixel `x` of a 1-bit line: white
// first, runs past 65535 pixels joined by 0-length runs.
std::vector<uint8_t> EncodeRuns(const uint8_t* line, uint32_t x, uint32_t n) {
    std::vector<uint32_t> runs;
    uint32_t colour = 0, length = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t v = (uint32_t)model::Get(line, x + i, 1);
        if (v != colour) {
            runs.push_back(length);
            colour = v;
            length = 0;
        }
        if (length == 65535) {
            runs.push_back(65535);
            runs.push_back(0);
            length = 0;
        }
        ++length;
    }
    runs.push_back(length);
    std::vector<uint8_t> out(4 + 2 * runs.size());
    const uint32_t count = (uint32_t)runs.size();
    memcpy(out.data(), &count, 4);
    for (size_t k = 0; k < runs.size(); ++k) {
        const uint16_t v = (uint16_t)runs[k];
        memcpy(out.data() + 4 + 2 * k, &v, 2);
    }
    return out;
}

// Expands one exchange line at `*at` into pixels [x, x + n) of a 1-bit line;
// false when its runs do not add up to n. `*at` moves past it.
bool DecodeRuns(const uint8_t*& at, uint8_t* line, uint32_t x, uint32_t n) {
    uint32_t count;
    memcpy(&count, at, 4);
    uint64_t pos = 0;
    for (uint32_t k = 0; k < count; ++k) {
        uint16_t v;
        memcpy(&v, at + 4 + 2 * k, 2);
        for (uint32_t i = 0; i < v && pos + i < n; ++i) model::Set(line, x + (uint32_t)(pos + i), 1, k & 1);
        pos += v;
    }
    at += 4 + 2 * (size_t)count;
    return pos == n;
}

class Replay {
public:
    Replay(int32_t bits, int32_t width, uint32_t seed) : rng_(seed) {
        m_.w = width;
        m_.h = Pick(20, 45);
        m_.bits = bits;
    }

    void Run(int32_t steps) {
        for (int k = 0; k < KIND_COUNT; ++k) {
            if (k == RUNS && m_.bits != 1) continue;
            maps_[k] = std::make_unique<TestBitmap>();
            BitmapRecord* b = maps_[k]->get();
            ASSERT_EQ(InitBitmapHandle(b, 164, m_.w, m_.h, m_.bits), 1);
            ASSERT_EQ(Allocate(b, Kind(k)), 1) << kNames[k];
        }
        m_.bpl = maps_[PLAIN]->get()->bytesPerLine;
        m_.bytes.assign((size_t)m_.bpl * m_.h, 0);
        for (int32_t step = 0; step < steps && !testing::Test::HasFailure(); ++step) {
            const int32_t op = Pick(0, 11);
            SCOPED_TRACE(testing::Message() << "step " << step << ", operation " << op);
            Step(op);
            Compare();
        }
    }

private:
    int32_t Pick(int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(rng_); }
    // Arms one allocation kind to fail: every allocation, or one of the first three.
    void FailSomeAllocation() {
        const SeamKind seam = SeamKind(Pick(0, SEAM_KIND_COUNT - 1));
        if (Pick(0, 1))
            KernelSeamFailAll(seam, true);
        else
            KernelSeamFailNth(seam, Pick(1, 3));
    }
    std::vector<uint8_t> Random(size_t n) {
        std::vector<uint8_t> v(n);
        for (uint8_t& c : v) c = (uint8_t)Pick(0, 255);
        return v;
    }

    int32_t Allocate(BitmapRecord* b, Kind k) {
        const uint32_t bpl = b->bytesPerLine;
        switch (k) {
            case PLAIN: return AllocateBitmap(b, BMT_CONVENTIONAL);
            case DISK: return AllocateBitmap(b, BMT_DISK);
            case RUNS: return AllocateBitmap(b, BMT_COMPRESSED);
            default: {
                Thresholds saved;
                SetMemoryThresholds(0, 0, 1, 0, 0, 4);  // any size takes the tiles asked
                const uint32_t T = 3 + (uint32_t)Pick(0, 4);
                const uint32_t memory = k == MEMORY_TILES ? 1000 : 1, budget = k == DISK_TILES ? 1 : 0;
                const int32_t rc = AllocateStorageWithTiles(b, BMT_TILES, T * bpl, 0, memory, budget, 0);
                if (rc == VS_OK && !(b->flags & BF_TILES)) return -1000;
                return rc;
            }
        }
    }

    // Runs `op` on every kind, expecting `want` from each.
    template <typename Op>
    void All(const char* what, int32_t want, Op op) {
        for (int k = 0; k < KIND_COUNT; ++k)
            if (maps_[k]) {
                EXPECT_EQ(op(maps_[k]->get()), want) << what << " on " << kNames[k];
            }
    }

    // Random bytes for a transfer from byte `offset` of a line on; with run-length
    // lines among the kinds the padding bits are 0.
    std::vector<uint8_t> Data(uint32_t offset, uint32_t count) {
        std::vector<uint8_t> v = Random(count);
        if (maps_[RUNS])
            for (uint32_t i = 0; i < count; ++i) v[i] &= PixelMask(m_, (offset + i) % m_.bpl);
        return v;
    }

    void Step(int32_t op) {
        const uint32_t bpl = m_.bpl;
        const int32_t w = m_.w, h = m_.h, bits = m_.bits;
        switch (op) {
            case 0: {  // whole lines, the last ones too
                const int32_t y = Pick(0, 3) == 0 ? h - 1 : Pick(0, h - 1), lines = std::min(Pick(1, 3), h - y);
                const std::vector<uint8_t> data = Data(0, bpl * (uint32_t)lines);
                All("PutBitmapRow", (int32_t)data.size(),
                    [&](BitmapRecord* b) { return PutBitmapRow(b, data.data(), y, (uint32_t)data.size()); });
                memcpy(m_.line(y), data.data(), data.size());
                break;
            }
            case 1: {  // part of a line from a pixel, into following lines at times
                const int32_t y = Pick(0, 2) == 0 ? h - 1 : Pick(0, h - 1);
                const int32_t x = Pick(0, 2) == 0 ? w - 1 : Pick(0, w - 1);
                const uint32_t from = ColumnByte(bits, (uint32_t)x);
                const uint32_t room = (uint32_t)(h - y) * bpl - from;
                const uint32_t n = std::min((uint32_t)Pick(1, (int32_t)(2 * bpl)), room);
                const std::vector<uint8_t> data = Data(from, n);
                All("PutBitmapRowCol", (int32_t)n,
                    [&](BitmapRecord* b) { return PutBitmapRowCol(b, data.data(), y, (uint32_t)x, n); });
                memcpy(m_.line(y) + from, data.data(), n);
                // One byte past the bitmap is refused by every kind.
                All("PutBitmapRowCol past the end", VS_INVALID_PARAM,
                    [&](BitmapRecord* b) { return PutBitmapRowCol(b, data.data(), y, (uint32_t)x, room + 1); });
                break;
            }
            case 2: {  // a column
                const int32_t x = Pick(0, 2) == 0 ? w - 1 : Pick(0, w - 1), count = Pick(1, h), up = Pick(0, 1);
                const bool bytes = bits == 1 || bits == 4 || bits >= 8;
                const uint32_t unit = bits <= 8 ? 1 : (uint32_t)bits / 8;
                std::vector<uint8_t> src = Random((size_t)count * 8 + 8);
                if (bits == 1 && maps_[RUNS])
                    for (int32_t j = 0; j < count; ++j) src[j] &= PixelMask(m_, (uint32_t)x / 8);
                All("PutBitmapColumn", VS_OK,
                    [&](BitmapRecord* b) { return PutBitmapColumn(b, src.data(), x, count, up); });
                for (int32_t j = 0; j < count; ++j) {
                    uint8_t* line = m_.line(up ? count - 1 - j : j);
                    if (bits == 12)
                        model::Set(line, (uint32_t)x, 12, model::Get(src.data(), (uint32_t)j, 12));
                    else if (bytes && bits != 12)
                        memcpy(line + ColumnByte(bits, (uint32_t)x), src.data() + (size_t)j * unit, unit);
                    else
                        model::Set(line, (uint32_t)x, bits, model::Get(src.data(), (uint32_t)j, bits));
                }
                break;
            }
            case 3: {  // spans of a colour line
                const int32_t y = Pick(0, 3) == 0 ? h - 1 : Pick(0, h - 1);
                const uint32_t step = bits == 1 ? 8 : bits == 2 || bits == 6 ? 4 : bits < 8 ? 8 : 1;
                const uint32_t offset = step * (uint32_t)Pick(0, 2);
                const int32_t keep = Pick(0, 1);
                std::vector<uint32_t> spans;
                for (int32_t k = Pick(1, 3); k > 0; --k) {
                    const uint32_t a = (uint32_t)Pick(0, w), e = (uint32_t)Pick(0, w + 5);
                    spans.push_back(std::min(a, e));
                    spans.push_back(std::max(a, e));
                }
                const std::vector<uint8_t> colour = Random(bpl + 16);
                All("PutRowSpans", VS_OK, [&](BitmapRecord* b) {
                    return PutRowSpans(b, colour.data(), y, offset, spans.data(), (uint32_t)spans.size(), keep);
                });
                uint8_t* line = m_.line(y);
                std::vector<uint8_t> wide(bpl + 16, 0);
                memcpy(wide.data(), line, bpl);
                const bool spare16 = bits == 16 && maps_[PLAIN]->get()->colorOrder != CO_GRAY;
                for (size_t k = 0; k + 1 < spans.size(); k += 2)
                    for (uint32_t p = spans[k]; p < spans[k + 1] && offset + p < (uint32_t)w; ++p) {
                        uint64_t v = model::Get(colour.data(), p, bits);
                        const uint64_t old = model::Get(wide.data(), offset + p, bits);
                        if (keep && spare16) v = (v & 0x7FFF) | (old & 0x8000);
                        if (keep && bits == 32) v = (v & 0xFFFFFF) | (old & 0xFF000000ull);
                        if (keep && bits == 64) v = (v & 0xFFFFFFFFFFFFull) | (old & 0xFFFF000000000000ull);
                        model::Set(wide.data(), offset + p, bits, v);
                    }
                memcpy(line, wide.data(), bpl);
                break;
            }
            case 4: {  // pixels and part lines read back
                for (int32_t k = 0; k < 6; ++k) {
                    const int32_t y = Pick(0, h - 1), x = Pick(0, 2) == 0 ? w - 1 : Pick(0, w - 1);
                    const uint32_t from = ColumnByte(bits, (uint32_t)x);
                    const uint32_t n = std::min((uint32_t)Pick(1, (int32_t)bpl + 3), (uint32_t)(h - y) * bpl - from);
                    for (int i = 0; i < KIND_COUNT; ++i) {
                        if (!maps_[i]) continue;
                        std::vector<uint8_t> got(n + 8, 0xEE);
                        ASSERT_EQ(GetBitmapRowCol(maps_[i]->get(), got.data(), y, (uint32_t)x, n), (int32_t)n)
                            << kNames[i];
                        std::vector<uint8_t> want(m_.line(y) + from, m_.line(y) + from + n);
                        want.resize(n + 8, 0xEE);
                        if (i == RUNS)
                            for (uint32_t j = 0; j < n; ++j) want[j] &= PixelMask(m_, (from + j) % bpl);
                        EXPECT_EQ(got, want) << kNames[i] << " line " << y << " pixel " << x << " count " << n;
                        uint8_t px[8] = {};
                        ASSERT_EQ(GetPixelBytes(maps_[i]->get(), px, y, x), 1) << kNames[i];
                        const uint8_t* at = m_.line(y) + from;
                        uint32_t size = bits == 12 || bits == 16 ? 2 : bits > 8 ? (uint32_t)bits / 8 : 1;
                        if (bits == 3 || bits == 5 || bits == 6 || bits == 7)
                            size = ((uint32_t)x * (uint32_t)bits) % 8 + (uint32_t)bits > 8 ? 2 : 1;
                        uint8_t expect[8] = {};
                        memcpy(expect, at, size);
                        if (i == RUNS) expect[0] &= PixelMask(m_, from);
                        EXPECT_EQ(memcmp(px, expect, size), 0) << kNames[i] << " pixel " << x << "," << y;
                    }
                }
                break;
            }
            case 5: {  // a new height
                const int32_t nh = Pick(0, 1) ? h + Pick(1, 20) : std::max(1, h - Pick(1, 20));
                All("SetBitmapHeight", VS_OK, [&](BitmapRecord* b) { return SetBitmapHeight(b, nh); });
                m_.h = nh;
                m_.bytes.resize((size_t)bpl * nh, 0);
                break;
            }
            case 6: {  // lines through their run-length exchange form (1 bit)
                if (bits != 1) break;
                const int32_t y = Pick(0, h - 1), lines = Pick(1, 3);
                std::vector<uint8_t> runs((size_t)lines * (8 + 2 * ((size_t)w + 16)));
                ASSERT_EQ(GetBitmapRowsCompressed(maps_[PLAIN]->get(), nullptr, runs.data(), y, (uint32_t)lines), 1);
                const int32_t to = Pick(0, h - 1);
                All("PutBitmapRowsCompressed", VS_OK, [&](BitmapRecord* b) {
                    return PutBitmapRowsCompressed(b, nullptr, runs.data(), to, (uint32_t)lines);
                });
                // Lines past those read come from the zeroed area: no runs, all 0.
                const int32_t got = std::min(lines, h - y), put = std::min(lines, h - to);
                std::vector<uint8_t> copy((size_t)lines * bpl, 0);
                memcpy(copy.data(), m_.line(y), (size_t)got * bpl);
                for (int32_t i = 0; i < put; ++i)
                    for (uint32_t j = 0; j < bpl; ++j)
                        m_.line(to + i)[j] = copy[(size_t)i * bpl + j] & PixelMask(m_, j);
                break;
            }
            case 7: {  // tiles retuned or rebuilt, keeping the pixels
                for (int k : {MEMORY_TILES, DISK_TILES, FILE_TILES}) {
                    BitmapRecord* b = maps_[k]->get();
                    const uint32_t T = 2 + (uint32_t)Pick(0, 5);
                    Thresholds saved;
                    SetMemoryThresholds(0, 0, 1, 0, 0, 4);
                    const uint32_t memory = k == MEMORY_TILES ? 1000 : (uint32_t)Pick(0, 3);
                    const uint32_t budget = k == FILE_TILES ? 0 : 1;
                    // Without new lines per tile the tiles move between memory and disk in place.
                    const uint32_t mask = Pick(0, 1) ? 1 | 2 | 8 | 16 | 32 : 8 | 16 | 32;
                    EXPECT_EQ(SetBitmapMemoryInfo(b, BMT_TILES, T * bpl, 0, memory, budget, budget, mask), 1)
                        << kNames[k];
                    EXPECT_NE(b->flags & BF_TILES, 0u) << kNames[k];
                }
                break;
            }
            case 8: {  // through another storage kind and back
                const uint32_t via = (uint32_t)Pick(0, 3);
                Thresholds saved;
                SetMemoryThresholds(0, 0, 1, 0, 0, 4);  // tiles for any size
                for (int k : {PLAIN, DISK, RUNS}) {
                    if (!maps_[k]) continue;
                    BitmapRecord* b = maps_[k]->get();
                    const uint32_t own = k == PLAIN ? BMT_CONVENTIONAL : k == DISK ? BMT_DISK : BMT_COMPRESSED;
                    const uint32_t other = via == 0 ? (k == DISK ? BMT_CONVENTIONAL : BMT_DISK)
                                           : via == 1 && bits == 1 && k != RUNS ? BMT_COMPRESSED
                                           : via == 2                           ? BMT_TILES
                                                                                : BMT_CONVENTIONAL;
                    if (other == own) continue;
                    EXPECT_EQ(SetBitmapMemoryInfo(b, other, 0, 0, 0, 0, 0, 1), 1) << kNames[k] << " to " << other;
                    uint32_t type = 0;
                    EXPECT_EQ(GetBitmapMemoryInfo(b, &type, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
                    EXPECT_EQ(type, other) << kNames[k];
                    if (other == BMT_COMPRESSED)
                        for (uint32_t i = 0; i < bpl; ++i)
                            for (int32_t y = 0; y < h; ++y) m_.line(y)[i] &= PixelMask(m_, i);
                    EXPECT_EQ(SetBitmapMemoryInfo(b, own, 0, 0, 0, 0, 0, 1), 1) << kNames[k] << " back";
                }
                break;
            }
            case 9: {  // parts of 1-bit lines through exchange runs
                if (bits != 1) break;
                const int32_t y = Pick(0, 2) == 0 ? h - 1 : Pick(0, h - 1);
                const uint32_t x = Pick(0, 2) == 0 ? (uint32_t)w - 1 : (uint32_t)Pick(0, w - 1);
                const uint32_t n = (uint32_t)Pick(0, w - (int32_t)x);
                std::vector<uint8_t> bitsIn = Random(bpl);
                const std::vector<uint8_t> runs = EncodeRuns(bitsIn.data(), x, n);
                All("PutCompressedRow", (int32_t)n,
                    [&](BitmapRecord* b) { return PutCompressedRow(b, nullptr, runs.data(), y, x, n); });
                for (uint32_t i = 0; i < n; ++i) model::Set(m_.line(y), x + i, 1, model::Get(bitsIn.data(), x + i, 1));
                // A range read back, into the lines below at times.
                const int32_t ry = Pick(0, h - 1);
                const uint32_t rx = (uint32_t)Pick(0, w - 1);
                const uint64_t room = (uint64_t)(h - ry) * (uint32_t)w - rx;
                const uint32_t rn = (uint32_t)std::min<uint64_t>(room, (uint64_t)Pick(1, 2 * w + 3));
                for (int k = 0; k < KIND_COUNT; ++k) {
                    if (!maps_[k]) continue;
                    std::vector<uint8_t> out(((size_t)rn / (uint32_t)w + 2) * (8 + 2 * ((size_t)w + 16)), 0);
                    ASSERT_EQ(GetCompressedRow(maps_[k]->get(), nullptr, out.data(), ry, rx, rn), (int32_t)rn)
                        << kNames[k];
                    const uint8_t* at = out.data();
                    uint32_t left = rn, px = rx;
                    for (int32_t yy = ry; left; ++yy, px = 0) {
                        const uint32_t take = std::min(left, (uint32_t)w - px);
                        std::vector<uint8_t> got(m_.line(yy), m_.line(yy) + bpl);
                        std::vector<uint8_t> want = got;
                        for (uint32_t i = 0; i < take; ++i)
                            model::Set(got.data(), px + i, 1, 1 ^ model::Get(want.data(), px + i, 1));
                        ASSERT_TRUE(DecodeRuns(at, got.data(), px, take)) << kNames[k] << " line " << yy;
                        EXPECT_EQ(got, want) << kNames[k] << " runs of line " << yy << " from " << px;
                        left -= take;
                    }
                }
                break;
            }
            case 10: {  // an allocation failing in the middle of a write
                const int32_t y = Pick(0, h - 1);
                const int32_t x = Pick(0, w - 1);
                const uint32_t from = ColumnByte(bits, (uint32_t)x);
                const uint32_t n = std::min((uint32_t)Pick(1, (int32_t)(2 * bpl)), (uint32_t)(h - y) * bpl - from);
                const std::vector<uint8_t> data = Data(from, n);
                const int32_t last = y + (int32_t)((from + n - 1) / bpl);
                for (int k = 0; k < KIND_COUNT; ++k) {
                    if (!maps_[k]) continue;
                    BitmapRecord* b = maps_[k]->get();
                    int32_t rc;
                    {
                        SeamGuard guard;
                        FailSomeAllocation();
                        rc = PutBitmapRowCol(b, data.data(), y, (uint32_t)x, n);
                    }
                    if (rc == (int32_t)n) continue;
                    // The lines the call did not reach are as they were and all are readable.
                    for (int32_t yy = 0; yy < h; ++yy) {
                        std::vector<uint8_t> got(bpl);
                        ASSERT_EQ(GetBitmapRow(b, got.data(), yy, bpl), (int32_t)bpl)
                            << kNames[k] << " after a failed write (" << rc << "), line " << yy;
                        if (yy >= y && yy <= last) continue;
                        std::vector<uint8_t> want(m_.line(yy), m_.line(yy) + bpl);
                        if (k == RUNS)
                            for (uint32_t i = 0; i < bpl; ++i) want[i] &= PixelMask(m_, i);
                        EXPECT_EQ(got, want) << kNames[k] << " after a failed write (" << rc << "), line " << yy;
                    }
                    EXPECT_EQ(PutBitmapRowCol(b, data.data(), y, (uint32_t)x, n), (int32_t)n) << kNames[k];
                }
                memcpy(m_.line(y) + from, data.data(), n);
                break;
            }
            case 11: {  // a new height with an allocation failing on the way
                const int32_t nh = Pick(0, 1) ? h + Pick(1, 40) : std::max(1, h - Pick(1, 20));
                for (int k = 0; k < KIND_COUNT; ++k) {
                    if (!maps_[k]) continue;
                    BitmapRecord* b = maps_[k]->get();
                    int32_t rc;
                    {
                        SeamGuard guard;
                        FailSomeAllocation();
                        rc = SetBitmapHeight(b, nh);
                    }
                    if (rc == VS_OK) continue;
                    // A failed change keeps the height and every line.
                    ASSERT_EQ(b->height, h) << kNames[k] << " after a failed height change (" << rc << ")";
                    for (int32_t yy = 0; yy < h; ++yy) {
                        std::vector<uint8_t> got(bpl);
                        ASSERT_EQ(GetBitmapRow(b, got.data(), yy, bpl), (int32_t)bpl)
                            << kNames[k] << " after a failed height change (" << rc << "), line " << yy;
                        std::vector<uint8_t> want(m_.line(yy), m_.line(yy) + bpl);
                        if (k == RUNS)
                            for (uint32_t i = 0; i < bpl; ++i) want[i] &= PixelMask(m_, i);
                        EXPECT_EQ(got, want)
                            << kNames[k] << " after a failed height change (" << rc << "), line " << yy;
                    }
                    EXPECT_EQ(SetBitmapHeight(b, nh), VS_OK) << kNames[k];
                }
                m_.h = nh;
                m_.bytes.resize((size_t)bpl * nh, 0);
                break;
            }
        }
    }

    void Compare() {
        for (int k = 0; k < KIND_COUNT; ++k) {
            if (!maps_[k]) continue;
            BitmapRecord* b = maps_[k]->get();
            ASSERT_EQ(b->height, m_.h) << kNames[k];
            for (int32_t y = 0; y < m_.h; ++y) {
                std::vector<uint8_t> got(m_.bpl);
                ASSERT_EQ(GetBitmapRow(b, got.data(), y, m_.bpl), (int32_t)m_.bpl) << kNames[k] << " line " << y;
                std::vector<uint8_t> want(m_.line(y), m_.line(y) + m_.bpl);
                if (k == RUNS)
                    for (uint32_t i = 0; i < m_.bpl; ++i) want[i] &= PixelMask(m_, i);
                ASSERT_EQ(got, want) << kNames[k] << " line " << y;
            }
        }
    }

    std::mt19937 rng_;
    Model m_;
    std::unique_ptr<TestBitmap> maps_[KIND_COUNT];
};

}  // namespace

TEST(StorageKinds, EveryDepthAndKindMatchesTheByteModel) {
    for (int32_t bits : {1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 24, 32, 48, 64})
        for (int32_t width : {1, 13, 37})
            for (uint32_t seed : {1u}) {
                SCOPED_TRACE(testing::Message() << bits << " bits, width " << width << ", seed " << seed);
                Replay(bits, width, seed * 1000 + (uint32_t)bits * 7 + (uint32_t)width).Run(70);
                if (HasFailure()) return;
            }
    // Lines wider than the longest run.
    for (int32_t bits : {1, 2}) Replay(bits, 70001, 99).Run(40);
}

// Widths about a byte and about the longest run.
TEST(StorageKinds, OddWidthsMatchTheByteModel) {
    for (int32_t bits : {1, 4, 12, 24})
        for (int32_t width : {7, 8, 9}) {
            SCOPED_TRACE(testing::Message() << bits << " bits, width " << width);
            Replay(bits, width, 7000u + (uint32_t)bits * 11 + (uint32_t)width).Run(60);
            if (HasFailure()) return;
        }
    for (int32_t bits : {1, 8})
        for (int32_t width : {65535, 65536}) {
            SCOPED_TRACE(testing::Message() << bits << " bits, width " << width);
            Replay(bits, width, 9000u + (uint32_t)bits + (uint32_t)width).Run(25);
            if (HasFailure()) return;
        }
}
