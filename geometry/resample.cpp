// Resampling of whole bitmaps: linear interpolation along growing axes, area
// average along shrinking ones, or cubic splines along growing axes.
//
// Every line goes through a working format of 8- or 16-bit samples: read,
// converted, resampled across to the destination width, combined down the
// lines, and brought back by the conversion or, for palette images, by the
// row ditherer. Each source line is read and resampled across once; working
// lines are kept while later output lines still need them. Colour images
// already in BGR or RGB order, and 8-bit images with an ascending gray ramp,
// are resampled in their own bytes: the round trip through the working form
// would hand back the same values.
#include "resize_internal.h"

#include "colour/colour.h"

namespace vorn {
namespace geometry {
namespace {

struct WorkFormat {
    uint32_t convertBits;  // depth the conversion produces (and the pixel size of a working line)
    uint32_t channels;
    bool wide;            // 16-bit samples
    uint32_t sourceCode;  // depth code of the source for the conversion
    bool convert;         // lines go through ConvertPixelRows both ways
    bool dither;          // lines go back through the row ditherer
    bool gray;            // gray-order source
};

WorkFormat ChooseFormat(BitmapRecord* source) {
    const uint32_t bits = uint32_t(source->bitsPerPixel), order = source->colorOrder;
    const bool plainOrder = order == CO_RGB || order == CO_BGR;
    if (order == CO_GRAY) return {16, 1, true, bits, true, false, true};
    if (bits == 8 && GetBitmapGrayKind(source) == GK_RAMP_FROM_BLACK) return {8, 1, false, 0, false, false, false};
    switch (bits) {
        case 16: return {32, 4, false, 16, true, false, false};
        case 32: return {32, 4, false, 32, !plainOrder, false, false};
        case 24: return {24, 3, false, 24, !plainOrder, false, false};
        case 48: return {48, 3, true, 48, !plainOrder, false, false};
        case 64: return {64, 4, true, 64, !plainOrder, false, false};
        default: return {24, 3, false, bits, true, true, false};
    }
}

enum class Across { Area, Linear, Cubic };
enum class Down { Area, Linear, Cubic };

// Working lines of the source, resampled across, kept by source line; the
// slot used longest ago is taken for a new line.
template <typename S>
class RowCache {
public:
    bool allocate(uint32_t slots, uint32_t samples) {
        slots_ = slots;
        for (uint32_t i = 0; i < slots; ++i)
            if (!store_[i].allocate(samples)) return false;
        return true;
    }
    // The cached row of `line`, or null.
    const S* find(int32_t line) {
        for (uint32_t i = 0; i < slots_; ++i)
            if (line_[i] == line) {
                used_[i] = ++clock_;
                return data_[i];
            }
        return nullptr;
    }
    // A slot taken for `line`, holding its own memory or, with `outside`,
    // showing memory owned elsewhere (a source line used as it is).
    S* take(int32_t line, const S** view, const S* outside = nullptr) {
        uint32_t best = 0;
        for (uint32_t i = 1; i < slots_; ++i)
            if (used_[i] < used_[best]) best = i;
        line_[best] = line;
        used_[best] = ++clock_;
        data_[best] = outside ? outside : store_[best].get();
        *view = data_[best];
        return store_[best].get();
    }

private:
    enum { kSlots = 4 };
    HeapArray<S> store_[kSlots];
    const S* data_[kSlots] = {};
    int32_t line_[kSlots] = {-1, -1, -1, -1};
    uint64_t used_[kSlots] = {};
    uint64_t clock_ = 0;
    uint32_t slots_ = 0;
};

template <typename S>
class Resampler {
public:
    Resampler(BitmapRecord* source, BitmapRecord* destination, uint32_t structSize, bool cubic)
        : src_(source), dst_(destination), size_(structSize), cubic_(cubic) {}
    ~Resampler() {
        if (ditherMade_) FreeDitherState(&inner_);
    }
    int32_t Run();

private:
    int32_t Prepare();
    int32_t Load(int32_t line, const S** row);
    int32_t Emit(S* out, int32_t y);
    S* Target(int32_t y);
    int32_t StoredLine(int32_t y) const { return flipLines_ ? H_ - 1 - y : y; }
    int32_t PassArea();
    int32_t PassLinear();
    int32_t PassCubic();

    BitmapRecord* src_;
    BitmapRecord* dst_;
    uint32_t size_;
    bool cubic_;
    WorkFormat fmt_{};
    uint32_t Sw_ = 0, Sh_ = 0, W_ = 0, H_ = 0, samples_ = 0;
    uint32_t srcLine_ = 0, dstLine_ = 0;
    bool flipLines_ = false;
    Across across_ = Across::Area;
    Down down_ = Down::Area;
    AreaPlan areaX_;
    LinearPlan linearX_;
    CubicPlan cubicX_;
    HeapArray<uint8_t> input_;
    HeapArray<uint8_t> output_;
    HeapArray<float> derivative_, elimination_;
    RowCache<S> rows_;
    BitmapRecord inner_{};
    HeapArray<RGBQUAD> palette_;
    bool ditherMade_ = false;
    StatusProgress* progress_ = nullptr;
};

template <typename S>
int32_t Resampler<S>::Prepare() {
    fmt_ = ChooseFormat(src_);
    Sw_ = uint32_t(src_->width), Sh_ = uint32_t(src_->height);
    W_ = uint32_t(dst_->width), H_ = uint32_t(dst_->height);
    samples_ = W_ * fmt_.channels;
    srcLine_ = src_->bytesPerLine;
    dstLine_ = dst_->bytesPerLine;
    // Top-down and bottom-up lines of one image: the destination is written
    // in the other line order so that it looks the same.
    const uint32_t so = src_->orientation, d = dst_->orientation;
    flipLines_ = so != d && (so == 1 || so == 4) && (d == 1 || d == 4);

    across_ = W_ < Sw_ ? Across::Area : cubic_ ? Across::Cubic : Across::Linear;
    down_ = H_ < Sh_ ? Down::Area : cubic_ ? Down::Cubic : Down::Linear;

    const uint32_t workBits = fmt_.convertBits;
    const uint32_t widest = workBits > uint32_t(src_->bitsPerPixel) ? workBits : uint32_t(src_->bitsPerPixel);
    const uint64_t inputBytes = AlignedRowBytes(Sw_ > W_ ? Sw_ : W_, widest) + 16;
    const uint64_t workBytes = AlignedRowBytes(W_, workBits);
    const uint64_t outputBytes = (workBytes > dstLine_ ? workBytes : dstLine_) + 16;
    if (!input_.allocate(inputBytes < srcLine_ ? srcLine_ : inputBytes) || !output_.allocate(outputBytes, true))
        return VS_NO_MEMORY;
    bool planned = true;
    if (W_ != Sw_) {
        if (across_ == Across::Area) planned = areaX_.build(Sw_, W_);
        if (across_ == Across::Linear) planned = linearX_.build(Sw_, W_);
        if (across_ == Across::Cubic) {
            const uint64_t n = uint64_t(Sw_) * fmt_.channels;
            planned = cubicX_.build(Sw_, W_) && derivative_.allocate(n + 4) && elimination_.allocate(n + 4);
        }
    }
    if (!planned) return VS_NO_MEMORY;
    if (!rows_.allocate(down_ == Down::Cubic ? 4 : 2, samples_ + 8)) return VS_NO_MEMORY;

    if (fmt_.dither) {
        int32_t rc = InitBitmapHandle(&inner_, size_, int32_t(W_), int32_t(H_), 24);
        if (rc != VS_OK) return rc;
        // The copy and the ditherer take at most 256 colours.
        const uint32_t colours = dst_->colors < 256 ? dst_->colors : 256;
        if (!palette_.allocate(256, true)) return VS_NO_MEMORY;
        GetBitmapPaletteEntries(dst_, 0, colours, palette_.get());
        inner_.colorOrder = CO_BGR;
        inner_.ditheringMethod = DM_FLOYD_STEINBERG;
        rc = CreateDitherState(&inner_, palette_.get(), colours, uint32_t(dst_->bitsPerPixel), nullptr);
        if (rc != VS_OK) return rc;
        ditherMade_ = true;
    }
    return VS_OK;
}

// Source line `line`, converted and resampled across to the destination width.
template <typename S>
int32_t Resampler<S>::Load(int32_t line, const S** row) {
    if ((*row = rows_.find(line)) != nullptr) return VS_OK;
    const uint8_t* in = nullptr;
    if (!fmt_.convert) in = PlainLine(src_, line, srcLine_);
    if (!in) {
        const int32_t rc = ReadLine(src_, input_.get(), line, srcLine_);
        if (rc != VS_OK) return rc;
        if (fmt_.convert) {
            const uint32_t workOrder = fmt_.gray ? CO_GRAY : CO_BGR;
            const uint32_t flags = fmt_.gray ? 7u : 0u;
            const int32_t cv = ConvertPixelRows(input_.get(), int32_t(Sw_), fmt_.sourceCode, fmt_.convertBits,
                                                src_->colorOrder, workOrder, fmt_.dither ? palette_.get() : nullptr,
                                                nullptr, flags, src_->lowBit, src_->highBit);
            if (cv != VS_OK) return cv;
        }
        in = input_.get();
    }
    const S* samples = reinterpret_cast<const S*>(in);
    const uint32_t ch = fmt_.channels;
    if (W_ == Sw_) {
        // Equal widths: every output sample is its input sample.
        if (in != input_.get()) {
            rows_.take(line, row, samples);
            return VS_OK;
        }
        S* out = rows_.take(line, row);
        memcpy(out, samples, size_t(samples_) * sizeof(S));
        return VS_OK;
    }
    S* out = rows_.take(line, row);
    switch (across_) {
        case Across::Area:
            if (sizeof(S) == 1)
                AreaRow8(areaX_, (const uint8_t*)samples, 0, (uint8_t*)out, 0, W_, ch);
            else
                AreaRow16(areaX_, (const uint16_t*)samples, 0, (uint16_t*)out, 0, W_, ch);
            break;
        case Across::Linear:
            if (sizeof(S) == 1)
                LinearRow8(linearX_, (const uint8_t*)samples, 0, (uint8_t*)out, 0, W_, ch);
            else
                LinearRow16(linearX_, (const uint16_t*)samples, 0, (uint16_t*)out, 0, W_, ch);
            break;
        case Across::Cubic:
            if (sizeof(S) == 1) {
                SplineLineDerivatives8((const uint8_t*)samples, Sw_, derivative_.get(), elimination_.get(), ch);
                CubicRow8(cubicX_, (const uint8_t*)samples, derivative_.get(), (uint8_t*)out, 0, W_, ch);
            } else {
                SplineLineDerivatives16((const uint16_t*)samples, Sw_, derivative_.get(), elimination_.get(), ch);
                CubicRow16(cubicX_, (const uint16_t*)samples, derivative_.get(), (uint16_t*)out, 0, W_, ch);
            }
            break;
    }
    return VS_OK;
}

// Where output line y is built: straight in the destination's memory when
// the working samples are the destination's bytes, else the output line.
template <typename S>
S* Resampler<S>::Target(int32_t y) {
    if (!fmt_.convert && !fmt_.dither) {
        uint8_t* line = PlainLine(dst_, StoredLine(y), dstLine_);
        if (line) return reinterpret_cast<S*>(line);
    }
    return reinterpret_cast<S*>(output_.get());
}

template <typename S>
int32_t Resampler<S>::Emit(S* out, int32_t y) {
    const int32_t stored = StoredLine(y);
    uint8_t* bytes = reinterpret_cast<uint8_t*>(out);
    if (bytes != output_.get()) return VS_OK;  // built in place
    if (fmt_.dither) {
        uint8_t* line = PlainLine(dst_, stored, dstLine_);
        // The ditherer reads the working line and writes the palette line.
        if (line) return DitherRow(&inner_, bytes, line);
        const int32_t rc = DitherRow(&inner_, bytes, input_.get());
        if (rc != VS_OK) return rc;
        return WriteLine(dst_, input_.get(), stored, dstLine_);
    }
    if (fmt_.convert) {
        const uint32_t workOrder = fmt_.gray ? CO_GRAY : CO_BGR;
        const uint32_t flags = fmt_.gray ? 11u : 0u;
        const int32_t cv = ConvertPixelRows(bytes, int32_t(W_), fmt_.convertBits, fmt_.sourceCode, workOrder,
                                            dst_->colorOrder, nullptr, nullptr, flags, src_->lowBit, src_->highBit);
        if (cv != VS_OK) return cv;
    }
    return WriteLine(dst_, bytes, stored, dstLine_);
}

template <typename S>
int32_t Resampler<S>::PassArea() {
    AreaPlan plan;
    if (!plan.build(Sh_, H_)) return VS_NO_MEMORY;
    const uint32_t top = sizeof(S) == 1 ? 255 : 65535;
    const bool narrow = plan.fits32(top);
    HeapArray<uint32_t> sum;
    HeapArray<uint64_t> wide;
    if (!(narrow ? sum.allocate(samples_) : wide.allocate(samples_))) return VS_NO_MEMORY;
    int32_t rc = progress_->Start();
    for (uint32_t y = 0; y < H_ && rc == VS_OK; ++y) {
        // Two whole lines of 8-bit samples: their halved sum.
        if (sizeof(S) == 1 && plan.first[y + 1] - plan.first[y] == 2 && plan.weight[plan.first[y]] == 1024 &&
            plan.weight[plan.first[y] + 1] == 1024) {
            const S *a, *b;
            if ((rc = Load(int32_t(plan.index[plan.first[y]]), &a)) != VS_OK) break;
            if ((rc = Load(int32_t(plan.index[plan.first[y] + 1]), &b)) != VS_OK) break;
            S* out = Target(int32_t(y));
            HalfSumRow8((uint8_t*)out, (const uint8_t*)a, (const uint8_t*)b, samples_);
            if ((rc = Emit(out, int32_t(y))) != VS_OK) break;
            rc = progress_->Step();
            continue;
        }
        if (narrow)
            memset(sum.get(), 0, size_t(samples_) * 4);
        else
            memset(wide.get(), 0, size_t(samples_) * 8);
        for (uint32_t k = plan.first[y]; k < plan.first[y + 1] && rc == VS_OK; ++k) {
            const S* row;
            if ((rc = Load(int32_t(plan.index[k]), &row)) != VS_OK) break;
            const uint32_t w = plan.weight[k];
            if (sizeof(S) == 1) {
                if (narrow)
                    AccumulateRow8(sum.get(), (const uint8_t*)row, samples_, w);
                else
                    AccumulateRow8Wide(wide.get(), (const uint8_t*)row, samples_, w);
            } else {
                if (narrow)
                    AccumulateRow16Narrow(sum.get(), (const uint16_t*)row, samples_, w);
                else
                    AccumulateRow16(wide.get(), (const uint16_t*)row, samples_, w);
            }
        }
        if (rc != VS_OK) break;
        S* out = Target(int32_t(y));
        if (sizeof(S) == 1) {
            if (narrow)
                DivideRow8((uint8_t*)out, sum.get(), samples_, plan.divide[y]);
            else
                DivideRowWide8((uint8_t*)out, wide.get(), samples_, plan.total[y]);
        } else {
            if (narrow)
                DivideRow16((uint16_t*)out, sum.get(), samples_, plan.divide[y]);
            else
                DivideRowWide16((uint16_t*)out, wide.get(), samples_, plan.total[y]);
        }
        if ((rc = Emit(out, int32_t(y))) != VS_OK) break;
        rc = progress_->Step();
    }
    return rc;
}

template <typename S>
int32_t Resampler<S>::PassLinear() {
    LinearPlan plan;
    if (!plan.build(Sh_, H_)) return VS_NO_MEMORY;
    // The copies ahead of the first interval take no progress steps.
    const uint32_t copies = plan.copies;
    int32_t rc = progress_->Start();
    for (uint32_t y = 0; y < H_ && rc == VS_OK; ++y) {
        const LinearTap& tap = plan.taps[y];
        const S *a, *b = nullptr;
        if ((rc = Load(int32_t(tap.left), &a)) != VS_OK) break;
        if (tap.j && (rc = Load(int32_t(tap.right), &b)) != VS_OK) break;
        S* out = Target(int32_t(y));
        if (sizeof(S) == 1)
            BlendRow8((uint8_t*)out, (const uint8_t*)a, (const uint8_t*)b, samples_, tap.j, tap.p);
        else
            BlendRow16((uint16_t*)out, (const uint16_t*)a, (const uint16_t*)b, samples_, tap.j, tap.p);
        if ((rc = Emit(out, int32_t(y))) != VS_OK) break;
        if (y >= copies) rc = progress_->Step();
    }
    return rc;
}

// The window spline: four source lines around the position, second
// derivatives at the middle two, the line at fraction t between them. The
// position steps by Sh / H per output line from 0, after trunc(0.5 / step)
// copies of the first line.
template <typename S>
int32_t Resampler<S>::PassCubic() {
    HeapArray<float> m1, m2;
    HeapArray<S> first;
    if (!m1.allocate(samples_ + 4) || !m2.allocate(samples_ + 4) || !first.allocate(samples_ + 8)) return VS_NO_MEMORY;
    const float step = float(Sh_) / float(H_);
    const uint32_t copies = uint32_t(0.5f / step);
    const int32_t last = int32_t(Sh_) - 1;
    auto clampLine = [last](int32_t n) { return n < 0 ? 0 : n > last ? last : n; };
    int32_t window = -1, s = 0;
    float t = 0.0f;
    const S* g[4] = {};
    int32_t rc = progress_->Start();
    for (uint32_t y = 0; y < H_ && rc == VS_OK; ++y) {
        if (s != window) {
            window = s;
            const int32_t lines[4] = {clampLine(s - 1), clampLine(s), clampLine(s + 1), clampLine(s + 2)};
            for (int k = 0; k < 4; ++k) g[k] = rows_.find(lines[k]);
            for (int k = 0; k < 4 && rc == VS_OK; ++k)
                if (!g[k]) rc = Load(lines[k], &g[k]);
            if (rc != VS_OK) break;
            if (sizeof(S) == 1)
                SplineColumnDerivatives8(samples_, (const uint8_t*)g[0], (const uint8_t*)g[1], (const uint8_t*)g[2],
                                         (const uint8_t*)g[3], m1.get(), m2.get());
            else
                SplineColumnDerivatives16(samples_, (const uint16_t*)g[0], (const uint16_t*)g[1], (const uint16_t*)g[2],
                                          (const uint16_t*)g[3], m1.get(), m2.get());
        }
        // The first line is built aside: its copies follow it.
        S* out = y == 0 ? first.get() : Target(int32_t(y));
        if (sizeof(S) == 1)
            SplineInterpolateLine8(samples_, (uint8_t*)out, t, (const uint8_t*)g[1], (const uint8_t*)g[2], m1.get(),
                                   m2.get());
        else
            SplineInterpolateLine16(samples_, (uint16_t*)out, t, (const uint16_t*)g[1], (const uint16_t*)g[2], m1.get(),
                                    m2.get());
        t += step;
        if (t >= 1.0f) {
            t -= 1.0f;
            ++s;
        }
        if (y > 0) {
            if ((rc = Emit(out, int32_t(y))) == VS_OK) rc = progress_->Step();
            continue;
        }
        for (uint32_t c = 0; c <= copies && y < H_ && rc == VS_OK; ++c, ++y) {
            S* line = Target(int32_t(y));
            memcpy(line, out, size_t(samples_) * sizeof(S));
            if ((rc = Emit(line, int32_t(y))) == VS_OK) rc = progress_->Step();
        }
        --y;
    }
    return rc;
}

template <typename S>
int32_t Resampler<S>::Run() {
    int32_t rc = Prepare();
    if (rc != VS_OK) return rc;
    BitmapAccess sourceAccess(src_), destinationAccess(dst_);
    StatusProgress progress(0, 100, H_);
    progress_ = &progress;
    switch (down_) {
        case Down::Area: return PassArea();
        case Down::Linear: return PassLinear();
        default: return PassCubic();
    }
}

bool Allocated(const BitmapRecord* b) { return b && (b->flags & BF_ALLOCATED); }

int32_t ResampleData(BitmapRecord* source, BitmapRecord* destination, uint32_t structSize, bool cubic) {
    if (vorn::ShortOfFlags(source) || vorn::ShortOfFlags(destination)) return VS_BAD_STRUCT_SIZE;
    if (!Allocated(source) || !Allocated(destination)) return VS_INVALID_BITMAP;
    if (source->structSize != BITMAP_RECORD_SIZE || destination->structSize != BITMAP_RECORD_SIZE)
        return VS_BAD_STRUCT_SIZE;
    if (source->width < 1 || source->height < 1 || destination->width < 1 || destination->height < 1)
        return VS_INVALID_PARAM;
    // Destination lines are written in the source's format.
    if (source->bitsPerPixel != destination->bitsPerPixel || source->colorOrder != destination->colorOrder)
        return VS_INVALID_PARAM;
    if (ChooseFormat(source).wide) {
        Resampler<uint16_t> r(source, destination, structSize, cubic);
        return r.Run();
    }
    Resampler<uint8_t> r(source, destination, structSize, cubic);
    return r.Run();
}

// In place through a record made like the bitmap at the new size.
int32_t ResampleInPlace(BitmapRecord* bitmap, int32_t width, int32_t height, bool cubic) {
    HeapArray<BitmapRecord> temp;
    if (!temp.allocate(1, true)) return VS_NO_MEMORY;
    int32_t rc =
        CreateBitmapLike(temp.get(), bitmap, BITMAP_RECORD_SIZE, width, height, bitmap->bitsPerPixel, BP_STORAGE);
    if (rc != VS_OK) return rc;
    rc = ResampleData(bitmap, temp.get(), BITMAP_RECORD_SIZE, cubic);
    if (rc == VS_OK) {
        DestroyBitmapLike(bitmap, BP_STORAGE);
        memcpy(bitmap, temp.get(), sizeof(BitmapRecord));
    } else {
        DestroyBitmapLike(temp.get(), BP_STORAGE);
    }
    return rc;
}

}  // namespace
}  // namespace geometry
}  // namespace vorn

using namespace vorn::geometry;

extern "C" {

int32_t VORN_API ResampleBitmapData(BitmapRecord* source, BitmapRecord* destination, uint32_t structSize) {
    return ResampleData(source, destination, structSize, false);
}

int32_t VORN_API ResampleBitmapBicubicData(BitmapRecord* source, BitmapRecord* destination, uint32_t structSize) {
    return ResampleData(source, destination, structSize, true);
}

int32_t VORN_API ResampleBitmap(BitmapRecord* bitmap, int32_t width, int32_t height) {
    if (vorn::ShortOfFlags(bitmap)) return VS_BAD_STRUCT_SIZE;
    if (!bitmap || !(bitmap->flags & BF_ALLOCATED)) return VS_INVALID_BITMAP;
    return ResampleInPlace(bitmap, width, height, false);
}

int32_t VORN_API ResampleBitmapBicubic(BitmapRecord* bitmap, int32_t width, int32_t height) {
    if (vorn::ShortOfFlags(bitmap)) return VS_BAD_STRUCT_SIZE;
    if (!bitmap || !(bitmap->flags & BF_ALLOCATED)) return VS_INVALID_PARAM;
    return ResampleInPlace(bitmap, width, height, true);
}

}  // extern "C"
