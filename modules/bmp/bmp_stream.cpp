// The BMP module's strip-data stream, code 50006: the blocks are the page's
// packed rows, uncompressed, top line first and split anywhere: 1, 4 or
// 8-bit indices with the context's palette (gray levels without one), or
// 24-bit RGB (written BGR).
// The rows go out as they come, so the bitmap is stored top down (a
// Windows info header with a negative height); a page that came short is
// completed with zero rows. A BMP holds one image: with the multi-page word
// a file that holds something is refused (-16) and left as it was, a missing
// or empty one written. Other depths answer -27, other codes -16.
#include "bmp/bmp_writer.h"
#include "common/save_stream.h"

using namespace vorn::modules;

namespace {

class Stream : public ModuleStream {
public:
    Stream(const SaveDataContext* c, const BmpLayout& l)
        : layout(l),
          opened(OpenForOnePage(c->kernelBlock, c->fileName, c->multiPage != 0)),
          file(*opened),
          rows(l.width, l.height, l.bits),
          line(l.stride(), 0) {}

    BmpLayout layout;
    std::unique_ptr<OutputFile> opened;
    OutputFile& file;
    RowGatherer rows;
    std::vector<uint8_t> line;

    int32_t Data(const uint8_t* data, uint32_t count) override {
        if (!file.ok()) return file.status();
        return rows.Feed(data, count, [this](const uint8_t* row, uint32_t) { return Put(row); });
    }
    int32_t Stop() override {
        if (file.ok()) rows.Finish([this](const uint8_t* row, uint32_t) { return Put(row); });
        return file.Commit();
    }

private:
    int32_t Put(const uint8_t* row) {
        const uint32_t packed = rows.rowBytes();
        memcpy(line.data(), row, packed);
        if (layout.bits == 24)
            for (uint32_t x = 0; x < layout.width; ++x) std::swap(line[3 * x], line[3 * x + 2]);
        file.Write(line.data(), line.size());  // the padding stays zero
        return file.status();
    }
};

int32_t Start(void* raw) {
    auto* c = static_cast<SaveDataContext*>(raw);
    if (!c || !c->fileName) return MODULE_INVALID_PARAM;
    if (c->compression != 50006) return MODULE_NOT_AVAILABLE;
    if (!(c->bits == 1 || c->bits == 4 || c->bits == 8 || c->bits == 24)) return MODULE_INVALID_BPP;
    BmpLayout layout;
    layout.width = c->width, layout.height = c->height, layout.bits = c->bits, layout.topDown = true;
    if (!layout.Fits()) return MODULE_INVALID_PARAM;
    auto s = std::make_unique<Stream>(c, layout);
    if (!s->file.ok()) return s->file.status();
    int32_t xdpi, ydpi;
    StreamResolutions(c, &xdpi, &ydpi);
    const StreamPalette palette(c, c->bits);
    WriteBmpHeaders(s->file, layout, palette.data(), palette.colors(), xdpi, ydpi);
    if (!s->file.ok()) return s->file.Discard(s->file.status());
    return StartStream(c, std::move(s));
}

}  // namespace

extern "C" int32_t VORN_MODULE_API fltStartSaveData(void* raw) {
    return GuardedEntry([raw] { return Start(raw); });
}
// fltSaveData and fltStopSaveData: common/stream_entries.cpp.
