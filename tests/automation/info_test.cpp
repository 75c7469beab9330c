// twFrame, twInfo and twExtImageInfo.
#include "support.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "automation/acquiro_private.h"

namespace {

// Checks a frame object's margins, then an object that owns a global memory block of info entries,
// and the views it hands out on single entries. Setting a count or handing over a handle gives the
// object its block, and a view can be fetched only after that. Many tests also reach the same
// memory through the raw handle: they write entries directly and read them back through the view
// as value objects, or write through the view and check the block. Replacing the block or
// releasing the object retires the views taken before. Data blocks that a test hangs on an entry
// stay the test's own, so the entry is cleared before they are freed.
TEST(Frame, MarginsStoreFix32AndReadBack) {
    auto frame = Create<ItwFrame>(CLSID_twFrame);
    ASSERT_TRUE(frame);
    // Both margins are whole multiples of 1/65536, so they survive the conversion exactly and the
    // floats can be compared with EXPECT_EQ.
    EXPECT_EQ(S_OK, frame->put_RightMargin(8.5f));
    EXPECT_EQ(S_OK, frame->put_LeftMargin(-1.25f));
    float right = 0, left = 0;
    frame->get_RightMargin(&right);
    frame->get_LeftMargin(&left);
    EXPECT_EQ(8.5f, right);
    EXPECT_EQ(-1.25f, left);
    EXPECT_EQ(E_INVALIDARG, frame->put_TopMargin(40000.0f));  // no TW_FIX32 holds it
}

class ExtInfo : public ::testing::Test {
protected:
    void SetUp() override {
        ext_ = Create<ItwExtImageInfo>(CLSID_twExtImageInfo);
        ASSERT_TRUE(ext_);
    }
    // The block's address travels as a long, so the round trip holds only where addresses fit in
    // 32 bits. The pointer is good until the next successful put of a count or handle, so call
    // this again after one instead of keeping the result.
    TW_EXTIMAGEINFO* Block() {
        long h = 0;
        ext_->get_ExtImageInfoHandle(&h);
        return reinterpret_cast<TW_EXTIMAGEINFO*>(static_cast<uintptr_t>(h));
    }
    ComPtr<ItwExtImageInfo> ext_;
};

TEST_F(ExtInfo, CountMakesZeroedEntriesAndViewsCheckTheirIndex) {
    long n = 0;
    // Without a block the count answers S_FALSE, not S_OK with zero. Setting the count to 0 at the
    // end of this test leads back to this state.
    EXPECT_EQ(S_FALSE, ext_->get_NumOfInfos(&n));
    ASSERT_EQ(S_OK, ext_->put_NumOfInfos(3));
    EXPECT_EQ(S_OK, ext_->get_NumOfInfos(&n));
    EXPECT_EQ(3, n);
    ComPtr<ItwInfo> view;
    // With 3 entries the valid indexes are 0 to 2, so 3 is the first one refused. Both refusals
    // leave view empty for the fetch that follows.
    EXPECT_EQ(S_FALSE, ext_->get_ptwInfo(3, view.GetAddressOf()));
    EXPECT_EQ(S_FALSE, ext_->get_ptwInfo(-1, view.GetAddressOf()));
    ASSERT_EQ(S_OK, ext_->get_ptwInfo(2, view.GetAddressOf()));
    // The start value differs from the expected 0, so the check proves that the getter wrote.
    short id = 5;
    view->get_InfoID(&id);
    EXPECT_EQ(0, id);
    view->put_InfoID(TWEI_BARCODETEXT);
    EXPECT_EQ(TWEI_BARCODETEXT, Block()->Info[2].InfoID);  // the view writes into the block
    // A 4-byte head and three 12-byte entries make 40 bytes. GlobalSize may report more than was
    // asked for, hence the lower bound.
    EXPECT_GE(GlobalSize(GlobalHandle(Block())), 4u + 3 * 12);
    ASSERT_EQ(S_OK, ext_->put_NumOfInfos(0));
    EXPECT_EQ(S_FALSE, ext_->get_NumOfInfos(&n));
}

TEST_F(ExtInfo, CountsWhoseBlockSizeOverflowsAreRefused) {
    ASSERT_EQ(S_OK, ext_->put_NumOfInfos(2));
    EXPECT_EQ(E_INVALIDARG, ext_->put_NumOfInfos(0x7FFFFFFF));
    // 12 * 357913942 + 4 is 4294967308, which is 12 in 32 bits. Such an allocation would succeed
    // and not hold even one entry, so the count must be checked before the size is computed.
    EXPECT_EQ(E_INVALIDARG, ext_->put_NumOfInfos(357913942));  // 12 * n + 4 wraps to a small size
    long n = 0;
    EXPECT_EQ(S_OK, ext_->get_NumOfInfos(&n));
    EXPECT_EQ(2, n);  // the old block is kept
}

TEST_F(ExtInfo, HandlePutTakesOnlyAGlobalBlockThatHoldsItsEntries) {
    // This memory has a valid layout for one entry but did not come from the global heap, so an
    // object that took it over could not free it.
    static TW_EXTIMAGEINFO notGlobal = {1, {}};
    EXPECT_EQ(E_INVALIDARG, ext_->put_ExtImageInfoHandle(static_cast<long>(reinterpret_cast<uintptr_t>(&notGlobal))));
    auto* small = static_cast<TW_EXTIMAGEINFO*>(AllocGlobalBlock(GMEM_MOVEABLE | GMEM_ZEROINIT, 16));
    small->NumInfos = 5;  // claims 64 bytes
    EXPECT_EQ(E_INVALIDARG, ext_->put_ExtImageInfoHandle(static_cast<long>(reinterpret_cast<uintptr_t>(small))));
    // The refusal left the block with the caller, so the same block can be corrected and offered
    // again. One entry needs 4 + 12 = 16 bytes, just what was allocated.
    small->NumInfos = 1;
    EXPECT_EQ(S_OK, ext_->put_ExtImageInfoHandle(static_cast<long>(reinterpret_cast<uintptr_t>(small))));
    EXPECT_EQ(small, Block());  // now owned by the object
}

TEST_F(ExtInfo, ABlockHasOneOwner) {
    auto other = Create<ItwExtImageInfo>(CLSID_twExtImageInfo);
    ASSERT_TRUE(other);
    ASSERT_EQ(S_OK, ext_->put_NumOfInfos(2));
    long handle = 0;
    ext_->get_ExtImageInfoHandle(&handle);
    // Both objects would free it.
    EXPECT_EQ(E_INVALIDARG, other->put_ExtImageInfoHandle(handle));
    long n = 0;
    EXPECT_EQ(S_FALSE, other->get_NumOfInfos(&n));

    auto* given = static_cast<TW_EXTIMAGEINFO*>(AllocGlobalBlock(GMEM_MOVEABLE | GMEM_ZEROINIT, 4 + 12));
    given->NumInfos = 1;
    const long givenHandle = static_cast<long>(reinterpret_cast<uintptr_t>(given));
    ASSERT_EQ(S_OK, other->put_ExtImageInfoHandle(givenHandle));
    EXPECT_EQ(E_INVALIDARG, ext_->put_ExtImageInfoHandle(givenHandle));
    EXPECT_EQ(S_OK, ext_->get_NumOfInfos(&n));
    EXPECT_EQ(2, n);                                              // the refused put keeps the object's own block
    // Taking its own block again must not free it first. The count of 1 read at the end of the
    // test shows that the block survived this put and the refused one after it.
    EXPECT_EQ(S_OK, other->put_ExtImageInfoHandle(givenHandle));  // its own block again

    // A capability holder's record is a locked global block as well; a fresh one
    // reads as a block of no entries.
    auto holder = Create<IVORNTwainCapability>(CLSID_VORNTwainCapability);
    ASSERT_TRUE(holder);
    long record = 0;
    holder->get_TwCap(&record);
    // The result is stored before it is asserted because a failing ASSERT returns at once, and
    // other would then be destroyed while it still owned the record.
    const HRESULT hr = other->put_ExtImageInfoHandle(record);
    if (hr == S_OK) other.Detach();  // it would free the holder's record under it
    ASSERT_EQ(E_INVALIDARG, hr);
    EXPECT_EQ(S_OK, other->get_NumOfInfos(&n));
    EXPECT_EQ(1, n);
}

TEST_F(ExtInfo, ViewsOfAFreedOrReplacedBlockNeitherReadNorWriteIt) {
    ASSERT_EQ(S_OK, ext_->put_NumOfInfos(3));
    ComPtr<ItwInfo> stale;
    ASSERT_EQ(S_OK, ext_->get_ptwInfo(2, stale.GetAddressOf()));
    ASSERT_EQ(S_OK, stale->put_InfoID(TWEI_BARCODETEXT));

    // Neither the address nor a range check can expose the old view here: index 2 is valid in the
    // new block too, and its entry may lie at the very same place.
    ASSERT_EQ(S_OK, ext_->put_NumOfInfos(3));  // a block of the same size: often at the same address
    // The id must still be 5 after the call: a retired view leaves the output alone as well as
    // answering S_FALSE.
    short id = 5;
    EXPECT_EQ(S_FALSE, stale->get_InfoID(&id));
    EXPECT_EQ(5, id);
    EXPECT_EQ(S_FALSE, stale->put_InfoID(7));
    EXPECT_EQ(S_FALSE, stale->put_NumOfItems(2));
    ComPtr<IVORNPolyval> value;
    EXPECT_EQ(S_FALSE, stale->get_Item(0, 0, value.GetAddressOf()));
    EXPECT_EQ(0, Block()->Info[2].InfoID);  // the new block is untouched
    EXPECT_EQ(0, Block()->Info[2].NumItems);

    ComPtr<ItwInfo> fresh;
    ASSERT_EQ(S_OK, ext_->get_ptwInfo(2, fresh.GetAddressOf()));
    EXPECT_EQ(S_OK, fresh->put_InfoID(TWEI_BARCODETEXT));
    EXPECT_EQ(TWEI_BARCODETEXT, Block()->Info[2].InfoID);

    // A block taken through the handle retires the views as well, and so does the
    // object's release.
    auto* taken = static_cast<TW_EXTIMAGEINFO*>(AllocGlobalBlock(GMEM_MOVEABLE | GMEM_ZEROINIT, 4 + 12));
    taken->NumInfos = 1;
    ASSERT_EQ(S_OK, ext_->put_ExtImageInfoHandle(static_cast<long>(reinterpret_cast<uintptr_t>(taken))));
    EXPECT_EQ(S_FALSE, fresh->get_InfoID(&id));
    // The retired view is let go before its pointer is reused for one on the new block, which has
    // index 0 only.
    ASSERT_EQ(S_OK, ext_->get_ptwInfo(0, fresh.ReleaseAndGetAddressOf()));
    EXPECT_EQ(S_OK, fresh->get_InfoID(&id));
    // The view outlives the object that made it, and must answer S_FALSE instead of touching the
    // freed entry.
    ext_.Reset();
    EXPECT_EQ(S_FALSE, fresh->get_InfoID(&id));
    EXPECT_EQ(S_FALSE, fresh->put_CondCode(1));
}

// Gives each test a block of one entry, a view on it and a raw pointer to the same entry. Tests
// describe an item through the pointer, as a source would fill it in, and read it through the
// view. The pointer holds only while the block is not replaced, so tests here must not set the
// count or the handle again.
class InfoItems : public ::testing::Test {
protected:
    void SetUp() override {
        ext_ = Create<ItwExtImageInfo>(CLSID_twExtImageInfo);
        ASSERT_TRUE(ext_);
        ASSERT_EQ(S_OK, ext_->put_NumOfInfos(1));
        ASSERT_EQ(S_OK, ext_->get_ptwInfo(0, view_.GetAddressOf()));
        long h = 0;
        ext_->get_ExtImageInfoHandle(&h);
        entry_ = &reinterpret_cast<TW_EXTIMAGEINFO*>(static_cast<uintptr_t>(h))->Info[0];
    }
    // Runs before the members are destroyed, so the entry is still there to be cleared and no
    // longer names a data block when the object goes.
    void TearDown() override {
        entry_->ItemType = 0;  // the data blocks below belong to the test
        entry_->NumItems = 0;
        entry_->Item = 0;
        for (void* b : blocks_) FreeGlobalBlock(&b);
    }
    // Copies the bytes into a locked global block and returns its address in the 32-bit form that
    // Item takes. The block is remembered for TearDown, so a test may point Item elsewhere without
    // freeing anything.
    uint32_t Data(const void* bytes, uint32_t size) {
        void* b = AllocGlobalBlock(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
        memcpy(b, bytes, size);
        blocks_.push_back(b);
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(b));
    }
    // Answers -999 when the view gives no value and -1 when the value gives no number, so a failed
    // check tells the two apart.
    long LongItem(int index, int param = 0) {
        ComPtr<IVORNPolyval> v;
        if (view_->get_Item(index, param, v.GetAddressOf()) != S_OK || !v) return -999;
        long x = -1;
        v->get_LongValue(&x);
        return x;
    }
    std::wstring TextItem(int index, int param) {
        ComPtr<IVORNPolyval> v;
        if (view_->get_Item(index, param, v.GetAddressOf()) != S_OK || !v) return L"<none>";
        TestBstr s;
        v->get_StringValue(s.out());
        return s.str();
    }
    ComPtr<ItwExtImageInfo> ext_;
    ComPtr<ItwInfo> view_;
    TW_INFO* entry_ = nullptr;
    std::vector<void*> blocks_;
};

TEST_F(InfoItems, Uint16ItemsLieInItemUpToTwoThenInTheirBlock) {
    entry_->ItemType = TWTY_UINT16;
    entry_->NumItems = 2;
    // Two 16-bit items fill the 4 bytes of Item, the first in the low half: 0x0005 is item 0 and
    // 0x0007 is item 1.
    entry_->Item = 0x00070005;
    EXPECT_EQ(5, LongItem(0));
    EXPECT_EQ(7, LongItem(1));
    ComPtr<IVORNPolyval> v;
    EXPECT_EQ(S_FALSE, view_->get_Item(2, 0, v.GetAddressOf()));
    const uint16_t three[3] = {10, 20, 30};
    // Three items need 6 bytes, more than Item holds, so from here Item is read as the address of
    // their block.
    entry_->NumItems = 3;
    entry_->Item = Data(three, sizeof three);
    EXPECT_EQ(30, LongItem(2));
}

// UINT32 items lie in Item for one item and in their block for more; a frame
// and the 256-byte texts always lie in their block; an entry without its
// block answers the value object as it was.
TEST_F(InfoItems, Uint32FrameAndTextItemsAndEntriesWithoutTheirBlock) {
    entry_->ItemType = TWTY_UINT32;
    entry_->NumItems = 1;
    // For a single item these bits are the number itself, not an address. It is read as a double
    // because a 32-bit long would show it as -1.
    entry_->Item = 0xFFFFFFFFu;
    ComPtr<IVORNPolyval> v;
    ASSERT_EQ(S_OK, view_->get_Item(0, 0, v.GetAddressOf()));
    ASSERT_TRUE(v);
    long code = 0;
    double d = 0;
    v->get_ValueType(&code);
    v->get_DoubleValue(&d);
    EXPECT_EQ(6, code);
    EXPECT_EQ(4294967295.0, d);
    const uint32_t three[3] = {11, 22, 4000000000u};
    entry_->NumItems = 3;
    entry_->Item = Data(three, sizeof three);
    ASSERT_EQ(S_OK, view_->get_Item(2, 0, v.ReleaseAndGetAddressOf()));
    v->get_DoubleValue(&d);
    EXPECT_EQ(4000000000.0, d);

    // Left 8.5, Top -1.25, Right 2, Bottom 0.5.
    const TW_FRAME frame = {{8, 0x8000}, {-2, 0xC000}, {2, 0}, {0, 0x8000}};
    entry_->ItemType = TWTY_FRAME;
    entry_->NumItems = 1;
    entry_->Item = Data(&frame, sizeof frame);
    ASSERT_EQ(S_OK, view_->get_Item(0, 0, v.ReleaseAndGetAddressOf()));
    v->get_ValueType(&code);
    EXPECT_EQ(24, code);
    ComPtr<IDispatch> object;
    v->get_ObjectValue(object.GetAddressOf());
    ComPtr<ItwFrame> f;
    ASSERT_TRUE(object && SUCCEEDED(object.As(&f)));
    float l = 0, t = 0, r = 0, b = 0;
    f->get_LeftMargin(&l);
    f->get_TopMargin(&t);
    f->get_RightMargin(&r);
    f->get_BottomMargin(&b);
    EXPECT_EQ(8.5f, l);
    // The fraction counts upwards from the whole part, for negative numbers too: {-2, 0xC000} is
    // -2 + 49152 / 65536 = -1.25.
    EXPECT_EQ(-1.25f, t);
    EXPECT_EQ(2.0f, r);
    EXPECT_EQ(0.5f, b);

    char texts[2][256] = {"first", "second"};
    entry_->ItemType = TWTY_STR255;
    entry_->NumItems = 2;
    entry_->Item = Data(texts, sizeof texts);
    EXPECT_EQ(L"first", TextItem(0, 0));
    EXPECT_EQ(L"second", TextItem(1, 0));

    // No block: S_OK and the value object with what it held.
    for (uint16_t type : {TWTY_UINT16, TWTY_UINT32, TWTY_FRAME, TWTY_STR255}) {
        SCOPED_TRACE(type);
        ASSERT_EQ(S_OK, view_->get_Item(0, 0, v.ReleaseAndGetAddressOf()));  // the value object holds "first"
        entry_->ItemType = type;
        // The count has to be past what Item can hold: with one or two UINT16 items, or one UINT32
        // item, an Item of 0 would be a plain zero and not an absent block.
        entry_->NumItems = 3;
        entry_->Item = 0;
        EXPECT_EQ(S_OK, view_->get_Item(0, 0, v.ReleaseAndGetAddressOf()));
        ASSERT_TRUE(v);
        TestBstr s;
        v->get_StringValue(s.out());
        EXPECT_EQ(L"first", s.str());
        // Puts the texts back so that the next pass can load "first" into the value object again.
        entry_->ItemType = TWTY_STR255;
        entry_->NumItems = 2;
        entry_->Item = Data(texts, sizeof texts);
    }
}

TEST_F(InfoItems, DataSmallerThanItsCountIsNotRead) {
    const uint16_t two[2] = {1, 2};
    entry_->ItemType = TWTY_UINT16;
    entry_->NumItems = 200;  // claims 400 bytes in a 2-item block
    entry_->Item = Data(two, sizeof two);
    ComPtr<IVORNPolyval> v;
    // Index 150 is below the claimed count, so only the size of the block can refuse it: that item
    // would end at byte 302.
    EXPECT_EQ(S_FALSE, view_->get_Item(150, 0, v.GetAddressOf()));
    entry_->Item = 0x12345678;  // not a global block at all
    // With three items the word in Item counts as an address. With two it would be read as a pair
    // of plain numbers and never be looked up.
    entry_->NumItems = 3;
    EXPECT_EQ(S_FALSE, view_->get_Item(0, 0, v.GetAddressOf()));
}

TEST_F(InfoItems, BarcodeTextFromAnOffsetAndUnknownTypes) {
    const char text[] = "0123456789BARCODE";
    entry_->InfoID = TWEI_BARCODETEXT;
    entry_->ItemType = 0x000F;  // a type the views do not know
    entry_->NumItems = 1;
    entry_->Item = Data(text, sizeof text);
    // For this text the second argument is a starting offset: skipping the ten digits leaves
    // "BARCODE".
    EXPECT_EQ(L"BARCODE", TextItem(0, 10));
    EXPECT_EQ(L"<none>", TextItem(0, 100));  // past the text's block
    // The same type and data under another InfoID give no text, so it is the InfoID that lets an
    // unknown type be read as one.
    entry_->InfoID = TWEI_PAGENUMBER;
    EXPECT_EQ(L"<none>", TextItem(0, 0));
}

}  // namespace

// A source hands the data of an entry that does not fit Item as a handle of
// an unlocked movable block (TW_HANDLE), not as a locked address.
TEST(InfoItemsByHandle, ItemsLieInTheBlockOfAnUnlockedHandle) {
    auto ext = Create<ItwExtImageInfo>(CLSID_twExtImageInfo);
    ASSERT_TRUE(ext);
    ASSERT_EQ(S_OK, ext->put_NumOfInfos(1));
    ComPtr<ItwInfo> view;
    ASSERT_EQ(S_OK, ext->get_ptwInfo(0, view.GetAddressOf()));
    long blockWord = 0;
    ext->get_ExtImageInfoHandle(&blockWord);
    TW_INFO* entry = &reinterpret_cast<TW_EXTIMAGEINFO*>(static_cast<uintptr_t>(blockWord))->Info[0];

    // Fills the block under a lock and unlocks it again, so the caller gets a handle with a lock
    // count of zero. The caller frees it.
    auto handleOf = [](const void* bytes, size_t size) {
        HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
        void* p = h ? GlobalLock(h) : nullptr;
        if (p) memcpy(p, bytes, size);
        if (h) GlobalUnlock(h);
        return h;
    };
    // An empty pointer stands for a refused item, so the loop can record the failure and still
    // reach its cleanup.
    auto item = [&](int index, int param) {
        ComPtr<IVORNPolyval> v;
        return view->get_Item(index, param, v.GetAddressOf()) == S_OK && v ? v : ComPtr<IVORNPolyval>();
    };
    struct Case {
        uint16_t infoId, type, count;
        std::vector<uint8_t> bytes;
        int index, param;
        double number;        // when no text is expected
        const wchar_t* text;  // or the text
    };
    const uint16_t u16[3] = {10, 20, 30};
    const uint32_t u32[3] = {11, 22, 4000000000u};
    char texts[2][256] = {"first", "second"};
    const char barcode[] = "0123456789BARCODE";
    auto bytesOf = [](const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        return std::vector<uint8_t>(b, b + n);
    };
    // The first three rows need 6, 12 and 512 bytes, none of which fit in Item, so the view has to
    // go through the handle. Each asks for its last item, to show that the whole block is
    // reachable.
    const Case cases[] = {
        {TWEI_PAGENUMBER, TWTY_UINT16, 3, bytesOf(u16, sizeof u16), 2, 0, 30, nullptr},
        {TWEI_PAGENUMBER, TWTY_UINT32, 3, bytesOf(u32, sizeof u32), 2, 0, 4000000000.0, nullptr},
        {TWEI_PAGENUMBER, TWTY_STR255, 2, bytesOf(texts, sizeof texts), 1, 0, 0, L"second"},
        {TWEI_BARCODETEXT, 0x000F, 1, bytesOf(barcode, sizeof barcode), 0, 10, 0, L"BARCODE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        SCOPED_TRACE(c.infoId);
        HGLOBAL h = handleOf(c.bytes.data(), c.bytes.size());
        ASSERT_TRUE(h);
        entry->InfoID = c.infoId;
        entry->ItemType = c.type;
        entry->NumItems = c.count;
        entry->Item = static_cast<TW_UINT32>(reinterpret_cast<uintptr_t>(h));
        ComPtr<IVORNPolyval> v = item(c.index, c.param);
        // EXPECT and not ASSERT: returning here would skip the clearing of the entry and the
        // freeing of the handle below.
        EXPECT_TRUE(v);
        if (v && c.text) {
            TestBstr s;
            v->get_StringValue(s.out());
            EXPECT_EQ(c.text, s.str());
        } else if (v) {
            double d = 0;
            v->get_DoubleValue(&d);
            EXPECT_EQ(c.number, d);
        }
        EXPECT_EQ(0u, GlobalFlags(h) & GMEM_LOCKCOUNT);  // the view left it unlocked
        // The entry lets go of the handle before it is freed, so the object is never left with a
        // handle to freed memory.
        entry->ItemType = 0;
        entry->NumItems = 0;
        entry->Item = 0;
        GlobalFree(h);
    }
}
