// The CMP module's compressed stream: a JPEG made block by block, its bytes
// handed to the context's output callback each time the output buffer
// fills, and the rest at the end. The image record gives width, height,
// bits and colour order: 8-bit gray (no palette, a gray palette or
// ColorOrder 2), other palette depths through their palette, 16-bit gray
// (its high byte), 24-bit RGB, BGR or order 5 (taken as RGB), 32-bit with
// a fourth byte. Subtype 1 gives 4:2:0, 3 4:2:2, 5 4:4:4.
// Each input block holds blockBytes / packed-row-bytes whole rows; the
// page's last block holds only the rows that are left, and only those are
// read. One stream per thread: a start while the thread's stream runs is
// refused with -13 (the running one stays usable); a stream whose thread
// ended without ending it is dropped at the next start. The output callback's
// first word is the stream handle; a callback status other than 1 ends the
// stream with it.
#include "cmp/jpeg_writer.h"

#include <windows.h>

#include <map>

using namespace vorn::modules;

namespace {

struct Stream;

struct CallbackSink : JpegSink {
    Stream* stream = nullptr;
    int32_t Take(const uint8_t* b, size_t n, bool) override;
};

struct Stream {
    JpegEncoder encoder;
    CallbackSink sink;
    CompressOutputCallback output = nullptr;
    void* user = nullptr;
    uint32_t width = 0, height = 0, bits = 0, order = 0, rowBytes = 0, rowsPerBlock = 0, rowsDone = 0;
    bool gray = false, failed = false;
    std::vector<uint8_t> palette;  // RGBQUAD of a palette depth
    std::vector<uint8_t> line;     // one converted row
    DWORD thread = 0;
    HANDLE threadHandle = nullptr;  // signalled once the thread has ended
    ~Stream() {
        if (threadHandle) CloseHandle(threadHandle);
    }
    // Its thread ended without ending it: nobody can feed or end it now.
    bool Abandoned() const { return threadHandle && WaitForSingleObject(threadHandle, 0) == WAIT_OBJECT_0; }
};

int32_t CallbackSink::Take(const uint8_t* b, size_t n, bool) {
    const int32_t rc = stream->output(uint32_t(uintptr_t(stream)), b, uint32_t(n), stream->user);
    return rc;
}

// Live streams by thread.
class Registry {
public:
    Registry() { InitializeCriticalSection(&lock_); }
    ~Registry() { DeleteCriticalSection(&lock_); }
    bool Add(DWORD thread, Stream* s) {
        Lock l(&lock_);
        return byThread_.emplace(thread, s).second;
    }
    // Also drops the streams whose threads ended with them running: the
    // thread's file block, which held the handle, went with the thread, and
    // a later thread given the same id must not be refused.
    bool Running(DWORD thread) {
        Lock l(&lock_);
        for (auto it = byThread_.begin(); it != byThread_.end();) {
            if (it->second->Abandoned()) {
                delete it->second;
                it = byThread_.erase(it);
            } else {
                ++it;
            }
        }
        return byThread_.count(thread) != 0;
    }
    bool Has(Stream* s) {
        Lock l(&lock_);
        for (const auto& kv : byThread_)
            if (kv.second == s) return true;
        return false;
    }
    bool Take(Stream* s) {
        Lock l(&lock_);
        for (auto it = byThread_.begin(); it != byThread_.end(); ++it)
            if (it->second == s) {
                byThread_.erase(it);
                return true;
            }
        return false;
    }

private:
    struct Lock {
        explicit Lock(CRITICAL_SECTION* c) : c_(c) { EnterCriticalSection(c_); }
        ~Lock() { LeaveCriticalSection(c_); }
        CRITICAL_SECTION* c_;
    };
    CRITICAL_SECTION lock_;
    std::map<DWORD, Stream*> byThread_;
};
Registry& Live() {
    static Registry r;
    return r;
}

// One packed input row to what libjpeg takes (gray bytes or RGB/BGR).
const uint8_t* Convert(Stream& s, const uint8_t* in) {
    uint8_t* out = s.line.data();
    const uint32_t w = s.width;
    switch (s.bits) {
        case 8:
            if (s.gray) return in;
            [[fallthrough]];
        case 1:
        case 2:
        case 4:
            for (uint32_t x = 0; x < w; ++x) {
                const uint32_t bit = x * s.bits;
                const uint32_t i = (in[bit / 8] >> (8 - s.bits - bit % 8)) & ((1u << s.bits) - 1);
                const uint8_t* e = s.palette.data() + 4 * i;
                if (s.gray)
                    out[x] = e[0];
                else
                    out[3 * x] = e[2], out[3 * x + 1] = e[1], out[3 * x + 2] = e[0];
            }
            return out;
        case 16:
            for (uint32_t x = 0; x < w; ++x) out[x] = in[2 * x + 1];
            return out;
        default: return in;  // 24 and 32 bits go as they are
    }
}

struct StartJob {
    Stream* s;
    const CompressContext* c;
    int h, v;
    void Steps() {
        JpegEncoder* enc = &s->encoder;
        const ModuleBitmap& im = *c->image;
        enc->Create(&s->sink, c->outputBuffer, c->outputSize);
        jpeg_compress_struct* ci = &enc->cinfo;
        ci->image_width = s->width;
        ci->image_height = s->height;
        ci->input_components = s->gray ? 1 : s->bits == 32 ? 4 : 3;
        ci->in_color_space = s->gray                          ? JCS_GRAYSCALE
                             : s->bits == 32                  ? (s->order == 1 ? JCS_EXT_BGRX : JCS_EXT_RGBX)
                             : s->bits == 24 && s->order == 1 ? JCS_EXT_BGR
                                                              : JCS_RGB;
        jpeg_set_defaults(ci);
        jpeg_set_quality(ci, JpegQualityOf(c->options.jpegQuality, c->quality), TRUE);
        SetSampling(ci, h, v);
        ci->JFIF_minor_version = 2;
        if (im.xResolution > 0 && im.yResolution > 0 && im.xResolution < 65536 && im.yResolution < 65536) {
            ci->density_unit = 1;
            ci->X_density = UINT16(im.xResolution), ci->Y_density = UINT16(im.yResolution);
        }
        jpeg_start_compress(ci, TRUE);
    }
};

struct BlockJob {
    Stream* s;
    const uint8_t* block;
    uint32_t n;
    void Steps() {
        for (uint32_t i = 0; i < n; ++i) {
            JSAMPROW row = const_cast<uint8_t*>(Convert(*s, block + size_t(i) * s->rowBytes));
            jpeg_write_scanlines(&s->encoder.cinfo, &row, 1);
            ++s->rowsDone;
        }
    }
};

struct EndJob {
    Stream* s;
    uint8_t* zeros;
    void Steps() {
        while (s->rowsDone < s->height) {
            JSAMPROW row = zeros;
            jpeg_write_scanlines(&s->encoder.cinfo, &row, 1);
            ++s->rowsDone;
        }
        jpeg_finish_compress(&s->encoder.cinfo);
    }
};

int32_t Start(void* raw) {
    auto* c = static_cast<CompressContext*>(raw);
    if (!c || !c->image || !c->output || !c->outputBuffer || c->outputSize == 0) return MODULE_INVALID_PARAM;
    const ModuleBitmap& im = *c->image;
    if (im.width <= 0 || im.height <= 0 || im.width > 65500 || im.height > 65500) return MODULE_INVALID_PARAM;
    int h = 2, v = 2;
    switch (c->subtype) {
        case 1: break;
        case 3: v = 1; break;
        case 5: h = 1, v = 1; break;
        default: return MODULE_INVALID_PARAM;
    }
    const uint32_t bits = uint32_t(im.bitsPerPixel);
    if (!(bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32))
        return MODULE_INVALID_BPP;
    if (bits == 16 && im.colorOrder != 2) return MODULE_INVALID_BPP;
    const DWORD thread = GetCurrentThreadId();
    // The thread's stream runs: the layer would lose it behind a new handle.
    if (Live().Running(thread)) return MODULE_INVALID_PARAM;

    auto s = std::make_unique<Stream>();
    s->output = c->output, s->user = c->outputUser, s->sink.stream = s.get();
    s->width = uint32_t(im.width), s->height = uint32_t(im.height), s->bits = bits, s->order = im.colorOrder;
    s->rowBytes = PackedRowBytes(s->width, bits);
    s->rowsPerBlock = c->blockBytes / s->rowBytes;
    if (s->rowsPerBlock == 0) return MODULE_INVALID_PARAM;
    if (bits <= 8) {
        const uint32_t n = 1u << bits;
        s->palette.assign(4 * n, 0);
        // A short palette keeps its entries; the indices past it are black.
        if (im.palette && im.colors > 0)
            memcpy(s->palette.data(), im.palette, 4 * size_t(im.colors < n ? im.colors : n));
        else
            for (uint32_t i = 0; i < n; ++i) memset(s->palette.data() + 4 * i, int(i * 255 / (n - 1)), 3);
        s->gray = im.colorOrder == 2 || ClassifyPalette(s->palette.data(), n, bits) == PaletteKind::GrayUp;
        if (bits == 8 && (!im.palette || im.colorOrder == 2)) s->gray = true;
    }
    s->gray = s->gray || bits == 16;
    s->line.resize(size_t(s->width) * 3);
    s->thread = thread;
    s->threadHandle = OpenThread(SYNCHRONIZE, FALSE, thread);
    StartJob job{s.get(), c, h, v};
    JpegEncoder* enc = &s->encoder;
    RunJpeg(enc, &job);
    if (enc->status != MODULE_OK) return enc->status;
    if (!Live().Add(thread, s.get())) return MODULE_INVALID_PARAM;
    c->stream = uint32_t(uintptr_t(s.release()));
    return MODULE_OK;
}

Stream* Find(uint32_t handle) {
    auto* s = reinterpret_cast<Stream*>(uintptr_t(handle));
    return s && Live().Has(s) ? s : nullptr;
}

int32_t Block(void* raw) {
    auto* c = static_cast<CompressBlockContext*>(raw);
    if (!c || !c->block) return MODULE_INVALID_PARAM;
    Stream* s = Find(c->stream);
    if (!s) return MODULE_INVALID_PARAM;
    if (s->failed) return s->encoder.status;
    const uint32_t left = s->height - s->rowsDone;
    const uint32_t n = left < s->rowsPerBlock ? left : s->rowsPerBlock;
    BlockJob job{s, c->block, n};
    const int32_t rc = RunJpeg(&s->encoder, &job);
    if (rc != MODULE_OK) s->failed = true;
    return rc;
}

int32_t End(void* raw) {
    auto* c = static_cast<CompressEndContext*>(raw);
    if (!c) return MODULE_INVALID_PARAM;
    auto* s = reinterpret_cast<Stream*>(uintptr_t(c->stream));
    if (!s || !Live().Take(s)) return MODULE_INVALID_PARAM;
    std::unique_ptr<Stream> owned(s);
    if (s->failed) return s->encoder.status;
    // Rows that never came are black, so the JPEG is whole.
    std::vector<uint8_t> zeros(size_t(s->width) * 4, 0);
    EndJob job{s, zeros.data()};
    return RunJpeg(&s->encoder, &job);
}

}  // namespace

extern "C" int32_t VORN_MODULE_API fltStartCompressBuffer(void* raw) {
    return GuardedEntry([raw] { return Start(raw); });
}
extern "C" int32_t VORN_MODULE_API fltCompressBuffer(void* raw) {
    return GuardedEntry([raw] { return Block(raw); });
}
extern "C" int32_t VORN_MODULE_API fltEndCompressBuffer(void* raw) {
    return GuardedEntry([raw] { return End(raw); });
}
