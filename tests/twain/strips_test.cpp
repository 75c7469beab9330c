// Storing memory strips into the session bitmap.
#include "fake_dsm.h"
#include "kernel/kernel_seam.h"
#include "tests/support/pixel_model.h"
#include "tests/support/swapped_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct StripTest : ::testing::Test {
    BareSession b;
    void SetUp() override {
        ASSERT_EQ(1, CreateBitmap(&b.s.Bitmap, 164, BMT_CONVENTIONAL, 4, 3, 24, CO_BGR, nullptr, 1, nullptr, 0));
    }
    void TearDown() override { b.s.FreeSessionBitmap(); }
    std::vector<uint8_t> Line(int line) {
        std::vector<uint8_t> row = model::StoredLine(&b.s.Bitmap, line);
        row.resize(12);
        return row;
    }
    void Strip(uint32_t columns, uint32_t rows, uint32_t bytesPerRow, uint32_t yOffset, uint32_t written) {
        TW_IMAGEMEMXFER& m = b.s.MemXfer;
        m.Compression = TWCP_NONE;
        m.Columns = columns;
        m.Rows = rows;
        m.BytesPerRow = bytesPerRow;
        m.XOffset = 0;
        m.YOffset = yOffset;
        m.BytesWritten = written;
    }
};

TEST_F(StripTest, ChunkyRgbIsStoredAsBgr) {
    std::vector<uint8_t> strip(12 * 3);
    for (size_t i = 0; i < strip.size(); i += 3) {
        strip[i] = 10;
        strip[i + 1] = 20;
        strip[i + 2] = 30;
    }
    Strip(4, 3, 12, 0, 36);
    ASSERT_EQ(1, b.s.CopyChunkyStrip(strip.data(), 36));
    for (int line = 0; line < 3; ++line)
        EXPECT_EQ((std::vector<uint8_t>{30, 20, 10, 30, 20, 10, 30, 20, 10, 30, 20, 10}), Line(line));
}

TEST_F(StripTest, PlanesFillRedGreenBlueBytes) {
    b.s.PlaneIndex = 3;
    for (uint8_t value : {10, 20, 30}) {
        std::vector<uint8_t> plane(4 * 3, value);
        Strip(4, 3, 4, 0, 12);
        ASSERT_EQ(1, b.s.CopyPlanarStrip(plane.data(), 12));
    }
    // A fourth plane has nowhere to go.
    std::vector<uint8_t> extra(12, 99);
    Strip(4, 3, 4, 0, 12);
    ASSERT_EQ(1, b.s.CopyPlanarStrip(extra.data(), 12));
    EXPECT_EQ((std::vector<uint8_t>{30, 20, 10, 30, 20, 10, 30, 20, 10, 30, 20, 10}), Line(2));
}

// An uncompressed strip is stored only while the source says its current
// compression is none; the source is asked only when it lists ICAP_COMPRESSION.
TEST_F(StripTest, AStripIsRefusedWhileTheSourcesCompressionIsNotNone) {
    struct Row {
        const char* what;
        bool listed;
        int current;  // -1: the query fails
        int32_t rc;
        size_t asked;
    };
    const Row rows[] = {
        {"listed, none", true, TWCP_NONE, 1, 1},
        {"listed, PackBits", true, TWCP_PACKBITS, 0, 1},
        {"listed, refused", true, -1, 1, 1},
        {"not listed", false, TWCP_PACKBITS, 1, 0},
    };
    for (bool planar : {false, true})
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.what) + (planar ? ", planar" : ", chunky"));
            TearDown();
            SetUp();
            b.s.FreeSupportedCapList();
            const uint16_t ids[] = {ICAP_XRESOLUTION, ICAP_COMPRESSION};
            const uint32_t n = r.listed ? 2 : 1;
            b.s.SupportedCaps = static_cast<uint16_t*>(AllocGlobalBlock(GMEM_MOVEABLE, sizeof ids));
            memcpy(b.s.SupportedCaps, ids, sizeof ids);
            b.s.SupportedCapCount = n;
            b.dsm.calls.clear();
            b.dsm.handler = [&r](pTW_IDENTITY, TW_UINT32, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) -> TW_UINT16 {
                if (dat != DAT_CAPABILITY) return TWRC_SUCCESS;
                auto* cap = static_cast<TW_CAPABILITY*>(data);
                if (cap->Cap != ICAP_COMPRESSION || msg != MSG_GETCURRENT || r.current < 0) return TWRC_FAILURE;
                cap->ConType = TWON_ONEVALUE;
                return MakeOneValue(cap, TWTY_UINT16, static_cast<uint32_t>(r.current)) == 1 ? TWRC_SUCCESS
                                                                                             : TWRC_FAILURE;
            };
            b.s.PlaneIndex = 3;
            std::vector<uint8_t> strip(36, 9);
            if (planar)
                Strip(4, 3, 4, 0, 12);
            else
                Strip(4, 3, 12, 0, 36);
            EXPECT_EQ(r.rc, planar ? b.s.CopyPlanarStrip(strip.data(), 12) : b.s.CopyChunkyStrip(strip.data(), 36));
            EXPECT_EQ(r.asked, b.dsm.Count(DAT_CAPABILITY, MSG_GETCURRENT));
            for (int line = 0; line < 3; ++line)
                EXPECT_EQ(r.rc == 1, Line(line) != std::vector<uint8_t>(12, 0)) << "line " << line;
            b.dsm.handler = nullptr;
        }
}

TEST_F(StripTest, OnlyRowsInsideTheStripAndTheBitmapAreStored) {
    struct Row {
        const char* what;
        uint32_t rows, bytesPerRow, yOffset, written, available;
        std::vector<int> stored;  // lines that change
    } rows[] = {
        {"past the height", 3, 12, 2, 36, 36, {2}},
        {"no row stride", 3, 0, 0, 36, 36, {}},
        {"below the last row", 1, 12, 3, 12, 12, {}},
        {"more written than the buffer holds", 3, 12, 0, 36, 24, {0, 1}},
        {"stride shorter than a row", 3, 8, 0, 24, 24, {0, 1}},
        {"a wrapped offset", 1, 12, 0xFFFFFFFF, 12, 12, {}},
    };
    for (const Row& r : rows) {
        TearDown();
        SetUp();
        std::vector<uint8_t> strip(64, 7);
        Strip(4, r.rows, r.bytesPerRow, r.yOffset, r.written);
        ASSERT_EQ(1, b.s.CopyChunkyStrip(strip.data(), r.available)) << r.what;
        for (int line = 0; line < 3; ++line) {
            bool changed = Line(line) != std::vector<uint8_t>(12, 0);
            bool expected = std::find(r.stored.begin(), r.stored.end(), line) != r.stored.end();
            EXPECT_EQ(expected, changed) << r.what << " line " << line;
        }
    }
}

// Tiles of pages below 8 bits per pixel start and end inside bytes: each tile's
// pixels land at their own columns and leave the neighbours' pixels alone,
// whatever order the tiles come in. Checked against a model of the page.
TEST(TiledStrips, TilesInsideBytesLandAtTheirColumns) {
    const uint32_t width = 21, height = 4;
    const std::vector<uint32_t> cuts = {0, 3, 8, 15, 21};  // tile columns: 3, 5, 7 and 6 wide
    for (int32_t bits : {1, 2, 4}) {
        for (bool reversed : {false, true}) {
            SCOPED_TRACE("bits " + std::to_string(bits) + (reversed ? " right to left" : " left to right"));
            BareSession b;
            ASSERT_EQ(1, CreateBitmap(&b.s.Bitmap, 164, BMT_CONVENTIONAL, width, height, bits, CO_BGR, nullptr, 1,
                                      nullptr, 0));
            const uint32_t levels = 1u << bits;
            auto value = [&](uint32_t x, uint32_t y) { return (x * 5 + x / 3 + y * 3 + 1) % levels; };
            for (size_t t = 0; t + 1 < cuts.size(); ++t) {
                const size_t k = reversed ? cuts.size() - 2 - t : t;
                const uint32_t x0 = cuts[k], columns = cuts[k + 1] - cuts[k];
                const uint32_t stride = (columns * bits + 7) / 8 + 1;  // one byte of padding per row
                std::vector<uint8_t> tile(stride * height + 8, 0);
                for (uint32_t y = 0; y < height; ++y)
                    for (uint32_t x = 0; x < columns; ++x) model::Set(&tile[y * stride], x, bits, value(x0 + x, y));
                TW_IMAGEMEMXFER& m = b.s.MemXfer;
                m.Compression = TWCP_NONE;
                m.Columns = columns;
                m.Rows = height;
                m.BytesPerRow = stride;
                m.XOffset = x0;
                m.YOffset = 0;
                m.BytesWritten = stride * height;
                ASSERT_EQ(1, b.s.CopyChunkyStrip(tile.data(), m.BytesWritten));
            }
            for (uint32_t y = 0; y < height; ++y) {
                const std::vector<uint8_t> line = model::StoredLine(&b.s.Bitmap, static_cast<int32_t>(y));
                ASSERT_FALSE(line.empty());
                std::vector<uint32_t> expected, stored;
                for (uint32_t x = 0; x < width; ++x) {
                    expected.push_back(value(x, y));
                    stored.push_back(static_cast<uint32_t>(model::Get(line.data(), x, bits)));
                }
                EXPECT_EQ(expected, stored) << "line " << y;
            }
            b.s.FreeSessionBitmap();
        }
    }
}

// A file transfer whose page record cannot be made: the page never reaches the
// callback, so the batch does not answer success; the callbacks stop there as
// on the other roads, and every transfer is still ended.
struct FileRun {
    int pages = 0;  // pages the source has written
    int callbacks = 0;
};
int32_t VORN_API CountFilePage(TwainSession*, BitmapRecord* page, uint32_t user) {
    EXPECT_TRUE(page && page->structSize == 164);
    ++reinterpret_cast<FileRun*>(user)->callbacks;
    return 1;
}

TEST(FileTransferPages, APageRecordWithoutMemoryIsAFailure) {
    BareSession b;
    FileRun run;
    b.dsm.handler = [&run](pTW_IDENTITY, TW_UINT32, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) -> TW_UINT16 {
        if (dat == DAT_CAPABILITY && msg == MSG_GET) {
            // ICAP_XFERMECH: native, file and memory allowed.
            const uint8_t items[] = {TWTY_UINT16, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0};
            HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, sizeof items);
            memcpy(GlobalLock(h), items, sizeof items);
            GlobalUnlock(h);
            auto* cap = static_cast<TW_CAPABILITY*>(data);
            cap->ConType = TWON_ENUMERATION;
            cap->hContainer = h;
        } else if (dat == DAT_IMAGEFILEXFER) {
            // The record of the second page is the next block the engine asks for.
            if (++run.pages == 2) KernelSeamFailNth(SEAM_GLOBAL, 1);
            return TWRC_XFERDONE;
        } else if (dat == DAT_PENDINGXFERS && data) {
            static_cast<TW_PENDINGXFERS*>(data)->Count = static_cast<TW_UINT16>(3 - run.pages);
        }
        return TWRC_SUCCESS;
    };
    struct Disarm {
        ~Disarm() { KernelSeamReset(); }
    } disarm;
    b.s.PageCallback = &CountFilePage;
    b.s.PageUser = reinterpret_cast<uint32_t>(&run);
    memcpy(b.s.FileTransferName, "page.bmp", 9);
    b.s.FileTransferFormat = TWFF_BMP;
    EXPECT_EQ(VS_NO_MEMORY, b.s.FileTransferLoop());
    EXPECT_EQ(1, run.callbacks);
    EXPECT_EQ(3, run.pages);
    EXPECT_EQ(3u, b.dsm.Count(DAT_PENDINGXFERS, MSG_ENDXFER));
}

// The file a file transfer sets: the session's name and format, each taken from
// the source's defaults when the session has none (an empty name, format 99);
// a source whose transfer mechanisms do not allow file transfers takes none.
TEST(FileTransferPages, TheFileSetIsTheSessionsOrTheSourcesDefault) {
    const uint16_t withFile[] = {TWSX_NATIVE, TWSX_FILE, TWSX_MEMORY}, withoutFile[] = {TWSX_NATIVE, TWSX_MEMORY};
    struct Row {
        const char* what;
        const char* name;        // the session's
        uint16_t format;         // the session's
        bool fileAllowed;        // among the source's ICAP_XFERMECH values
        bool mechanismsRefused;  // the query of the values fails (TWCC_BADCAP)
        bool defaultsRefused;    // MSG_GETDEFAULT fails (TWCC_SEQERROR)
        int32_t rc;
        size_t defaultsAsked;
        const char* nameSet;  // null: nothing set
        uint16_t formatSet;
    };
    const Row rows[] = {
        {"both the session's", "mine.tif", TWFF_TIFF, true, false, false, 1, 0, "mine.tif", TWFF_TIFF},
        {"the default name", "", TWFF_TIFF, true, false, false, 1, 1, "default.bmp", TWFF_TIFF},
        {"the default format", "mine.tif", 99, true, false, false, 1, 1, "mine.tif", TWFF_BMP},
        {"both defaults", "", 99, true, false, false, 1, 1, "default.bmp", TWFF_BMP},
        {"defaults refused", "", 99, true, false, true, -569, 1, nullptr, 0},
        {"no file transfers", "mine.tif", TWFF_TIFF, false, false, false, 0, 0, nullptr, 0},
        {"mechanisms refused", "mine.tif", TWFF_TIFF, true, true, false, -566, 0, nullptr, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        BareSession b;
        std::vector<TW_SETUPFILEXFER> sets;
        int transfers = 0;
        TW_UINT16 condition = TWCC_SUCCESS;
        b.dsm.handler = [&](pTW_IDENTITY, TW_UINT32, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) -> TW_UINT16 {
            switch (dat) {
                case DAT_STATUS: static_cast<TW_STATUS*>(data)->ConditionCode = condition; return TWRC_SUCCESS;
                case DAT_CAPABILITY: {
                    auto* cap = static_cast<TW_CAPABILITY*>(data);
                    if (cap->Cap != ICAP_XFERMECH || msg != MSG_GET) return TWRC_FAILURE;
                    if (r.mechanismsRefused) {
                        condition = TWCC_BADCAP;
                        return TWRC_FAILURE;
                    }
                    cap->ConType = TWON_ENUMERATION;
                    return MakeEnumeration(cap, TWTY_UINT16, r.fileAllowed ? 3 : 2, 0, 0,
                                           r.fileAllowed ? withFile : withoutFile) == 1
                               ? TWRC_SUCCESS
                               : TWRC_FAILURE;
                }
                case DAT_SETUPFILEXFER: {
                    auto* setup = static_cast<TW_SETUPFILEXFER*>(data);
                    if (msg == MSG_SET) {
                        sets.push_back(*setup);
                        return TWRC_SUCCESS;
                    }
                    if (msg != MSG_GETDEFAULT) return TWRC_FAILURE;
                    if (r.defaultsRefused) {
                        condition = TWCC_SEQERROR;
                        return TWRC_FAILURE;
                    }
                    strcpy(setup->FileName, "default.bmp");
                    setup->Format = TWFF_BMP;
                    return TWRC_SUCCESS;
                }
                case DAT_IMAGEFILEXFER: ++transfers; return TWRC_XFERDONE;
                case DAT_PENDINGXFERS: static_cast<TW_PENDINGXFERS*>(data)->Count = 0; return TWRC_SUCCESS;
                default: return TWRC_SUCCESS;
            }
        };
        strcpy(b.s.FileTransferName, r.name);
        b.s.FileTransferFormat = r.format;
        EXPECT_EQ(r.rc, b.s.FileTransferLoop());
        EXPECT_EQ(r.defaultsAsked, b.dsm.Count(DAT_SETUPFILEXFER, MSG_GETDEFAULT));
        if (!r.nameSet) {
            EXPECT_TRUE(sets.empty());
            EXPECT_EQ(0, transfers);
            continue;
        }
        ASSERT_EQ(1u, sets.size());
        EXPECT_STREQ(r.nameSet, sets[0].FileName);
        EXPECT_EQ(r.formatSet, sets[0].Format);
        EXPECT_STREQ(r.nameSet, b.s.FileTransferName);
        EXPECT_EQ(r.formatSet, b.s.FileTransferFormat);
        EXPECT_EQ(1, transfers);
    }
}

// A memory transfer whose strips the fake manager scripts: one page of
// `info`, strips of the given bytes under `compression`.
struct ScriptedMemoryTransfer {
    BareSession b;
    TW_IMAGEINFO info = {};
    TW_UINT16 compression = TWCP_NONE;
    std::vector<std::vector<uint8_t>> strips;
    size_t next = 0;
    int pages = 0;

    ScriptedMemoryTransfer() {
        b.dsm.handler = [this](pTW_IDENTITY, TW_UINT32, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) -> TW_UINT16 {
            if (dat == DAT_IMAGEINFO) {
                *static_cast<TW_IMAGEINFO*>(data) = info;
            } else if (dat == DAT_SETUPMEMXFER) {
                auto* setup = static_cast<TW_SETUPMEMXFER*>(data);
                setup->MinBufSize = 16, setup->MaxBufSize = setup->Preferred = 4096;
            } else if (dat == DAT_IMAGEMEMXFER) {
                auto* m = static_cast<TW_IMAGEMEMXFER*>(data);
                const std::vector<uint8_t>& strip = strips[next++];
                memcpy(m->Memory.TheMem, strip.data(), strip.size());
                m->Compression = compression;
                m->BytesPerRow = TW_UINT32((info.ImageWidth * info.BitsPerPixel + 7) / 8);
                m->Columns = TW_UINT32(info.ImageWidth);
                m->Rows = next == strips.size() ? TW_UINT32(info.ImageLength) : 0;
                m->XOffset = m->YOffset = 0;
                m->BytesWritten = TW_UINT32(strip.size());
                return next == strips.size() ? TWRC_XFERDONE : TWRC_SUCCESS;
            } else if (dat == DAT_PENDINGXFERS && data) {
                static_cast<TW_PENDINGXFERS*>(data)->Count = 0;
            }
            (void)msg;
            return TWRC_SUCCESS;
        };
        b.s.PageCallback = &Count;
        b.s.PageUser = reinterpret_cast<uint32_t>(this);
    }
    ~ScriptedMemoryTransfer() { b.s.FreeSessionBitmap(); }
    static int32_t VORN_API Count(TwainSession*, BitmapRecord* page, uint32_t user) {
        ++reinterpret_cast<ScriptedMemoryTransfer*>(user)->pages;
        FreeBitmap(page);
        return 1;
    }
};

// A page whose strips the decoder cannot decode ends the road with the
// load's failure: no page reaches the callback, the pending transfers go.
TEST(CompressedStripFailures, AStreamThatCannotBeDecodedIsAFailureNotABlankPage) {
    ScriptedMemoryTransfer t;
    t.info.ImageWidth = 16, t.info.ImageLength = 4, t.info.BitsPerPixel = 8, t.info.PixelType = TWPT_GRAY;
    t.info.SamplesPerPixel = 1, t.info.BitsPerSample[0] = 8;
    t.compression = TWCP_JPEG;
    t.strips = {std::vector<uint8_t>(40, 0x5A), std::vector<uint8_t>(7, 0x11)};  // no JPEG stream at all
    const int32_t rc = t.b.s.MemoryTransfer();
    EXPECT_NE(1, rc);
    EXPECT_EQ(0, t.pages);
    EXPECT_EQ(nullptr, t.b.s.RawDecoder);
    EXPECT_EQ(1u, t.b.dsm.Count(DAT_PENDINGXFERS, MSG_ENDXFER));

    // A compression the decoder takes at no depth of the page: a general failure, as before.
    ScriptedMemoryTransfer u;
    u.info = t.info;
    u.compression = TWCP_RLE4;
    u.strips = {std::vector<uint8_t>(8, 0)};
    EXPECT_EQ(0, u.b.s.MemoryTransfer());
    EXPECT_EQ(0, u.pages);
}

// Image information that the page preparation cannot take: no page is made and
// the pending transfers are dropped.
TEST(MemoryPagePreparation, ADepthOfZeroOrBelowIsRefusedNotTakenForEightBits) {
    for (int32_t bits : {0, -1}) {
        ScriptedMemoryTransfer t;
        t.info.ImageWidth = 8, t.info.ImageLength = 2, t.info.BitsPerPixel = static_cast<TW_INT16>(bits);
        t.info.PixelType = TWPT_GRAY;
        t.strips = {std::vector<uint8_t>(16, 0x5A)};
        EXPECT_EQ(VS_INVALID_BPP, t.b.s.MemoryTransfer()) << bits;
        EXPECT_EQ(0, t.pages) << bits;
        EXPECT_EQ(0u, t.b.s.Bitmap.flags & BF_ALLOCATED) << bits;
        EXPECT_EQ(0u, t.b.dsm.Count(DAT_IMAGEMEMXFER, MSG_GET)) << bits;
        EXPECT_EQ(1u, t.b.dsm.Count(DAT_PENDINGXFERS, MSG_RESET)) << bits;
    }
}

// The palette a memory page gets from its pixel type: 1-bit pages by the
// source's pixel flavour (black first unless the source answers a one-value
// flavour other than chocolate), gray pages a ramp over their depth, palette
// pages the source's colours, no more of them than the depth holds.
TEST(MemoryPagePreparation, PalettesFollowThePixelTypeAndFlavour) {
    // Byte0, Byte1: a one-value whose item type is one byte wide, the other
    // bytes of its item not zero.
    enum Flavour { OneValue0, OneValue1, Refused, Enumeration1, Byte0, Byte1 };
    struct Row {
        const char* what;
        TW_INT16 bits;
        TW_INT16 pixelType;
        Flavour flavour;
        uint16_t sourceColors;           // NumColors of the source's palette
        std::vector<uint32_t> expected;  // 0xRRGGBB from entry 0
    };
    const Row rows[] = {
        {"chocolate", 1, TWPT_BW, OneValue0, 0, {0x000000, 0xFFFFFF}},
        {"vanilla", 1, TWPT_BW, OneValue1, 0, {0xFFFFFF, 0x000000}},
        {"no flavour", 1, TWPT_BW, Refused, 0, {0x000000, 0xFFFFFF}},
        {"flavour as a list", 1, TWPT_BW, Enumeration1, 0, {0x000000, 0xFFFFFF}},
        {"chocolate in a byte", 1, TWPT_BW, Byte0, 0, {0x000000, 0xFFFFFF}},
        {"vanilla in a byte", 1, TWPT_BW, Byte1, 0, {0xFFFFFF, 0x000000}},
        {"2-bit gray", 2, TWPT_GRAY, Refused, 0, {0x000000, 0x555555, 0xAAAAAA, 0xFFFFFF}},
        {"3 source colours", 8, TWPT_PALETTE, Refused, 3, {0x102030, 0x405060, 0x708090}},
        {"more colours than 4 bits hold", 4, TWPT_PALETTE, Refused, 200, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        BareSession b;
        b.s.SourceClosed = 0;
        b.dsm.handler = [&r](pTW_IDENTITY, TW_UINT32, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) -> TW_UINT16 {
            switch (dat) {
                case DAT_IMAGEINFO: {
                    auto* info = static_cast<TW_IMAGEINFO*>(data);
                    info->ImageWidth = 8, info->ImageLength = 2, info->BitsPerPixel = r.bits;
                    info->PixelType = r.pixelType;
                    return TWRC_SUCCESS;
                }
                case DAT_CAPABILITY: {
                    auto* cap = static_cast<TW_CAPABILITY*>(data);
                    if (cap->Cap != ICAP_PIXELFLAVOR || msg != MSG_GETCURRENT || r.flavour == Refused)
                        return TWRC_FAILURE;
                    const uint16_t both[] = {TWPF_CHOCOLATE, TWPF_VANILLA};
                    if (r.flavour == Enumeration1) {
                        cap->ConType = TWON_ENUMERATION;
                        return MakeEnumeration(cap, TWTY_UINT16, 2, 1, 0, both) == 1 ? TWRC_SUCCESS : TWRC_FAILURE;
                    }
                    cap->ConType = TWON_ONEVALUE;
                    if (r.flavour == Byte0 || r.flavour == Byte1) {
                        const uint8_t bytes[6] = {TWTY_UINT8, 0, uint8_t(r.flavour == Byte1 ? 1 : 0), 0x5A, 0xA5, 0x5A};
                        cap->hContainer = GlobalAlloc(GMEM_MOVEABLE, sizeof(bytes));
                        memcpy(GlobalLock(cap->hContainer), bytes, sizeof(bytes));
                        GlobalUnlock(cap->hContainer);
                        return TWRC_SUCCESS;
                    }
                    return MakeOneValue(cap, TWTY_UINT16, r.flavour == OneValue1 ? 1 : 0) == 1 ? TWRC_SUCCESS
                                                                                               : TWRC_FAILURE;
                }
                case DAT_PALETTE8: {
                    auto* palette = static_cast<TW_PALETTE8*>(data);
                    palette->NumColors = r.sourceColors;
                    for (uint32_t i = 0; i < 256; ++i) {
                        palette->Colors[i].Index = static_cast<TW_UINT8>(i);
                        palette->Colors[i].Channel1 = static_cast<TW_UINT8>(0x10 + 0x30 * i);
                        palette->Colors[i].Channel2 = static_cast<TW_UINT8>(0x20 + 0x30 * i);
                        palette->Colors[i].Channel3 = static_cast<TW_UINT8>(0x30 + 0x30 * i);
                    }
                    return TWRC_SUCCESS;
                }
                default: return TWRC_SUCCESS;
            }
        };
        ASSERT_EQ(1, b.s.PrepareBitmapFromImageInfo());
        std::vector<uint32_t> expected = r.expected;
        if (expected.empty())  // the first 16 of the source's colours
            for (uint32_t i = 0; i < 16; ++i) {
                const uint32_t red = (0x10 + 0x30 * i) & 0xFF, green = (0x20 + 0x30 * i) & 0xFF;
                expected.push_back(red << 16 | green << 8 | ((0x30 + 0x30 * i) & 0xFF));
            }
        RGBQUAD colors[256] = {};
        const uint32_t n = GetBitmapPaletteEntries(&b.s.Bitmap, 0, 256, colors);
        ASSERT_GE(n, expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            const uint32_t got =
                static_cast<uint32_t>(colors[i].rgbRed) << 16 | colors[i].rgbGreen << 8 | colors[i].rgbBlue;
            EXPECT_EQ(expected[i], got) << "entry " << i;
        }
        b.s.FreeSessionBitmap();
    }
}

// A source that sends its page's rows and then goes on sending rows below the
// page's last row (or the first row again, or uncompressed strips of bytes
// without rows), each strip answered as more to come: it would be asked for
// strips for ever. Here it gives up after 10000 strips with a last one.
struct EndlessRows {
    ScriptedMemoryTransfer t;
    uint32_t strips = 0;
    enum Kind { PastThePage, FromTheFirstRow, NoRows };
    EndlessRows(Kind kind = PastThePage) {
        t.info.ImageWidth = 8, t.info.ImageLength = 4, t.info.BitsPerPixel = 8, t.info.PixelType = TWPT_GRAY;
        t.info.SamplesPerPixel = 1, t.info.BitsPerSample[0] = 8;
        auto inner = t.b.dsm.handler;
        t.b.dsm.handler = [this, inner, kind](pTW_IDENTITY d, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                                              TW_MEMREF data) -> TW_UINT16 {
            if (dat != DAT_IMAGEMEMXFER) return inner(d, dg, dat, msg, data);
            auto* m = static_cast<TW_IMAGEMEMXFER*>(data);
            memset(m->Memory.TheMem, 0x40 + strips % 64, 8);
            m->Compression = TWCP_NONE;
            m->BytesPerRow = 8, m->Columns = 8, m->Rows = kind == NoRows ? 0 : 1, m->XOffset = 0;
            m->YOffset = kind == PastThePage ? strips : 0;
            m->BytesWritten = 8;
            return ++strips == 10000 ? TWRC_XFERDONE : TWRC_SUCCESS;
        };
    }
};

// Rows past the page are no progress: after as many such strips in a row as
// empty ones, the page is given up on, on the road to bitmaps and to files.
TEST(MemoryStripRows, ASourceThatKeepsSendingRowsPastThePageIsGivenUpOn) {
    {
        EndlessRows source;
        EXPECT_EQ(VS_FAIL, source.t.b.s.MemoryTransfer());
        EXPECT_EQ(0, source.t.pages);
        EXPECT_LT(source.strips, 100u);
        EXPECT_EQ(1u, source.t.b.dsm.Count(DAT_PENDINGXFERS, MSG_ENDXFER));
    }
    char folder[MAX_PATH];
    ASSERT_NE(0u, GetTempPathA(MAX_PATH, folder));
    for (int32_t format : {6, 3}) {
        const std::string base = std::string(folder) + "vorn_endless_rows.bmp";
        EndlessRows source;
        TwainSession& s = source.t.b.s;
        strcpy(s.BaseFileName, base.c_str());
        s.SaveFormat = format;
        s.SaveBitsPerPixel = 8;
        s.UsePreferredSize = 1;
        EXPECT_NE(VS_OK, s.MemoryPagesToFiles()) << format;
        EXPECT_LT(source.strips, 100u) << format;
        EXPECT_EQ(1u, source.t.b.dsm.Count(DAT_PENDINGXFERS, MSG_ENDXFER)) << format;
        char page[MAX_PATH];
        s.PageNumber = 1;
        ASSERT_TRUE(s.BuildPageFileName(page));
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(page)) << format << ": no file claims to hold the page";
        DeleteFileA(page);
    }
    // Uncompressed strips of bytes but no rows store nothing either.
    {
        EndlessRows source(EndlessRows::NoRows);
        EXPECT_EQ(VS_FAIL, source.t.b.s.MemoryTransfer());
        EXPECT_EQ(0, source.t.pages);
        EXPECT_LT(source.strips, 100u);
    }
    // Rows sent again inside the page are not rows past it: that page is taken.
    EndlessRows again(EndlessRows::FromTheFirstRow);
    EXPECT_EQ(VS_OK, again.t.b.s.MemoryTransfer());
    EXPECT_EQ(1, again.t.pages);
}

// A page whose strips change their compression part way: the rows of one
// kind of strip would be taken for the other's, so the page is refused (-13)
// as on the road to files, and no page reaches the callback.
TEST(MemoryStripCompression, AStripInAnotherCompressionThanThePagesFirstIsRefused) {
    const struct {
        const char* what;
        std::vector<TW_UINT16> compressions;  // one strip of two rows each
    } rows[] = {
        {"packbits, then none", {TWCP_PACKBITS, TWCP_NONE}},
        {"none, then packbits", {TWCP_NONE, TWCP_PACKBITS}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        ScriptedMemoryTransfer t;
        t.info.ImageWidth = 16, t.info.ImageLength = 4, t.info.BitsPerPixel = 8, t.info.PixelType = TWPT_GRAY;
        t.info.SamplesPerPixel = 1, t.info.BitsPerSample[0] = 8;
        size_t strip = 0;
        t.b.dsm.handler = [&, inner = t.b.dsm.handler](pTW_IDENTITY d, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                                                       TW_MEMREF data) -> TW_UINT16 {
            if (dat != DAT_IMAGEMEMXFER) return inner(d, dg, dat, msg, data);
            auto* m = static_cast<TW_IMAGEMEMXFER*>(data);
            const TW_UINT16 compression = r.compressions[strip];
            std::vector<uint8_t> bytes;
            for (int row = 0; row < 2; ++row) {
                if (compression == TWCP_PACKBITS) bytes.push_back(15);  // 16 literal bytes
                for (int x = 0; x < 16; ++x) bytes.push_back(static_cast<uint8_t>(0x80 + 16 * strip + x));
            }
            memcpy(m->Memory.TheMem, bytes.data(), bytes.size());
            m->Compression = compression;
            m->BytesPerRow = 16, m->Columns = 16, m->Rows = 2, m->XOffset = 0;
            m->YOffset = static_cast<TW_UINT32>(2 * strip);
            m->BytesWritten = static_cast<TW_UINT32>(bytes.size());
            return ++strip == r.compressions.size() ? TWRC_XFERDONE : TWRC_SUCCESS;
        };
        EXPECT_EQ(VS_INVALID_PARAM, t.b.s.MemoryTransfer());
        EXPECT_EQ(0, t.pages);
        EXPECT_EQ(nullptr, t.b.s.RawDecoder);
        EXPECT_EQ(1u, t.b.dsm.Count(DAT_PENDINGXFERS, MSG_ENDXFER));
    }
    // The same strips in one compression make a page.
    for (TW_UINT16 compression : {TWCP_NONE, TWCP_PACKBITS}) {
        ScriptedMemoryTransfer t;
        t.info.ImageWidth = 16, t.info.ImageLength = 4, t.info.BitsPerPixel = 8, t.info.PixelType = TWPT_GRAY;
        t.info.SamplesPerPixel = 1, t.info.BitsPerSample[0] = 8;
        t.compression = compression;
        std::vector<uint8_t> page;
        for (int row = 0; row < 4; ++row) {
            if (compression == TWCP_PACKBITS) page.push_back(15);
            for (int x = 0; x < 16; ++x) page.push_back(static_cast<uint8_t>(row * 16 + x));
        }
        t.strips = {page};
        EXPECT_EQ(VS_OK, t.b.s.MemoryTransfer()) << compression;
        EXPECT_EQ(1, t.pages) << compression;
    }
}

// 16 bytes before an unreadable page: any read past them faults.
struct ForeignStrip {
    uint8_t* area = nullptr;
    uint8_t* at = nullptr;
    ForeignStrip() {
        SYSTEM_INFO si;
        GetSystemInfo(&si);
        const SIZE_T pageSize = si.dwPageSize;
        area = static_cast<uint8_t*>(VirtualAlloc(nullptr, 2 * pageSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old = 0;
        if (area && VirtualProtect(area + pageSize, pageSize, PAGE_NOACCESS, &old)) at = area + pageSize - 16;
    }
    ~ForeignStrip() {
        if (area) VirtualFree(area, 0, MEM_RELEASE);
    }
    // Makes the transfer's strips come back at this address, a whole strip's bytes long.
    void Answer(ScriptedMemoryTransfer& t) {
        auto inner = t.b.dsm.handler;
        uint8_t* foreign = at;
        t.b.dsm.handler = [inner, foreign](pTW_IDENTITY d, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                                           TW_MEMREF data) -> TW_UINT16 {
            TW_UINT16 rc = inner(d, dg, dat, msg, data);
            if (dat == DAT_IMAGEMEMXFER) {
                auto* m = static_cast<TW_IMAGEMEMXFER*>(data);
                m->Memory.TheMem = foreign;
                m->BytesWritten = m->BytesPerRow * 16;
            }
            return rc;
        };
    }
};

// The strips are read from the engine's own buffer: a source that hands back
// another address (here 16 bytes before an unreadable page) with a full
// buffer's byte count is a failure, and nothing is read from that address.
TEST(MemoryStripBuffer, AStripAtAnAddressOtherThanTheBufferIsAFailure) {
    ForeignStrip foreign;
    ASSERT_NE(nullptr, foreign.at);
    for (TW_UINT16 compression : {TWCP_NONE, TWCP_PACKBITS}) {
        ScriptedMemoryTransfer t;
        t.info.ImageWidth = 64, t.info.ImageLength = 16, t.info.BitsPerPixel = 24, t.info.PixelType = TWPT_RGB;
        t.info.SamplesPerPixel = 3;
        t.compression = compression;
        t.strips = {std::vector<uint8_t>(16, 0x11)};
        foreign.Answer(t);
        EXPECT_EQ(VS_FAIL, t.b.s.MemoryTransfer()) << compression;
        EXPECT_EQ(0, t.pages) << compression;
        EXPECT_EQ(nullptr, t.b.s.RawDecoder);
        EXPECT_EQ(1u, t.b.dsm.Count(DAT_PENDINGXFERS, MSG_ENDXFER)) << compression;
    }
}

// A depth of 0 on the road to files: no page is made of it, as on the road to bitmaps.
TEST(MemoryPagePreparation, ADepthOfZeroToFilesIsRefused) {
    char folder[MAX_PATH];
    ASSERT_NE(0u, GetTempPathA(MAX_PATH, folder));
    for (int32_t format : {6, 3}) {
        ScriptedMemoryTransfer t;
        t.info.ImageWidth = 8, t.info.ImageLength = 2, t.info.BitsPerPixel = 0, t.info.PixelType = TWPT_GRAY;
        t.info.SamplesPerPixel = 1;
        t.strips = {std::vector<uint8_t>(16, 0x11)};
        TwainSession& s = t.b.s;
        strcpy(s.BaseFileName, (std::string(folder) + "vorn_depth_zero.bmp").c_str());
        s.SaveFormat = format;
        s.SaveBitsPerPixel = 8;
        s.UsePreferredSize = 1;
        EXPECT_EQ(VS_INVALID_BPP, s.MemoryPagesToFiles()) << format;
        EXPECT_EQ(0u, t.b.dsm.Count(DAT_IMAGEMEMXFER, MSG_GET)) << format;
    }
}

// The same answer on the road to files: the savers read the strip from the buffer only.
TEST(MemoryStripBuffer, AStripAtAnotherAddressFailsThePageToFiles) {
    ForeignStrip foreign;
    ASSERT_NE(nullptr, foreign.at);
    char folder[MAX_PATH];
    ASSERT_NE(0u, GetTempPathA(MAX_PATH, folder));
    // BMP, TIFF of the source's strips and TIFF through the engine's own Group 4 coding.
    struct Road {
        int32_t format, bits;
        TW_UINT16 pixelType;
    } roads[] = {{6, 24, TWPT_RGB}, {3, 24, TWPT_RGB}, {29, 1, TWPT_BW}};
    for (const Road& road : roads) {
        const std::string base = std::string(folder) + "vorn_foreign_strip_" + std::to_string(road.format) + ".tif";
        ScriptedMemoryTransfer t;
        t.info.ImageWidth = 64, t.info.ImageLength = 16, t.info.BitsPerPixel = TW_INT16(road.bits);
        t.info.PixelType = TW_INT16(road.pixelType);
        t.info.SamplesPerPixel = road.bits == 24 ? 3 : 1;
        t.strips = {std::vector<uint8_t>(16, 0x11)};
        foreign.Answer(t);
        TwainSession& s = t.b.s;
        strcpy(s.BaseFileName, base.c_str());
        s.SaveFormat = road.format;
        s.SaveBitsPerPixel = road.bits;
        s.MultiPageFile = 0;
        s.UsePreferredSize = 1;
        EXPECT_NE(VS_OK, s.MemoryPagesToFiles()) << road.format;
        EXPECT_EQ(1u, t.b.dsm.Count(DAT_PENDINGXFERS, MSG_ENDXFER)) << road.format;
    }
}

}  // namespace

// A strip whose rows cannot be moved whole into a page kept in a temporary
// file is a failure, not a stored strip: a file that refuses writes (opened
// read-only) fails the row writes (-5), and rows that must be read first to
// keep their neighbours' bits or planes fail on a file that refuses reads
// (-7) or holds fewer bytes than its lines (an empty file: a short read, -7).
TEST(StripRowFailures, RowsThatCannotBeMovedWholeFailTheStrip) {
    enum Road { Chunky, Merged, Planar };
    struct Row {
        const char* what;
        Road road;
        uint32_t file;
        int32_t rc;
    };
    const Row rows[] = {
        {"chunky rows, read-only file", Chunky, VORN_OPEN_READ, -5},
        {"bits inside bytes, read-only empty file", Merged, VORN_OPEN_READ, -7},
        {"bits inside bytes, write-only file", Merged, VORN_OPEN_WRITE | VORN_OPEN_CREATE, -7},
        {"planes, read-only empty file", Planar, VORN_OPEN_READ, -7},
        {"planes, write-only file", Planar, VORN_OPEN_WRITE | VORN_OPEN_CREATE, -7},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        BareSession b;
        const int32_t bits = r.road == Merged ? 4 : 24;
        ASSERT_EQ(1, CreateBitmap(&b.s.Bitmap, 164, BMT_DISK, 4, 3, bits, CO_BGR, nullptr, 1, nullptr, 0));
        {
            SwappedFile file(&b.s.Bitmap, r.file);
            ASSERT_TRUE(file.Ready());
            TW_IMAGEMEMXFER& m = b.s.MemXfer;
            m.Compression = TWCP_NONE;
            m.Columns = r.road == Merged ? 2 : 4;
            m.Rows = 3;
            m.BytesPerRow = r.road == Planar ? 4 : 12;
            m.XOffset = r.road == Merged ? 1 : 0;
            m.YOffset = 0;
            m.BytesWritten = m.BytesPerRow * 3;
            b.s.PlaneIndex = 3;
            std::vector<uint8_t> strip(36, 9);
            EXPECT_EQ(r.rc, r.road == Planar ? b.s.CopyPlanarStrip(strip.data(), m.BytesWritten)
                                             : b.s.CopyChunkyStrip(strip.data(), m.BytesWritten));
        }
        b.s.FreeSessionBitmap();
    }
}
