// The PCX module's strip-data stream, code 50000: the blocks are the page's
// packed rows, uncompressed, top line first and split anywhere (1, 2, 4 or
// 8-bit indices with the context's palette, gray levels without one, or
// 24-bit RGB); the module codes them as it writes them (pcx_writer.h), with
// the context's resolution. With the multi-page word the page is added to the file (a
// PCX or DCX becomes a DCX); a page that came short is completed with zero
// rows. Other codes answer -16.
#include "common/save_stream.h"
#include "pcx/pcx_writer.h"

using namespace vorn::modules;

namespace {

class Stream : public ModuleStream {
public:
    Stream(const SaveDataContext* c, const PcxPage& planned)
        : page(planned), out(c->kernelBlock, c->fileName, c->multiPage != 0), rows(c->width, c->height, c->bits) {}

    PcxPage page;
    PcxOutput out;
    RowGatherer rows;

    int32_t Data(const uint8_t* data, uint32_t count) override {
        if (!out.ok()) return out.status();
        return rows.Feed(data, count, [this](const uint8_t* row, uint32_t) { return Put(row); });
    }
    int32_t Stop() override {
        if (out.ok()) rows.Finish([this](const uint8_t* row, uint32_t) { return Put(row); });
        page.End(out.file());
        return out.Finish();
    }

private:
    int32_t Put(const uint8_t* row) {
        page.Row(out.file(), row);
        return out.status();
    }
};

int32_t Start(void* raw) {
    auto* c = static_cast<SaveDataContext*>(raw);
    if (!c || !c->fileName) return MODULE_INVALID_PARAM;
    if (c->compression != 50000) return MODULE_NOT_AVAILABLE;
    const uint32_t bits = c->bits;
    if (!(bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 24)) return MODULE_INVALID_BPP;
    // Nothing is opened for a page that cannot be written.
    PcxPage page;
    const StreamPalette palette(c, bits);
    if (!page.Plan(c->width, c->height, bits, palette.data(), palette.colors())) return MODULE_INVALID_PARAM;
    auto s = std::make_unique<Stream>(c, page);
    int32_t xdpi, ydpi;
    StreamResolutions(c, &xdpi, &ydpi);
    if (s->out.ok()) s->page.Header(s->out.file(), xdpi, ydpi);
    if (!s->out.ok()) return s->out.Finish();
    return StartStream(c, std::move(s));
}

}  // namespace

extern "C" int32_t VORN_MODULE_API fltStartSaveData(void* raw) {
    return GuardedEntry([raw] { return Start(raw); });
}
// fltSaveData and fltStopSaveData: common/stream_entries.cpp.
