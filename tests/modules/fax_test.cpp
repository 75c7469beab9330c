// The FAX module: bare CCITT codes read back through a TIFF that the
// checker wraps around them, and the 1-bit strip codec under both names.
#include "module_host.h"

using namespace vorn::modules::test;

namespace {

std::string N(int64_t v) { return std::to_string(v); }
// With no backslash in the path, find_last_of gives npos, adding 1 wraps to 0, and the whole
// string comes back.
std::string Leaf(const std::string& path) { return path.substr(path.find_last_of('\\') + 1); }

TEST(FaxSave, BareCodesOfEachCoding) {
    Module fax(ModuleFile("FAX"));
    ASSERT_TRUE(fax.save);
    const struct {
        int32_t format;
        const char* coding;
        uint32_t orientation;
        // Read just for 1-bit sources: it decides whether index 0 is white or black. The 8-bit
        // case keeps the gray ramp the Image constructor set.
        bool whiteFirst;
        int32_t bits;
    } cases[] = {{66, "g3", 1, true, 1},
                 {66, "g3", 4, false, 1},
                 {67, "g3-2d", 1, false, 1},
                 {68, "g4", 4, true, 1},
                 {68, "g4", 1, true, 8}};
    int i = 0;
    for (const auto& t : cases) {
        SCOPED_TRACE(i);
        Image image(1728, 90, t.bits, 0, t.orientation);
        if (t.bits == 1) {
            if (t.whiteFirst)
                image.SetPalette({255, 255, 255, 0, 0, 0, 0, 0});
            else
                image.SetPalette({0, 0, 0, 0, 255, 255, 255, 0});
        }
        // Each case gets its own seed, 21 to 25, so a file checked against another case's
        // reference does not pass by having the same noise.
        image.Fill(uint32_t(i + 21));
        const std::string file = SavedDir() + "fax" + N(i) + ".raw";
        SaveSetup s(file, image.get(), t.format, 1);
        ASSERT_EQ(s.Run(fax), 1);
        // The codes start at the first byte: no header.
        const std::vector<uint8_t> bytes = ReadAll(file);
        ASSERT_GT(bytes.size(), 10u);
        WriteExpected(file + ".ref", FromRecord(s.rows, t.orientation == 4));
        Manifest("type=fax;file=" + Leaf(file) + ";expect=" + Leaf(file) + ".ref;coding=" + t.coding +
                 ";width=1728;height=90;psnr=0" + (t.format == 66 ? ";rtc=none" : ""));
        ++i;
    }
    Image image(64, 8, 1, 0, 1);
    // Format 121 must be turned down with -16, even though the bitmap and the context are
    // otherwise valid.
    SaveSetup s(SavedDir() + "fax_refused.raw", image.get(), 121, 1);
    EXPECT_EQ(s.Run(fax), -16);
}

TEST(FaxBuffer, Format68GivesBackEveryByte) {
    for (const char* file : {"VFFAX14S.DLL", "DADIZ14U.DLL"}) {
        SCOPED_TRACE(file);
        Module fax(file);
        ASSERT_TRUE(fax.saveBuffer && fax.loadBuffer);
        for (bool noisy : {false, true}) {
            for (int32_t width : {1728, 2481, 13}) {
                for (int32_t lines : {16, 5}) {
                    Image strip(width, lines, 1, 0, 1);
                    strip.Fill(uint32_t(width + lines), noisy);
                    if (!noisy) {  // long runs, as on a page of text
                        for (int32_t y = 0; y < lines; ++y)
                            for (int32_t x = 0; x < width; ++x) {
                                uint8_t& b = strip.line(y)[x / 8];
                                const uint8_t bit = uint8_t(0x80 >> (x % 8));
                                b = (x / 37 + y / 3) % 4 == 0 ? uint8_t(b | bit) : uint8_t(b & ~bit);
                            }
                    }
                    strip.Garbage(0x6B);  // padding bits and bytes come back too
                    const uint32_t stride = strip.record.bytesPerLine;
                    // Random pixels can code to more bytes than they take raw, so the buffer holds
                    // twice the raw strip at 16 lines and over six times at 5.
                    std::vector<uint8_t> out(32 * stride);
                    // Goes in as the room in the buffer and comes back as the number of bytes
                    // written, so it must be set again before each call.
                    uint32_t count = uint32_t(out.size());
                    ModuleDibHeader h{};
                    // A negative height marks a DIB whose first line is the top one, which matches
                    // the order of the strip's lines.
                    h.size = 40, h.width = width, h.height = -lines, h.planes = 1, h.bitCount = 1;
                    ASSERT_EQ(fax.saveBuffer(strip.data.data(), &h, out.data(), &count, 0, 0, 68, 0, 0), 1);
                    ASSERT_LE(count, out.size());
                    // Strips 13 pixels wide are left out, since their lines are 4 bytes each and
                    // leave little to save.
                    if (!noisy && width > 100) {
                        EXPECT_LT(count, strip.data.size() / 2);
                    }
                    // The 0x11 fill makes bytes the decoder leaves unwritten show up in the
                    // comparison, padding included.
                    std::vector<uint8_t> back(strip.data.size(), 0x11);
                    ASSERT_EQ(fax.loadBuffer(out.data(), count, back.data(), 68, width, lines, 1, 0, 0), 1);
                    EXPECT_EQ(back, strip.data) << width << "x" << lines << (noisy ? " noisy" : "");
                }
            }
        }
        Image strip(64, 16, 1, 0, 1);
        strip.Fill(2, true);
        // The raw strip is 16 lines of 8 bytes, 128 in all, and its random pixels cannot fit in 16
        // bytes, so the save must answer -290.
        std::vector<uint8_t> out(16);
        uint32_t count = 16;
        ModuleDibHeader h{};
        h.size = 40, h.width = 64, h.height = -16, h.planes = 1, h.bitCount = 1;
        EXPECT_EQ(fax.saveBuffer(strip.data.data(), &h, out.data(), &count, 0, 0, 68, 0, 0), -290);
        h.bitCount = 24;
        count = 16;
        EXPECT_EQ(fax.saveBuffer(strip.data.data(), &h, out.data(), &count, 0, 0, 68, 0, 0), -27);
    }
}

}  // namespace
