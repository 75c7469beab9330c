// What the save entry points hand a module, seen by the stub module under
// every code (this program's folder holds no real module): the context's
// words, the bitmap (the caller's or a converted copy, described in the
// stub's "saved" line), the stamp, the stream contexts and handles, and
// what each module answer becomes.
#include "save_support.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace vorn::fileio;
using namespace vorn::fileio::test;

namespace {

// Each test saves through the real entry points and then reads the stub's text log. The helpers
// take the last matching line, so one test can make several saves in a row and check each straight
// after it without clearing the log.
class SaveContexts : public ::testing::Test {
protected:
    // The filter table and the log outlive a single test, so both are reset here. Otherwise a
    // count or a last line could come from a module call made by an earlier test.
    void SetUp() override {
        ResetFilterTable();
        stub_.ClearLog();
    }
    // The first 64 bytes of the context of the last call of an entry.
    std::vector<uint8_t> LastContext(const std::string& entry) const {
        std::istringstream lines(stub_.Log());
        std::string line, found;
        // The space after the entry belongs to the match: it keeps "fltSave" from matching a
        // "fltSaveData" line. Later matches overwrite earlier ones, which is how the last call
        // wins.
        while (std::getline(lines, line))
            if (line.rfind(entry + " ", 0) == 0) found = line;
        std::vector<uint8_t> bytes;
        // The hex dump is the last word of the line. With no matching line, find_last_of gives
        // npos, npos + 1 wraps to 0, and the result is an empty vector rather than an exception.
        const std::string hex = found.substr(found.find_last_of(' ') + 1);
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
        return bytes;
    }
    // Reads four bytes in the machine's own order, as the module would see them. An offset with
    // fewer than four bytes left gives 0: in a 64-byte context 60 is the last full word. A test
    // that expects 0 should therefore check the vector's size first.
    static uint32_t Word(const std::vector<uint8_t>& b, size_t at) {
        uint32_t v = 0;
        if (at + 4 <= b.size()) memcpy(&v, b.data() + at, 4);
        return v;
    }
    // The stub's description of the last saved bitmap.
    std::string Saved() const {
        // Returns the whole line, or an empty string when no bitmap has been saved since the log
        // was cleared. Tests look for parts of it, so a missing line fails their Has checks.
        std::istringstream lines(stub_.Log());
        std::string line, found;
        while (std::getline(lines, line))
            if (line.rfind("saved ", 0) == 0) found = line;
        return found;
    }
    // Counts an entry for one module ("fltSave TGA") or, given the entry alone, for all modules.
    // The exact comparison catches a call logged with nothing after its name, and the space keeps
    // longer entry names out.
    int Count(const std::string& entry) const {
        int n = 0;
        for (const std::string& c : stub_.Calls(1))
            if (c == entry || c.rfind(entry + " ", 0) == 0) ++n;
        return n;
    }
    // Must stay declared above file_, whose initialiser calls stub_.folder(): members are built in
    // the order of their declaration.
    StubSession stub_;
    std::string file_ = stub_.folder() / "saved.out";
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Quality 77 and flags 0x44 are values that no other argument has, so a word written to the wrong
// offset shows. Bits are passed as 0, and word 8 then holds 24, the depth of the bitmap itself.
TEST_F(SaveContexts, TheContextCarriesTheCallersWordsAndTheLayersServices) {
    TestBitmap b;
    ASSERT_EQ(MakePicture(b.get(), {40, 30, 24, CO_BGR, 4, Picture::Gray, true}), 1);
    ASSERT_EQ(SaveFile(file_.c_str(), b.get(), 4, 0, 77, 0x44, nullptr, nullptr, nullptr), 1);
    const std::vector<uint8_t> c = LastContext("fltSave TGA");
    // Checked before the words because Word answers 0 past the end, and some of the checks below
    // expect 0.
    ASSERT_EQ(c.size(), 64u);
    // Addresses are compared by their low 32 bits, the width of one context word. An equal address
    // proves that the module was given the caller's own record.
    EXPECT_EQ(Word(c, 4), uint32_t(uintptr_t(b.get()))) << "the bitmap already fits: no copy";
    EXPECT_EQ(Word(c, 8), 24u);
    EXPECT_EQ(Word(c, 12), 4u);
    EXPECT_EQ(Word(c, 16), 0x44u) << "the low byte of the flags";
    EXPECT_EQ(Word(c, 20), 0u);
    EXPECT_EQ(Word(c, 28), 77u) << "the quality factor, unchanged";
    EXPECT_EQ(Word(c, 32), 0u);
    EXPECT_EQ(Word(c, 44), 1646u);
    EXPECT_EQ(Word(c, 56), 0x1000u) << "the default options' flags";
    // A null options pointer gives what InitSaveOptions gives.
    const std::string defaults = Saved().substr(Saved().find("options="));
    // Only the text from "options=" onwards is compared, so the two saves may differ in the flags
    // they pass (0x44 and 0) without disturbing the check.
    SaveOptions options;
    ASSERT_EQ(InitSaveOptions(&options, sizeof options), 1);
    ASSERT_EQ(SaveFile(file_.c_str(), b.get(), 4, 0, 77, 0, nullptr, nullptr, &options), 1);
    EXPECT_EQ(Saved().substr(Saved().find("options=")), defaults);
    EXPECT_TRUE(Has(Saved(), "w=40 h=30 bpp=24 orient=4"));
    // Flag 0x100 and above are not the module's.
    ASSERT_EQ(SaveFile(file_.c_str(), b.get(), 4, 0, 0, 0x1F04, nullptr, nullptr, nullptr), 1);
    // 0x1F04 & 0xFF is 0x04: the save succeeds and the higher bits are dropped, not refused.
    EXPECT_EQ(Word(LastContext("fltSave TGA"), 16), 0x04u);
}

// The address in word 4 tells a copy from the caller's bitmap, and the "saved" line tells what the
// copy looks like. The same bitmap serves every save, so a save that changed it would disturb the
// ones after it.
TEST_F(SaveContexts, ACopyIsMadeOnlyForWhatTheFormatCannotTake) {
    TestBitmap b;
    ASSERT_EQ(MakePicture(b.get(), {40, 30, 24, CO_BGR, 6, Picture::Gray, true}), 1);
    const uint32_t caller = uint32_t(uintptr_t(b.get()));
    // TIFF records orientation 6: the bitmap goes as it is.
    ASSERT_EQ(SaveFile(file_.c_str(), b.get(), 3, 0, 0, 0, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(Word(LastContext("fltSave TIF"), 4), caller);
    EXPECT_TRUE(Has(Saved(), "w=40 h=30 bpp=24 orient=6")) << Saved();
    // GIF does not: a copy turned to orientation 1, at the GIF default of 8 bits.
    ASSERT_EQ(SaveFile(file_.c_str(), b.get(), 2, 0, 0, 0, nullptr, nullptr, nullptr), 1);
    EXPECT_NE(Word(LastContext("fltSave GIF"), 4), caller);
    EXPECT_EQ(Word(LastContext("fltSave GIF"), 8), 8u);
    // Orientation 6 to 1 is a quarter turn, so the sides change places: 40 x 30 becomes 30 x 40.
    // Passing 0 bits lets the format choose the depth.
    EXPECT_TRUE(Has(Saved(), "w=30 h=40 bpp=8 orient=1")) << Saved();
    // Re-quantising at the same depth makes a copy too.
    b->orientation = 4;
    // Depth and orientation both suit the format here, as the TGA saves of the first test show.
    // The flag is the one reason left for a copy.
    ASSERT_EQ(SaveFile(file_.c_str(), b.get(), 4, 24, 0, SFF_REQUANTISE, nullptr, nullptr, nullptr), 1);
    EXPECT_NE(Word(LastContext("fltSave TGA"), 4), caller);
    EXPECT_TRUE(Has(Saved(), "w=40 h=30 bpp=24 orient=4"));
    // Number 16 (PostScript) is saved by the EPS module, always in 8-bit gray.
    ASSERT_EQ(SaveFile(file_.c_str(), b.get(), 16, 0, 0, 0, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(Count("fltSave EPS"), 1);
    // The format number stays 16 although the EPS module does the work, so the module can still
    // tell which format was asked for.
    EXPECT_EQ(Word(LastContext("fltSave EPS"), 12), 16u);
    EXPECT_EQ(Word(LastContext("fltSave EPS"), 8), 8u);
    EXPECT_TRUE(Has(Saved(), "saved EPS w=40 h=30 bpp=8")) << Saved();
    // Format 5 reaches the module as 20.
    ASSERT_EQ(SaveFile(file_.c_str(), b.get(), 5, 0, 0, 0, nullptr, nullptr, nullptr), 1);
    // The module is chosen by the caller's number, but the context holds the translated one.
    EXPECT_EQ(Word(LastContext("fltSave CMP"), 12), 20u);
    // A gray save: an 8-bit gray copy, and the module is told.
    ASSERT_EQ(SaveFile(file_.c_str(), b.get(), 10, 8, 0, 0, nullptr, nullptr, nullptr), 1);
    EXPECT_TRUE(Has(Saved(), "bpp=8")) << Saved();
    EXPECT_NE(Word(LastContext("fltSave CMP"), 4), caller);
    EXPECT_EQ(b->orientation, 4u) << "the caller's bitmap is left as it was";
}

// A compression output callback that accepts everything and ignores the bytes. The tests need a
// valid address to pass on and an answer that means success.
int32_t VORN_MODULE_API Output(uint32_t, const uint8_t*, uint32_t, void*) { return 1; }

// It fills no rows. Its value to the tests is its address, which must turn up unchanged in word 20
// of the context.
int32_t VORN_API NoRows(BitmapRecord*, uint8_t*, int32_t, int32_t, void*) { return 1; }

// With a row callback the record is a description, not storage, so there are no pixels to turn,
// convert or lock. Orientation 6 and the gray flag would each be a reason to convert, yet the
// module must receive the caller's record as it is.
TEST_F(SaveContexts, RowCallbackSavesConvertNothingAndLockNothing) {
    BitmapRecord described;
    ASSERT_EQ(InitBitmapHandle(&described, BITMAP_RECORD_SIZE, 64, 20, 24), 1);
    described.orientation = 6;
    ASSERT_EQ(SaveFile(file_.c_str(), &described, 4, 0, 0, SFF_GRAY, &NoRows, &described, nullptr), 1);
    const std::vector<uint8_t> c = LastContext("fltSave TGA");
    EXPECT_EQ(Word(c, 4), uint32_t(uintptr_t(&described)));
    EXPECT_EQ(Word(c, 16), uint32_t(SFF_GRAY));
    EXPECT_EQ(Word(c, 20), uint32_t(uintptr_t(&NoRows)));
    // The user pointer travels next to the callback. The record's own address is used for it, so
    // words 4 and 24 hold the same value in this save.
    EXPECT_EQ(Word(c, 24), uint32_t(uintptr_t(&described)));
    EXPECT_TRUE(Has(Saved(), "orient=6 ")) << "not turned";
    EXPECT_TRUE(Has(Saved(), "locked=0"));
    // A gray save by the format's rule (8 bits of a JPEG code) is flagged too.
    ASSERT_EQ(SaveFile(file_.c_str(), &described, 10, 8, 0, 0, &NoRows, nullptr, nullptr), 1);
    // No flag was passed. Format 10 at 8 bits makes it a gray save, and the module has to learn
    // that from the context because no converted copy shows it.
    EXPECT_EQ(Word(LastContext("fltSave CMP"), 16), uint32_t(SFF_GRAY));
    // Without a callback the bitmap's storage is locked while the module runs.
    TestBitmap b;
    ASSERT_EQ(MakePicture(b.get(), {40, 30, 24, CO_BGR, 4, Picture::Gray, true}), 1);
    ASSERT_EQ(SaveFile(file_.c_str(), b.get(), 4, 0, 0, 0, nullptr, nullptr, nullptr), 1);
    // Only storage held in a global block has a lock to take, so the locked state is checked just
    // for that kind.
    if (b->flags & BF_GLOBAL_BLOCK) {
        EXPECT_TRUE(Has(Saved(), "locked=1"));
    }
    // The lock lasts no longer than the module call: after the save the caller's bitmap must be
    // unlocked again.
    EXPECT_FALSE(b->flags & BF_LOCKED);
}

// Each refusal has its own code, so the test can tell which check answered. The order of the steps
// matters, since the bitmap's signed flag is set and cleared between them.
TEST_F(SaveContexts, RefusalsComeBeforeAnyModuleIsCalled) {
    TestBitmap b;
    ASSERT_EQ(MakePicture(b.get(), {16, 16, 16, CO_GRAY, 1, Picture::Gray, true}), 1);
    SaveOptions options;
    InitSaveOptions(&options, sizeof options);
    // One less than the 1646 that the context carries for a save with default options. The size
    // must match before anything else in the structure is used.
    options.structSize = 1645;
    EXPECT_EQ(SaveFile(file_.c_str(), b.get(), 3, 0, 0, 0, nullptr, nullptr, &options), -789);
    b->flags |= BF_SIGNED;
    EXPECT_EQ(SaveFile(file_.c_str(), b.get(), 3, 0, 0, 0, nullptr, nullptr, nullptr), -1360);
    // The entry is given without a module code, so this covers both refusals above and every
    // module at once.
    EXPECT_EQ(Count("fltSave"), 0);
    // JBIG (115), a code the engine uses: no module is shipped for it.
    b->flags &= ~uint32_t(BF_SIGNED);
    // The signed flag was cleared first. Left set, it could bring the refusal for signed samples,
    // -1360, instead of the -16 for a missing module.
    EXPECT_EQ(SaveFile(file_.c_str(), b.get(), 115, 0, 0, 4, nullptr, nullptr, nullptr), -16);
    b->flags |= BF_SIGNED;
    // The medical codes take signed samples (where no conversion needs them unsigned).
    TestBitmap s8;
    ASSERT_EQ(MakePicture(s8.get(), {16, 16, 8, 0, 1, Picture::Gray, true}), 1);
    s8->flags |= BF_SIGNED;
    EXPECT_EQ(SaveFile(file_.c_str(), s8.get(), 90, 8, 0, 0, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(Count("fltSave DIC"), 1);
    s8->flags &= ~uint32_t(BF_SIGNED);
    // The module's answer comes back unchanged.
    b->flags &= ~uint32_t(BF_SIGNED);
    // A script line names the module code, the entry and the answer to give. Entries it does not
    // name go on answering success, as later tests rely on.
    stub_.SetScript("TIF fltSave -5\n");
    EXPECT_EQ(SaveFile(file_.c_str(), b.get(), 3, 0, 0, 0, nullptr, nullptr, nullptr), -5);
}

// Size, depth and resolution all change: 2480 x 700 at 8 bits and 300 becomes 1728 x 512 at 1 bit
// and 204 x 196. The proportions are not kept, as 2480 / 700 is about 3.54 and 1728 / 512 is
// 3.375.
TEST_F(SaveContexts, FaxFormatsGetTheFaxPage) {
    TestBitmap b;
    ASSERT_EQ(MakePicture(b.get(), {2480, 700, 8, 0, 4, Picture::Gray, false}), 1);
    b->xResolution = b->yResolution = 300;
    ASSERT_EQ(SaveFile(file_.c_str(), b.get(), 69, 0, 0, 0, nullptr, nullptr, nullptr), 1);
    EXPECT_TRUE(Has(Saved(), "saved WFX w=1728 h=512 bpp=1 orient=4 order=0 xres=204 yres=196")) << Saved();
    EXPECT_EQ(Word(LastContext("fltSave WFX"), 8), 1u);
}

// One options structure serves all the saves, so what differs between the results comes from the
// format. It may replace the size asked for, leave the stamp out, take it as given or refuse it.
TEST_F(SaveContexts, StampsAsEachFormatTakesThem) {
    TestBitmap b;
    ASSERT_EQ(MakePicture(b.get(), {300, 200, 24, CO_BGR, 1, Picture::Gray, false}), 1);
    SaveOptions options;
    InitSaveOptions(&options, sizeof options);
    options.flags |= SOF_STAMP;
    options.stampWidth = options.stampHeight = 10, options.stampBits = 8;
    ASSERT_EQ(SaveFile(file_.c_str(), b.get(), 98, 0, 0, 0, nullptr, nullptr, &options), 1);
    EXPECT_TRUE(Has(Saved(), "stamp=160x120x24")) << "98 always takes 160 x 120 at 24 bits";
    // A format without stamps still saves successfully: the request is ignored and is not an
    // error.
    ASSERT_EQ(SaveFile(file_.c_str(), b.get(), 2, 0, 0, 0, nullptr, nullptr, &options), 1);
    EXPECT_TRUE(Has(Saved(), "stamp=none")) << "GIF holds no stamp";
    options.stampWidth = 80, options.stampHeight = 60;
    ASSERT_EQ(SaveFile(file_.c_str(), b.get(), 61, 0, 0, 0, nullptr, nullptr, &options), 1);
    EXPECT_TRUE(Has(Saved(), "stamp=80x60x8")) << Saved();
    ASSERT_EQ(SaveFile(file_.c_str(), b.get(), 10, 0, 0, 0, nullptr, nullptr, &options), 1);
    EXPECT_TRUE(Has(Saved(), "stamp=80x60x8"));
    // Only the stamp's depth changes from the save before, which succeeded, so the -141 is about
    // the 4 bits.
    options.stampBits = 4;
    EXPECT_EQ(SaveFile(file_.c_str(), b.get(), 10, 0, 0, 0, nullptr, nullptr, &options), -141);
}

// A 600 x 800 page is brought to 576 x 720 without keeping its proportions (0.75 becomes 0.8). The
// flags word shows which kind of conversion was chosen.
TEST_F(SaveContexts, TheFittedSaveResizesMacPages) {
    TestBitmap b;
    ASSERT_EQ(MakePicture(b.get(), {600, 800, 1, 0, 1, Picture::WhiteBlack, true}), 1);
    ASSERT_EQ(SaveFileFitted(file_.c_str(), b.get(), 51, 0, 0, nullptr), 1);
    EXPECT_TRUE(Has(Saved(), "saved MAC w=576 h=720 bpp=1")) << Saved();
    EXPECT_EQ(Word(LastContext("fltSave MAC"), 16), uint32_t(SFF_OPTIMISED));
    // A page already of the right size and depth goes through uncopied, so the fitted save costs
    // nothing extra here.
    TestBitmap fits;
    ASSERT_EQ(MakePicture(fits.get(), {576, 720, 1, 0, 1, Picture::WhiteBlack, true}), 1);
    ASSERT_EQ(SaveFileFitted(file_.c_str(), fits.get(), 51, 0, 0, nullptr), 1);
    EXPECT_EQ(Word(LastContext("fltSave MAC"), 4), uint32_t(uintptr_t(fits.get())));
    // A change to 1 bit re-quantises.
    TestBitmap gray;
    // The size fits and only the depth differs, which separates the flag for a change of depth
    // from the one for a change of size above.
    ASSERT_EQ(MakePicture(gray.get(), {576, 720, 8, 0, 1, Picture::Gray, false}), 1);
    ASSERT_EQ(SaveFileFitted(file_.c_str(), gray.get(), 51, 0, 0, nullptr), 1);
    EXPECT_EQ(Word(LastContext("fltSave MAC"), 16), uint32_t(SFF_REQUANTISE));
    EXPECT_TRUE(Has(Saved(), "bpp=1"));
    EXPECT_EQ(SaveFileFitted(nullptr, gray.get(), 51, 0, 0, nullptr), -13);
}

// The table pairs compression codes with the module that must receive them. The arguments 7 and 9,
// 120 and 80, 200 and 100 differ within each pair, so two swapped words would be noticed.
TEST_F(SaveContexts, StripStreamsGoToTheModuleOfTheirCompression) {
    const struct {
        uint32_t code;
        const char* module;
    } cases[] = {{1, "TIF"},     {4, "TIF"},     {65537, "TIF"}, {50001, "TIF"},
                 {34661, "TIF"}, {50000, "PCX"}, {50005, "GIF"}, {50006, "BMP"}};
    const RGBQUAD palette[2] = {{0, 0, 0, 0}, {255, 255, 255, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // Cleared on every pass because several codes share the TIF module, and the count of 1
        // below is for this pass alone.
        stub_.ClearLog();
        SaveDataHandle h = nullptr;
        ASSERT_EQ(StartSaveData(&h, file_.c_str(), c.code, 7, 9, 120, 80, 1, palette, 2, 200, 100, 1, nullptr), 1);
        const std::vector<uint8_t> start = LastContext(std::string("fltStartSaveData ") + c.module);
        ASSERT_EQ(start.size(), 64u);
        EXPECT_EQ(Word(start, 4), c.code);
        EXPECT_EQ(Word(start, 8), 7u);
        EXPECT_EQ(Word(start, 12), 9u);
        EXPECT_EQ(Word(start, 16), 120u);
        EXPECT_EQ(Word(start, 20), 80u);
        EXPECT_EQ(Word(start, 28), uint32_t(uintptr_t(palette)));
        EXPECT_EQ(Word(start, 36), 1u);
        EXPECT_EQ(Word(start, 40), 1646u);
        // The handle is the address of the layer's own context, so fields that the module's words
        // do not show can be read through it. It is valid only until StopSaveData.
        const SaveDataContext* context = reinterpret_cast<const SaveDataContext*>(h);
        EXPECT_EQ(context->filterIndex, uint32_t(FilterCodeToIndex(c.module)));
        EXPECT_EQ(context->xResolution, 200u);
        EXPECT_EQ(context->fileBlock, GetFileThreadBlock());
        EXPECT_EQ(SaveData(h, nullptr, 0), 1);
        EXPECT_EQ(Count(std::string("fltSaveData ") + c.module), 1) << "a count of 0 still reaches the module";
        EXPECT_EQ(StopSaveData(h), 1);
    }
}

// Follows one handle variable through a failed start, a successful one, a failing write and a
// failing stop, with the count of live streams as the measure of what is still held.
TEST_F(SaveContexts, StreamAnswersAndTheHandlesLife) {
    // A marker value: a failed start must not write to the caller's handle, so 0x55 has to be
    // there afterwards.
    SaveDataHandle h = reinterpret_cast<SaveDataHandle>(intptr_t(0x55));
    stub_.SetScript("TIF fltStartSaveData -9\n");
    EXPECT_EQ(StartSaveData(&h, file_.c_str(), 4, 1, 1, 8, 8, 1, nullptr, 0, 200, 200, 0, nullptr), -9);
    EXPECT_EQ(h, reinterpret_cast<SaveDataHandle>(intptr_t(0x55)));
    EXPECT_EQ(LiveSaveDataStreams(), 0u);
    // The new script replaces the old one, so the start is no longer named and succeeds. The two
    // failures then come from the write and the stop.
    stub_.SetScript("TIF fltSaveData -4\nTIF fltStopSaveData -5\n");
    ASSERT_EQ(StartSaveData(&h, file_.c_str(), 4, 1, 1, 8, 8, 1, nullptr, 0, 200, 200, 0, nullptr), 1);
    const uint8_t bytes[3] = {1, 2, 3};
    EXPECT_EQ(SaveData(h, bytes, 3), -4);
    EXPECT_EQ(StopSaveData(h), -5) << "the module's answer";
    EXPECT_EQ(LiveSaveDataStreams(), 0u) << "released all the same";
    // The variable still holds the old address, since StopSaveData takes the handle by value. The
    // dead handle is recognised and refused without a second call to the module, as the count of 1
    // confirms.
    EXPECT_EQ(StopSaveData(h), -13);
    EXPECT_EQ(Count("fltStopSaveData"), 1);
}

// The compress calls take no handle from the caller: the stream is kept in the thread's block,
// passed to the module by each call and cleared at the end.
TEST_F(SaveContexts, CompressedStreamHandles) {
    BitmapRecord described;
    ASSERT_EQ(InitBitmapHandle(&described, BITMAP_RECORD_SIZE, 40, 20, 24), 1);
    // 40 pixels of 3 bytes in 16 lines make 1920 bytes, the same figure that is given to
    // StartCompressBuffer below.
    std::vector<uint8_t> buffer(1024), rows(40 * 3 * 16);
    const CompressOutputCallback out = &Output;
    // Without a stream the module gets no handle.
    EXPECT_EQ(CompressBuffer(rows.data()), 1);
    EXPECT_EQ(Word(LastContext("fltCompressBuffer CMP"), 0), uint32_t(uintptr_t(rows.data())));
    EXPECT_EQ(Word(LastContext("fltCompressBuffer CMP"), 8), 0u);
    EXPECT_EQ(EndCompressBuffer(), 1);
    EXPECT_EQ(Count("fltEndCompressBuffer CMP"), 1);
    EXPECT_EQ(Word(LastContext("fltEndCompressBuffer CMP"), 0), 0u);
    // Both calls above reached the module without a start, so its use count must not have gone up
    // or down on their account.
    EXPECT_EQ(FilterByCode("CMP")->useCount, 0u) << "nothing held by a stream that never ran";
    // A failing start leaves the thread's handle as it was.
    stub_.SetScript("CMP fltStartCompressBuffer -27\n");
    EXPECT_EQ(StartCompressBuffer(&described, out, 1920, 1024, buffer.data(), 3, 40, nullptr, nullptr), -27);
    EXPECT_EQ(GetFileThreadBlock()->compressStream, 0u);
    // Replacing the script also removes the failing start, so this stream opens and only its end
    // reports an error.
    stub_.SetScript("CMP fltEndCompressBuffer -5\n");
    ASSERT_EQ(StartCompressBuffer(&described, out, 1920, 1024, buffer.data(), 3, 40, &described, nullptr), 1);
    const std::vector<uint8_t> start = LastContext("fltStartCompressBuffer CMP");
    EXPECT_EQ(Word(start, 0), uint32_t(uintptr_t(&described)));
    EXPECT_EQ(Word(start, 8), 1920u);
    EXPECT_EQ(Word(start, 20), 3u);
    EXPECT_EQ(Word(start, 24), 40u);
    EXPECT_EQ(Word(start, 28), uint32_t(uintptr_t(&described)));
    EXPECT_EQ(Word(start, 32), 1646u);
    // The stub's handle as the start stored it. The next two calls must show it in their contexts
    // although the test never passes it.
    EXPECT_EQ(GetFileThreadBlock()->compressStream, 0x5157u);
    EXPECT_EQ(CompressBuffer(rows.data()), 1);
    EXPECT_EQ(Word(LastContext("fltCompressBuffer CMP"), 8), 0x5157u);
    EXPECT_EQ(EndCompressBuffer(), -5);
    EXPECT_EQ(Word(LastContext("fltEndCompressBuffer CMP"), 0), 0x5157u);
    EXPECT_EQ(GetFileThreadBlock()->compressStream, 0u) << "cleared whatever the module answers";
    stub_.SetScript("");
    // A new stream can start after an end that failed, because nothing of the old one is left in
    // the thread's block.
    EXPECT_EQ(StartCompressBuffer(&described, out, 1920, 1024, buffer.data(), 3, 40, nullptr, nullptr), 1);
    EXPECT_EQ(EndCompressBuffer(), 1);
}

// This folder holds no JBG and no VMB module: the preload fixes the first
// four of its list that load (FAX, CMP, TIF and then BMP) and caches PCX.
TEST_F(SaveContexts, APreloadCodeWithoutItsModuleLetsTheNextBecomeFixed) {
    // The order of the list decides: a code whose module cannot be loaded uses up none of the four
    // fixed places, which is how BMP comes to be fixed here.
    ApplyPreloadList();
    for (const char* code : {"FAX", "CMP", "TIF", "BMP"}) {
        EXPECT_NE(FilterByCode(code)->module, nullptr) << code;
        EXPECT_EQ(FilterByCode(code)->fixed, 1u) << code;
    }
    for (const char* code : {"JBG", "VMB"}) EXPECT_EQ(FilterByCode(code)->module, nullptr) << code;
    EXPECT_NE(FilterByCode("PCX")->module, nullptr);
    // PCX is loaded but neither fixed nor in use, which makes it a cache entry rather than a
    // permanent module.
    EXPECT_EQ(FilterByCode("PCX")->fixed, 0u);
    EXPECT_EQ(FilterByCode("PCX")->useCount, 0u);
    const FilterCacheView view = InspectFilterCache();
    // Five modules are loaded and the count is 1: fixed modules are not part of the cache or its
    // chain.
    EXPECT_EQ(view.count, 1u);
    ASSERT_EQ(view.chainLength, 1u);
    EXPECT_STREQ(FilterByIndex(view.chain[0])->code, "PCX");
}

}  // namespace
