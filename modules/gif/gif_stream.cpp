// The GIF module's strip-data stream, code 50005: the blocks are the page's
// packed rows of 1 to 8-bit indices, uncompressed, top line first and split
// anywhere, with the context's palette as the colour table (gray levels
// without one); giflib codes them as they come (gif_writer.h). With the
// multi-page word the page is added to the file as a frame; a page that
// came short is completed with zero rows. Deeper rows answer -27 (a GIF
// holds only indices), other codes -16.
#include "common/save_stream.h"
#include "gif/gif_writer.h"

using namespace vorn::modules;

namespace {

class Stream : public ModuleStream {
public:
    explicit Stream(const SaveDataContext* c)
        : out(c->kernelBlock, c->fileName, c->multiPage != 0), rows(c->width, c->height, c->bits) {}

    GifOutput out;
    RowGatherer rows;

    int32_t Data(const uint8_t* data, uint32_t count) override {
        if (!out.ok()) return out.status();
        return rows.Feed(data, count, [this](const uint8_t* row, uint32_t) { return out.Row(row); });
    }
    int32_t Stop() override {
        if (out.ok()) rows.Finish([this](const uint8_t* row, uint32_t) { return out.Row(row); });
        return out.Finish();
    }
};

int32_t Start(void* raw) {
    auto* c = static_cast<SaveDataContext*>(raw);
    if (!c || !c->fileName) return MODULE_INVALID_PARAM;
    if (c->compression != 50005) return MODULE_NOT_AVAILABLE;
    if (c->bits < 1 || c->bits > 8) return MODULE_INVALID_BPP;
    if (c->width == 0 || c->height == 0 || c->width > 65535 || c->height > 65535) return MODULE_INVALID_PARAM;
    auto s = std::make_unique<Stream>(c);
    const StreamPalette palette(c, c->bits);
    if (s->out.Begin(c->width, c->height, c->bits, palette.data(), palette.colors()) != MODULE_OK)
        return s->out.Finish();
    return StartStream(c, std::move(s));
}

}  // namespace

extern "C" int32_t VORN_MODULE_API fltStartSaveData(void* raw) {
    return GuardedEntry([raw] { return Start(raw); });
}
// fltSaveData and fltStopSaveData: common/stream_entries.cpp.
