// Scan settings against an in-process source model.
#include "fake_dsm.h"
#include "kernel/kernel_seam.h"

#include <gtest/gtest.h>

#include <map>
#include <math.h>
#include <string>

namespace {

// A source that keeps one-value containers per capability and records every set.
struct ModelSource {
    std::vector<uint16_t> supported;
    std::map<uint16_t, std::vector<uint8_t>> current;  // one-value containers
    std::map<uint16_t, std::vector<uint8_t>> defaults;
    std::map<uint16_t, int> failSets;  // cap -> condition code of a refused set
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> sets;
    std::vector<uint16_t> resets;
    TW_SETUPFILEXFER file = {};
    TW_SETUPMEMXFER mem = {1000, 64000, 32000};
    TW_IMAGELAYOUT layout = {};
    TW_UINT16 pendingCondition = TWCC_SUCCESS;

    static HGLOBAL Container(const std::vector<uint8_t>& bytes) {
        HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
        memcpy(GlobalLock(h), bytes.data(), bytes.size());
        GlobalUnlock(h);
        return h;
    }

    TW_UINT16 Fail(TW_UINT16 cc) {
        pendingCondition = cc;
        return TWRC_FAILURE;
    }

    TW_UINT16 operator()(pTW_IDENTITY, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
        if (dat == DAT_STATUS) {
            static_cast<TW_STATUS*>(data)->ConditionCode = pendingCondition;
            return TWRC_SUCCESS;
        }
        if (dat == DAT_CAPABILITY) {
            auto* cap = static_cast<TW_CAPABILITY*>(data);
            if (cap->Cap == CAP_SUPPORTEDCAPS && msg == MSG_GET) {
                std::vector<uint8_t> b(6 + 2 * supported.size());
                b[0] = TWTY_UINT16;
                uint32_t n = static_cast<uint32_t>(supported.size());
                memcpy(&b[2], &n, 4);
                memcpy(&b[6], supported.data(), 2 * n);
                cap->ConType = TWON_ARRAY;
                cap->hContainer = Container(b);
                return TWRC_SUCCESS;
            }
            if (msg == MSG_SET) {
                GlobalView lock(cap->hContainer);
                sets.emplace_back(cap->Cap, std::vector<uint8_t>(lock.data(), lock.data() + lock.size()));
                auto f = failSets.find(cap->Cap);
                if (f != failSets.end()) return Fail(static_cast<TW_UINT16>(f->second));
                current[cap->Cap] = sets.back().second;
                return TWRC_SUCCESS;
            }
            if (msg == MSG_RESET) {
                resets.push_back(cap->Cap);
                return TWRC_SUCCESS;
            }
            auto& table = msg == MSG_GETDEFAULT ? defaults : current;
            auto it = table.find(cap->Cap);
            if (it == table.end()) return Fail(TWCC_CAPUNSUPPORTED);
            cap->ConType = TWON_ONEVALUE;
            cap->hContainer = Container(it->second);
            return TWRC_SUCCESS;
        }
        if (dg == DG_IMAGE && dat == DAT_IMAGELAYOUT) {
            auto* l = static_cast<TW_IMAGELAYOUT*>(data);
            if (msg == MSG_SET)
                layout = *l;
            else
                *l = layout;
            return TWRC_SUCCESS;
        }
        if (dat == DAT_SETUPMEMXFER) {
            auto* m = static_cast<TW_SETUPMEMXFER*>(data);
            if (msg == MSG_SET)
                mem = *m;
            else
                *m = mem;
            return TWRC_SUCCESS;
        }
        if (dat == DAT_SETUPFILEXFER) {
            auto* f = static_cast<TW_SETUPFILEXFER*>(data);
            if (msg == MSG_SET)
                file = *f;
            else
                *f = file;
            return TWRC_SUCCESS;
        }
        return TWRC_SUCCESS;
    }
};

std::vector<uint8_t> OneValue(uint16_t type, uint32_t item) {
    std::vector<uint8_t> b(6);
    memcpy(&b[0], &type, 2);
    memcpy(&b[2], &item, 4);
    return b;
}

uint32_t Fix(int16_t whole, uint16_t frac) { return static_cast<uint16_t>(whole) | (uint32_t(frac) << 16); }

ScanSettings Blank() {
    ScanSettings s = {};
    s.StructSize = 412;
    s.ImagePartSize = 48;
    s.TransferPartSize = 288;
    s.ColourPartSize = 60;
    return s;
}

struct SettingsTest : ::testing::Test {
    BareSession b;
    ModelSource src;
    void SetUp() override {
        b.dsm.handler = std::ref(src);
        src.supported = {ICAP_XRESOLUTION, ICAP_YRESOLUTION, ICAP_XSCALING,  ICAP_PIXELTYPE,
                         CAP_XFERCOUNT,    CAP_AUTOFEED,     ICAP_HALFTONES, ICAP_BITDEPTH};
        src.current[ICAP_XRESOLUTION] = OneValue(TWTY_FIX32, Fix(300, 0x8000));
        src.current[ICAP_YRESOLUTION] = OneValue(TWTY_UINT16, 150);  // a source that sends the wrong type
        src.current[ICAP_XSCALING] = OneValue(TWTY_FIX32, Fix(-1, 0xC000));
        src.current[ICAP_PIXELTYPE] = OneValue(TWTY_UINT16, TWPT_RGB);
        src.current[CAP_XFERCOUNT] = OneValue(TWTY_INT16, 0xFFFF);
        src.current[CAP_AUTOFEED] = OneValue(TWTY_BOOL, 1);
        src.current[ICAP_BITDEPTH] = OneValue(TWTY_UINT16, 24);
        src.defaults = src.current;
        std::vector<uint8_t> halftone(36, 0);
        halftone[0] = TWTY_STR32;
        memcpy(&halftone[2], "Dither 8x8", 10);
        src.current[ICAP_HALFTONES] = halftone;
        src.layout.Frame.Right = {8, 0x8000};
        src.layout.Frame.Bottom = {11, 0};
        strcpy(src.file.FileName, "C:\\scan.bmp");
        src.file.Format = TWFF_BMP;
    }
};

TEST_F(SettingsTest, ReadFillsSupportedFieldsAndLeavesTheRest) {
    ScanSettings s = Blank();
    b.s.CurrentSettings->Rotation = 42.0f;  // not supported by the source: the session's value stays
    ASSERT_EQ(1, ReadScanSettings(&b.s, &s, 412, 3));
    EXPECT_FLOAT_EQ(300.5f, s.XResolution);
    // Four bytes after the item type, read as a TW_FIX32: Whole 150, Frac 0.
    EXPECT_FLOAT_EQ(150.0f, s.YResolution);
    EXPECT_FLOAT_EQ(-0.25f, s.XScaling);
    EXPECT_EQ(-1, s.XferCount);
    EXPECT_EQ(1u, s.AutoFeed);
    EXPECT_EQ(uint32_t(TWPT_RGB), s.PixelType);
    EXPECT_EQ(24u, s.BitDepth);
    EXPECT_STREQ("Dither 8x8", s.Halftone);
    EXPECT_FLOAT_EQ(42.0f, s.Rotation);
    EXPECT_FLOAT_EQ(8.5f, s.FrameRight);
    EXPECT_FLOAT_EQ(11.0f, s.FrameBottom);
    EXPECT_EQ(32000u, s.MemBufSize);
    EXPECT_STREQ("C:\\scan.bmp", s.FileName);
    EXPECT_EQ(uint32_t(TWFF_BMP), s.ImageFileFormat);
    EXPECT_STREQ("C:\\scan.bmp", b.s.FileTransferName);
    EXPECT_EQ(TWFF_BMP, b.s.FileTransferFormat);
    EXPECT_EQ(0, memcmp(&s, b.s.CurrentSettings, sizeof(s)));
    EXPECT_EQ(nullptr, b.s.SupportedCaps);  // freed at the end
}

// A one-byte item (TWTY_UINT8 or TWTY_INT8) is its first item byte alone,
// whatever the other three bytes of the 32-bit item hold; INT8 is sign-extended
// into the transfer count. Two-byte items read as before.
TEST_F(SettingsTest, OneByteItemsAreReadFromTheirByteAlone) {
    struct Row {
        const char* what;
        uint16_t cap;
        uint16_t type;
        uint32_t item;
        size_t offset;
        uint32_t expected;
    };
    const Row rows[] = {
        {"pixel type UINT8", ICAP_PIXELTYPE, TWTY_UINT8, 0xA55A5A02u, offsetof(ScanSettings, PixelType), TWPT_RGB},
        {"bit depth INT8", ICAP_BITDEPTH, TWTY_INT8, 0x5AA5FF08u, offsetof(ScanSettings, BitDepth), 8},
        {"auto feed UINT8", CAP_AUTOFEED, TWTY_UINT8, 0x12345601u, offsetof(ScanSettings, AutoFeed), 1},
        {"auto feed UINT8 off", CAP_AUTOFEED, TWTY_UINT8, 0xFFFFFF00u, offsetof(ScanSettings, AutoFeed), 0},
        {"transfer count INT8 -1", CAP_XFERCOUNT, TWTY_INT8, 0x000000FFu, offsetof(ScanSettings, XferCount),
         0xFFFFFFFFu},
        {"transfer count INT8 5", CAP_XFERCOUNT, TWTY_INT8, 0xA5A5A505u, offsetof(ScanSettings, XferCount), 5},
        {"transfer count UINT8 200", CAP_XFERCOUNT, TWTY_UINT8, 0x5A5A5AC8u, offsetof(ScanSettings, XferCount), 200},
        {"pixel type UINT16", ICAP_PIXELTYPE, TWTY_UINT16, 0xA5A50001u, offsetof(ScanSettings, PixelType), TWPT_GRAY},
        {"transfer count INT16", CAP_XFERCOUNT, TWTY_INT16, 0x0000FFFEu, offsetof(ScanSettings, XferCount),
         0xFFFFFFFEu},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        src.current[r.cap] = OneValue(r.type, r.item);
        ScanSettings s = Blank();
        ASSERT_EQ(1, ReadScanSettings(&b.s, &s, 412, 3));
        uint32_t got;
        memcpy(&got, reinterpret_cast<const uint8_t*>(&s) + r.offset, 4);
        EXPECT_EQ(r.expected, got);
    }
}

TEST_F(SettingsTest, ReadWithAnUnknownModeEndsNegotiation) {
    b.s.NotNegotiating = 0;
    ScanSettings s = Blank();
    EXPECT_EQ(-13, ReadScanSettings(&b.s, &s, 412, 5));
    EXPECT_EQ(1u, b.s.NotNegotiating);
}

TEST_F(SettingsTest, ALongSourceFileNameStaysTerminatedInTheRecord) {
    memset(src.file.FileName, 'f', 255);
    src.file.FileName[255] = 0;
    ScanSettings s = Blank();
    ASSERT_EQ(1, ReadScanSettings(&b.s, &s, 412, 3));
    EXPECT_EQ(249u, strlen(s.FileName));
    EXPECT_EQ(255u, strlen(b.s.FileTransferName));
}

TEST_F(SettingsTest, ApplySendsEachSupportedPropertyInItsItemType) {
    ScanSettings s = Blank();
    ASSERT_EQ(1, ReadScanSettings(&b.s, &s, 412, 3));
    src.sets.clear();
    s.XScaling = 1.5f;
    s.XResolution = -0.25f;
    s.XferCount = -1;
    s.PixelType = 0x10002;  // low 16 bits are sent
    memset(s.Halftone, 0, sizeof(s.Halftone));
    strcpy(s.Halftone, "Spiral");
    strcpy(s.FileName, "C:\\out.tif");
    s.AppendPages = 1;
    s.KeepFile = 1;
    s.MemBufSize = 5000;
    ASSERT_EQ(1, ApplyScanSettings(&b.s, &s, 1, nullptr, 0));

    std::map<uint16_t, std::vector<uint8_t>> sent(src.sets.begin(), src.sets.end());
    EXPECT_EQ(OneValue(TWTY_FIX32, Fix(1, 32768)), sent[ICAP_XSCALING]);
    EXPECT_EQ(OneValue(TWTY_FIX32, Fix(-1, 49152)), sent[ICAP_XRESOLUTION]);
    EXPECT_EQ(OneValue(TWTY_INT16, 0xFFFFFFFF), sent[CAP_XFERCOUNT]);
    EXPECT_EQ(OneValue(TWTY_UINT16, 2), sent[ICAP_PIXELTYPE]);
    std::vector<uint8_t> halftone(36, 0);
    halftone[0] = TWTY_STR32;
    memcpy(&halftone[2], "Spiral", 6);
    EXPECT_EQ(halftone, sent[ICAP_HALFTONES]);
    EXPECT_EQ(0u, sent.count(ICAP_ROTATION));  // not supported: never sent
    EXPECT_STREQ("C:\\out.tif", src.file.FileName);
    EXPECT_STREQ("C:\\out.tif", b.s.FileTransferName);
    EXPECT_EQ(4999u, src.mem.MinBufSize);
    EXPECT_EQ(5001u, src.mem.MaxBufSize);
    EXPECT_EQ(1u, b.s.AppendPages);
    EXPECT_EQ(1u, b.s.KeepFile);

    ScanSettings back = Blank();
    ASSERT_EQ(1, ReadScanSettings(&b.s, &back, 412, 3));
    EXPECT_STREQ("C:\\out.tif", back.FileName);
    EXPECT_FLOAT_EQ(1.5f, back.XScaling);
}

TEST(ScanFix32, ConversionRoundsHalfAwayFromZero) {
    const struct {
        float v;
        int16_t whole;
        uint16_t frac;
    } rows[] = {
        {1.5f, 1, 32768}, {-0.25f, -1, 49152},  {0.0f, 0, 0},       {300.0f, 300, 0},
        {-1.0f, -1, 0},   {1e9f, 32767, 65535}, {-1e9f, -32768, 0},
    };
    for (const auto& r : rows) {
        TW_FIX32 f = ScanFloatToFix32(r.v);
        EXPECT_EQ(r.whole, f.Whole) << r.v;
        EXPECT_EQ(r.frac, f.Frac) << r.v;
    }
    EXPECT_FLOAT_EQ(-0.25f, ScanFix32ToFloat(TW_FIX32{-1, 49152}));
}

// One conversion, two policies: they agree inside TW_FIX32's range and differ
// only beyond it (scan settings saturate, item values are refused).
TEST(Fix32, ThePoliciesDifferOnlyOutsideTheRange) {
    const struct {
        float v;
        bool inRange;
        int16_t whole;  // saturated, for the values out of range
        uint16_t frac;
    } rows[] = {
        {-0.5f, true, -1, 0x8000},         {32767.5f, true, 32767, 0x8000}, {-32768.0f, true, -32768, 0},
        {32768.0f, true, 32767, 65535},  // the largest FIX32 as a float reads
        {32768.004f, false, 32767, 65535}, {-32768.5f, false, -32768, 0},   {NAN, false, 0, 0},
        {INFINITY, false, 32767, 65535},   {-INFINITY, false, -32768, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.v);
        TW_FIX32 saturated = {7, 7}, refused = {7, 7};
        EXPECT_EQ(1, Fix32FromFloat(r.v, FIX32_SATURATE, &saturated));
        EXPECT_EQ(r.inRange ? 1 : -13, Fix32FromFloat(r.v, FIX32_REFUSE, &refused));
        if (r.inRange) {
            EXPECT_EQ(saturated.Whole, refused.Whole);
            EXPECT_EQ(saturated.Frac, refused.Frac);
        } else {
            EXPECT_EQ(7, refused.Whole);  // left alone
            EXPECT_EQ(r.whole, saturated.Whole);
            EXPECT_EQ(r.frac, saturated.Frac);
        }
    }
    EXPECT_EQ(-13, Fix32FromFloat(1.0f, FIX32_REFUSE, nullptr));
    EXPECT_EQ(-0.5f, Fix32Value(TW_FIX32{-1, 0x8000}));
}

// Every Frac of a spread of Wholes, against a model in whole 1/65536 steps:
// the float read is the nearest float to Whole + Frac / 65536 (one rounding),
// and the FIX32 written back from a float is that float times 65536 rounded
// to the nearest step, halves away from zero (llround), so a FIX32 comes back
// as itself wherever a float holds it, and otherwise within half a float step.
// Exact halves between steps, drawn at random, go away from zero too.
TEST(Fix32, EveryStepOfTheRangeAgreesWithTheModel) {
    auto model = [](float f, int32_t* n) {
        const long long r = llround(static_cast<double>(f) * 65536.0);
        if (r == 2147483648LL) {  // 32768.0: the largest FIX32 read as a float
            *n = INT32_MAX;
            return true;
        }
        if (r < INT32_MIN || r > INT32_MAX) return false;
        *n = static_cast<int32_t>(r);
        return true;
    };
    auto raw = [](TW_FIX32 f) { return int32_t(f.Whole) * 65536 + int32_t(f.Frac); };
    const int16_t wholes[] = {-32768, -32767, -1000, -257, -256, -255, -129, -128, -127, -2,    -1,    0,
                              1,      2,      127,   128,  129,  255,  256,  257,  1000, 16384, 32766, 32767};
    int bad = 0;
    for (int16_t whole : wholes) {
        for (uint32_t frac = 0; frac < 65536; ++frac) {
            const TW_FIX32 fix = {whole, static_cast<TW_UINT16>(frac)};
            const int32_t n = raw(fix);
            const float read = Fix32Value(fix);
            const float want = static_cast<float>(n / 65536.0);  // exact quotient, rounded once
            int32_t back = 0;
            ASSERT_TRUE(model(read, &back));
            TW_FIX32 got = {0, 0};
            const int32_t status = Fix32FromFloat(read, FIX32_REFUSE, &got);
            // How far a float this large may lie from the FIX32 it was read from, in steps.
            const double halfUlp = ldexp(1.0, ilogb(fabs(static_cast<double>(want)) + 1e-30) - 24) * 65536.0;
            if ((read != want || status != 1 || raw(got) != back || fabs(double(back) - double(n)) > halfUlp) &&
                ++bad <= 5)
                ADD_FAILURE() << "Whole " << whole << " Frac " << frac << ": read " << read << " (model " << want
                              << "), back " << raw(got) << " (model " << back << ", status " << status << ")";
        }
    }
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    for (int i = 0; i < 200000; ++i) {
        // An odd count of half steps: exactly between two FIX32 values.
        const int32_t halves = static_cast<int32_t>(next() % 0x02000000u) - 0x01000000;
        const float f = static_cast<float>(ldexp(double(halves | 1), -17));
        int32_t want = 0;
        if (!model(f, &want)) continue;
        TW_FIX32 sat = {0, 0}, ref = {0, 0};
        EXPECT_EQ(1, Fix32FromFloat(f, FIX32_SATURATE, &sat));
        EXPECT_EQ(1, Fix32FromFloat(f, FIX32_REFUSE, &ref));
        if ((raw(sat) != want || raw(ref) != want) && ++bad <= 10)
            ADD_FAILURE() << f << ": " << raw(ref) << ", model " << want;
    }
    EXPECT_EQ(0, bad);
}

struct CallbackLog {
    std::vector<std::pair<uint32_t, int32_t>> offers;
    std::vector<void*> fields;
    int32_t answer = 1;
};

int32_t VORN_API LogAndAnswer(TwainSession*, uint32_t cap, int32_t status, void* field, uint32_t user) {
    auto* log = reinterpret_cast<CallbackLog*>(user);
    log->offers.emplace_back(cap, status);
    log->fields.push_back(field);
    return log->answer;
}

TEST_F(SettingsTest, RefusalsGoThroughTheCallbackRule) {
    ScanSettings s = Blank();
    ASSERT_EQ(1, ReadScanSettings(&b.s, &s, 412, 3));

    // An unsupported capability is offered as -566 with its id; answer 1 goes on.
    CallbackLog log;
    ASSERT_EQ(1, ApplyScanSettings(&b.s, &s, 1, LogAndAnswer, reinterpret_cast<uint32_t>(&log)));
    auto rotation =
        std::find_if(log.offers.begin(), log.offers.end(), [](auto& o) { return o.first == ICAP_ROTATION; });
    ASSERT_NE(log.offers.end(), rotation);
    EXPECT_EQ(-566, rotation->second);
    EXPECT_EQ(&b.s.CurrentSettings->Rotation, log.fields[rotation - log.offers.begin()]);

    // Answer 3 stops at the first refusal with its result.
    log = CallbackLog{};
    log.answer = 3;
    EXPECT_EQ(-566, ApplyScanSettings(&b.s, &s, 1, LogAndAnswer, reinterpret_cast<uint32_t>(&log)));
    ASSERT_EQ(1u, log.offers.size());
    EXPECT_EQ(ICAP_YSCALING, log.offers[0].first);  // XSCALING is supported, YSCALING is not
    EXPECT_EQ(nullptr, b.s.SupportedCaps);

    // Answer 2 tries once more; a second failure ends the apply with it.
    src.failSets[ICAP_XSCALING] = TWCC_BADVALUE;
    log = CallbackLog{};
    log.answer = 2;
    src.sets.clear();
    EXPECT_EQ(-568, ApplyScanSettings(&b.s, &s, 1, LogAndAnswer, reinterpret_cast<uint32_t>(&log)));
    EXPECT_EQ(1u, log.offers.size());
    EXPECT_EQ(2, std::count_if(src.sets.begin(), src.sets.end(), [](auto& x) { return x.first == ICAP_XSCALING; }));

    // Without a callback every property is tried and the apply succeeds.
    EXPECT_EQ(1, ApplyScanSettings(&b.s, &s, 1, nullptr, 0));
}

// Answers other than 2 and 3 go on like 1: each refusal is offered once and every
// listed capability is still set, and the apply succeeds.
TEST_F(SettingsTest, OtherCallbackAnswersGoOnLikeOne) {
    src.failSets[ICAP_PIXELTYPE] = TWCC_BADVALUE;
    for (int32_t answer : {1, 0, 4, 7, -1, -566}) {
        SCOPED_TRACE(answer);
        ScanSettings s = Blank();
        ASSERT_EQ(1, ReadScanSettings(&b.s, &s, 412, 3));
        src.sets.clear();
        CallbackLog log;
        log.answer = answer;
        ASSERT_EQ(1, ApplyScanSettings(&b.s, &s, 1, LogAndAnswer, reinterpret_cast<uint32_t>(&log)));
        // 21 capability properties, 8 of them listed; the refused set of PIXELTYPE is the fourteenth offer.
        ASSERT_EQ(14u, log.offers.size());
        EXPECT_EQ(1, std::count(log.offers.begin(), log.offers.end(), std::make_pair(uint32_t(ICAP_PIXELTYPE), -568)));
        EXPECT_EQ(13, std::count_if(log.offers.begin(), log.offers.end(), [](auto& o) { return o.second == -566; }));
        EXPECT_EQ(8u, src.sets.size());
        EXPECT_EQ(CAP_XFERCOUNT, src.sets.back().first);
    }
}

// An error callback that reads or applies the settings again on the same session.
struct NestedCall {
    uint32_t kind;  // 3, 4: ReadScanSettings in that mode; 1: ApplyScanSettings
    int calls = 0;
    std::vector<std::pair<uint32_t, int32_t>> offers;
};

int32_t VORN_API CallAgain(TwainSession* session, uint32_t cap, int32_t status, void*, uint32_t user) {
    auto* n = reinterpret_cast<NestedCall*>(user);
    n->offers.emplace_back(cap, status);
    if (n->calls++ == 0) {
        ScanSettings inner = Blank();
        if (n->kind == 1) {
            ReadScanSettings(session, &inner, 412, 3);
            ApplyScanSettings(session, &inner, 1, nullptr, 0);
        } else {
            ReadScanSettings(session, &inner, 412, n->kind);
        }
    }
    return 1;
}

TEST_F(SettingsTest, ACallbackThatReadsOrAppliesAgainLeavesTheOuterApplyItsSupportedList) {
    const uint16_t applied[] = {
        ICAP_XSCALING,    ICAP_YSCALING, ICAP_BITORDER,   ICAP_COMPRESSION, ICAP_ROTATION,        ICAP_HALFTONES,
        ICAP_UNITS,       ICAP_SHADOW,   ICAP_XFERMECH,   ICAP_HIGHLIGHT,   ICAP_IMAGEFILEFORMAT, ICAP_XRESOLUTION,
        ICAP_YRESOLUTION, ICAP_BITDEPTH, ICAP_BRIGHTNESS, ICAP_CONTRAST,    ICAP_PIXELFLAVOR,     ICAP_PIXELTYPE,
        CAP_DUPLEX,       CAP_AUTOFEED,  CAP_XFERCOUNT};
    for (uint32_t kind : {3u, 4u, 1u}) {
        SCOPED_TRACE(kind);
        ScanSettings s = Blank();
        ASSERT_EQ(1, ReadScanSettings(&b.s, &s, 412, 3));
        src.sets.clear();
        NestedCall n;
        n.kind = kind;
        ASSERT_EQ(1, ApplyScanSettings(&b.s, &s, 1, CallAgain, reinterpret_cast<uint32_t>(&n)));
        ASSERT_GE(n.calls, 1);
        EXPECT_EQ(ICAP_YSCALING, n.offers[0].first);  // the first refusal: YSCALING is not supported
        // The outer apply refuses exactly the capabilities the source does not list and sets the others.
        std::vector<uint32_t> expectRefused, expectSet;
        for (uint16_t cap : applied) {
            bool listed = std::find(src.supported.begin(), src.supported.end(), cap) != src.supported.end();
            (listed ? expectSet : expectRefused).push_back(cap);
        }
        std::vector<uint32_t> refused;
        for (auto& o : n.offers) {
            EXPECT_EQ(-566, o.second);
            if (o.first != ICAP_FRAMES) refused.push_back(o.first);
        }
        EXPECT_EQ(expectRefused, refused);
        // XSCALING goes before the callback runs; a nested apply sets every listed capability in
        // between; the outer apply then sets the listed capabilities after YSCALING.
        std::vector<uint32_t> expectSets = {ICAP_XSCALING};
        if (kind == 1) expectSets.insert(expectSets.end(), expectSet.begin(), expectSet.end());
        expectSets.insert(expectSets.end(), expectSet.begin() + 1, expectSet.end());
        std::vector<uint32_t> sets;
        for (auto& x : src.sets) sets.push_back(x.first);
        EXPECT_EQ(expectSets, sets);
        EXPECT_EQ(nullptr, b.s.SupportedCaps);
        EXPECT_EQ(0u, b.s.SupportedCapCount);
    }
}

TEST_F(SettingsTest, ResetClearsTheSessionFlagsAndKeepsMechanismAndBuffer) {
    b.s.AppendPages = b.s.KeepFile = b.s.RawToFile = 1;
    ScanSettings s = Blank();
    ASSERT_EQ(1, ApplyScanSettings(&b.s, &s, 2, nullptr, 0));
    EXPECT_EQ(0u, b.s.AppendPages);
    EXPECT_EQ(0u, b.s.KeepFile);
    EXPECT_EQ(0u, b.s.RawToFile);
    EXPECT_EQ(20u, src.resets.size());
    EXPECT_EQ(ICAP_XSCALING, src.resets.front());
    EXPECT_EQ(ICAP_HALFTONES, src.resets.back());
    EXPECT_EQ(src.resets.end(), std::find(src.resets.begin(), src.resets.end(), ICAP_XFERMECH));
    EXPECT_EQ(0u, b.dsm.Count(DAT_SETUPMEMXFER, MSG_SET));
    EXPECT_EQ(1u, b.dsm.Count(DAT_IMAGELAYOUT, MSG_RESET));
    EXPECT_EQ(1u, b.dsm.Count(DAT_SETUPFILEXFER, MSG_RESET));
}

// A reset goes over twenty capabilities in a fixed order without asking what the
// source supports; a refused reset is offered with its id and no field, under the
// same rule as an apply. The frame and file of the defaults are what the source
// answers after its reset; the current record starts as the defaults read before.
TEST_F(SettingsTest, ResetsFollowTheirOrderAndRefusalsTheCallbackRule) {
    const std::vector<uint16_t> order = {ICAP_XSCALING,        ICAP_YSCALING,    ICAP_ROTATION,    ICAP_SHADOW,
                                         ICAP_HIGHLIGHT,       ICAP_XRESOLUTION, ICAP_YRESOLUTION, ICAP_BRIGHTNESS,
                                         ICAP_CONTRAST,        ICAP_BITORDER,    ICAP_COMPRESSION, ICAP_UNITS,
                                         ICAP_IMAGEFILEFORMAT, ICAP_BITDEPTH,    ICAP_PIXELFLAVOR, ICAP_PIXELTYPE,
                                         CAP_DUPLEX,           CAP_XFERCOUNT,    CAP_AUTOFEED,     ICAP_HALFTONES};
    const size_t rotation = 2;  // the one reset the source refuses
    struct Row {
        int32_t answer;  // 0: no callback
        int32_t rc;
        size_t resets;  // sent
        size_t offers;
    };
    const Row rows[] = {
        {0, 1, 20, 0},  // no callback: every reset is sent
        {1, 1, 20, 1},
        {7, 1, 20, 1},
        {3, -568, rotation + 1, 1},  // stop with the refusal
        {2, -568, rotation + 2, 1},  // once more, and its second refusal ends the reset
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.answer);
        ModelSource model = src;
        b.dsm.handler = [&model](pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                                 TW_MEMREF data) -> TW_UINT16 {
            if (dat == DAT_CAPABILITY && msg == MSG_RESET && static_cast<TW_CAPABILITY*>(data)->Cap == ICAP_ROTATION) {
                model.resets.push_back(ICAP_ROTATION);
                return model.Fail(TWCC_BADVALUE);
            }
            if (dg == DG_IMAGE && dat == DAT_IMAGELAYOUT && msg == MSG_RESET) {
                auto* l = static_cast<TW_IMAGELAYOUT*>(data);
                memset(l, 0, sizeof(*l));
                l->Frame = {{1, 0x4000}, {2, 0}, {3, 0x8000}, {4, 0}};  // left, top, right, bottom
                return TWRC_SUCCESS;
            }
            if (dat == DAT_SETUPFILEXFER && msg == MSG_RESET) {
                strcpy(model.file.FileName, "C:\\reset.tif");
                model.file.Format = TWFF_TIFF;
                return TWRC_SUCCESS;
            }
            return model(origin, dg, dat, msg, data);
        };
        CallbackLog log;
        log.answer = r.answer;
        ScanSettings s = Blank();
        EXPECT_EQ(r.rc,
                  ApplyScanSettings(&b.s, &s, 2, r.answer ? LogAndAnswer : nullptr, reinterpret_cast<uint32_t>(&log)));
        ASSERT_EQ(r.resets, model.resets.size());
        for (size_t i = 0; i < r.resets; ++i)
            EXPECT_EQ(order[i < rotation + 1 ? i : r.rc == 1 ? i : rotation], model.resets[i]) << i;
        ASSERT_EQ(r.offers, log.offers.size());
        if (r.offers) {
            EXPECT_EQ(std::make_pair(uint32_t(ICAP_ROTATION), -568), log.offers[0]);
            EXPECT_EQ(nullptr, log.fields[0]);
        }
        if (r.rc != 1) continue;
        // The defaults were read before the reset: the current record holds them.
        EXPECT_FLOAT_EQ(8.5f, b.s.CurrentSettings->FrameRight);
        EXPECT_STREQ("C:\\scan.bmp", b.s.CurrentSettings->FileName);
        const ScanSettings* d = b.s.DefaultSettings;
        EXPECT_FLOAT_EQ(1.25f, d->FrameLeft);
        EXPECT_FLOAT_EQ(2.0f, d->FrameTop);
        EXPECT_FLOAT_EQ(3.5f, d->FrameRight);
        EXPECT_FLOAT_EQ(4.0f, d->FrameBottom);
        EXPECT_STREQ("C:\\reset.tif", d->FileName);
        EXPECT_EQ(uint32_t(TWFF_TIFF), d->ImageFileFormat);
        EXPECT_STREQ("C:\\reset.tif", b.s.FileTransferName);
        EXPECT_EQ(TWFF_TIFF, b.s.FileTransferFormat);
    }
}

// The frame goes last, as a TW_FRAME of the record's left, top, right and
// bottom; a refused frame is offered as ICAP_FRAMES with the frame's first field.
TEST_F(SettingsTest, TheFrameIsSentInItsOrderAndOfferedAsTheFramesCapability) {
    ScanSettings s = Blank();
    s.FrameLeft = 0.5f;
    s.FrameRight = 8.25f;
    s.FrameTop = 1.0f;
    s.FrameBottom = -0.25f;
    ASSERT_EQ(1, ApplyScanSettings(&b.s, &s, 1, nullptr, 0));
    EXPECT_EQ(0, src.layout.Frame.Left.Whole);
    EXPECT_EQ(0x8000, src.layout.Frame.Left.Frac);
    EXPECT_EQ(1, src.layout.Frame.Top.Whole);
    EXPECT_EQ(0, src.layout.Frame.Top.Frac);
    EXPECT_EQ(8, src.layout.Frame.Right.Whole);
    EXPECT_EQ(0x4000, src.layout.Frame.Right.Frac);
    EXPECT_EQ(-1, src.layout.Frame.Bottom.Whole);
    EXPECT_EQ(0xC000, src.layout.Frame.Bottom.Frac);
    EXPECT_EQ(0u, src.layout.DocumentNumber);
    EXPECT_EQ(0u, src.layout.PageNumber);
    EXPECT_EQ(0u, src.layout.FrameNumber);
    // The frame follows every capability.
    const size_t lastCap = b.dsm.calls.size() - 1 -
                           std::distance(b.dsm.calls.rbegin(),
                                         std::find_if(b.dsm.calls.rbegin(), b.dsm.calls.rend(), [](const Triplet& t) {
                                             return t.Dat == DAT_CAPABILITY && t.Msg == MSG_SET;
                                         }));
    const size_t frame =
        std::distance(b.dsm.calls.begin(), std::find_if(b.dsm.calls.begin(), b.dsm.calls.end(), [](const Triplet& t) {
                          return t.Dat == DAT_IMAGELAYOUT && t.Msg == MSG_SET;
                      }));
    EXPECT_LT(lastCap, frame);

    b.dsm.handler = [this](pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                           TW_MEMREF data) -> TW_UINT16 {
        if (dat == DAT_IMAGELAYOUT && msg == MSG_SET) return src.Fail(TWCC_BADVALUE);
        return src(origin, dg, dat, msg, data);
    };
    CallbackLog log;
    ASSERT_EQ(1, ApplyScanSettings(&b.s, &s, 1, LogAndAnswer, reinterpret_cast<uint32_t>(&log)));
    ASSERT_FALSE(log.offers.empty());
    EXPECT_EQ(std::make_pair(uint32_t(ICAP_FRAMES), -568), log.offers.back());
    EXPECT_EQ(&b.s.CurrentSettings->FrameLeft, log.fields.back());
}

int32_t VORN_API FreeEachCap(TwainSession*, uint32_t, TW_CAPABILITY* cap, uint32_t) {
    if (cap) {
        FreeCapContainer(cap);
        void* p = cap;
        FreeGlobalBlock(&p);
    }
    return 1;
}

// The engine's global blocks come from the kernel's allocator: the
// allocation-failure seam reaches them, and every failure frees what was made.
TEST_F(SettingsTest, EngineBlocksFailThroughTheKernelSeamWithoutLeaks) {
    struct Disarm {
        ~Disarm() { KernelSeamReset(); }
    } disarm;
    const int32_t before = KernelSeamLive(SEAM_GLOBAL);
    KernelSeamFailAll(SEAM_GLOBAL, true);
    EXPECT_EQ(-1, ForEachSupportedCap(&b.s, FreeEachCap, V_VTWAIN_CAPABILITY_GETCURRENT, 0));
    KernelSeamFailAll(SEAM_GLOBAL, false);
    EXPECT_EQ(before, KernelSeamLive(SEAM_GLOBAL));

    int32_t rc = -1;
    int n = 1;
    for (; n < 100 && rc != 1; ++n) {
        SCOPED_TRACE(n);
        KernelSeamFailNth(SEAM_GLOBAL, n);
        rc = ForEachSupportedCap(&b.s, FreeEachCap, V_VTWAIN_CAPABILITY_GETCURRENT, 0);
        KernelSeamReset();
        EXPECT_TRUE(rc == 1 || rc == -1) << rc;
        EXPECT_EQ(before, KernelSeamLive(SEAM_GLOBAL));
    }
    EXPECT_EQ(1, rc);
    EXPECT_LT(2, n);  // more than one block was made, and each failure was seen
}

// A source that writes into the file name it is given while it accepts it (a
// full 256 bytes, no terminator): the session keeps the name it sent, ended.
TEST_F(SettingsTest, TheTransferNameKeptIsTheOneSentWhateverTheSourceLeftInIt) {
    b.dsm.handler = [this](pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                           TW_MEMREF data) -> TW_UINT16 {
        const TW_UINT16 rc = src(origin, dg, dat, msg, data);
        if (dat == DAT_SETUPFILEXFER && msg == MSG_SET)
            memset(static_cast<TW_SETUPFILEXFER*>(data)->FileName, 'x', sizeof(TW_STR255));
        return rc;
    };
    ScanSettings s = Blank();
    ASSERT_EQ(1, ReadScanSettings(&b.s, &s, 412, 3));
    strcpy(s.FileName, "C:\\pages\\next.tif");
    memset(b.s.FileTransferName, 'y', sizeof(b.s.FileTransferName));
    ASSERT_EQ(1, ApplyScanSettings(&b.s, &s, 1, nullptr, 0));
    EXPECT_STREQ("C:\\pages\\next.tif", src.file.FileName);
    ASSERT_LT(strnlen(b.s.FileTransferName, sizeof(b.s.FileTransferName)), sizeof(b.s.FileTransferName));
    EXPECT_STREQ("C:\\pages\\next.tif", b.s.FileTransferName);
}

}  // namespace
