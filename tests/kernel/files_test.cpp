#include "test_util.h"

#include <cstring>

namespace {

std::string TempPath(const char* leaf) { return TempDir() + leaf; }

int32_t VORN_API FakeOpen(const char*, uint32_t, uint32_t, void* user) {
    return static_cast<int32_t>(reinterpret_cast<intptr_t>(user));
}

}  // namespace

TEST(DefaultFileRoutines, CreateWriteSeekReadTruncate) {
    const std::string path = TempPath("vorn_default_routines.bin");
    int32_t h = DefaultFileOpen(path.c_str(), 0x102, 0x180, nullptr);
    ASSERT_NE(h, -1);
    // Shared for reading and writing: a second opener gets in.
    int32_t second = DefaultFileOpen(path.c_str(), 0x2, 0x180, nullptr);
    EXPECT_NE(second, -1);
    if (second != -1) DefaultFileClose(second, nullptr);

    const char data[] = "0123456789";
    EXPECT_EQ(DefaultFileWrite(h, data, 10, nullptr), 10);
    EXPECT_EQ(DefaultFileSeek(h, -4, 2, nullptr), 6u);
    EXPECT_EQ(DefaultFileWrite(h, nullptr, 0, nullptr), 0);  // truncates at 6
    EXPECT_EQ(DefaultFileSeek(h, 0, 2, nullptr), 6u);
    EXPECT_EQ(DefaultFileSeek(h, 2, 0, nullptr), 2u);
    EXPECT_EQ(DefaultFileSeek(h, 1, 1, nullptr), 3u);
    char got[16] = {};
    EXPECT_EQ(DefaultFileRead(h, got, 16, nullptr), 3);
    EXPECT_STREQ(got, "345");
    EXPECT_EQ(DefaultFileRead(h, got, 16, nullptr), 0);  // end of file
    EXPECT_EQ(DefaultFileRead(h, nullptr, 1, nullptr), -1);
    EXPECT_EQ(DefaultFileWrite(h, nullptr, 1, nullptr), -1);
    EXPECT_EQ(DefaultFileClose(h, nullptr), 0);

    EXPECT_EQ(DefaultFileOpen(nullptr, 0, 0, nullptr), -1);
    // 0x200 truncates an existing file; neither flag needs an existing file.
    h = DefaultFileOpen(path.c_str(), 0x201, 0, nullptr);
    ASSERT_NE(h, -1);
    EXPECT_EQ(DefaultFileSeek(h, 0, 2, nullptr), 0u);
    DefaultFileClose(h, nullptr);
    EXPECT_EQ(DeleteFileByName(path.c_str()), 0);
    EXPECT_EQ(DefaultFileOpen(path.c_str(), 0, 0, nullptr), -1);
    EXPECT_EQ(DeleteFileByName(path.c_str()), -1);
    EXPECT_EQ(DeleteFileByName(nullptr), -1);
}

// A handle that names no open file is refused by close: the none handle of
// a failed open, the system's own-process and own-thread handles, and a
// handle closed already.
TEST(DefaultFileRoutines, CloseRefusesHandlesOfNoFile) {
    const int32_t failed = DefaultFileOpen(TempPath("vorn_missing_dir\\x.bin").c_str(), 0, 0, nullptr);
    ASSERT_EQ(failed, -1);
    for (int32_t handle : {failed, -2}) {
        SCOPED_TRACE(handle);
        EXPECT_EQ(DefaultFileClose(handle, nullptr), -1);
        EXPECT_EQ(DefaultFileRead(handle, nullptr, 0, nullptr), -1);
        char byte = 0;
        EXPECT_EQ(DefaultFileRead(handle, &byte, 1, nullptr), -1);
        EXPECT_EQ(DefaultFileWrite(handle, &byte, 1, nullptr), -1);
        EXPECT_EQ(DefaultFileWrite(handle, nullptr, 0, nullptr), -1);
        EXPECT_EQ(DefaultFileSeek(handle, 0, 0, nullptr), 0xFFFFFFFFu);
    }
    const std::string path = TempPath("vorn_closed_twice.bin");
    const int32_t h = DefaultFileOpen(path.c_str(), 0x102, 0, nullptr);
    ASSERT_NE(h, -1);
    EXPECT_EQ(DefaultFileClose(h, nullptr), 0);
    EXPECT_EQ(DefaultFileClose(h, nullptr), -1);
    EXPECT_EQ(DeleteFileByName(path.c_str()), 0);
}

// TruncateFileAt ends a file at the size asked or answers -1 with the file
// as it was: sizes the 32-bit file routines cannot reach (2 GB and more, up
// to 2^32 - 1, which a failed positioning also answers) cut nothing.
TEST(TruncateFileAt, EndsTheFileAtTheSizeOrLeavesIt) {
    const std::string path = TempPath("vorn_truncate_at.bin");
    const int32_t h = DefaultFileOpen(path.c_str(), 0x102, 0, nullptr);
    ASSERT_NE(h, -1);
    std::vector<uint8_t> data(100, 0x5A);
    ASSERT_EQ(DefaultFileWrite(h, data.data(), 100, nullptr), 100);
    auto fileBytes = [&] {
        LARGE_INTEGER n{};
        EXPECT_TRUE(GetFileSizeEx(reinterpret_cast<HANDLE>(static_cast<intptr_t>(h)), &n));
        return n.QuadPart;
    };
    for (uint32_t size : {0xFFFFFFFFu, 0xFFFFFFFEu, 0x80000000u}) {
        SCOPED_TRACE(size);
        ASSERT_EQ(DefaultFileSeek(h, 40, 0, nullptr), 40u);
        EXPECT_EQ(TruncateFileAt(h, size), -1);
        EXPECT_EQ(fileBytes(), 100);
    }
    EXPECT_EQ(TruncateFileAt(h, 60), 0);
    EXPECT_EQ(fileBytes(), 60);
    EXPECT_EQ(TruncateFileAt(h, 0), 0);
    EXPECT_EQ(fileBytes(), 0);
    EXPECT_EQ(TruncateFileAt(-1, 10), -1);
    EXPECT_EQ(DefaultFileClose(h, nullptr), 0);
    EXPECT_EQ(DeleteFileByName(path.c_str()), 0);
}

TEST(RoutedFiles, GoThroughTheThreadsDefaultRoutines) {
    const std::string path = TempPath("vorn_routed.bin");
    int32_t h = RoutedOpen(path.c_str(), 0x102, 0);
    ASSERT_NE(h, -1);
    EXPECT_EQ(RoutedWrite(h, "abc", 3), 3);
    EXPECT_EQ(RoutedSeek(h, 0, 0), 0u);
    char got[4] = {};
    EXPECT_EQ(RoutedRead(h, got, 3), 3);
    EXPECT_STREQ(got, "abc");
    EXPECT_EQ(TruncateFileAt(h, 1), 0);
    EXPECT_EQ(RoutedSeek(h, 0, 2), 1u);
    RoutedClose(h);
    DeleteFileByName(path.c_str());
}

TEST(ExchangeFileRoutines, InstallsSwapsAndRestores) {
    FileOpenRoutine open = FakeOpen;
    FileReadRoutine read = nullptr;  // nothing installed, the current one returned
    void* openData = reinterpret_cast<void*>(intptr_t{1234});
    void* readData = reinterpret_cast<void*>(intptr_t{5});
    ExchangeFileRoutines(&open, &read, nullptr, nullptr, nullptr, &openData, &readData, nullptr, nullptr, nullptr);
    EXPECT_EQ(open, &DefaultFileOpen);
    EXPECT_EQ(read, &DefaultFileRead);
    EXPECT_EQ(openData, nullptr);
    EXPECT_EQ(readData, nullptr);
    EXPECT_EQ(RoutedOpen("whatever", 0, 0), 1234);
    KernelThreadBlock* b = GetKernelThreadBlock();
    EXPECT_EQ(b->files.read, &DefaultFileRead);
    EXPECT_EQ(b->files.readData, reinterpret_cast<void*>(intptr_t{5}));
    // The same words again restore the earlier routines.
    ExchangeFileRoutines(&open, &read, nullptr, nullptr, nullptr, &openData, &readData, nullptr, nullptr, nullptr);
    EXPECT_EQ(b->files.open, &DefaultFileOpen);
    EXPECT_EQ(b->files.openData, nullptr);
    EXPECT_EQ(b->files.readData, nullptr);
    EXPECT_EQ(open, &FakeOpen);
    // Only the calling thread's routines change.
    RunOnThread([] { EXPECT_EQ(GetKernelThreadBlock()->files.open, &DefaultFileOpen); });
}

// A thread without a block of its own (every heap allocation fails) that
// installs its routines: they went into the fallback block that every
// thread short of memory shares, so another such thread's files were opened
// through them with this thread's data, and this thread's own next call
// made it a block of its own with the disk routines. Such a thread installs
// nothing and is handed the routines in force, none; a second exchange
// with the same words, once the thread has its block, leaves that block's
// routines as they are.
TEST(ExchangeFileRoutines, AThreadWithoutABlockInstallsNothingInTheFallbackBlock) {
    SeamGuard seam;
    GetKernelThreadBlock();  // the kernel's slot exists: a new thread only needs its block
    RunOnThread([] {
        KernelSeamFailAll(SEAM_HEAP, true);
        ASSERT_EQ(GetKernelThreadBlock(), nullptr);
        FileOpenRoutine open = FakeOpen;
        FileReadRoutine read = nullptr;
        void* openData = reinterpret_cast<void*>(intptr_t{4321});
        void* readData = reinterpret_cast<void*>(intptr_t{5});
        ExchangeFileRoutines(&open, &read, nullptr, nullptr, nullptr, &openData, &readData, nullptr, nullptr, nullptr);
        EXPECT_EQ(open, nullptr);
        EXPECT_EQ(read, nullptr);
        EXPECT_EQ(openData, nullptr);
        EXPECT_EQ(readData, nullptr);
        EXPECT_EQ(RoutedOpen("whatever", 0, 0), -1) << "the routine went into the fallback block";
        KernelSeamReset();
        KernelThreadBlock* b = GetKernelThreadBlock();
        ASSERT_NE(b, nullptr);
        ExchangeFileRoutines(&open, &read, nullptr, nullptr, nullptr, &openData, &readData, nullptr, nullptr, nullptr);
        EXPECT_EQ(b->files.open, &DefaultFileOpen);
        EXPECT_EQ(b->files.read, &DefaultFileRead);
        EXPECT_EQ(b->files.openData, nullptr);
        EXPECT_EQ(b->files.readData, nullptr);
        ReleaseKernelThreadData(0);
    });
    RunOnThread([] {
        KernelSeamFailAll(SEAM_HEAP, true);
        EXPECT_EQ(RoutedOpen("whatever", 0, 0), -1) << "another thread's routine";
        KernelSeamReset();
        ReleaseKernelThreadData(0);
    });
}

TEST(ScratchFiles, NamesLieInTheTempDirectoryWithPrefix) {
    // A folder of this process's own: test programs running at once make
    // scratch names in the shared folder, and one may take a name again as
    // soon as its file is gone.
    const std::string saved = TempDir();
    const std::string dir = saved + "vorn_names_" + std::to_string(GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryA(dir.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    ASSERT_EQ(SetTempDirectory(dir.c_str()), 1);
    struct Restore {
        const std::string& saved;
        const std::string& dir;
        ~Restore() {
            SetTempDirectory(saved.c_str());
            RemoveDirectoryA(dir.c_str());
        }
    } restore{saved, dir};
    char name[VORN_TEMP_DIR_CHARS];
    ASSERT_EQ(MakeScratchFileName(name), 0);
    std::string s(name);
    ASSERT_GT(s.size(), dir.size());
    std::string base = s.substr(s.find_last_of('\\') + 1);
    EXPECT_EQ(base.substr(0, 2), "VN");
    char full[MAX_PATH], fullDir[MAX_PATH];
    GetFullPathNameA(name, MAX_PATH, full, nullptr);
    GetFullPathNameA(dir.c_str(), MAX_PATH, fullDir, nullptr);
    EXPECT_EQ(_strnicmp(full, fullDir, strlen(fullDir)), 0) << full << " vs " << fullDir;
    EXPECT_NE(GetFileAttributesA(name), INVALID_FILE_ATTRIBUTES);  // the system made it

    // Delete-on-close scratch file.
    int32_t h = OpenScratchFile(name, SCRATCH_DELETE_ON_CLOSE | SCRATCH_HIDDEN);
    ASSERT_NE(h, -1);
    EXPECT_EQ(DefaultFileWrite(h, "x", 1, nullptr), 1);
    DefaultFileClose(h, nullptr);
    EXPECT_EQ(GetFileAttributesA(name), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(MakeScratchFileName(nullptr), VS_INVALID_PARAM);
    EXPECT_EQ(OpenScratchFile(nullptr, 0), -1);
}

TEST(ScratchFiles, FailedUniqueNameIsReportedAndNothingIsCreated) {
    const std::string saved = TempDir();
    const std::string gone = saved + "vorn_vanishing_dir";
    ASSERT_TRUE(CreateDirectoryA(gone.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    ASSERT_EQ(SetTempDirectory(gone.c_str()), 1);
    ASSERT_TRUE(RemoveDirectoryA(gone.c_str()));

    char name[VORN_TEMP_DIR_CHARS];
    memset(name, 'Z', sizeof(name));
    EXPECT_EQ(MakeScratchFileName(name), VS_CANNOT_OPEN);
    EXPECT_EQ(name[0], '\0');
    EXPECT_EQ(CreateSizedTempFile(100), -1);
    TestBitmap bmp;
    ASSERT_EQ(InitBitmapHandle(bmp.get(), 164, 10, 10, 8), 1);
    const LiveCounts before = LiveCounts::Now();
    EXPECT_EQ(AllocateBitmap(bmp.get(), BMT_DISK), VS_NO_MEMORY);
    EXPECT_EQ(bmp->flags, 0u);
    EXPECT_EQ(LiveCounts::Now(), before);
    EXPECT_EQ(SetTempDirectory(saved.c_str()), 1);
}

TEST(ScratchFiles, AThreadWithoutABlockKeepsThemInTheSystemTemporaryFolder) {
    SeamGuard seam;
    GetKernelThreadBlock();  // the kernel's slot exists: the new thread only lacks its block
    char systemTemp[MAX_PATH];
    ASSERT_NE(GetTempPathA(MAX_PATH, systemTemp), 0u);
    // The current folder is one of our own, so that a file put there is seen.
    char saved[MAX_PATH];
    ASSERT_NE(GetCurrentDirectoryA(MAX_PATH, saved), 0u);
    const std::string here = std::string(systemTemp) + "vorn_fallback_cwd";
    ASSERT_TRUE(CreateDirectoryA(here.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    ASSERT_TRUE(SetCurrentDirectoryA(here.c_str()));
    char name[VORN_TEMP_DIR_CHARS] = {};
    int32_t made = -1;
    RunOnThread([&] {
        KernelSeamFailAll(SEAM_HEAP, true);  // no block for this thread: the fallback serves
        made = MakeScratchFileName(name);
        KernelSeamReset();
    });
    SetCurrentDirectoryA(saved);
    EXPECT_EQ(made, 0);
    EXPECT_EQ(_strnicmp(name, systemTemp, strlen(systemTemp)), 0) << name;
    DeleteFileA(name);
    RemoveDirectoryA(here.c_str());
}

namespace {
// The entries of `dir` other than "." and ".."; a long name is searched in
// its "\\?\" form, which has no 260-character limit.
int CountEntries(std::string dir) {
    for (char& c : dir)
        if (c == '/') c = '\\';  // the long form takes backslashes only
    if (!dir.empty() && dir.back() == '\\') dir.pop_back();
    const std::string pattern = "\\\\?\\" + dir + "\\*";
    std::wstring wide(pattern.begin(), pattern.end());
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW(wide.c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return -1;
    int n = 0;
    do {
        if (wcscmp(found.cFileName, L".") != 0 && wcscmp(found.cFileName, L"..") != 0) ++n;
    } while (FindNextFileW(h, &found));
    FindClose(h);
    return n;
}
}  // namespace

// A temporary directory so long that a scratch name in it ("VN", up to four
// hex digits, ".tmp") would not fit 260 characters: no name is made, none is
// cut to another file's name, and nothing is left in the directory. Shorter
// directories still get whole names that lie in them.
TEST(ScratchFiles, ADirectoryTooLongForTheirNamesMakesNone) {
    const std::string saved = TempDir();
    const std::string top = saved + "vorn_long_" + std::to_string(GetCurrentProcessId());
    const std::string middle = top + "\\" + std::string(120, 'd');
    ASSERT_TRUE(CreateDirectoryA(top.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    ASSERT_TRUE(CreateDirectoryA(middle.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    struct Restore {
        const std::string &saved, &middle, &top;
        ~Restore() {
            SetTempDirectory(saved.c_str());
            RemoveDirectoryA(middle.c_str());
            RemoveDirectoryA(top.c_str());
        }
    } restore{saved, middle, top};
    // Ended by nothing, a backslash or a forward slash: the system adds its
    // backslash after anything but a backslash.
    for (const char* ending : {"", "\\", "/"}) {
        for (size_t length = 240; length < 260; ++length) {
            SCOPED_TRACE(testing::Message() << "directory of " << length << " ending in '" << ending << "'");
            const size_t end = strlen(ending);
            std::string leaf = middle + "\\" + std::string(length - middle.size() - 1 - end, 'e');
            ASSERT_TRUE(CreateDirectoryA(leaf.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
            leaf += ending;
            ASSERT_EQ(leaf.size(), length);
            ASSERT_EQ(SetTempDirectory(leaf.c_str()), 1);
            // A name of the longest form, with its NUL, fits when the
            // directory leaves room for the separator, "VN", 4 digits, ".tmp".
            const bool fits = length + (ending[0] == '\\' ? 0 : 1) + 2 + 4 + 4 < VORN_TEMP_DIR_CHARS;
            char name[VORN_TEMP_DIR_CHARS + 64];
            memset(name, 'Z', sizeof name);
            const int32_t made = MakeScratchFileName(name);
            const size_t nameLength = strnlen(name, sizeof name);
            if (fits) {
                EXPECT_EQ(made, 0);
                ASSERT_LT(nameLength, size_t(VORN_TEMP_DIR_CHARS));
                EXPECT_EQ(std::string(name).substr(0, length), leaf);
                EXPECT_NE(GetFileAttributesA(name), INVALID_FILE_ATTRIBUTES);
                DeleteFileA(name);
            } else {
                EXPECT_EQ(made, VS_CANNOT_OPEN);
                EXPECT_EQ(name[0], '\0');
                EXPECT_EQ(CreateSizedTempFile(100), -1);
                TestBitmap bmp;
                ASSERT_EQ(InitBitmapHandle(bmp.get(), 164, 10, 10, 8), 1);
                EXPECT_EQ(AllocateBitmap(bmp.get(), BMT_DISK), VS_NO_MEMORY);
            }
            EXPECT_EQ(CountEntries(leaf), 0);
            EXPECT_EQ(CountEntries(middle), 1) << "only the directory itself";
            leaf.resize(length - end);
            RemoveDirectoryA(leaf.c_str());
        }
    }
}
