// The virtual scanner through Wine's own TWAIN manager: listing, capabilities on
// every container, the state machine, events and its window, faults, transfers.
#include "testing/vscanner/pages.h"
#include "scanner_session.h"

#include <gtest/gtest.h>

#include <math.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// An independent reader of the DIB layouts the scanner writes: the stored value
// of every pixel, rows counted from the top.
struct DibReader {
    int width = 0, height = 0, bpp = 0;
    uint32_t compression = 0;
    bool topDown = false;
    std::vector<uint32_t> pixels;
    std::string error;

    bool Read(const std::vector<uint8_t>& d) {
        uint32_t hs = U32(d, 0);
        size_t palEntry = 4, masks = 0;
        uint32_t used = 0;
        if (hs == 12) {
            width = U16(d, 4);
            height = U16(d, 6);
            bpp = U16(d, 10);
            palEntry = 3;
        } else {
            width = static_cast<int32_t>(U32(d, 4));
            int32_t h = static_cast<int32_t>(U32(d, 8));
            topDown = h < 0;
            height = h < 0 ? -h : h;
            bpp = U16(d, 14);
            compression = U32(d, 16);
            used = U32(d, 32);
            if (hs == 40 && compression == BI_BITFIELDS) masks = 12;
        }
        size_t colors = bpp <= 8 ? (used ? used : 1u << bpp) : 0;
        size_t bits = hs + masks + colors * palEntry;
        pixels.assign(static_cast<size_t>(width) * height, 0xDEADBEEF);
        if (compression == BI_RLE8 || compression == BI_RLE4) return Rle(d, bits);
        size_t stride = ((static_cast<size_t>(width) * bpp + 31) / 32) * 4;
        if (bits + stride * height > d.size()) {
            error = "bits past the block";
            return false;
        }
        for (int r = 0; r < height; ++r) {
            int y = topDown ? r : height - 1 - r;
            const uint8_t* row = &d[bits + stride * r];
            for (int x = 0; x < width; ++x) {
                uint32_t v = 0;
                switch (bpp) {
                    case 1: v = (row[x / 8] >> (7 - x % 8)) & 1; break;
                    case 4: v = (row[x / 2] >> (x % 2 ? 0 : 4)) & 15; break;
                    case 8: v = row[x]; break;
                    case 16: v = row[2 * x] | row[2 * x + 1] << 8; break;
                    case 24: v = row[3 * x] | row[3 * x + 1] << 8 | row[3 * x + 2] << 16; break;
                    case 32:
                        v = row[4 * x] | row[4 * x + 1] << 8 | row[4 * x + 2] << 16 |
                            static_cast<uint32_t>(row[4 * x + 3]) << 24;
                        break;
                }
                pixels[static_cast<size_t>(y) * width + x] = v;
            }
        }
        return true;
    }

    bool Rle(const std::vector<uint8_t>& d, size_t at) {
        int x = 0, r = 0;
        auto put = [&](uint32_t v) {
            if (x < width && r < height) pixels[static_cast<size_t>(topDown ? r : height - 1 - r) * width + x] = v;
            ++x;
        };
        while (at + 1 < d.size()) {
            uint8_t n = d[at], v = d[at + 1];
            at += 2;
            if (n) {
                for (int k = 0; k < n; ++k) put(bpp == 8 ? v : (k % 2 ? v & 15 : v >> 4));
            } else if (v == 0) {
                x = 0;
                ++r;
            } else if (v == 1)
                return r == height - 1;
            else if (v == 2) {
                error = "delta unexpected";
                return false;
            } else {
                size_t bytes = bpp == 8 ? v : (v + 1) / 2;
                for (int k = 0; k < v; ++k)
                    put(bpp == 8 ? d[at + k] : (k % 2 ? d[at + k / 2] & 15 : d[at + k / 2] >> 4));
                at += bytes + (bytes & 1);
            }
        }
        error = "no end of bitmap";
        return false;
    }
};

}  // namespace

TEST_F(Session, WineManagerListsEveryScriptedIdentityAndOpensTheOneNamed) {
    ASSERT_EQ(1, vs.SetScript("identity name=\"Alpha\" family=\"F\" manufacturer=\"M\"\n"
                              "identity name=\"Beta\"\nidentity name=\"Gamma\"\n"))
        << vs.LastError();
    // Wine's manager detects the sources whenever its library is loaded; every
    // detection sees the same list in the same order.
    for (int load = 0; load < 2; ++load) {
        DsmLink link;
        ASSERT_TRUE(link.Load());
        ASSERT_EQ(TWRC_SUCCESS, link.Open());
        std::vector<std::string> names;
        TW_IDENTITY id = {};
        for (TW_UINT16 rc = link.Call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &id); rc == TWRC_SUCCESS;
             rc = link.Call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT, &id))
            names.push_back(id.ProductName);
        EXPECT_EQ((std::vector<std::string>{"Alpha", "Beta", "Gamma"}), names) << "load " << load;
    }
    ASSERT_TRUE(dsm.Load());
    ASSERT_EQ(TWRC_SUCCESS, dsm.Open());
    ASSERT_EQ(TWRC_SUCCESS, dsm.OpenSource("Beta"));
    TW_IDENTITY self = {};
    ASSERT_EQ(TWRC_SUCCESS, dsm.Src(DG_CONTROL, DAT_IDENTITY, MSG_GET, &self));
    EXPECT_STREQ("Beta", self.ProductName);
    EXPECT_EQ(4, vs.GetState());
}

TEST_F(Session, CapabilitiesAnswerEveryContainerAndApplySets) {
    Start(
        "cap ICAP_XRESOLUTION range FIX32 50,600,50 current=100 default=300\n"
        "cap ICAP_PIXELTYPE enum UINT16 0,1,2 current=2 default=1\n"
        "cap ICAP_SUPPORTEDSIZES array UINT16 1,3\n"
        "cap CAP_FEEDERLOADED one BOOL 1 readonly\n"
        "cap CAP_AUTHOR one STR32 \"Ann\"\n");
    struct Case {
        TW_UINT16 cap, msg, con;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {ICAP_XRESOLUTION, MSG_GET, TWON_RANGE, {7, 0, 50, 0,  0, 0, 88, 2,   0, 0, 50,
                                                 0, 0, 0,  44, 1, 0, 0,  100, 0, 0, 0}},
        {ICAP_XRESOLUTION, MSG_GETCURRENT, TWON_ONEVALUE, {7, 0, 100, 0, 0, 0}},
        {ICAP_XRESOLUTION, MSG_GETDEFAULT, TWON_ONEVALUE, {7, 0, 44, 1, 0, 0}},
        {ICAP_PIXELTYPE, MSG_GET, TWON_ENUMERATION, {4, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 2, 0, 0, 0}},
        {ICAP_PIXELTYPE, MSG_GETCURRENT, TWON_ONEVALUE, {4, 0, 2, 0, 0, 0}},
        {ICAP_PIXELTYPE, MSG_GETDEFAULT, TWON_ONEVALUE, {4, 0, 1, 0, 0, 0}},
        {ICAP_SUPPORTEDSIZES, MSG_GET, TWON_ARRAY, {4, 0, 2, 0, 0, 0, 1, 0, 3, 0, 0, 0}},
        {CAP_FEEDERLOADED, MSG_GET, TWON_ONEVALUE, {6, 0, 1, 0, 0, 0}},
        {CAP_SUPPORTEDCAPS,
         MSG_GET,
         TWON_ARRAY,
         {4, 0, 5, 0, 0, 0, 0x18, 0x11, 0x01, 0x01, 0x22, 0x11, 0x03, 0x10, 0x00, 0x10, 0, 0}},
    };
    for (const Case& c : cases) {
        CapHolder h(c.cap);
        ASSERT_EQ(TWRC_SUCCESS, dsm.Src(DG_CONTROL, DAT_CAPABILITY, c.msg, &h.cap))
            << std::hex << c.cap << " " << c.msg;
        EXPECT_EQ(c.con, h.cap.ConType) << std::hex << c.cap << " " << c.msg;
        std::vector<uint8_t> got = h.Bytes();
        got.resize(c.bytes.size());
        EXPECT_EQ(c.bytes, got) << std::hex << c.cap << " " << c.msg;
    }
    {
        CapHolder h(CAP_AUTHOR);
        ASSERT_EQ(TWRC_SUCCESS, dsm.Src(DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, &h.cap));
        std::vector<uint8_t> b = h.Bytes();
        ASSERT_GE(b.size(), 36u);
        EXPECT_EQ(TWTY_STR32, U16(b, 0));
        EXPECT_STREQ("Ann", reinterpret_cast<const char*>(&b[2]));
    }

    // Sets: an allowed value, then refusals with their condition codes.
    struct SetCase {
        TW_UINT16 cap, type;
        TW_UINT32 item;
        TW_UINT16 rc, cc;
    } sets[] = {
        {ICAP_PIXELTYPE, TWTY_UINT16, 0, TWRC_SUCCESS, TWCC_SUCCESS},
        {ICAP_PIXELTYPE, TWTY_UINT16, 7, TWRC_FAILURE, TWCC_BADVALUE},
        {ICAP_PIXELTYPE, TWTY_UINT32, 1, TWRC_FAILURE, TWCC_BADVALUE},
        {ICAP_XRESOLUTION, TWTY_FIX32, 200u, TWRC_SUCCESS, TWCC_SUCCESS},
        {ICAP_XRESOLUTION, TWTY_FIX32, 210u, TWRC_FAILURE, TWCC_BADVALUE},
        {ICAP_XRESOLUTION, TWTY_FIX32, 700u, TWRC_FAILURE, TWCC_BADVALUE},
        {CAP_FEEDERLOADED, TWTY_BOOL, 0, TWRC_FAILURE, TWCC_CAPBADOPERATION},
        {ICAP_GAMMA, TWTY_FIX32, 1u, TWRC_FAILURE, TWCC_CAPUNSUPPORTED},
    };
    for (const SetCase& s : sets) {
        std::unique_ptr<CapHolder> h(CapHolder::OneValue(s.cap, s.type, s.item));
        EXPECT_EQ(s.rc, dsm.Src(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &h->cap)) << std::hex << s.cap << " " << s.item;
        EXPECT_EQ(s.cc, dsm.ConditionCode()) << std::hex << s.cap << " " << s.item;
    }
    CapHolder cur(ICAP_PIXELTYPE);
    ASSERT_EQ(TWRC_SUCCESS, dsm.Src(DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, &cur.cap));
    EXPECT_EQ(0u, cur.Read<TW_ONEVALUE>().Item);
    CapHolder res(ICAP_XRESOLUTION);
    ASSERT_EQ(TWRC_SUCCESS, dsm.Src(DG_CONTROL, DAT_CAPABILITY, MSG_RESET, &res.cap));
    EXPECT_EQ(300u, res.Read<TW_ONEVALUE>().Item);

    // The trace keeps each set's container as the application sent it.
    VScanTraceEntry e;
    ASSERT_EQ(1, vs.TraceGet(0, &e));  // first get of the table
    EXPECT_EQ(ICAP_XRESOLUTION, e.Cap);
    bool sawSet = false;
    for (int i = 0; i < vs.TraceCount(); ++i) {
        ASSERT_EQ(1, vs.TraceGet(i, &e));
        if (e.MSG == MSG_SET && e.Cap == ICAP_PIXELTYPE && e.ReturnCode == TWRC_SUCCESS) {
            sawSet = true;
            ASSERT_GE(e.ContainerSize, 6u);
            EXPECT_EQ(0, memcmp(e.Container, "\x04\x00\x00\x00\x00\x00", 6));
        }
    }
    EXPECT_TRUE(sawSet);
}

TEST_F(Session, RoundingCapabilitiesTakeTheNearestValueAndAnswerCheckStatus) {
    Start(
        "cap ICAP_XRESOLUTION range FIX32 50,600,50 current=100 round\n"
        "cap ICAP_BRIGHTNESS range INT16 -100,100,10 current=0 round\n"
        "cap ICAP_BITDEPTH enum UINT16 1,8,24 current=1 round\n");
    struct Case {
        TW_UINT16 cap, type;
        TW_UINT32 sent, kept;
        TW_UINT16 rc;
    } cases[] = {
        {ICAP_XRESOLUTION, TWTY_FIX32, 300, 300, TWRC_SUCCESS},
        {ICAP_XRESOLUTION, TWTY_FIX32, 330, 350, TWRC_CHECKSTATUS},
        {ICAP_XRESOLUTION, TWTY_FIX32, 1200, 600, TWRC_CHECKSTATUS},
        {ICAP_XRESOLUTION, TWTY_FIX32, 10 | 0x80000000u, 50, TWRC_CHECKSTATUS},  // 10.5
        {ICAP_BRIGHTNESS, TWTY_INT16, static_cast<TW_UINT16>(-37), static_cast<TW_UINT16>(-40), TWRC_CHECKSTATUS},
        {ICAP_BRIGHTNESS, TWTY_INT16, static_cast<TW_UINT16>(-500), static_cast<TW_UINT16>(-100), TWRC_CHECKSTATUS},
        {ICAP_BITDEPTH, TWTY_UINT16, 16, 8, TWRC_CHECKSTATUS},
        {ICAP_BITDEPTH, TWTY_UINT16, 24, 24, TWRC_SUCCESS},
    };
    for (const Case& c : cases) {
        std::unique_ptr<CapHolder> h(CapHolder::OneValue(c.cap, c.type, c.sent));
        EXPECT_EQ(c.rc, dsm.Src(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &h->cap)) << std::hex << c.cap << " " << c.sent;
        CapHolder cur(c.cap);
        ASSERT_EQ(TWRC_SUCCESS, dsm.Src(DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, &cur.cap));
        TW_UINT32 item = cur.Read<TW_ONEVALUE>().Item;
        if (c.type == TWTY_INT16) item &= 0xffff;
        EXPECT_EQ(c.kept, item) << std::hex << c.cap << " " << c.sent;
    }
}

TEST_F(Session, LayoutPaletteAndQuerySupportAnswerAsTheScriptSays) {
    Start(
        "cap ICAP_UNITS one UINT16 0\ncap CAP_FEEDERLOADED one BOOL 1 readonly\ncap ICAP_GAMMA one FIX32 2.2 qs=0x9\n"
        "page width=200 height=100 res=100 bpp=4 type=palette colors=5\n");
    // The default frame is the first page at its resolution: 2 by 1 inches.
    TW_IMAGELAYOUT l = {};
    ASSERT_EQ(TWRC_SUCCESS, dsm.Src(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, &l));
    EXPECT_EQ(2, l.Frame.Right.Whole);
    EXPECT_EQ(1, l.Frame.Bottom.Whole);
    TW_IMAGELAYOUT set = l;
    set.Frame.Left.Whole = 1;
    set.Frame.Right.Frac = 0x8000;
    ASSERT_EQ(TWRC_SUCCESS, dsm.Src(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &set));
    TW_IMAGELAYOUT got = {};
    ASSERT_EQ(TWRC_SUCCESS, dsm.Src(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, &got));
    EXPECT_EQ(0, memcmp(&set.Frame, &got.Frame, sizeof got.Frame));
    ASSERT_EQ(TWRC_SUCCESS, dsm.Src(DG_IMAGE, DAT_IMAGELAYOUT, MSG_RESET, &got));
    EXPECT_EQ(0, memcmp(&l.Frame, &got.Frame, sizeof got.Frame));

    TW_PALETTE8 pal = {};
    ASSERT_EQ(TWRC_SUCCESS, dsm.Src(DG_IMAGE, DAT_PALETTE8, MSG_GET, &pal));
    EXPECT_EQ(5, pal.NumColors);
    EXPECT_EQ(TWPA_RGB, pal.PaletteType);
    EXPECT_EQ(3, pal.Colors[3].Channel1);
    EXPECT_EQ(252, pal.Colors[3].Channel2);
    EXPECT_EQ(21, pal.Colors[3].Channel3);

    struct Case {
        TW_UINT16 cap;
        TW_UINT32 bits;
    } cases[] = {{ICAP_UNITS, TWQC_GET | TWQC_SET | TWQC_GETDEFAULT | TWQC_GETCURRENT | TWQC_RESET},
                 {CAP_FEEDERLOADED, TWQC_GET | TWQC_GETDEFAULT | TWQC_GETCURRENT},
                 {ICAP_GAMMA, TWQC_GET | TWQC_GETCURRENT}};
    for (const Case& c : cases) {
        CapHolder h(c.cap);
        ASSERT_EQ(TWRC_SUCCESS, dsm.Src(DG_CONTROL, DAT_CAPABILITY, MSG_QUERYSUPPORT, &h.cap));
        TW_ONEVALUE ov = h.Read<TW_ONEVALUE>();
        EXPECT_EQ(TWTY_INT32, ov.ItemType);
        EXPECT_EQ(c.bits, ov.Item) << std::hex << c.cap;
    }
}

// The default frame is the first page's extent in the current ICAP_UNITS:
// 300 x 150 pixels at 100 dpi are 3 x 1.5 inches, 7.62 x 3.81 cm, 18 x 9
// picas, 216 x 108 points, 4320 x 2160 twips, 76.2 x 38.1 mm, and in pixels
// as many as the current X and Y resolution make of those inches; each
// edge the nearest 1/65536, as MSG_GET, MSG_GETDEFAULT and MSG_RESET give it.
TEST_F(Session, TheDefaultFrameIsInTheCurrentUnits) {
    Start(
        "cap ICAP_UNITS enum UINT16 0,1,2,3,4,5,6 current=0 default=0\n"
        "cap ICAP_XRESOLUTION enum FIX32 100,200 current=0 default=0\n"
        "cap ICAP_YRESOLUTION enum FIX32 100,300 current=0 default=0\n"
        "page width=300 height=150 res=100\n");
    auto fix = [](double v) {
        const int32_t n = static_cast<int32_t>(llround(v * 65536.0));
        return TW_FIX32{static_cast<TW_INT16>(n >> 16), static_cast<TW_UINT16>(n & 0xFFFF)};
    };
    const struct {
        TW_UINT16 units;
        TW_UINT32 xres, yres;  // FIX32 items of the current resolutions
        double right, bottom;
    } cases[] = {
        {TWUN_INCHES, 100, 100, 3, 1.5},    {TWUN_CENTIMETERS, 100, 100, 7.62, 3.81},
        {TWUN_PICAS, 100, 100, 18, 9},      {TWUN_POINTS, 100, 100, 216, 108},
        {TWUN_TWIPS, 100, 100, 4320, 2160}, {TWUN_PIXELS, 100, 100, 300, 150},
        {TWUN_PIXELS, 200, 300, 600, 450},  {6, 100, 100, 76.2, 38.1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.units) + " at " + std::to_string(c.xres) + " x " + std::to_string(c.yres));
        std::unique_ptr<CapHolder> u(CapHolder::OneValue(ICAP_UNITS, TWTY_UINT16, c.units));
        std::unique_ptr<CapHolder> x(CapHolder::OneValue(ICAP_XRESOLUTION, TWTY_FIX32, c.xres));
        std::unique_ptr<CapHolder> y(CapHolder::OneValue(ICAP_YRESOLUTION, TWTY_FIX32, c.yres));
        ASSERT_EQ(TWRC_SUCCESS, dsm.Src(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &u->cap));
        ASSERT_EQ(TWRC_SUCCESS, dsm.Src(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &x->cap));
        ASSERT_EQ(TWRC_SUCCESS, dsm.Src(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &y->cap));
        const TW_FIX32 right = fix(c.right), bottom = fix(c.bottom);
        for (TW_UINT16 msg : {MSG_GET, MSG_GETDEFAULT, MSG_RESET}) {
            TW_IMAGELAYOUT l = {};
            ASSERT_EQ(TWRC_SUCCESS, dsm.Src(DG_IMAGE, DAT_IMAGELAYOUT, msg, &l)) << msg;
            EXPECT_EQ(0, l.Frame.Left.Whole | l.Frame.Left.Frac | l.Frame.Top.Whole | l.Frame.Top.Frac) << msg;
            EXPECT_EQ(right.Whole, l.Frame.Right.Whole) << msg;
            EXPECT_EQ(right.Frac, l.Frame.Right.Frac) << msg;
            EXPECT_EQ(bottom.Whole, l.Frame.Bottom.Whole) << msg;
            EXPECT_EQ(bottom.Frac, l.Frame.Bottom.Frac) << msg;
        }
    }
}

// A frame set in one unit is the same area in another: set in centimetres,
// it reads back unchanged while the unit and resolution stay, and in inches,
// points or pixels (at the resolution then current) after ICAP_UNITS or the
// resolution changed; a frame set in pixels is inches at the resolution it
// was set under.
TEST_F(Session, ASetFrameFollowsTheUnitsAndResolution) {
    Start(
        "cap ICAP_UNITS enum UINT16 0,1,2,3,4,5,6 current=0 default=0\n"
        "cap ICAP_XRESOLUTION enum FIX32 100,200 current=0 default=0\n"
        "cap ICAP_YRESOLUTION enum FIX32 100,300 current=0 default=0\n"
        "page width=300 height=150 res=100\n");
    auto fix = [](double v) {
        const int32_t n = static_cast<int32_t>(llround(v * 65536.0));
        return TW_FIX32{static_cast<TW_INT16>(n >> 16), static_cast<TW_UINT16>(n & 0xFFFF)};
    };
    auto set = [&](TW_UINT16 cap, TW_UINT16 type, TW_UINT32 item) {
        std::unique_ptr<CapHolder> h(CapHolder::OneValue(cap, type, item));
        ASSERT_EQ(TWRC_SUCCESS, dsm.Src(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &h->cap)) << cap;
    };
    auto expectFrame = [&](double l, double t, double r, double b) {
        TW_IMAGELAYOUT got = {};
        ASSERT_EQ(TWRC_SUCCESS, dsm.Src(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, &got));
        const TW_FIX32 want[4] = {fix(l), fix(t), fix(r), fix(b)};
        const TW_FIX32 have[4] = {got.Frame.Left, got.Frame.Top, got.Frame.Right, got.Frame.Bottom};
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(want[k].Whole, have[k].Whole) << "edge " << k;
            EXPECT_EQ(want[k].Frac, have[k].Frac) << "edge " << k;
        }
    };
    auto value = [](TW_FIX32 f) { return f.Whole + f.Frac / 65536.0; };
    set(ICAP_UNITS, TWTY_UINT16, TWUN_CENTIMETERS);
    TW_IMAGELAYOUT l = {};
    l.Frame = {fix(1.27), fix(2.54), fix(10.16), {5, 0x1234}};
    ASSERT_EQ(TWRC_SUCCESS, dsm.Src(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &l));
    // The edges in inches, from the TW_FIX32 values as they were sent.
    const double in[4] = {value(l.Frame.Left) / 2.54, value(l.Frame.Top) / 2.54, value(l.Frame.Right) / 2.54,
                          value(l.Frame.Bottom) / 2.54};
    expectFrame(value(l.Frame.Left), value(l.Frame.Top), value(l.Frame.Right), value(l.Frame.Bottom));
    set(ICAP_UNITS, TWTY_UINT16, TWUN_INCHES);
    expectFrame(in[0], in[1], in[2], in[3]);
    set(ICAP_UNITS, TWTY_UINT16, TWUN_POINTS);
    expectFrame(in[0] * 72, in[1] * 72, in[2] * 72, in[3] * 72);
    set(ICAP_UNITS, TWTY_UINT16, TWUN_PIXELS);
    set(ICAP_XRESOLUTION, TWTY_FIX32, 200);
    set(ICAP_YRESOLUTION, TWTY_FIX32, 300);
    expectFrame(in[0] * 200, in[1] * 300, in[2] * 200, in[3] * 300);
    // Set in pixels at 200 x 300 dpi: 1 x 0.5 inches from (0.5, 0.25).
    l.Frame = {fix(100), fix(75), fix(300), fix(225)};
    ASSERT_EQ(TWRC_SUCCESS, dsm.Src(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &l));
    set(ICAP_XRESOLUTION, TWTY_FIX32, 100);
    set(ICAP_YRESOLUTION, TWTY_FIX32, 100);
    expectFrame(50, 25, 150, 75);
    set(ICAP_UNITS, TWTY_UINT16, TWUN_TWIPS);
    expectFrame(720, 360, 2160, 1080);
}

TEST_F(Session, OutOfStateTripletsFailWithSequenceErrorAndLeaveTheState) {
    Start("page count=1 width=16 height=4 bpp=8\nevents enable=none\n");
    struct Case {
        TW_UINT32 dg;
        TW_UINT16 dat, msg;
        int state;  // state in which the triplet is out of order
    } cases[] = {
        {DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, 4},       {DG_IMAGE, DAT_IMAGEINFO, MSG_GET, 4},
        {DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, 4},    {DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, 4},
        {DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, 4}, {DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, 4},
        {DG_IMAGE, DAT_EXTIMAGEINFO, MSG_GET, 4},          {DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, 4},
        {DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, 5},       {DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, 5},
        {DG_CONTROL, DAT_CAPABILITY, MSG_SET, 5},          {DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, 5},
        {DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, 5},
    };
    for (const Case& c : cases) {
        if (c.state == 5 && vs.GetState() == 4) {
            ASSERT_EQ(TWRC_SUCCESS, Enable());
        }
        ASSERT_EQ(c.state, vs.GetState());
        std::vector<uint8_t> data(2048, 0);
        MSG m = {};
        TW_EVENT ev = {&m, 0};
        TW_USERINTERFACE ui = {0, 0, dsm.window};
        std::unique_ptr<CapHolder> cap(CapHolder::OneValue(ICAP_PIXELTYPE, TWTY_UINT16, 0));
        void* p = c.dat == DAT_EVENT           ? static_cast<void*>(&ev)
                  : c.dat == DAT_USERINTERFACE ? static_cast<void*>(&ui)
                  : c.dat == DAT_CAPABILITY    ? static_cast<void*>(&cap->cap)
                                               : data.data();
        EXPECT_EQ(TWRC_FAILURE, dsm.Src(c.dg, c.dat, c.msg, p)) << c.dat << "/" << c.msg << " in " << c.state;
        EXPECT_EQ(TWCC_SEQERROR, dsm.ConditionCode()) << c.dat << "/" << c.msg;
        EXPECT_EQ(c.state, vs.GetState()) << c.dat << "/" << c.msg;
    }
    TW_UINT16 closeRc = dsm.CloseSource();  // an enabled source refuses to close
    EXPECT_EQ(TWRC_FAILURE, closeRc);
    EXPECT_EQ(5, vs.GetState());
    // Wine's manager forgets a source even when its close fails: nothing reaches it any more.
    vs.Reset();
}

TEST_F(Session, FeederPagesCountDownExactOrUnknownAndEndInStateFive) {
    for (bool unknown : {false, true}) {
        Start(std::string("page count=3 width=16 height=8 bpp=8\nevents after=closedsreq\n") +
              (unknown ? "feeder pending=unknown\n" : ""));
        ASSERT_EQ(TWRC_SUCCESS, Enable());
        EXPECT_EQ(MSG_XFERREADY, dsm.WaitEvent());
        EXPECT_EQ(6, vs.GetState());
        std::vector<TW_UINT16> counts;
        for (int page = 0; page < 3; ++page) {
            TW_IMAGEINFO ii = {};
            ASSERT_EQ(TWRC_SUCCESS, dsm.Src(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &ii));
            EXPECT_EQ(16, ii.ImageWidth);
            EXPECT_EQ(8, ii.BitsPerPixel);
            HGLOBAL h;
            ASSERT_EQ(TWRC_XFERDONE, Native(&h));
            EXPECT_EQ(7, vs.GetState());
            GlobalFree(h);
            TW_UINT16 n;
            ASSERT_EQ(TWRC_SUCCESS, EndXfer(&n));
            counts.push_back(n);
        }
        EXPECT_EQ(unknown ? (std::vector<TW_UINT16>{0xFFFF, 0xFFFF, 0}) : (std::vector<TW_UINT16>{2, 1, 0}), counts);
        EXPECT_EQ(5, vs.GetState());
        EXPECT_EQ(MSG_CLOSEDSREQ, dsm.WaitEvent());  // scripted request after the batch
        TearDown();
    }
}

TEST_F(Session, NativeDibsCarryEveryLayoutPixelForPixel) {
    const char* layouts[] = {
        "bpp=1 type=bw",
        "bpp=4 type=palette colors=12",
        "bpp=8 type=gray",
        "bpp=8 type=palette",
        "bpp=16",
        "bpp=16 compression=bitfields masks=0xf800,0x7e0,0x1f",
        "bpp=24",
        "bpp=32",
        "bpp=32 compression=bitfields masks=0xff0000,0xff00,0xff",
        "bpp=24 topdown",
        "bpp=8 header=12",
        "bpp=24 header=12",
        "bpp=16 header=108",
        "bpp=32 header=124 compression=bitfields masks=0xff0000,0xff00,0xff,0xff000000",
        "bpp=8 compression=rle8 pattern=blocks",
        "bpp=8 compression=rle8",
        "bpp=4 compression=rle4 pattern=blocks",
        "bpp=4 compression=rle4",
    };
    for (const char* layout : layouts) {
        Start(std::string("page width=37 height=5 ") + layout + "\n");
        ASSERT_EQ(TWRC_SUCCESS, Enable());
        ASSERT_EQ(MSG_XFERREADY, dsm.WaitEvent()) << layout;
        HGLOBAL h;
        ASSERT_EQ(TWRC_XFERDONE, Native(&h)) << layout;
        std::vector<uint8_t> dib = Lock(h);
        GlobalFree(h);
        DibReader r;
        ASSERT_TRUE(r.Read(dib)) << layout << ": " << r.error;
        EXPECT_EQ(37, r.width) << layout;
        EXPECT_EQ(5, r.height) << layout;
        int mismatches = 0;
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 37; ++x)
                if (r.pixels[static_cast<size_t>(y) * 37 + x] != vs.Pixel(0, x, y)) ++mismatches;
        EXPECT_EQ(0, mismatches) << layout;
        TearDown();
    }
    // The formula itself, pinned: 24-bit pixel (1, 2) of the first page is R 5, G 10, B 9.
    ASSERT_EQ(1, vs.SetScript("page width=4 height=4 bpp=24\n"));
    EXPECT_EQ(0x050A09u, vs.Pixel(0, 1, 2));
}

TEST_F(Session, NegotiatedPagesFollowPixelTypeDepthAndResolution) {
    struct Case {
        TW_UINT32 type, depth, res;
        int bpp, width, height;
    } cases[] = {{TWPT_RGB, 24, 100, 24, 40, 20},
                 {TWPT_GRAY, 8, 200, 8, 80, 40},
                 {TWPT_GRAY, 4, 50, 4, 20, 10},
                 {TWPT_BW, 1, 300, 1, 120, 60},
                 {TWPT_PALETTE, 8, 100, 8, 40, 20}};
    for (const Case& c : cases) {
        Start(
            "cap ICAP_PIXELTYPE enum UINT16 0,1,2,3 current=2\ncap ICAP_BITDEPTH enum UINT16 1,4,8,24 current=3\n"
            "cap ICAP_XRESOLUTION range FIX32 50,600,50 current=100\npage width=40 height=20 res=100 negotiated\n");
        std::unique_ptr<CapHolder> t(CapHolder::OneValue(ICAP_PIXELTYPE, TWTY_UINT16, c.type));
        std::unique_ptr<CapHolder> d(CapHolder::OneValue(ICAP_BITDEPTH, TWTY_UINT16, c.depth));
        std::unique_ptr<CapHolder> r(CapHolder::OneValue(ICAP_XRESOLUTION, TWTY_FIX32, c.res));
        for (CapHolder* h : {t.get(), d.get(), r.get()})
            ASSERT_EQ(TWRC_SUCCESS, dsm.Src(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &h->cap));
        ASSERT_EQ(TWRC_SUCCESS, Enable());
        ASSERT_EQ(MSG_XFERREADY, dsm.WaitEvent());
        TW_IMAGEINFO ii = {};
        ASSERT_EQ(TWRC_SUCCESS, dsm.Src(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &ii));
        EXPECT_EQ(static_cast<TW_INT16>(c.type), ii.PixelType);
        EXPECT_EQ(c.bpp, ii.BitsPerPixel);
        EXPECT_EQ(c.width, ii.ImageWidth);
        EXPECT_EQ(c.height, ii.ImageLength);
        EXPECT_EQ(static_cast<TW_INT16>(c.res), ii.XResolution.Whole);
        HGLOBAL h;
        ASSERT_EQ(TWRC_XFERDONE, Native(&h));
        DibReader dib;
        ASSERT_TRUE(dib.Read(Lock(h)));
        GlobalFree(h);
        EXPECT_EQ(c.bpp, dib.bpp);
        EXPECT_EQ(vs.Pixel(0, c.width - 1, c.height - 1), dib.pixels.back());
        TearDown();
    }
}

TEST_F(Session, YuvPagesNameTheirLayoutAndSize) {
    struct Case {
        const char* code;
        uint16_t bitCount;
        size_t bytes;
    } cases[] = {{"YUY2", 16, 32 * 4 * 2},        {"UYVY", 16, 32 * 4 * 2}, {"I420", 12, 32 * 4 + 2 * 16 * 2},
                 {"YVU9", 9, 32 * 4 + 2 * 8 * 1}, {"Y41P", 12, 48 * 4},     {"Y211", 8, 32 * 4}};
    for (const Case& c : cases) {
        Start(std::string("page width=32 height=4 compression=") + c.code + "\n");
        ASSERT_EQ(TWRC_SUCCESS, Enable());
        ASSERT_EQ(MSG_XFERREADY, dsm.WaitEvent());
        HGLOBAL h;
        ASSERT_EQ(TWRC_XFERDONE, Native(&h));
        std::vector<uint8_t> dib = Lock(h);
        GlobalFree(h);
        EXPECT_EQ(vscan::FourCC(c.code), U32(dib, 16)) << c.code;
        EXPECT_EQ(c.bitCount, U16(dib, 14)) << c.code;
        EXPECT_EQ(c.bytes, U32(dib, 20)) << c.code;
        EXPECT_GE(dib.size(), 40 + c.bytes) << c.code;
        // Every pixel's Y, U and V where the layout puts them.
        const std::string code = c.code;
        const uint8_t* bits = &dib[40];
        const int w = 32, rows = 4;
        int bad = 0;
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < w; ++x) {
                int Y, U, V;
                if (code == "I420" || code == "YVU9") {
                    int k = code == "I420" ? 2 : 4, cw = w / k, ch = rows / k;
                    const uint8_t *first = bits + w * rows, *second = first + cw * ch;
                    Y = bits[y * w + x];
                    int ci = (y / k) * cw + x / k;
                    U = code == "I420" ? first[ci] : second[ci];
                    V = code == "I420" ? second[ci] : first[ci];
                } else if (code == "Y41P") {
                    const uint8_t* g = bits + y * (w * 3 / 2) + (x / 8) * 12;
                    static const int yAt[8] = {1, 3, 5, 7, 8, 9, 10, 11};
                    Y = g[yAt[x % 8]];
                    U = g[x % 8 < 4 ? 0 : 4];
                    V = g[x % 8 < 4 ? 2 : 6];
                } else if (code == "Y211") {
                    const uint8_t* g = bits + y * w + (x / 4) * 4;
                    Y = g[x % 4 < 2 ? 0 : 2];
                    U = g[1];
                    V = g[3];
                } else {  // packed 4:2:2
                    const uint8_t* g = bits + y * w * 2 + (x / 2) * 4;
                    int y0 = code == "UYVY" ? 1 : 0, u = code == "UYVY" ? 0 : 1, v = code == "UYVY" ? 2 : 3;
                    Y = g[y0 + 2 * (x % 2)];
                    U = g[u];
                    V = g[v];
                }
                if (static_cast<uint32_t>(Y | U << 8 | V << 16) != vs.Pixel(0, x, y)) ++bad;
            }
        EXPECT_EQ(0, bad) << c.code;
        TearDown();
    }
}

// Width, height and components of a JFIF stream's frame header (0s when malformed).
static void JpegFrame(const std::vector<uint8_t>& j, int* w, int* h, int* comps) {
    *w = *h = *comps = 0;
    if (j.size() < 4 || j[0] != 0xFF || j[1] != 0xD8 || j[j.size() - 2] != 0xFF || j[j.size() - 1] != 0xD9) return;
    for (size_t at = 2; at + 4 < j.size();) {
        if (j[at] != 0xFF) return;
        uint8_t m = j[at + 1];
        size_t len = j[at + 2] << 8 | j[at + 3];
        if (m == 0xC0 && at + 9 < j.size()) {
            *h = j[at + 5] << 8 | j[at + 6];
            *w = j[at + 7] << 8 | j[at + 8];
            *comps = j[at + 9];
            return;
        }
        at += 2 + len;
    }
}

TEST_F(Session, JpegPagesComeAsJpegDibsFilesAndMemoryStreams) {
    for (const char* page : {"page width=20 height=10 bpp=24 compression=jpeg\n",
                             "page width=20 height=10 bpp=8 type=gray compression=jpeg\n"}) {
        const int comps = std::string(page).find("gray") != std::string::npos ? 1 : 3;
        // Native: a DIB whose compression is "JPEG", the stream right after the header.
        Start(page);
        ASSERT_EQ(TWRC_SUCCESS, Enable());
        ASSERT_EQ(MSG_XFERREADY, dsm.WaitEvent());
        TW_IMAGEINFO ii = {};
        ASSERT_EQ(TWRC_SUCCESS, dsm.Src(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &ii));
        EXPECT_EQ(TWCP_JPEG, ii.Compression);
        HGLOBAL h;
        ASSERT_EQ(TWRC_XFERDONE, Native(&h));
        std::vector<uint8_t> dib = Lock(h);
        GlobalFree(h);
        EXPECT_EQ(vscan::FourCC("JPEG"), U32(dib, 16));
        EXPECT_EQ(10u, U32(dib, 8));  // rows top down, height positive
        std::vector<uint8_t> stream(dib.begin() + 40, dib.begin() + 40 + U32(dib, 20));
        int w, hh, c;
        JpegFrame(stream, &w, &hh, &c);
        EXPECT_EQ(20, w);
        EXPECT_EQ(10, hh);
        EXPECT_EQ(comps, c);
        TearDown();

        // Memory: the same stream in pieces of at most the buffer.
        Start(std::string("cap ICAP_XFERMECH enum UINT16 0,2 current=1\n") + page);
        ASSERT_EQ(TWRC_SUCCESS, Enable());
        ASSERT_EQ(MSG_XFERREADY, dsm.WaitEvent());
        std::vector<uint8_t> buf(100), pieces;
        TW_UINT16 rc;
        int n = 0;
        do {
            TW_IMAGEMEMXFER mx = {};
            mx.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
            mx.Memory.Length = 100;
            mx.Memory.TheMem = buf.data();
            rc = dsm.Src(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &mx);
            ASSERT_TRUE(rc == TWRC_SUCCESS || rc == TWRC_XFERDONE);
            EXPECT_EQ(TWCP_JPEG, mx.Compression);
            pieces.insert(pieces.end(), buf.begin(), buf.begin() + mx.BytesWritten);
        } while (rc == TWRC_SUCCESS && ++n < 1000);
        EXPECT_EQ(stream, pieces);
        TearDown();
    }
    // File: a JFIF file.
    char dir[MAX_PATH], path[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    GetTempFileNameA(dir, "vsc", 0, path);
    Start("cap ICAP_XFERMECH enum UINT16 0,1 current=1\npage width=9 height=5 bpp=24\n");
    TW_SETUPFILEXFER f = {};
    strcpy(f.FileName, path);
    f.Format = TWFF_JFIF;
    ASSERT_EQ(TWRC_SUCCESS, dsm.Src(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &f));
    ASSERT_EQ(TWRC_SUCCESS, Enable());
    ASSERT_EQ(MSG_XFERREADY, dsm.WaitEvent());
    ASSERT_EQ(TWRC_XFERDONE, dsm.Src(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr));
    HANDLE file = CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    std::vector<uint8_t> bytes(65536);
    DWORD got = 0;
    ReadFile(file, bytes.data(), 65536, &got, nullptr);
    CloseHandle(file);
    DeleteFileA(path);
    bytes.resize(got);
    int w, hh, c;
    JpegFrame(bytes, &w, &hh, &c);
    EXPECT_EQ(9, w);
    EXPECT_EQ(5, hh);
    EXPECT_EQ(3, c);
}

TEST_F(Session, InjectedFaultsReturnScriptedCodesAndStates) {
    // Paper jam on page 2, then a cancel on page 3, then a bogus return code.
    Start(
        "page count=4 width=8 height=2 bpp=8\n"
        "fault IMAGE/IMAGENATIVEXFER/GET page=2 call=1 rc=FAILURE cc=PAPERJAM\n"
        "fault IMAGE/IMAGENATIVEXFER/GET page=3 rc=CANCEL\n"
        "fault IMAGE/IMAGENATIVEXFER/GET page=4 rc=42 cc=BUMMER status=unwritten\n");
    ASSERT_EQ(TWRC_SUCCESS, Enable());
    ASSERT_EQ(MSG_XFERREADY, dsm.WaitEvent());
    HGLOBAL h;
    TW_UINT16 n;
    ASSERT_EQ(TWRC_XFERDONE, Native(&h));
    GlobalFree(h);
    ASSERT_EQ(TWRC_SUCCESS, EndXfer(&n));
    EXPECT_EQ(TWRC_FAILURE, Native(&h));
    EXPECT_EQ(TWCC_PAPERJAM, dsm.ConditionCode());
    EXPECT_EQ(6, vs.GetState());
    ASSERT_EQ(TWRC_XFERDONE, Native(&h));  // the jam was on the first try only
    GlobalFree(h);
    ASSERT_EQ(TWRC_SUCCESS, EndXfer(&n));
    EXPECT_EQ(TWRC_CANCEL, Native(&h));
    EXPECT_EQ(7, vs.GetState());
    ASSERT_EQ(TWRC_SUCCESS, EndXfer(&n));
    EXPECT_EQ(1, n);
    EXPECT_EQ(42, Native(&h));
    EXPECT_EQ(0xEEEE, dsm.ConditionCode());  // the status record was left unwritten
    EXPECT_EQ(6, vs.GetState());
    TW_PENDINGXFERS px = {};
    ASSERT_EQ(TWRC_SUCCESS, dsm.Src(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &px));
    EXPECT_EQ(0, px.Count);
    EXPECT_EQ(5, vs.GetState());
    EXPECT_EQ(2, vs.PagesDelivered());  // the cancelled and the failed pages were not delivered
    TearDown();

    // A page too large for the process fails as low memory and leaves the page ready.
    Start("page width=20000 height=20000 bpp=32\n");
    ASSERT_EQ(TWRC_SUCCESS, Enable());
    ASSERT_EQ(MSG_XFERREADY, dsm.WaitEvent());
    EXPECT_EQ(TWRC_FAILURE, Native(&h));
    EXPECT_EQ(TWCC_LOWMEMORY, dsm.ConditionCode());
    EXPECT_EQ(6, vs.GetState());
}

TEST_F(Session, CapabilityFaultsHitTheNamedCapabilityAndCall) {
    Start(
        "cap ICAP_PIXELTYPE enum UINT16 0,2 current=1\ncap ICAP_UNITS one UINT16 0\n"
        "fault CONTROL/CAPABILITY/GETCURRENT cap=ICAP_UNITS from=2 rc=FAILURE cc=CAPSEQERROR\n");
    for (int i = 1; i <= 3; ++i) {
        CapHolder a(ICAP_PIXELTYPE), b(ICAP_UNITS);
        EXPECT_EQ(TWRC_SUCCESS, dsm.Src(DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, &a.cap));
        EXPECT_EQ(i < 2 ? TWRC_SUCCESS : TWRC_FAILURE, dsm.Src(DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, &b.cap))
            << i;
        EXPECT_EQ(i < 2 ? TWCC_SUCCESS : TWCC_CAPSEQERROR, dsm.ConditionCode()) << i;
    }
}

TEST_F(Session, WindowButtonsSendTransferReadyOrCloseRequest) {
    struct Case {
        int button;
        TW_UINT16 event;
        int state;
        bool modal;
    } cases[] = {{VSCAN_BUTTON_SCAN, MSG_XFERREADY, 6, false}, {VSCAN_BUTTON_CLOSE, MSG_CLOSEDSREQ, 5, true}};
    for (const Case& c : cases) {
        Start("page width=8 height=2 bpp=8\n");
        ASSERT_EQ(TWRC_SUCCESS, Enable(true, c.modal));
        EXPECT_EQ(!c.modal, IsWindowEnabled(dsm.window) != 0);  // a modal window disables its parent
        HWND w = VScanClient::FindScannerWindow();
        ASSERT_TRUE(w != nullptr);
        EXPECT_EQ(w, vs.GetWindow());
        EXPECT_EQ(MSG_NULL, dsm.WaitEvent(200));  // nothing before a press
        ASSERT_TRUE(VScanClient::ClickButton(c.button));
        EXPECT_EQ(c.event, dsm.WaitEvent());
        EXPECT_EQ(c.state, vs.GetState());
        VScanTraceEntry e;
        ASSERT_EQ(1, vs.TraceGet(0, &e));
        TW_USERINTERFACE ui;
        memcpy(&ui, e.Data, sizeof ui);
        EXPECT_EQ(1, ui.ShowUI);
        EXPECT_EQ(c.modal ? 1 : 0, ui.ModalUI);
        EXPECT_EQ(dsm.window, ui.hParent);
        TearDown();
        EXPECT_FALSE(IsWindow(w));
        EXPECT_TRUE(IsWindowEnabled(dsm.window));
    }
    // A scripted press needs no test thread.
    Start("page width=8 height=2 bpp=8\nui press=scan delay=50\n");
    ASSERT_EQ(TWRC_SUCCESS, Enable(true));
    EXPECT_EQ(MSG_XFERREADY, dsm.WaitEvent());
    TearDown();

    // Shown for settings only: the first button is "OK" and answers MSG_CLOSEDSOK.
    Start("page width=8 height=2 bpp=8\n");
    TW_USERINTERFACE ui = {1, 0, dsm.window};
    ASSERT_EQ(TWRC_SUCCESS, dsm.Src(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDSUIONLY, &ui));
    char text[16] = {0};
    GetWindowTextA(GetDlgItem(VScanClient::FindScannerWindow(), VSCAN_BUTTON_SCAN), text, sizeof text);
    EXPECT_STREQ("OK", text);
    ASSERT_TRUE(VScanClient::ClickButton(VSCAN_BUTTON_SCAN));
    EXPECT_EQ(MSG_CLOSEDSOK, dsm.WaitEvent());
    EXPECT_EQ(5, vs.GetState());
}

TEST_F(Session, EnableEventsFollowTheScript) {
    struct Case {
        const char* script;
        TW_UINT16 event;
    } cases[] = {{"page width=8 height=2\nevents enable=closedsreq\n", MSG_CLOSEDSREQ},
                 {"page width=8 height=2\nevents enable=closedsok\n", MSG_CLOSEDSOK},
                 {"nopages\n", MSG_CLOSEDSREQ},
                 {"page width=8 height=2\nevents enable=none\n", MSG_NULL}};
    for (const Case& c : cases) {
        Start(c.script);
        ASSERT_EQ(TWRC_SUCCESS, Enable());
        EXPECT_EQ(c.event, dsm.WaitEvent(c.event == MSG_NULL ? 300 : 5000)) << c.script;
        EXPECT_EQ(5, vs.GetState());
        TearDown();
    }
}

TEST_F(Session, ExtendedImageInfoFillsInlineGlobalAndUnsupportedEntries) {
    Start(
        "page width=8 height=2 bpp=8\n"
        "extinfo TWEI_BARCODECOUNT UINT32 2\n"
        "extinfo TWEI_BARCODETEXT STR255 \"hello\"\n"
        "extinfo TWEI_SKEWWINDOWX1 UINT16 1,2,3\n");
    ASSERT_EQ(TWRC_SUCCESS, Enable());
    ASSERT_EQ(MSG_XFERREADY, dsm.WaitEvent());
    std::vector<uint8_t> block(4 + 4 * sizeof(TW_INFO), 0);
    TW_EXTIMAGEINFO* x = reinterpret_cast<TW_EXTIMAGEINFO*>(block.data());
    x->NumInfos = 4;
    TW_UINT16 ids[] = {TWEI_BARCODECOUNT, TWEI_BARCODETEXT, TWEI_SKEWWINDOWX1, TWEI_CAMERA};
    for (int i = 0; i < 4; ++i) x->Info[i].InfoID = ids[i];
    EXPECT_EQ(TWRC_FAILURE, dsm.Src(DG_IMAGE, DAT_EXTIMAGEINFO, MSG_GET, x));  // state 6: too early
    EXPECT_EQ(TWCC_SEQERROR, dsm.ConditionCode());
    HGLOBAL h;
    ASSERT_EQ(TWRC_XFERDONE, Native(&h));
    GlobalFree(h);
    ASSERT_EQ(TWRC_SUCCESS, dsm.Src(DG_IMAGE, DAT_EXTIMAGEINFO, MSG_GET, x));
    EXPECT_EQ(TWTY_UINT32, x->Info[0].ItemType);
    EXPECT_EQ(1, x->Info[0].NumItems);
    EXPECT_EQ(2u, x->Info[0].Item);
    EXPECT_EQ(TWRC_SUCCESS, x->Info[0].CondCode);
    HGLOBAL text = reinterpret_cast<HGLOBAL>(static_cast<uintptr_t>(x->Info[1].Item));
    ASSERT_EQ(256u, GlobalSize(text));
    EXPECT_STREQ("hello", reinterpret_cast<const char*>(Lock(text).data()));
    GlobalFree(text);
    HGLOBAL three = reinterpret_cast<HGLOBAL>(static_cast<uintptr_t>(x->Info[2].Item));
    EXPECT_EQ(3, x->Info[2].NumItems);
    EXPECT_EQ((std::vector<uint8_t>{1, 0, 2, 0, 3, 0}), Lock(three));
    GlobalFree(three);
    EXPECT_EQ(TWRC_INFONOTSUPPORTED, x->Info[3].CondCode);
    EXPECT_EQ(0u, x->Info[3].Item);
}

// Decodes one plane's concatenated strips into pixel values (top row first).
static std::vector<uint32_t> DecodeStrips(const std::vector<uint8_t>& d, int comp, int width, int height, int bpp) {
    std::vector<uint32_t> px(static_cast<size_t>(width) * height, 0xDEADBEEF);
    if (comp == TWCP_RLE8 || comp == TWCP_RLE4) {
        int x = 0, y = 0;
        auto put = [&](uint32_t v) {
            if (x < width && y < height) px[static_cast<size_t>(y) * width + x] = v;
            ++x;
        };
        for (size_t at = 0; at + 1 < d.size();) {
            uint8_t n = d[at], v = d[at + 1];
            at += 2;
            if (n)
                for (int k = 0; k < n; ++k) put(comp == TWCP_RLE8 ? v : (k % 2 ? v & 15 : v >> 4));
            else if (v == 0) {
                x = 0;
                ++y;
            } else if (v == 1)
                break;
            else {
                size_t bytes = comp == TWCP_RLE8 ? v : (v + 1) / 2;
                for (int k = 0; k < v; ++k)
                    put(comp == TWCP_RLE8 ? d[at + k] : (k % 2 ? d[at + k / 2] & 15 : d[at + k / 2] >> 4));
                at += bytes + (bytes & 1);
            }
        }
        return px;
    }
    std::vector<uint8_t> raw;
    if (comp == TWCP_PACKBITS) {
        for (size_t at = 0; at < d.size();) {
            int8_t n = static_cast<int8_t>(d[at++]);
            if (n >= 0) {
                raw.insert(raw.end(), d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + n + 1));
                at += n + 1;
            } else if (n != -128) {
                raw.insert(raw.end(), static_cast<size_t>(1 - n), d[at]);
                ++at;
            }
        }
    } else {
        raw = d;
    }
    size_t rowBytes = (static_cast<size_t>(width) * bpp + 7) / 8;
    for (int y = 0; y < height && (y + 1) * rowBytes <= raw.size(); ++y)
        for (int x = 0; x < width; ++x) {
            const uint8_t* r = &raw[y * rowBytes];
            uint32_t v = bpp == 24  ? (r[3 * x] << 16 | r[3 * x + 1] << 8 | r[3 * x + 2])
                         : bpp == 8 ? r[x]
                         : bpp == 4 ? (r[x / 2] >> (x % 2 ? 0 : 4)) & 15
                                    : (r[x / 8] >> (7 - x % 8)) & 1;
            px[static_cast<size_t>(y) * width + x] = v;
        }
    return px;
}

TEST_F(Session, MemoryTransfersSendTopDownStripsInEveryForm) {
    struct Case {
        const char* script;
        int comp, bpp, planes;
    } cases[] = {
        {"page width=10 height=7 bpp=24\nmemxfer rows=3\n", TWCP_NONE, 24, 1},
        {"page width=13 height=7 bpp=1\n", TWCP_NONE, 1, 1},
        {"page width=10 height=7 bpp=24\nmemxfer planar rows=3\n", TWCP_NONE, 24, 3},
        {"cap ICAP_COMPRESSION enum UINT16 0,1 current=1\npage width=40 height=9 bpp=8 pattern=blocks\nmemxfer "
         "rows=4\n",
         TWCP_PACKBITS, 8, 1},
        {"page width=40 height=9 bpp=8 compression=rle8\nmemxfer rows=4\n", TWCP_RLE8, 8, 1},
        {"page width=41 height=9 bpp=4 compression=rle4 pattern=blocks\nmemxfer rows=2\n", TWCP_RLE4, 4, 1},
    };
    for (const Case& c : cases) {
        Start(std::string("cap ICAP_XFERMECH enum UINT16 0,2 current=1\nmemxfer preferred=4096\n") + c.script);
        ASSERT_EQ(TWRC_SUCCESS, Enable());
        ASSERT_EQ(MSG_XFERREADY, dsm.WaitEvent());
        TW_IMAGEINFO ii = {};
        ASSERT_EQ(TWRC_SUCCESS, dsm.Src(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &ii));
        EXPECT_EQ(c.comp, ii.Compression) << c.script;
        EXPECT_EQ(c.planes == 3, ii.Planar != 0) << c.script;
        TW_SETUPMEMXFER setup = {};
        ASSERT_EQ(TWRC_SUCCESS, dsm.Src(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup));
        EXPECT_EQ(4096u, setup.Preferred);
        HGLOBAL h;
        EXPECT_EQ(TWRC_FAILURE, Native(&h)) << "the mechanism is memory";
        std::vector<uint8_t> buf(setup.Preferred);
        std::vector<std::vector<uint8_t>> planes(1);
        std::vector<TW_UINT32> offsets;
        TW_UINT16 rc;
        do {
            TW_IMAGEMEMXFER mx = {};
            mx.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
            mx.Memory.Length = setup.Preferred;
            mx.Memory.TheMem = buf.data();
            rc = dsm.Src(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &mx);
            ASSERT_TRUE(rc == TWRC_SUCCESS || rc == TWRC_XFERDONE) << rc;
            EXPECT_EQ(c.comp, mx.Compression);
            if (mx.YOffset == 0 && !offsets.empty()) planes.emplace_back();
            offsets.push_back(mx.YOffset);
            planes.back().insert(planes.back().end(), buf.begin(), buf.begin() + mx.BytesWritten);
        } while (rc == TWRC_SUCCESS);
        EXPECT_EQ(7, vs.GetState());
        ASSERT_EQ(static_cast<size_t>(c.planes), planes.size()) << c.script;
        if (std::string(c.script).find("rows=3") != std::string::npos) {
            std::vector<TW_UINT32> expect;
            for (int k = 0; k < c.planes; ++k) expect.insert(expect.end(), {0, 3, 6});
            EXPECT_EQ(expect, offsets) << c.script;
        }
        int bad = 0;
        for (int k = 0; k < c.planes; ++k) {
            std::vector<uint32_t> px =
                DecodeStrips(planes[k], c.comp, ii.ImageWidth, ii.ImageLength, c.planes == 3 ? 8 : c.bpp);
            for (int y = 0; y < ii.ImageLength; ++y)
                for (int x = 0; x < ii.ImageWidth; ++x) {
                    uint32_t v = vs.Pixel(0, x, y);
                    if (c.planes == 3) v = (v >> (16 - 8 * k)) & 0xff;  // red, green, blue planes
                    if (px[static_cast<size_t>(y) * ii.ImageWidth + x] != v) ++bad;
                }
        }
        EXPECT_EQ(0, bad) << c.script;
        TearDown();
    }
}

TEST_F(Session, FaxCodedMemoryStripsCarryThePageStreamInPieces) {
    // An all-black 8x2 page in Group 4: horizontal mode (white 0, black 8), then V0 V0, EOFB.
    Start(
        "cap ICAP_XFERMECH enum UINT16 0,2 current=1\ncap ICAP_COMPRESSION enum UINT16 0,5 current=1\n"
        "page width=8 height=2 bpp=1 colors=1\n");
    ASSERT_EQ(TWRC_SUCCESS, Enable());
    ASSERT_EQ(MSG_XFERREADY, dsm.WaitEvent());
    std::vector<uint8_t> buf(256);
    TW_IMAGEMEMXFER mx = {};
    mx.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
    mx.Memory.Length = 64;
    mx.Memory.TheMem = buf.data();
    ASSERT_EQ(TWRC_XFERDONE, dsm.Src(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &mx));
    EXPECT_EQ(TWCP_GROUP4, mx.Compression);
    EXPECT_EQ(2u, mx.Rows);
    EXPECT_EQ((std::vector<uint8_t>{0x26, 0xA2, 0xE0, 0x02, 0x00, 0x20}),
              std::vector<uint8_t>(buf.begin(), buf.begin() + mx.BytesWritten));
    EXPECT_EQ(TWRC_FAILURE, dsm.Src(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &mx));  // the page is sent
    EXPECT_EQ(TWCC_SEQERROR, dsm.ConditionCode());
    TearDown();

    // Larger pages come in pieces of at most the buffer, rows counted as they end.
    for (int comp : {TWCP_GROUP31D, TWCP_GROUP31DEOL, TWCP_GROUP32D, TWCP_GROUP4}) {
        Start("cap ICAP_XFERMECH enum UINT16 0,2 current=1\ncap ICAP_COMPRESSION enum UINT16 0,2,3,4,5 current=" +
              std::to_string(comp - 1) + "\npage width=300 height=40 bpp=1\n");
        ASSERT_EQ(TWRC_SUCCESS, Enable());
        ASSERT_EQ(MSG_XFERREADY, dsm.WaitEvent());
        TW_IMAGEINFO ii = {};
        ASSERT_EQ(TWRC_SUCCESS, dsm.Src(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &ii));
        EXPECT_EQ(comp, ii.Compression);
        std::vector<uint8_t> stream;
        TW_UINT32 rows = 0, nextY = 0;
        int pieces = 0;
        TW_UINT16 rc;
        do {
            mx.Memory.Length = 200;
            rc = dsm.Src(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &mx);
            ASSERT_TRUE(rc == TWRC_SUCCESS || rc == TWRC_XFERDONE) << comp;
            ASSERT_LE(mx.BytesWritten, 200u);
            EXPECT_EQ(nextY, mx.YOffset);
            nextY += mx.Rows;
            rows += mx.Rows;
            stream.insert(stream.end(), buf.begin(), buf.begin() + mx.BytesWritten);
            ++pieces;
        } while (rc == TWRC_SUCCESS && pieces < 1000);
        EXPECT_EQ(TWRC_XFERDONE, rc);
        EXPECT_EQ(40u, rows) << comp;
        EXPECT_GT(pieces, 1) << comp;
        if (comp == TWCP_GROUP31DEOL) {  // ends with six EOL codes (000000000001 each)
            EXPECT_EQ(0x01, stream.back());
        }
        TearDown();
    }
}

TEST_F(Session, FileTransferWritesTheSetFileAsBmpOrTiff) {
    char dir[MAX_PATH], path[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    GetTempFileNameA(dir, "vsc", 0, path);
    auto readAll = [&] {
        HANDLE file = CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        std::vector<uint8_t> bytes(65536);
        DWORD got = 0;
        if (file != INVALID_HANDLE_VALUE) {
            ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr);
            CloseHandle(file);
        }
        bytes.resize(got);
        return bytes;
    };
    auto acquire = [&](const std::string& script, TW_UINT16 format) {
        Start("cap ICAP_XFERMECH enum UINT16 0,1 current=1\n" + script);
        TW_SETUPFILEXFER f = {};
        strcpy(f.FileName, path);
        f.Format = TWFF_PICT;
        EXPECT_EQ(TWRC_FAILURE, dsm.Src(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &f));
        EXPECT_EQ(TWCC_BADVALUE, dsm.ConditionCode());
        f.Format = format;
        ASSERT_EQ(TWRC_SUCCESS, dsm.Src(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &f));
        ASSERT_EQ(TWRC_SUCCESS, Enable());
        ASSERT_EQ(MSG_XFERREADY, dsm.WaitEvent());
        ASSERT_EQ(TWRC_XFERDONE, dsm.Src(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr));
    };

    // BMP: file header, then the DIB; formats outside ICAP_IMAGEFILEFORMAT are refused.
    acquire("cap ICAP_IMAGEFILEFORMAT enum UINT16 2\npage width=9 height=3 bpp=8\n", TWFF_BMP);
    std::vector<uint8_t> bytes = readAll();
    ASSERT_GE(bytes.size(), 14u + 40u + 1024u + 12u * 3u);
    EXPECT_EQ('B', bytes[0]);
    EXPECT_EQ('M', bytes[1]);
    EXPECT_EQ(bytes.size(), U32(bytes, 2));
    EXPECT_EQ(14u + 40u + 1024u, U32(bytes, 10));
    DibReader r;
    ASSERT_TRUE(r.Read(std::vector<uint8_t>(bytes.begin() + 14, bytes.end())));
    EXPECT_EQ(vs.Pixel(0, 4, 1), r.pixels[1 * 9 + 4]);
    TearDown();

    // TIFF: one uncompressed strip of RGB rows.
    acquire("page width=5 height=4 bpp=24\n", TWFF_TIFF);
    bytes = readAll();
    DeleteFileA(path);
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(0, memcmp(bytes.data(), "II*\0", 4));
    uint32_t ifd = U32(bytes, 4);
    uint32_t stripAt = 0, stripBytes = 0, width = 0, height = 0;
    for (uint16_t i = 0; i < U16(bytes, ifd); ++i) {
        size_t at = ifd + 2 + 12 * i;
        uint32_t v = U16(bytes, at + 2) == 3 ? U16(bytes, at + 8) : U32(bytes, at + 8);
        switch (U16(bytes, at)) {
            case 256: width = v; break;
            case 257: height = v; break;
            case 273: stripAt = v; break;
            case 279: stripBytes = v; break;
        }
    }
    EXPECT_EQ(5u, width);
    EXPECT_EQ(4u, height);
    ASSERT_EQ(5u * 4u * 3u, stripBytes);
    ASSERT_LE(stripAt + stripBytes, bytes.size());
    uint32_t v = vs.Pixel(0, 3, 2);
    const uint8_t* px = &bytes[stripAt + (2 * 5 + 3) * 3];
    EXPECT_EQ(v, static_cast<uint32_t>(px[0] << 16 | px[1] << 8 | px[2]));
    TearDown();

    // Multi-page TIFF: every page of the batch is one more image in the same file.
    acquire("page count=3 width=6 height=2 bpp=8\n", TWFF_TIFFMULTI);
    for (int page = 1; page < 3; ++page) {
        TW_UINT16 n;
        ASSERT_EQ(TWRC_SUCCESS, EndXfer(&n));
        ASSERT_EQ(TWRC_XFERDONE, dsm.Src(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr)) << page;
    }
    bytes = readAll();
    DeleteFileA(path);
    std::vector<uint8_t> firstPixels;
    int images = 0;
    for (uint32_t at = U32(bytes, 4); at && at + 2 <= bytes.size() && images < 10; ++images) {
        uint16_t n = U16(bytes, at);
        for (uint16_t i = 0; i < n; ++i) {
            size_t t = at + 2 + 12 * i;
            if (U16(bytes, t) == 273) firstPixels.push_back(bytes[U32(bytes, t + 8) + 1]);  // pixel (1, 0)
        }
        at = U32(bytes, at + 2 + 12 * n);
    }
    EXPECT_EQ(3, images);
    std::vector<uint8_t> expect;
    for (int page = 0; page < 3; ++page) expect.push_back(static_cast<uint8_t>(vs.Pixel(page, 1, 0)));
    EXPECT_EQ(expect, firstPixels);
}

TEST_F(Session, TheTraceKeepsAtMostItsLimitOrNothing) {
    // Five pages are some twenty triplets: the trace keeps the first six, or none.
    for (const char* trace : {"trace limit=6\n", "trace off\n"}) {
        SCOPED_TRACE(trace);
        Start(std::string(trace) + "page count=5 width=8 height=4 bpp=8\n");
        ASSERT_EQ(TWRC_SUCCESS, Enable());
        ASSERT_EQ(MSG_XFERREADY, dsm.WaitEvent());
        for (int page = 0; page < 5; ++page) {
            TW_IMAGEINFO ii = {};
            ASSERT_EQ(TWRC_SUCCESS, dsm.Src(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &ii));
            HGLOBAL h;
            ASSERT_EQ(TWRC_XFERDONE, Native(&h));
            GlobalFree(h);
            TW_UINT16 n;
            ASSERT_EQ(TWRC_SUCCESS, EndXfer(&n));
        }
        EXPECT_EQ(trace[6] == 'l' ? 6 : 0, vs.TraceCount());
        TearDown();
    }
    // A script that names no limit keeps the default one.
    Start("page count=1 width=8 height=4 bpp=8\n");
    ASSERT_EQ(TWRC_SUCCESS, Enable());
    EXPECT_EQ(1, vs.TraceCount());
}
