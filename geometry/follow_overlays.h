// How the geometric transforms take a bitmap's overlays along: the overlays
// are moved on a copy before the pixels change, set aside while the pixels
// change (so that the turns and mirrors used inside an operation leave them
// alone), and the moved copy replaces them only when the whole operation
// succeeded. A failed operation leaves the overlays as they were.
#pragma once

#include "kernel/kernel.h"

namespace vorn {
namespace geometry {

// The record's overlays word cleared for a scope and put back after it; a
// record copied over the original in between gets the block back too.
class OverlaysSetAside {
public:
    explicit OverlaysSetAside(BitmapRecord* b) : b_(b), kept_(b->overlays) { b->overlays = nullptr; }
    ~OverlaysSetAside() {
        if (b_->overlays && b_->overlays != kept_) FreeOverlays(b_->overlays);
        b_->overlays = kept_;
    }
    OverlaysSetAside(const OverlaysSetAside&) = delete;
    OverlaysSetAside& operator=(const OverlaysSetAside&) = delete;

    OverlayBlock* kept() const { return kept_; }
    // `moved` takes the kept block's place when the scope ends; the kept one goes.
    void Replace(OverlayBlock* moved) {
        FreeOverlays(kept_);
        kept_ = moved;
    }

private:
    BitmapRecord* b_;
    OverlayBlock* kept_;
};

// Runs `work` (the pixel operation, -> status) on `bitmap` with its overlays
// set aside. When the bitmap has overlays and `moves`, a copy of them is
// first moved by `follow` (OverlayBlock* -> status); the copy replaces the
// overlays only when both succeed. The first failure is the result.
template <typename Follow, typename Work>
int32_t WithFollowingOverlays(BitmapRecord* bitmap, bool moves, Follow follow, Work work) {
    if (!bitmap->overlays) return work();
    OverlayBlock* moved = nullptr;
    if (moves) {
        int32_t r = CopyOverlays(&moved, bitmap->overlays);
        if (r == VS_OK) r = follow(moved);
        if (r != VS_OK) {
            FreeOverlays(moved);
            return r;
        }
    }
    OverlaysSetAside aside(bitmap);
    const int32_t r = work();
    if (r != VS_OK) {
        FreeOverlays(moved);
        return r;
    }
    if (moves) aside.Replace(moved);
    return VS_OK;
}

}  // namespace geometry
}  // namespace vorn
