// The filter-module manager, shown with copies of the stub module.
#include "support.h"
#include "tests/support/known_gaps.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace vorn::fileio;
using namespace vorn::fileio::test;

namespace {

// The array repeats the table's order, so a code's position must equal its index: FAX is 0 and
// DJV, the last of 82, is 81. The bad strings are pieces of the codes joined by commas. In
// "FAX,CMP", a plain substring search would find "AX," at offset 1, "X,C" at 2 and ",CM" at 3.
// Lower-case "fax" must miss as well.
TEST(FilterCodes, EveryCodeHasItsIndexAndStraddlingTextHasNone) {
    const char* codes[] = {"FAX", "CMP", "TIF", "TGA", "BMP", "PCX", "CAL", "GIF", "PNG", "WMF", "EPS", "PSD",
                           "MAC", "IMG", "MSP", "WPG", "RAS", "PCT", "WFX", "ICA", "PCD", "VMA", "VMB", "AVI",
                           "FPX", "DIC", "AWD", "PNM", "CUT", "XPM", "XBM", "IFF", "XWD", "CLP", "DXF", "JBG",
                           "ANI", "ITG", "MPG", "FLC", "CGM", "DRW", "PLT", "DGN", "RTF", "HTM", "SGI", "VEC",
                           "TXT", "DWG", "DWF", "PDF", "WRD", "RAW", "SVG", "J2K", "MRC", "GBR", "NTF", "CMW",
                           "WMP", "PTK", "SCT", "PCL", "AFP", "SHP", "SMP", "VPG", "CMX", "KDC", "DCS", "PSP",
                           "TFX", "ECW", "DCR", "FIT", "CRW", "CIN", "SFF", "SID", "WMZ", "DJV"};
    // A length mismatch must stop the test here, since the loop below indexes the array up to
    // kFilterCount.
    ASSERT_EQ(sizeof codes / sizeof *codes, size_t(kFilterCount));
    for (int i = 0; i < kFilterCount; ++i) EXPECT_EQ(FilterCodeToIndex(codes[i]), i) << codes[i];
    for (const char* bad : {"AX,", "X,C", ",CM", "P,T", "ZZZ", "fax", ""}) EXPECT_EQ(FilterCodeToIndex(bad), -1) << bad;
}

TEST(FilterCodes, ModuleFileNames) {
    // The longest name expected here takes 12 characters and a terminator, 13 of the 16 bytes. The
    // prefix is not the same for each code: DIC gets VX, TIF and DJV get VF.
    char name[16];
    FilterModuleName(FilterByCode("DIC"), name);
    EXPECT_STREQ(name, "VXDIC14S.DLL");
    FilterModuleName(FilterByCode("TIF"), name);
    EXPECT_STREQ(name, "VFTIF14S.DLL");
    FilterModuleName(FilterByCode("DJV"), name);
    EXPECT_STREQ(name, "VFDJV14S.DLL");
    EXPECT_EQ(FilterModuleFolder(), ExeFolder()) << "modules come from the test program's folder";
}

// Each test starts from a rebuilt table with nothing loaded and no preload.
class FilterCache : public ::testing::Test {
protected:
    // The table is reset before the log is cleared, so detaches of modules left from earlier work
    // do not show up in this test's log.
    void SetUp() override {
        ResetFilterTable();
        stub_.ClearLog();
    }
    // The limit is global and outlives the fixture, and one test sets it to zero, so it is put
    // back for whatever runs next.
    void TearDown() override {
        SetFilterCacheLimit(kFilterCacheLimit);
        ResetFilterTable();
    }
    // Reads the entry without acquiring it, so a check changes neither the use count nor the order
    // of the chain.
    static bool Loaded(const char* code) { return FilterByCode(code)->module != nullptr; }
    // Leaves the module loaded but idle, at the head of the chain. A failed ASSERT returns from
    // this helper only, not from the calling test, and skips the release, so nothing is released
    // that was not acquired.
    static void Use(const char* code) {
        ASSERT_EQ(AcquireFilter(FilterByCode(code)), 1u) << code;
        ReleaseFilter(1, FilterByCode(code));
    }
    // Codes from the head, most recently used first. The view is a snapshot, so call this again
    // after each change.
    std::vector<std::string> Chain() const {
        std::vector<std::string> codes;
        const FilterCacheView v = InspectFilterCache();
        for (uint32_t i = 0; i < v.chainLength; ++i) codes.emplace_back(FilterByIndex(v.chain[i])->code);
        return codes;
    }
    // Counts log lines that equal "attach CODE" exactly; each match adds 1.
    int Attaches(const char* code) const {
        int n = 0;
        for (const auto& call : stub_.Calls()) n += call == std::string("attach ") + code;
        return n;
    }
    // As a member it is constructed before SetUp and destroyed after TearDown, so it spans the
    // table resets in both.
    StubSession stub_;
};

// Two more than the ten modules the cache keeps, in the order of use the tests rely on: using all
// of them pushes out TGA and CAL and leaves WMF the oldest. The GIF and CMP modules of the stream
// test must stay out of this list.
const char* const kTwelve[] = {"TGA", "CAL", "WMF", "EPS", "PSD", "MAC", "IMG", "MSP", "WPG", "RAS", "PCT", "WFX"};

TEST_F(FilterCache, TwelveModulesLeaveTheTenMostRecentLoaded) {
    for (const char* code : kTwelve) Use(code);
    EXPECT_FALSE(Loaded("TGA"));
    EXPECT_FALSE(Loaded("CAL"));
    for (int i = 2; i < 12; ++i) EXPECT_TRUE(Loaded(kTwelve[i])) << kTwelve[i];
    EXPECT_EQ(InspectFilterCache().count, 10u);
    // Only the set of codes matters here: both sides are sorted before they are compared, and the
    // two ends of the chain are checked separately below.
    const std::vector<std::string> expected = {"WFX", "PCT", "RAS", "WPG", "MSP", "MAC", "PSD", "EPS", "WMF", "IMG"};
    std::vector<std::string> chain = Chain();
    std::sort(chain.begin(), chain.end());
    std::vector<std::string> sorted = expected;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(chain, sorted);
    EXPECT_EQ(Chain().front(), "WFX");
    EXPECT_EQ(Chain().back(), "WMF");
    // The libraries themselves were freed: the stub saw its detach.
    const std::string log = stub_.Log();
    EXPECT_NE(log.find("detach TGA"), std::string::npos);
    EXPECT_NE(log.find("detach CAL"), std::string::npos);
    // WMF is the oldest survivor, so the absence of its detach shows that trimming stopped at ten.
    EXPECT_EQ(log.find("detach WMF"), std::string::npos);
}

// TGA is the oldest module but held, so the two unloads that twelve modules call for fall on CAL
// and WMF, the next oldest. The held module still counts towards the ten: TGA and the nine from
// EPS to WFX.
TEST_F(FilterCache, AModuleInUseIsPassedOverUntilIdle) {
    FilterEntry* held = FilterByCode("TGA");
    ASSERT_EQ(AcquireFilter(held), 1u);
    for (int i = 1; i < 12; ++i) Use(kTwelve[i]);
    EXPECT_TRUE(Loaded("TGA")) << "in use: never unloaded";
    EXPECT_EQ(InspectFilterCache().count, 10u);
    EXPECT_FALSE(Loaded("CAL"));
    EXPECT_FALSE(Loaded("WMF"));
    ReleaseFilter(1, held);
    EXPECT_TRUE(Loaded("TGA")) << "release alone does not trim";
    // Releasing TGA did not renew its place in the chain. It is still the oldest, so ICA, the
    // eleventh module, pushes it out.
    Use("ICA");  // the next load trims the idle oldest
    EXPECT_FALSE(Loaded("TGA"));
    EXPECT_EQ(InspectFilterCache().count, 10u);
}

TEST_F(FilterCache, ReacquiringACachedModuleMovesItToTheHeadWithoutALoad) {
    Use("TGA");
    Use("CAL");
    Use("WMF");
    EXPECT_EQ(Chain(), (std::vector<std::string>{"WMF", "CAL", "TGA"}));
    Use("TGA");
    EXPECT_EQ(Chain(), (std::vector<std::string>{"TGA", "WMF", "CAL"}));
    // SetUp emptied the log, so a single attach proves that the second use was served from the
    // cache and not by unloading and loading again.
    EXPECT_EQ(Attaches("TGA"), 1);
    EXPECT_EQ(InspectFilterCache().count, 3u);
}

TEST_F(FilterCache, CacheLimitZeroLoadsNothingOnDemand) {
    // Loaded while the limit still allows it. The later acquire can only succeed if lowering the
    // limit to zero left this module in place, since nothing can be loaded on demand by then.
    Use("TGA");
    SetFilterCacheLimit(0);
    EXPECT_EQ(AcquireFilter(FilterByCode("CAL")), 0u);
    EXPECT_FALSE(Loaded("CAL"));
    EXPECT_EQ(AcquireFilter(FilterByCode("TGA")), 1u) << "a loaded module is still served";
    ReleaseFilter(1, FilterByCode("TGA"));
}

// Our modules describe, load and save files (loading is tested in
// test_fileio_load, saving in tests/modules): a save without a context is
// refused.
TEST_F(FilterCache, OurModulesRefuseASaveWithoutContext) {
    for (const char* code : {"TIF", "BMP", "PCX", "GIF", "PNG", "CMP", "FAX"}) {
        SCOPED_TRACE(code);
        FilterEntry* entry = FilterByCode(code);
        ASSERT_NE(entry, nullptr);
        // The value tells who refused: a missing module or entry point gives -16, so -13 has to
        // come from the module's own save function.
        EXPECT_EQ(CallFilter(entry, FLT_SAVE, nullptr), -13);
        EXPECT_NE(entry->procs[FLT_INFO], nullptr);  // the module itself was found and loaded
        EXPECT_NE(entry->procs[FLT_LOAD], nullptr);
    }
}

TEST_F(FilterCache, MissingModuleOrEntryPointGivesFeatureNotAvailable) {
    FilterEntry* none = FilterByCode("SGI");  // no such file beside the program
    EXPECT_EQ(AcquireFilter(none), 0u);
    EXPECT_EQ(CallFilter(none, FLT_INFO, nullptr), -16);
    // A failed load must not take up a place in the cache.
    EXPECT_EQ(InspectFilterCache().count, 0u);
    FilterEntry* stub = FilterByCode("TGA");  // the stub has no fltLoad
    EXPECT_EQ(CallFilter(stub, FLT_LOAD, nullptr), -16);
    // The module was loaded and acquired before the entry point proved missing. A use left behind
    // on that path would keep it from ever being trimmed.
    EXPECT_EQ(stub->useCount, 0u) << "released after the missing entry point";
    EXPECT_NE(stub->procs[FLT_INFO], nullptr);
    EXPECT_NE(stub->procs[FLT_FREE_DATA], nullptr);
    // The entry point table is filled from what the module offers, and a null slot marks a
    // function it lacks.
    EXPECT_EQ(stub->procs[FLT_GET_TAG], nullptr);
    // A script line gives the code, the function and the result to return; the log writes the
    // function first, as in "fltSave TGA".
    stub_.SetScript("TGA fltSave 42\n");
    EXPECT_EQ(CallFilter(stub, FLT_SAVE, nullptr), 42) << "the module's result passes through";
    const auto calls = stub_.Calls(2);
    EXPECT_NE(std::find(calls.begin(), calls.end(), "fltSave TGA"), calls.end());
}

// A module whose stream runs keeps its state: the cache and the preload
// list leave it loaded between the stream's calls, whatever else is used
// meanwhile, and let it go once the stream has ended.
int32_t VORN_MODULE_API CountOutput(uint32_t, const uint8_t*, uint32_t count, void* user) {
    *static_cast<uint32_t*>(user) += count;
    // The data is dropped; only the running byte total reaches the caller, through the user
    // pointer.
    return 1;
}

TEST_F(FilterCache, AModuleStaysLoadedWhileItsStreamRuns) {
    const uint32_t width = 40, height = 30;
    // One byte per pixel, 1200 bytes in all. The save stream gets them in two halves of 600 bytes,
    // 15 rows each, so that other modules can be used in between.
    std::vector<uint8_t> rows(width * height);
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = uint8_t(i * 7);
    std::vector<RGBQUAD> gray(256);
    for (int i = 0; i < 256; ++i) gray[i] = {uint8_t(i), uint8_t(i), uint8_t(i), 0};
    const size_t half = rows.size() / 2;
    for (int preload = 0; preload < 2; ++preload) {
        SCOPED_TRACE(preload ? "preload list applied" : "twelve other modules used");
        // Each pass needs a fresh table, because the preload list is applied only once per table
        // and GIF must be loaded anew by the stream itself.
        ResetFilterTable();
        const std::string file = ExeFolder() + "stream_held.gif";
        DeleteFileA(file.c_str());
        SaveDataHandle h = nullptr;
        ASSERT_EQ(
            StartSaveData(&h, file.c_str(), 50005, 1, 1, width, height, 8, gray.data(), 256, 200, 200, 0, nullptr), 1);
        EXPECT_EQ(SaveData(h, rows.data(), uint32_t(half)), 1);
        if (preload)
            ApplyPreloadList();
        else
            for (const char* code : kTwelve) Use(code);
        // An idle GIF module would be gone in both passes: twelve later modules exceed the limit
        // of ten, and the preload unloads idle modules that are not on its list.
        EXPECT_TRUE(Loaded("GIF"));
        EXPECT_EQ(SaveData(h, rows.data() + half, uint32_t(rows.size() - half)), 1);
        EXPECT_EQ(StopSaveData(h), 1);
        EXPECT_TRUE(DeleteFileA(file.c_str())) << "the file is closed";
    }
    // The compressed stream's module, before the preload list fixes it.
    ResetFilterTable();
    // The record only describes the image; the pixels are passed to CompressBuffer straight from
    // the rows.
    BitmapRecord image;
    ASSERT_EQ(InitBitmapHandle(&image, BITMAP_RECORD_SIZE, int32_t(width), int32_t(height), 8), 1);
    image.colorOrder = CO_GRAY;
    std::vector<uint8_t> out(4096);
    uint32_t bytes = 0;
    ASSERT_EQ(
        StartCompressBuffer(&image, &CountOutput, width * 16, uint32_t(out.size()), out.data(), 1, 0, &bytes, nullptr),
        1);
    EXPECT_EQ(CompressBuffer(rows.data()), 1);
    for (const char* code : kTwelve) Use(code);
    EXPECT_TRUE(Loaded("CMP"));
    // Each call takes 16 rows of 40 bytes, so this one starts at byte 640, row 16, with the last
    // 14 of the 30 rows left.
    EXPECT_EQ(CompressBuffer(rows.data() + width * 16), 1);
    EXPECT_EQ(EndCompressBuffer(), 1);
    EXPECT_GT(bytes, 100u);
    // Ended streams hold nothing: the cache may let the modules go.
    for (const char* code : kTwelve) Use(code);
    // Twelve other modules have been used since the stream ended, so an idle CMP is no longer
    // among the ten most recent.
    EXPECT_FALSE(Loaded("CMP"));
}

TEST_F(FilterCache, PreloadFixesFourAndCachesTheRest) {
    Use("TGA");  // an idle module outside the list is unloaded by the preload
    ApplyPreloadList();
    for (const char* code : {"FAX", "CMP", "TIF", "JBG"}) {
        EXPECT_TRUE(Loaded(code)) << code;
        EXPECT_EQ(FilterByCode(code)->fixed, 1u) << code;
    }
    for (const char* code : {"VMB", "BMP", "PCX"}) {
        EXPECT_TRUE(Loaded(code)) << code;
        EXPECT_EQ(FilterByCode(code)->fixed, 0u) << code;
        EXPECT_EQ(FilterByCode(code)->useCount, 0u) << code;
    }
    EXPECT_FALSE(Loaded("TGA"));
    // Only VMB, BMP and PCX count. The four fixed modules stand outside both the count and the
    // chain, so they take no places from the ten.
    EXPECT_EQ(InspectFilterCache().count, 3u);
    EXPECT_EQ(Chain(), (std::vector<std::string>{"PCX", "BMP", "VMB"}));
    ApplyPreloadList();  // once per table
    EXPECT_EQ(InspectFilterCache().count, 3u);
    // Fixed modules stay loaded through any amount of trimming.
    for (const char* code : kTwelve) Use(code);
    for (const char* code : {"FAX", "CMP", "TIF", "JBG"}) EXPECT_TRUE(Loaded(code)) << code;
}

TEST_F(FilterCache, ModulesAreNotLoadedFromTheCurrentDirectory) {
    TempFolder planted;
    // SGI has no module beside the program, so an acquire could succeed only by picking up this
    // copy from the current directory.
    ASSERT_TRUE(CopyFileA((ExeFolder() + "stubmodule.dll").c_str(), (planted / "VFSGI14S.DLL").c_str(), FALSE));
    char previous[MAX_PATH];
    GetCurrentDirectoryA(MAX_PATH, previous);
    ASSERT_TRUE(SetCurrentDirectoryA(planted.path().c_str()));
    const uint32_t plantedLoad = AcquireFilter(FilterByCode("SGI"));
    const uint32_t ownLoad = AcquireFilter(FilterByCode("TGA"));
    // Restored before any result is checked, so that a failure cannot leave later tests in the
    // planted folder.
    SetCurrentDirectoryA(previous);
    EXPECT_EQ(plantedLoad, 0u) << "a module in the current directory is never used";
    EXPECT_EQ(ownLoad, 1u) << "the own folder is used whatever the current directory";
    ReleaseFilter(1, FilterByCode("TGA"));
    // The temporary folder is destroyed when this body ends, before TearDown runs, so the reset
    // there would come too late; Windows does not delete a DLL file that is still loaded.
    ResetFilterTable();  // frees the modules before the folder goes
}

// The component installed in a folder whose name the ANSI code page cannot
// spell (Cyrillic letters under a Western code page): its format modules and
// the strip codec are found there all the same. The program runs a copy of
// itself, with the modules it needs, from such a folder.
TEST(ModuleFolder, ModulesAreFoundInAFolderTheCodePageCannotSpell) {
    static const char kChild[] = "VORN_WIDE_FOLDER_CHILD";
    // With no buffer the call returns the size needed, which is non-zero only if the variable
    // exists. The copy takes this branch and returns, so it never starts a further copy.
    if (GetEnvironmentVariableA(kChild, nullptr, 0)) {
        EXPECT_EQ(AcquireFilter(FilterByCode("BMP")), 1u) << "the BMP module";
        ReleaseFilter(1, FilterByCode("BMP"));
        BitmapRecord b;
        ASSERT_EQ(InitBitmapHandle(&b, 164, 40, 40, 24), 1);
        EXPECT_EQ(AllocateBitmap(&b, BMT_SUPER_COMPRESSED), 1) << "the 24-bit strip codec";
        FreeBitmap(&b);
        return;
    }
    WCHAR temp[MAX_PATH];
    ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
    const std::wstring folder =
        std::wstring(temp) + L"vorn_\u0416\u0438\u0442\u044c_" + std::to_wstring(GetCurrentProcessId()) + L"\\";
    BOOL lossy = FALSE;
    char ansi[MAX_PATH];
    // Without the no-best-fit flag, Windows could swap a letter for a similar one and not report
    // it. The test means something only if the conversion really loses characters.
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, folder.c_str(), -1, ansi, MAX_PATH, nullptr, &lossy);
    ASSERT_TRUE(lossy) << "the code page spells the folder: nothing is shown";
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    WCHAR self[MAX_PATH];
    ASSERT_NE(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    std::wstring own(self);
    // Keeps the trailing backslash, so module names can be appended directly.
    own.resize(own.rfind(L'\\') + 1);
    const std::wstring program = folder + L"test_fileio.exe";
    std::vector<std::wstring> copies = {program};
    ASSERT_TRUE(CopyFileW(self, program.c_str(), FALSE));
    for (const wchar_t* module : {L"VFBMP14S.DLL", L"DUZEZ14I.DLL"}) {
        copies.push_back(folder + module);
        ASSERT_TRUE(CopyFileW((own + module).c_str(), copies.back().c_str(), FALSE)) << GetLastError();
    }
    // The child inherits this environment because CreateProcessW gets no block of its own. The
    // variable is removed right after the start, so this process does not take itself for the
    // child later.
    SetEnvironmentVariableA(kChild, "1");
    // The quotes keep a path with spaces in one piece, and the filter limits the child to this one
    // test. CreateProcessW may write to the command line, hence the mutable string.
    std::wstring command =
        L"\"" + program + L"\" --gtest_filter=ModuleFolder.ModulesAreFoundInAFolderTheCodePageCannotSpell";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child = {};
    const BOOL started = CreateProcessW(program.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr,
                                        folder.c_str(), &startup, &child);
    SetEnvironmentVariableA(kChild, nullptr);
    // Stays 1, a failure, unless the child ran and reported its own exit code.
    DWORD code = 1;
    if (started) {
        // The copies cannot be deleted while the child is running from them.
        WaitForSingleObject(child.hProcess, INFINITE);
        GetExitCodeProcess(child.hProcess, &code);
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
    }
    // Clean-up comes before the final checks, as a failing ASSERT would leave the function. The
    // files go first because RemoveDirectoryW only removes an empty folder.
    for (const auto& copy : copies) DeleteFileW(copy.c_str());
    RemoveDirectoryW(folder.c_str());
    ASSERT_TRUE(started) << GetLastError();
    EXPECT_EQ(code, 0u) << "the copy's checks failed (its output is above)";
}

}  // namespace
