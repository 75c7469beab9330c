// TIFF and JPEG files that bend the rules: IFD chains that loop or end in a
// link to nowhere, and the layouts the format modules read by themselves.
// Each file is a corpus file (written by libtiff's tools or Pillow) changed
// in place here, checked against Pillow's pixels of the unchanged file.
#include "load_support.h"

#include <gtest/gtest.h>

#include <stdlib.h>

using namespace vorn::fileio;
using namespace vorn::fileio::test;

namespace {

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}
void PutLe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// Offsets of the IFDs of a little-endian TIFF, and where the last one keeps its link.
std::vector<uint32_t> Ifds(const std::vector<uint8_t>& b, size_t* lastLink) {
    std::vector<uint32_t> ifds;
    size_t link = 4;
    for (uint32_t at = Le32(b, 4); at != 0 && ifds.size() < 64; at = Le32(b, link)) {
        ifds.push_back(at);
        link = at + 2 + 12u * (b[at] | b[at + 1] << 8);
    }
    *lastLink = link;
    return ifds;
}

// Loads a page as stored and answers the pixels that differ from the reference.
int32_t LoadPage(const std::string& file, int32_t page, const std::string& refName, int* bad) {
    LoadOptions options;
    InitLoadOptions(&options, 44);
    options.pageNumber = page;
    FileInfoRecord info;
    memset(&info, 0, sizeof info);
    info.structSize = 1140;
    TestBitmap bitmap;
    const int32_t rc = LoadBitmapFile(file.c_str(), bitmap.get(), 164, 0, 4, &options, &info);
    *bad = 0;
    if (rc != 1) return rc;
    Reference ref;
    EXPECT_TRUE(ReadReference(CorpusFile(refName), &ref)) << refName;
    DisplayedPixels pixels(bitmap.get());
    EXPECT_EQ(uint32_t(pixels.width()), ref.width);
    EXPECT_EQ(uint32_t(pixels.height()), ref.height);
    if (uint32_t(pixels.width()) != ref.width || uint32_t(pixels.height()) != ref.height) return *bad = 1, rc;
    for (uint32_t y = 0; y < ref.height; ++y)
        for (uint32_t x = 0; x < ref.width; ++x)
            for (uint32_t c = 0; c < 3; ++c)
                if (pixels.At(int32_t(y), int32_t(x), int(c)) != ref.channel(y, x, c)) ++*bad;
    return rc;
}

int32_t PageCount(const std::string& file) {
    FileInfoRecord info;
    memset(&info, 0, sizeof info);
    LoadOptions options;
    InitLoadOptions(&options, 44);
    return GetFileInformation(file.c_str(), &info, 1140, 0, &options) == 1 ? info.pageCount : -1;
}

// The last page's link pointing past the end, back to the first or second
// page, or at an IFD cut off by the end of the file: every page before it
// still counts and loads whole.
TEST(TiffPages, EveryPageBeforeABrokenLinkLoads) {
    const std::vector<uint8_t> whole = ReadBytes(CorpusFile("tif_3pages.tif"));
    ASSERT_GT(whole.size(), 16u);
    ASSERT_EQ(whole[0], 'I');
    size_t lastLink = 0;
    const std::vector<uint32_t> ifds = Ifds(whole, &lastLink);
    ASSERT_EQ(ifds.size(), 3u);
    const uint32_t size = uint32_t(whole.size());
    struct Case {
        const char* name;
        uint32_t link;
    } cases[] = {{"past the end", size + 1000}, {"just past the end", size + 2}, {"to page 1", ifds[0]},
                 {"to page 2", ifds[1]},        {"into the last bytes", size - 1}};
    TempFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> b = whole;
        PutLe32(b, lastLink, c.link);
        const std::string file = folder / "chain.tif";
        WriteBytes(file, b);
        EXPECT_EQ(PageCount(file), 3);
        for (int32_t page = 1; page <= 3; ++page) {
            SCOPED_TRACE(page);
            int bad = 0;
            EXPECT_EQ(LoadPage(file, page, "tif_3pages.tif.p" + std::to_string(page) + ".ref", &bad), 1);
            EXPECT_EQ(bad, 0);
        }
    }
}

}  // namespace
