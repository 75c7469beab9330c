// Template files written and read back, and files that are not templates.
#include "fake_dsm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// GetTempFileNameA with 0 as its number picks an unused name and also creates an empty file under
// it, so the name stays reserved and the file already exists when a test starts. Whoever takes the
// name must delete the file.
std::string TempName(const char* prefix) {
    char dir[MAX_PATH], name[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    GetTempFileNameA(dir, prefix, 0, name);
    return name;
}

// An empty result means either an empty file or one that could not be opened. The sharing flags
// let the read succeed even if another handle has the file open for reading or writing, provided
// that handle shares reading in turn.
std::vector<uint8_t> FileBytes(const std::string& name) {
    std::vector<uint8_t> bytes;
    HANDLE f =
        CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return bytes;
    bytes.resize(GetFileSize(f, nullptr));
    DWORD got = 0;
    if (!bytes.empty()) ReadFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr);
    CloseHandle(f);
    return bytes;
}

// CREATE_ALWAYS cuts an existing file to nothing first, so one test can write a long row and then
// a short one under the same name without leftovers from the long one.
void WriteBytes(const std::string& name, const std::vector<uint8_t>& bytes) {
    HANDLE f = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD put = 0;
    WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr);
    CloseHandle(f);
}

// Copies the bytes because `at` need not be aligned for a uint32_t. The caller must make sure that
// at + 4 does not pass the end of `b`.
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    memcpy(&v, &b[at], 4);
    return v;
}

// Builds the 48-byte file header: four little-endian words at offsets 0, 4, 8 and 12, then the
// magic from offset 16, padded with zeros. The magic may have at most 32 characters. No value is
// checked, so the tests can build wrong headers with it too.
std::vector<uint8_t> Header(uint32_t size, uint32_t version, uint32_t dataEnd, uint32_t count, const char* magic) {
    std::vector<uint8_t> h(48, 0);
    const uint32_t w[4] = {size, version, dataEnd, count};
    memcpy(h.data(), w, 16);
    memcpy(&h[16], magic, strlen(magic));
    return h;
}

// Each test gets its own session and its own temporary file, which is deleted whether the test
// passes or not. Tests close their template before they end, so that the deletion finds no open
// handle.
struct TemplateTest : ::testing::Test {
    BareSession b;
    std::string name = TempName("VTP");
    void TearDown() override { DeleteFileA(name.c_str()); }
    TwainSession* s() { return &b.s; }
};

TEST_F(TemplateTest, AnEmptyTemplateIsHeaderAndEndMarker) {
    // The old contents are longer than the template to come: if opening for writing kept them, the
    // file would still have 500 bytes at the end instead of 80.
    WriteBytes(name, std::vector<uint8_t>(500, 0xAA));  // replaced
    TemplateFile* file = nullptr;
    ASSERT_EQ(1, OpenTemplate(s(), &file, name.c_str(), 1));
    ASSERT_NE(nullptr, file);
    ASSERT_EQ(1, CloseTemplate(s(), file));
    // The third word is the end of the data with the end marker counted in: 48 + 32 = 80.
    std::vector<uint8_t> expected = Header(48, 1, 80, 0, "VORN TWAIN TEMPLATE FILE");
    std::vector<uint8_t> marker(32, 0);
    memcpy(marker.data(), "VORN TWAIN TEMPLATE FILE END", 28);
    expected.insert(expected.end(), marker.begin(), marker.end());
    EXPECT_EQ(expected, FileBytes(name));
}

TEST_F(TemplateTest, RecordsHoldTheContainerAndComeBackByteForByte) {
    struct Row {
        uint16_t cap, conType;
        // Size of the whole record: a 12-byte head, the container, and zero bytes after it. A
        // one-value is 12 + 6 + 1 = 19 and a range 12 + 22 + 1 = 35. With three UINT16 items an
        // array is 12 + 6 + 6 + 2 = 26 and an enumeration 12 + 14 + 6 + 2 = 34.
        uint32_t recordSize;
        TW_CAPABILITY built;
    };
    std::vector<Row> rows(5);
    const uint16_t three[] = {1, 2, 3};
    // A TWTY_STR255 item takes 256 bytes however short its text is, so the buffer has that full
    // size. Its record is 12 + 2 + 256 + 1 = 271 bytes.
    char longText[256] = "a longer text";
    rows[0] = {ICAP_UNITS, TWON_ONEVALUE, 19, {}};
    ASSERT_EQ(1, MakeOneValue(&rows[0].built, TWTY_UINT16, 300));
    rows[1] = {ICAP_XRESOLUTION, TWON_RANGE, 35, {}};
    ASSERT_EQ(1, MakeRange(&rows[1].built, TWTY_FIX32, 50, 600, 50, 100, 200));
    rows[2] = {ICAP_SUPPORTEDSIZES, TWON_ARRAY, 26, {}};
    ASSERT_EQ(1, MakeArray(&rows[2].built, TWTY_UINT16, 3, three));
    rows[3] = {ICAP_PIXELTYPE, TWON_ENUMERATION, 34, {}};
    ASSERT_EQ(1, MakeEnumeration(&rows[3].built, TWTY_UINT16, 3, 2, 1, three));
    rows[4] = {CAP_AUTHOR, TWON_ONEVALUE, 256 + 15, {}};
    ASSERT_EQ(1, MakeOneValue(&rows[4].built, TWTY_STR255, reinterpret_cast<uintptr_t>(longText)));

    TemplateFile* file = nullptr;
    ASSERT_EQ(1, OpenTemplate(s(), &file, name.c_str(), 1));
    for (Row& r : rows) {
        r.built.Cap = r.cap;
        r.built.ConType = r.conType;
        EXPECT_EQ(1, WriteTemplateCap(s(), file, &r.built)) << r.cap;
    }
    TW_CAPABILITY* read = nullptr;
    // A template opened for writing refuses reads with -577; the write to the reopened file
    // further down gets the same code.
    EXPECT_EQ(-577, ReadTemplateCap(s(), file, &read, 0));
    ASSERT_EQ(1, CloseTemplate(s(), file));

    std::vector<uint8_t> bytes = FileBytes(name);
    uint32_t total = 0;
    for (const Row& r : rows) total += r.recordSize;
    // The five records add up to 385 bytes, so the file has 48 + 385 + 32 = 465, and the header
    // word at offset 8 must say the same.
    EXPECT_EQ(48 + total + 32, bytes.size());
    EXPECT_EQ(48 + total + 32, U32(bytes, 8));
    EXPECT_EQ(5u, U32(bytes, 12));
    // The one-value record: head, ItemType 4, the item in a 4-byte field, one zero byte.
    EXPECT_EQ((std::vector<uint8_t>{19, 0, 0, 0, 0x02, 0x01, 0, 0, 5, 0, 0, 0, 4, 0, 0x2C, 0x01, 0, 0, 0}),
              std::vector<uint8_t>(bytes.begin() + 48, bytes.begin() + 48 + 19));

    ASSERT_EQ(1, OpenTemplate(s(), &file, name.c_str(), 0));
    uint32_t count = 0;
    ASSERT_EQ(1, CountTemplateCaps(s(), file, &count));
    EXPECT_EQ(5u, count);
    EXPECT_EQ(-577, WriteTemplateCap(s(), file, &rows[0].built));
    for (uint32_t i = 0; i < rows.size(); ++i) {
        read = nullptr;
        ASSERT_EQ(1, ReadTemplateCap(s(), file, &read, i)) << i;
        EXPECT_EQ(rows[i].cap, read->Cap);
        EXPECT_EQ(rows[i].conType, read->ConType);
        GlobalView got(read->hContainer);
        GlobalView want(rows[i].built.hContainer);
        // What comes back is the record without its 12-byte head, so the block includes the zero
        // bytes that were stored after the container.
        ASSERT_EQ(rows[i].recordSize - 12, got.size()) << i;
        // For arrays and enumerations the last two bytes of the built block are left out of the
        // comparison. From there on the block that was read must hold zeros.
        size_t stored =
            rows[i].conType == TWON_ONEVALUE || rows[i].conType == TWON_RANGE ? want.size() : want.size() - 2;
        EXPECT_EQ(0, memcmp(got.data(), want.data(), stored)) << i;
        for (size_t k = stored; k < got.size(); ++k) EXPECT_EQ(0, got.data()[k]) << i;
        // The container goes first: its handle is kept in the record, and would be lost if the
        // record were freed before it.
        GlobalFree(read->hContainer);
        void* p = read;
        FreeGlobalBlock(&p);
    }
    read = nullptr;
    // Indexes start at 0, so 5 is the first one past the five records.
    EXPECT_LT(ReadTemplateCap(s(), file, &read, 5), 1);
    EXPECT_EQ(nullptr, read);
    ASSERT_EQ(1, CloseTemplate(s(), file));
    for (Row& r : rows) FreeCapContainer(&r.built);
}

TEST_F(TemplateTest, ContainersThatCannotBeStoredAreRefused) {
    TemplateFile* file = nullptr;
    ASSERT_EQ(1, OpenTemplate(s(), &file, name.c_str(), 1));
    TW_CAPABILITY cap = {ICAP_UNITS, 7, nullptr};
    // The container itself is built as usual, which leaves the type 7 as the reason for the
    // refusal.
    ASSERT_EQ(1, MakeOneValue(&cap, TWTY_UINT16, 1));
    EXPECT_EQ(0, WriteTemplateCap(s(), file, &cap));  // no such container type
    FreeCapContainer(&cap);
    // An array whose count runs past its block, and an unknown item type.
    const uint8_t lying[] = {4, 0, 0xFF, 0xFF, 0, 0, 1, 0};
    // The array above claims 65535 UINT16 items, 131070 bytes, in a block of 8. This one is a
    // complete one-value of 6 bytes in which only the item type is wrong.
    const uint8_t unknownType[] = {15, 0, 1, 0, 0, 0};
    for (auto* bytes : {lying, unknownType}) {
        // In the loop the arrays have become plain pointers, so the size and the container type
        // are chosen by comparing addresses.
        size_t size = bytes == lying ? sizeof(lying) : sizeof(unknownType);
        TW_CAPABILITY c = {ICAP_UNITS, static_cast<TW_UINT16>(bytes == lying ? TWON_ARRAY : TWON_ONEVALUE),
                           GlobalAlloc(GMEM_MOVEABLE, size)};
        memcpy(GlobalLock(c.hContainer), bytes, size);
        GlobalUnlock(c.hContainer);
        EXPECT_EQ(0, WriteTemplateCap(s(), file, &c));
        FreeCapContainer(&c);
    }
    TW_CAPABILITY none = {ICAP_UNITS, TWON_ONEVALUE, nullptr};
    EXPECT_EQ(1, WriteTemplateCap(s(), file, &none));  // nothing to write
    ASSERT_EQ(1, CloseTemplate(s(), file));
    // 80 is header plus end marker: neither the refused containers nor the null one left any bytes
    // behind.
    EXPECT_EQ(80u, FileBytes(name).size());
}

TEST_F(TemplateTest, FilesThatAreNotTemplates) {
    const char magic[] = "VORN TWAIN TEMPLATE FILE";
    // A one-value record of ICAP_UNITS holding 1, 19 bytes long. The records below are mostly
    // copies of it with single bytes changed.
    std::vector<uint8_t> goodRecord = {19, 0, 0, 0, 2, 1, 0, 0, 5, 0, 0, 0, 4, 0, 1, 0, 0, 0, 0};
    auto with = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The second row fixes the order of the checks: both its version and its magic are wrong, and
    // the version's code, -574, wins. The good file ends its data at 48 + 19 = 67 and has no end
    // marker, so opening does not depend on one.
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        int32_t open;
    } rows[] = {
        {"short", std::vector<uint8_t>(20, 0), -575},
        {"version 2, wrong magic too", Header(48, 2, 48, 0, "NOT A TEMPLATE"), -574},
        {"header size", Header(40, 1, 48, 0, magic), -576},
        {"magic", Header(48, 1, 48, 0, "VORN TWAIN TEMPLATE FILF"), -576},
        {"a template", with(Header(48, 1, 67, 1, magic), goodRecord), 1},
        // A count the file cannot hold: a reader would ask for records that are not there.
        {"two records counted, one there", with(Header(48, 1, 67, 2, magic), goodRecord), -576},
        {"every count", Header(48, 1, 48, 0xFFFFFFFF, magic), -576},
    };
    for (const auto& r : rows) {
        WriteBytes(name, r.bytes);
        // Starts as a non-null dummy, so the check below shows that a failed open sets the pointer
        // to null itself.
        TemplateFile* file = reinterpret_cast<TemplateFile*>(1);
        EXPECT_EQ(r.open, OpenTemplate(s(), &file, name.c_str(), 0)) << r.what;
        EXPECT_EQ(r.open == 1, file != nullptr) << r.what;
        if (file) CloseTemplate(s(), file);
    }
    TemplateFile* file = nullptr;
    EXPECT_EQ(-571, OpenTemplate(s(), &file, "Z:\\no\\such\\folder\\t.tpl", 0));
    // Both an open mode other than 0 and 1 and a null session give -13.
    EXPECT_EQ(-13, OpenTemplate(s(), &file, name.c_str(), 2));
    EXPECT_EQ(-13, OpenTemplate(nullptr, &file, name.c_str(), 0));

    // Record sizes that leave the file or leave no container.
    std::vector<uint8_t> huge = goodRecord;
    // The size bytes become FF 00 00 7F, that is 0x7F0000FF, about 2 GB in a file of 67 bytes.
    huge[0] = 0xFF;
    huge[3] = 0x7F;
    std::vector<uint8_t> tiny = goodRecord;
    // 12 is the head alone. The result is 0 here and not one of the negative codes.
    tiny[0] = 12;
    // An enumeration record of 30 bytes that claims 1000 UINT16 items, and one of item type 15.
    std::vector<uint8_t> overlong = {30, 0, 0, 0, 2, 1, 0, 0, 4, 0, 0, 0, 4, 0, 0xE8,
                                     3,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0};
    std::vector<uint8_t> badType = goodRecord;
    badType[12] = 15;
    // The capability takes the low half of the ConType word: with high bits set
    // the record is still an enumeration, or a one-value of one byte.
    std::vector<uint8_t> overlongHigh = overlong;
    // The ConType word becomes 0x00010004, whose low half is still 4. A check that compared the
    // whole word would not recognise an enumeration and would let the 1000 items through.
    overlongHigh[10] = 1;
    // After the head only one byte is left, not even a whole ItemType, while a one-value needs 6.
    const std::vector<uint8_t> shortOneHigh = {13, 0, 0, 0, 2, 1, 0, 0, 5, 0, 1, 0, 4};
    const struct {
        const char* what;
        std::vector<uint8_t> record;
        int32_t rc;
    } records[] = {
        {"past the file", huge, -575},
        {"no container bytes", tiny, 0},
        {"items past the record", overlong, -576},
        {"unknown item type", badType, -576},
        {"items past the record, ConType high bits set", overlongHigh, -576},
        {"one-value of one byte, ConType high bits set", shortOneHigh, -576},
    };
    for (const auto& r : records) {
        // The header says 67 for each record, though the file is 78 bytes long with the 30-byte
        // record and 61 with the 13-byte one. Opening still succeeds, so these errors come from
        // the read.
        WriteBytes(name, with(Header(48, 1, 67, 1, magic), r.record));
        ASSERT_EQ(1, OpenTemplate(s(), &file, name.c_str(), 0)) << r.what;
        TW_CAPABILITY* cap = nullptr;
        EXPECT_EQ(r.rc, ReadTemplateCap(s(), file, &cap, 0)) << r.what;
        EXPECT_EQ(nullptr, cap) << r.what;
        CloseTemplate(s(), file);
    }
}

// Writes `bytes` at `offset` of the file `name`, which grows to hold them
// (the bytes skipped are a hole: the file takes no room for them).
bool WriteBytesAt(const std::string& name, uint64_t offset, const std::vector<uint8_t>& bytes) {
    // OPEN_ALWAYS keeps what the file already holds, unlike the CREATE_ALWAYS of WriteBytes.
    HANDLE f = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    DWORD put = 0;
    // The offset is passed as 64 bits, since places past 2 GB do not fit a signed 32-bit distance.
    const bool ok = SetFilePointerEx(f, at, nullptr, FILE_BEGIN) &&
                    WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr) && put == bytes.size();
    CloseHandle(f);
    return ok;
}

// A template whose first record is 2 GB long (written by hand: no capability
// holds that much): the record after it lies past 2 GB and is read from there,
// not from the start of the file, and the first record's size is no status.
TEST_F(TemplateTest, RecordsPastTwoGigabytesAreReadFromTheirPlace) {
    const char magic[] = "VORN TWAIN TEMPLATE FILE";
    // The smallest size that turns negative when taken as an int32_t, so a reader that mixes up
    // sizes and status codes would see a failure.
    const uint32_t big = 0x80000000u;
    std::vector<uint8_t> bytes = Header(48, 1, 48 + big + 19, 2, magic);
    const uint8_t head[13] = {0, 0, 0, 0x80, 0x01, 0x01, 0, 0, 7, 0, 0, 0, 0};  // RecordSize 2 GB, ConType 7
    bytes.insert(bytes.end(), head, head + sizeof head);
    // This must come before WriteBytesAt, because it empties the file. It leaves 61 bytes; the
    // second record then starts at 48 + 2147483648 and ends exactly where the header puts the end
    // of the data.
    WriteBytes(name, bytes);
    // The second record: a one-value of ICAP_UNITS 300.
    const std::vector<uint8_t> second = {19, 0, 0, 0, 0x02, 0x01, 0, 0, 5, 0, 0, 0, 4, 0, 0x2C, 0x01, 0, 0, 0};
    ASSERT_TRUE(WriteBytesAt(name, 48ull + big, second));

    TemplateFile* file = nullptr;
    ASSERT_EQ(1, OpenTemplate(s(), &file, name.c_str(), 0));
    uint32_t count = 0;
    ASSERT_EQ(1, CountTemplateCaps(s(), file, &count));
    EXPECT_EQ(2u, count);
    TW_CAPABILITY* cap = nullptr;
    // Record 1 is asked for first, so its place has to be found from the size of a record that was
    // never read.
    ASSERT_EQ(1, ReadTemplateCap(s(), file, &cap, 1));
    ASSERT_NE(nullptr, cap);
    EXPECT_EQ(ICAP_UNITS, cap->Cap);
    EXPECT_EQ(TWON_ONEVALUE, cap->ConType);
    {
        GlobalView got(cap->hContainer);
        ASSERT_EQ(7u, got.size());
        EXPECT_EQ(0, memcmp(got.data(), second.data() + 12, 7));
    }
    FreeCapRecord(cap);
    // A record larger than any block this process can have: no memory.
    cap = nullptr;
    EXPECT_EQ(VS_NO_MEMORY, ReadTemplateCap(s(), file, &cap, 0));
    EXPECT_EQ(nullptr, cap);
    // Past the last record.
    EXPECT_EQ(VS_TWAIN_CANNOT_READ, ReadTemplateCap(s(), file, &cap, 2));
    EXPECT_EQ(nullptr, cap);
    CloseTemplate(s(), file);
}

// Every record of a long template read in order, and some again out of order.
// A reader that walked from the first record for each one did some fifty
// million record reads for this 130 KB file, minutes of work; the bound below
// only stops such a runaway, it is no speed target.
TEST_F(TemplateTest, ReadingEveryRecordInTurnWalksTheFileOnce) {
    const uint32_t n = 10000;
    std::vector<uint8_t> bytes = Header(48, 1, 48 + 13 * n, n, "VORN TWAIN TEMPLATE FILE");
    for (uint32_t i = 0; i < n; ++i) {
        // The smallest record with a container: 12 bytes of head and one byte of data. Both the
        // Cap and the data byte follow from the index, so a wrong record shows up: 300 gives Cap
        // 0x012C and 300 * 7 = 2100, low byte 52.
        const uint8_t record[13] = {13, 0, 0, 0, static_cast<uint8_t>(i),    static_cast<uint8_t>(i >> 8), 0, 0,
                                    7,  0, 0, 0, static_cast<uint8_t>(i * 7)};
        bytes.insert(bytes.end(), record, record + 13);
    }
    WriteBytes(name, bytes);
    TemplateFile* file = nullptr;
    ASSERT_EQ(1, OpenTemplate(s(), &file, name.c_str(), 0));
    const DWORD start = GetTickCount();
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < n; ++i) order.push_back(i);
    // Reads the last record a second time, jumps to the first, goes forward, one step back from 17
    // to 16, to the middle and to the end. A reader that remembers its place must also get the
    // backward moves right.
    for (uint32_t i : {n - 1, 0u, 17u, 16u, n / 2, n - 1}) order.push_back(i);
    for (uint32_t i : order) {
        TW_CAPABILITY* cap = nullptr;
        ASSERT_EQ(1, ReadTemplateCap(s(), file, &cap, i)) << i;
        EXPECT_EQ(static_cast<uint16_t>(i), cap->Cap) << i;
        {
            GlobalView lock(cap->hContainer);
            EXPECT_LE(1u, lock.size()) << i;
            EXPECT_EQ(static_cast<uint8_t>(i * 7), lock.data()[0]) << i;
        }
        FreeCapRecord(cap);
        // The unsigned difference stays correct even if the tick count wraps to 0 during the test.
        ASSERT_LT(GetTickCount() - start, 60000u) << "reading stopped at record " << i;
    }
    TW_CAPABILITY* past = nullptr;
    EXPECT_EQ(-575, ReadTemplateCap(s(), file, &past, n));
    EXPECT_EQ(nullptr, past);
    CloseTemplate(s(), file);
}

}  // namespace

namespace {

// The number goes before the extension, or at the end if there is none. It is 000 followed by the
// page number, not a field of fixed width: page 2 gives 0002 and page 12 gives 00012.
TEST(PageFiles, NamesCountPagesUnlessOneMultiPageFileIsWanted) {
    BareSession b;
    const struct {
        const char* base;
        int32_t code;
        uint32_t multi;
        uint32_t page;
        const char* name;
    } rows[] = {
        {"D:\\out\\scan.pcx", 1, 0, 1, "D:\\out\\scan0001.pcx"},
        {"D:\\out\\scan.pcx", 1, 0, 2, "D:\\out\\scan0002.pcx"},
        {"D:\\out\\scan.pcx", 1, 1, 2, "D:\\out\\scan.pcx"},
        {"C:\\scans\\page.tif", 6, 1, 12, "C:\\scans\\page00012.tif"},  // BMP holds one page
        {"scan", 6, 0, 1, "scan0001"},
    };
    for (const auto& r : rows) {
        strcpy(b.s.BaseFileName, r.base);
        b.s.SaveFormat = r.code;
        b.s.MultiPageFile = r.multi;
        b.s.PageNumber = r.page;
        char name[260];
        ASSERT_TRUE(b.s.BuildPageFileName(name)) << r.base;
        EXPECT_STREQ(r.name, name) << r.base << " page " << r.page;
    }
    // The settings of the last row still hold, so a page number is added: 258 characters and 0001
    // make 262, more than the 260-byte buffer takes, and the call must report failure.
    memset(b.s.BaseFileName, 'x', 258);
    b.s.BaseFileName[258] = 0;
    char name[260];
    EXPECT_FALSE(b.s.BuildPageFileName(name));
}

TEST(PageFiles, TheSourcesFirstMatchingFormatIsChosen) {
    BareSession b;
    // The order of the list decides: for format 3 the BMP entry is passed over and TWFF_TIFFMULTI
    // is taken, since it stands before TWFF_TIFF.
    const uint16_t multiFirst[] = {TWFF_BMP, TWFF_TIFFMULTI, TWFF_TIFF};
    b.s.SaveFormat = 3;
    ASSERT_EQ(1, b.s.MatchFileFormat(multiFirst, 3));
    EXPECT_EQ(TWFF_TIFFMULTI, b.s.ChosenFileFormat);
    b.s.SaveFormat = 10;
    // Format 10 matches nothing in this list. The same setting succeeds below with a list that
    // offers TWFF_JFIF, so -13 concerns the source's list and not the format code.
    EXPECT_EQ(-13, b.s.MatchFileFormat(multiFirst, 3));
    const uint16_t jfif[] = {TWFF_JFIF};
    ASSERT_EQ(1, b.s.MatchFileFormat(jfif, 1));
    EXPECT_EQ(TWFF_JFIF, b.s.ChosenFileFormat);
}

}  // namespace
