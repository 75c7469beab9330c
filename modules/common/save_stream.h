// The strip-data stream as every module serves it: fltStartSaveData makes a
// stream object and leaves it in the context's moduleStream word, which
// travels with the handle; fltSaveData hands it each block; fltStopSaveData
// ends it once. A handle names a stream only while the stream is live (in
// this module's registry), so a second stop, a stale copy of a handle or a
// handle that never held a stream gets -13 instead of freeing twice.
// Rows arrive as packed bytes (width x bits + 7) / 8 per row, top line
// first, split anywhere: RowGatherer puts them back together.
#pragma once

#include "common/save_common.h"

#include <windows.h>

#include <set>

namespace vorn::modules {

// One module's running stream.
class ModuleStream {
public:
    virtual ~ModuleStream() = default;
    // One block of the stream's bytes (count 0 writes nothing and answers
    // the stream's state); a status.
    virtual int32_t Data(const uint8_t* data, uint32_t count) = 0;
    // Completes the file; a status.
    virtual int32_t Stop() = 0;
};

// Live streams of this module.
class StreamRegistry {
public:
    StreamRegistry() { InitializeCriticalSection(&lock_); }
    ~StreamRegistry() { DeleteCriticalSection(&lock_); }
    StreamRegistry(const StreamRegistry&) = delete;
    StreamRegistry& operator=(const StreamRegistry&) = delete;

    void Add(ModuleStream* s) {
        Lock l(&lock_);
        live_.insert(s);
    }
    bool Has(ModuleStream* s) {
        Lock l(&lock_);
        return live_.count(s) != 0;
    }
    // Takes the stream out; false when it was not live.
    bool Take(ModuleStream* s) {
        Lock l(&lock_);
        return live_.erase(s) != 0;
    }
    static StreamRegistry& Live() {
        static StreamRegistry r;
        return r;
    }

private:
    struct Lock {
        explicit Lock(CRITICAL_SECTION* c) : c_(c) { EnterCriticalSection(c_); }
        ~Lock() { LeaveCriticalSection(c_); }
        CRITICAL_SECTION* c_;
    };
    CRITICAL_SECTION lock_;
    std::set<ModuleStream*> live_;
};

// fltStartSaveData's tail: the stream goes live and into the context.
inline int32_t StartStream(SaveDataContext* c, std::unique_ptr<ModuleStream> stream) {
    ModuleStream* s = stream.release();
    StreamRegistry::Live().Add(s);
    c->moduleStream = s;
    return MODULE_OK;
}

// fltSaveData: a block of count 0 writes nothing.
inline int32_t StreamData(void* raw) {
    auto* c = static_cast<SaveDataContext*>(raw);
    if (!c || !c->moduleStream) return MODULE_INVALID_PARAM;
    auto* s = static_cast<ModuleStream*>(c->moduleStream);
    if (!StreamRegistry::Live().Has(s)) return MODULE_INVALID_PARAM;
    if (c->dataCount && !c->data) return MODULE_INVALID_PARAM;
    return s->Data(c->data, c->dataCount);
}

// fltStopSaveData: ends and frees the stream, once.
inline int32_t StreamStop(void* raw) {
    auto* c = static_cast<SaveDataContext*>(raw);
    if (!c || !c->moduleStream) return MODULE_INVALID_PARAM;
    auto* s = static_cast<ModuleStream*>(c->moduleStream);
    if (!StreamRegistry::Live().Take(s)) return MODULE_INVALID_PARAM;
    c->moduleStream = nullptr;
    std::unique_ptr<ModuleStream> owned(s);
    return owned->Stop();
}

// Resolution of a stream's page: the context's, else the thread's default.
inline void StreamResolutions(const SaveDataContext* c, int32_t* x, int32_t* y) {
    const ModuleKernelBlock* k = c->kernelBlock;
    *x = SaveResolution(int32_t(c->xResolution), k ? k->xResolution : 0);
    *y = SaveResolution(int32_t(c->yResolution), k ? k->yResolution : 0);
}

// The palette of a stream's rows of 1 to 8 bits: the context's, or, when it
// gives no colours, a gray ramp of the depth (entry i = i x 255 / (2^bits -
// 1)), as ClassifyPalette takes a missing palette.
class StreamPalette {
public:
    StreamPalette(const SaveDataContext* c, uint32_t bits) {
        if (c->palette && c->colors) {
            data_ = c->palette, colors_ = c->colors;
            return;
        }
        if (bits < 1 || bits > 8) return;
        const uint32_t n = 1u << bits;
        ramp_.assign(size_t(4) * n, 0);
        for (uint32_t i = 0; i < n; ++i) memset(ramp_.data() + 4 * i, int(i * 255 / (n - 1)), 3);
        data_ = ramp_.data(), colors_ = n;
    }
    const uint8_t* data() const { return data_; }
    uint32_t colors() const { return colors_; }

private:
    std::vector<uint8_t> ramp_;
    const uint8_t* data_ = nullptr;
    uint32_t colors_ = 0;
};

// Packed rows put back together from blocks split anywhere. Each whole row
// goes to put(row, y) with its unused low bits cleared; bytes past the last
// row are not part of the page. Finish completes a page that came short:
// the row begun (its rest zero) and zero rows.
class RowGatherer {
public:
    RowGatherer(uint32_t width, uint32_t height, uint32_t bits)
        : width_(width), height_(height), bits_(bits), rowBytes_(PackedRowBytes(width, bits)), row_(rowBytes_) {}
    uint32_t rowBytes() const { return rowBytes_; }
    uint32_t rowsDone() const { return done_; }

    template <class Put>
    int32_t Feed(const uint8_t* data, uint32_t count, Put put) {
        while (count && done_ < height_) {
            uint32_t k = rowBytes_ - fill_;
            if (k > count) k = count;
            memcpy(row_.data() + fill_, data, k);
            fill_ += k, data += k, count -= k;
            if (fill_ < rowBytes_) break;
            fill_ = 0;
            CleanRow(row_.data(), width_, bits_);
            const int32_t rc = put(row_.data(), done_++);
            if (rc != MODULE_OK) return rc;
        }
        return MODULE_OK;
    }
    template <class Put>
    int32_t Finish(Put put) {
        while (done_ < height_) {
            memset(row_.data() + fill_, 0, rowBytes_ - fill_);
            fill_ = 0;
            CleanRow(row_.data(), width_, bits_);
            const int32_t rc = put(row_.data(), done_++);
            if (rc != MODULE_OK) return rc;
        }
        return MODULE_OK;
    }

private:
    uint32_t width_, height_, bits_, rowBytes_;
    std::vector<uint8_t> row_;
    uint32_t fill_ = 0, done_ = 0;
};

}  // namespace vorn::modules
