// Run-length 1-bit line storage: the offset heap, the line store, encoding
// and expanding runs a byte at a time, range, span and exchange transfers,
// mirroring, shifted copies and the column runs of a quarter turn.
//
// Every change of a stored line builds the line's new runs aside (in the
// store's work runs) and stores them only once its block is had, so a
// failure leaves the line as it was.
#include "runlength.h"
#include "kernel_internal.h"
#include "storage_kinds.h"

#include <algorithm>
#include <string.h>

namespace {

constexpr uint32_t kHeapStep = 262144;    // the heap grows in steps of 256 KB
constexpr uint32_t kLargeHeap = 4194304;  // first size of the heap of a large bitmap
constexpr uint32_t kBlockHeader = sizeof(OffsetHeapBlock);
constexpr uint32_t kHeapHead = sizeof(OffsetHeapHead);
// The longest run a 16-bit value can hold.
constexpr uint32_t kMaxRun = 65535;

// Copied with memcpy because the address may not be aligned: exchange lines follow each other
// without padding, so after a line of one run (6 bytes) the next 32-bit count starts at offset 6.
uint16_t LoadU16(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}
uint32_t LoadU32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
// Keeps the low 16 bits only, so callers must hold a run to 65535 or less.
void StoreU16(uint8_t* p, uint32_t v) {
    const uint16_t w = static_cast<uint16_t>(v);
    memcpy(p, &w, 2);
}
void StoreU32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

// --- runs of each byte value read from the most significant bit

struct ByteRuns {
    uint8_t count;
    uint8_t firstColour;
    uint8_t length[8];
};

const ByteRuns* RunTable() {
    struct Table {
        ByteRuns v[256];
        Table() {
            for (int b = 0; b < 256; ++b) {
                ByteRuns& r = v[b];
                r = ByteRuns{};
                r.firstColour = static_cast<uint8_t>((b >> 7) & 1);
                int colour = r.firstColour;
                for (int bit = 7; bit >= 0; --bit) {
                    const int c = (b >> bit) & 1;
                    if (r.count == 0 || c != colour) {
                        colour = c;
                        ++r.count;
                    }
                    ++r.length[r.count - 1];
                }
            }
        }
    };
    static const Table table;  // built once, thread-safe
    return table.v;
}

// Builds one line of runs. Adding pixels of the current colour lengthens the
// current run; when that would take it past 65535 the run is closed and a
// 0-length run of the other colour joins it to the next piece.
class RunWriter {
public:
    explicit RunWriter(uint8_t* out) : out_(out) {}
    void Add(int colour, uint64_t length) {
        if (length == 0) return;
        // Runs alternate from colour 0 and carry no colour of their own, so position alone tells
        // it. A line that starts with 1 therefore gets a leading run of 0 pixels, because colour_
        // starts at 0 and current_ at 0.
        if (colour != colour_) {
            Emit(current_);
            colour_ = colour;
            current_ = 0;
        }
        // From an empty run, 70000 pixels give 65535, 0, 4465. With 65530 pixels already counted,
        // adding 10 closes the run as it stands and gives 65530, 0, 10. The 0 keeps the
        // alternation, so the rest still reads as the same colour.
        while (current_ + length > kMaxRun) {
            if (current_ == 0) {
                Emit(kMaxRun);
                length -= kMaxRun;
            } else {
                Emit(current_);
                current_ = 0;
            }
            Emit(0);
        }
        current_ += static_cast<uint32_t>(length);
    }
    // `count` pixels of packed bits from bit `first` (0..7) of `bits`.
    void AddBits(const uint8_t* bits, uint32_t first, uint64_t count) {
        if (count == 0) return;
        const ByteRuns* table = RunTable();
        const uint8_t* p = bits;
        // Shifting the first byte left brings pixel `first` to the top bit, where the table starts
        // reading. `take` stops the zeros shifted in at the bottom from counting as pixels. After
        // this p is on a byte boundary.
        if (first) {
            const uint32_t take = count < 8 - first ? static_cast<uint32_t>(count) : 8 - first;
            AddByte(table, static_cast<uint8_t>(*p++ << first), take);
            count -= take;
        }
        // A byte at a time, so that a long run closes at the last whole byte
        // below the limit.
        while (count >= 32) {
            uint32_t word;
            memcpy(&word, p, 4);
            if (word == 0 || word == 0xFFFFFFFFu) {
                const int c = word ? 1 : 0;
                // Four calls of 8 and not one of 32: a run from 0 then closes at 65528, the last
                // multiple of 8 below the limit, where steps of 32 would close it at 65504. The
                // pixels would be the same but the stored runs would differ.
                for (int k = 0; k < 4; ++k) Add(c, 8);
            } else {
                for (int k = 0; k < 4; ++k) AddWhole(table, p[k]);
            }
            p += 4;
            count -= 32;
        }
        for (; count >= 8; count -= 8) AddWhole(table, *p++);
        // The last byte is read only when pixels are left in it, so the input needs no spare byte
        // after its end.
        if (count) AddByte(table, *p, static_cast<uint32_t>(count));
    }
    int Colour() const { return colour_; }
    // Closes the line; its number of runs.
    uint32_t Finish() {
        // The run being counted is not in the output until this call, even if it is 0 long, so a
        // line has at least one run. Nothing may be added afterwards.
        Emit(current_);
        return runs_;
    }

private:
    void Emit(uint32_t v) { StoreU16(out_ + 2 * static_cast<size_t>(runs_++), v); }
    void AddWhole(const ByteRuns* table, uint8_t b) {
        if (b == 0 || b == 0xFF)
            Add(b ? 1 : 0, 8);
        else
            AddByte(table, b, 8);
    }
    void AddByte(const ByteRuns* table, uint8_t b, uint32_t take) {
        const ByteRuns& r = table[b];
        int c = r.firstColour;
        uint32_t done = 0;
        // Stops once `take` pixels are used, so unused low bits of a partial byte add nothing:
        // 0xB0 with take 3 adds runs of 1, 1 and 1, cutting the run of 2 short.
        for (uint32_t k = 0; k < r.count && done < take; ++k, c ^= 1) {
            const uint32_t n = r.length[k] < take - done ? r.length[k] : take - done;
            Add(c, n);
            done += n;
        }
    }

    uint8_t* out_;
    uint32_t runs_ = 0;
    int colour_ = 0;
    uint32_t current_ = 0;
};

// Runs to read: u16 values, in an exchange line or a heap block.
struct RunSource {
    const uint8_t* runs;
    uint32_t count;
    uint32_t At(uint32_t k) const { return LoadU16(runs + 2 * static_cast<size_t>(k)); }
};

// An exchange line is a 32-bit run count followed directly by that many 16-bit runs. The count is
// taken as given, so the memory behind it must really hold that many.
RunSource ExchangeRuns(const void* line) {
    const auto* p = static_cast<const uint8_t*>(line);
    return RunSource{p + 4, LoadU32(p)};
}

// Pixels [from, to) of a run list into the writer; pixels past the runs are 0.
void CopyRunRange(RunWriter& w, const RunSource& src, uint64_t from, uint64_t to) {
    if (from >= to) return;
    uint64_t pos = 0;
    int colour = 0;
    // Each run is clipped to the range: runs 3, 5, 4 over pixels 2 to 10 add 1, 5 and 2. Passing
    // through Add also joins neighbours split by a 0-length run where the limit allows, so 5, 0, 7
    // becomes 12.
    for (uint32_t k = 0; k < src.count && pos < to; ++k, colour ^= 1) {
        const uint64_t end = pos + src.At(k);
        const uint64_t a = pos > from ? pos : from, b = end < to ? end : to;
        if (b > a) w.Add(colour, b - a);
        pos = end;
    }
    if (pos < to) w.Add(0, to - (pos > from ? pos : from));
}

// Sets or clears bits [from, from + n) of packed bits.
void FillBits(uint8_t* out, uint64_t from, uint64_t n, int one) {
    if (n == 0) return;
    // The last byte and its mask come from end - 1, so a range that ends on a byte boundary does
    // not touch the next byte. From bit 3 for 10 bits, the masks are 0x1F for byte 0 and 0xF8 for
    // byte 1.
    const uint64_t end = from + n;
    uint8_t* p0 = out + (from >> 3);
    uint8_t* p1 = out + ((end - 1) >> 3);
    const uint8_t m0 = static_cast<uint8_t>(0xFFu >> (from & 7));
    const uint8_t m1 = static_cast<uint8_t>(0xFFu << (7 - ((end - 1) & 7)));
    auto apply = [one](uint8_t* p, uint8_t m) {
        *p = one ? static_cast<uint8_t>(*p | m) : static_cast<uint8_t>(*p & ~m);
    };
    if (p0 == p1) {
        apply(p0, static_cast<uint8_t>(m0 & m1));
        return;
    }
    apply(p0, m0);
    if (p1 > p0 + 1) memset(p0 + 1, one ? 0xFF : 0x00, static_cast<size_t>(p1 - p0 - 1));
    apply(p1, m1);
}

// Pixels [first, first + n) of a run list into bits [outBit, outBit + n) of
// `out`; the other bits keep their values.
void ExpandRange(const RunSource& src, uint64_t first, uint64_t n, uint8_t* out, uint64_t outBit) {
    const uint64_t stop = first + n;
    uint64_t pos = 0;
    int colour = 0;
    for (uint32_t k = 0; k < src.count && pos < stop; ++k, colour ^= 1) {
        const uint64_t end = pos + src.At(k);
        const uint64_t a = pos > first ? pos : first, b = end < stop ? end : stop;
        // Runs of 0 are written as well as runs of 1, so the range does not have to be cleared
        // beforehand.
        if (b > a) FillBits(out, outBit + (a - first), b - a, colour);
        pos = end;
    }
    // The runs ended before the range did: the remaining pixels are cleared, matching
    // CopyRunRange.
    if (pos < stop) {
        const uint64_t a = pos > first ? pos : first;
        FillBits(out, outBit + (a - first), stop - a, 0);
    }
}

// --- the offset heap

OffsetHeapHead* Head(uint8_t* heap) { return reinterpret_cast<OffsetHeapHead*>(heap); }
OffsetHeapBlock* Block(uint8_t* heap, uint32_t offset) { return reinterpret_cast<OffsetHeapBlock*>(heap + offset); }
uint32_t Round4(uint32_t n) { return (n + 3) & ~3u; }
uint64_t RoundStep(uint64_t n) { return (n + kHeapStep - 1) / kHeapStep * kHeapStep; }

// The free list is last in, first out and has nothing to do with address order; previous and next
// link blocks in address order and are not touched here.
void PushFree(uint8_t* heap, uint32_t o) {
    OffsetHeapHead* h = Head(heap);
    OffsetHeapBlock* b = Block(heap, o);
    b->inUse = 0;
    b->previousFree = 0;
    b->nextFree = h->freeList;
    if (h->freeList) Block(heap, h->freeList)->previousFree = o;
    h->freeList = o;
}

// Takes the block off the free list but leaves inUse at 0; an allocation has to set it itself.
void UnlinkFree(uint8_t* heap, uint32_t o) {
    OffsetHeapBlock* b = Block(heap, o);
    if (b->previousFree)
        Block(heap, b->previousFree)->nextFree = b->nextFree;
    else
        Head(heap)->freeList = b->nextFree;
    if (b->nextFree) Block(heap, b->nextFree)->previousFree = b->previousFree;
    b->previousFree = b->nextFree = 0;
}

// Joins a free next block to block o.
void MergeNext(uint8_t* heap, uint32_t o) {
    OffsetHeapBlock* b = Block(heap, o);
    if (!b->next) return;
    OffsetHeapBlock* n = Block(heap, b->next);
    if (n->inUse) return;
    const uint32_t gone = b->next;
    UnlinkFree(heap, gone);
    b->next = n->next;
    if (n->next)
        Block(heap, n->next)->previous = o;
    else
        Head(heap)->last = o;
    b->payload += n->payload + kBlockHeader;
}

// Cuts block o to `size`, the rest becoming a free block after it.
void Split(uint8_t* heap, uint32_t o, uint32_t size) {
    OffsetHeapBlock* b = Block(heap, o);
    // A remainder too small for a header and some payload stays with the block, so a payload can
    // be larger than what was asked for. Code that needs the true room must read payload.
    if (b->payload <= size + kBlockHeader) return;
    const uint32_t n = o + kBlockHeader + size;
    OffsetHeapBlock* nb = Block(heap, n);
    nb->payload = b->payload - size - kBlockHeader;
    nb->previous = o;
    nb->next = b->next;
    if (b->next)
        Block(heap, b->next)->previous = n;
    else
        Head(heap)->last = n;
    b->next = n;
    b->payload = size;
    PushFree(heap, n);
    // When a used block is cut, the block after it may already be free; joining them keeps two
    // free blocks from lying side by side.
    MergeNext(heap, n);
}

uint8_t* CreateOffsetHeap(uint64_t estimate) {
    // There are two starting sizes only. An estimate above 4 MB still starts at 4 MB and relies on
    // later growth.
    const uint32_t size = estimate <= kHeapStep ? kHeapStep : kLargeHeap;
    auto* heap = static_cast<uint8_t*>(GlobalAllocPtr(size, 1));
    if (!heap) return nullptr;
    OffsetHeapHead* h = Head(heap);
    h->size = size;
    h->last = kHeapHead;
    h->freeList = kHeapHead;
    OffsetHeapBlock* b = Block(heap, kHeapHead);
    // One free block spans the heap after the head. Its links and inUse are not written, so this
    // counts on the memory arriving zeroed.
    b->payload = size - kHeapHead - kBlockHeader;
    return heap;
}

// Resizes the heap so that its free tail takes `size` bytes. With `ahead`
// (an allocation that found no room) a heap of 2 MB or more grows by at
// least an eighth: the block may move at each growth, and fixed steps would
// make filling a heap of millions of lines quadratic. False when the memory
// block cannot be reallocated (the heap is then unchanged).
bool GrowOffsetHeap(RunLengthLineStore* s, uint32_t size, bool ahead) {
    uint8_t* heap = s->heap;
    OffsetHeapHead* h = Head(heap);
    const uint32_t last = h->last;
    const bool lastFree = last && !Block(heap, last)->inUse;
    // With a free tail the new end is measured from that tail, so a small `size` can give a total
    // below the present size: the heap is then cut, but only within the free tail.
    const uint64_t want = lastFree ? static_cast<uint64_t>(last) + kBlockHeader + size
                                   : static_cast<uint64_t>(h->size) + size + kBlockHeader;
    uint64_t total = RoundStep(want);
    if (total > 0x7FFFFFFFu) return false;
    uint8_t* moved = nullptr;
    // A heap of 4194304 bytes becomes 4718592 this way, against 4456448 with a single step. If the
    // larger block cannot be had, the smaller total is still tried.
    const uint64_t roomy = RoundStep(static_cast<uint64_t>(h->size) + h->size / 8);
    if (ahead && roomy > total && roomy <= 0x7FFFFFFFu) {
        moved = static_cast<uint8_t*>(GlobalReAllocPtr(heap, static_cast<uint32_t>(roomy)));
        if (moved) total = roomy;
    }
    if (!moved) moved = static_cast<uint8_t*>(GlobalReAllocPtr(heap, static_cast<uint32_t>(total)));
    if (!moved) return false;
    // From here on pointers into the old heap are dead, so h is taken again; `last` and `lastFree`
    // are plain values read beforehand and stay valid.
    s->heap = heap = moved;
    h = Head(heap);
    if (!last) {
        OffsetHeapBlock* b = Block(heap, kHeapHead);
        memset(b, 0, kBlockHeader);
        b->payload = static_cast<uint32_t>(total) - kHeapHead - kBlockHeader;
        h->last = kHeapHead;
        h->freeList = 0;
        PushFree(heap, kHeapHead);
    } else if (lastFree) {
        // The tail is already on the free list, so changing its length is enough; pushing it again
        // would corrupt the list.
        Block(heap, last)->payload = static_cast<uint32_t>(total) - last - kBlockHeader;
    } else {
        // The tail is in use, so the new space becomes a free block of its own right behind it.
        // Its header lies in fresh memory and has to be cleared before use.
        const uint32_t at = last + kBlockHeader + Block(heap, last)->payload;
        OffsetHeapBlock* b = Block(heap, at);
        memset(b, 0, kBlockHeader);
        b->previous = last;
        b->payload = static_cast<uint32_t>(total) - at - kBlockHeader;
        Block(heap, last)->next = at;
        h->last = at;
        PushFree(heap, at);
    }
    h->size = static_cast<uint32_t>(total);
    return true;
}

// First fit from the free list; the heap grows when nothing fits. The
// block's offset, or 0.
uint32_t AllocHeapBlock(RunLengthLineStore* s, uint32_t size) {
    size = Round4(size ? size : 4);
    for (int pass = 0; pass < 2; ++pass) {
        // Read again in each pass, because the growth at the end of the first may have moved the
        // heap.
        uint8_t* heap = s->heap;
        for (uint32_t o = Head(heap)->freeList; o; o = Block(heap, o)->nextFree) {
            if (Block(heap, o)->payload < size) continue;
            UnlinkFree(heap, o);
            Block(heap, o)->inUse = 1;
            Split(heap, o, size);
            return o;
        }
        if (pass == 0 && !GrowOffsetHeap(s, size, true)) return 0;
    }
    return 0;
}

void FreeHeapBlock(uint8_t* heap, uint32_t o) {
    if (!o) return;
    // The block must be on the free list before the last step, where joining it to a free block in
    // front unlinks it again. Merging in both directions leaves no two free neighbours.
    PushFree(heap, o);
    MergeNext(heap, o);
    const uint32_t previous = Block(heap, o)->previous;
    if (previous && !Block(heap, previous)->inUse) MergeNext(heap, previous);
}

// The block resized, in place when it can; a new offset, or 0 with the old
// block untouched.
uint32_t ReallocHeapBlock(RunLengthLineStore* s, uint32_t o, uint32_t size) {
    size = Round4(size ? size : 4);
    uint8_t* heap = s->heap;
    OffsetHeapBlock* b = Block(heap, o);
    if (size <= b->payload) {
        Split(heap, o, size);
        return o;
    }
    // The sum is taken in 64 bits. Growing into a free neighbour avoids the copy and the search,
    // and Split gives back what is not needed.
    if (b->next && !Block(heap, b->next)->inUse &&
        static_cast<uint64_t>(b->payload) + Block(heap, b->next)->payload + kBlockHeader >= size) {
        MergeNext(heap, o);
        Split(heap, o, size);
        return o;
    }
    // The new block is taken before the old one is freed, which is what leaves the old block
    // intact on failure. The heap may have moved meanwhile, so both addresses are worked out
    // afresh. The whole old payload is copied, as the column runs rely on keeping what they have
    // stored.
    const uint32_t n = AllocHeapBlock(s, size);
    if (!n) return 0;
    heap = s->heap;
    memcpy(heap + n + kBlockHeader, heap + o + kBlockHeader, Block(heap, o)->payload);
    FreeHeapBlock(heap, o);
    return n;
}

// Gives back the free tail beyond 128 bytes. False when there is nothing to
// give back or the block cannot be reallocated.
bool ShrinkOffsetHeap(RunLengthLineStore* s) {
    uint8_t* heap = s->heap;
    OffsetHeapHead* h = Head(heap);
    const uint32_t last = h->last;
    // Only a free block at the very end can be given back; free space between used blocks stays
    // where it is, since no block is moved.
    if (!last || Block(heap, last)->inUse || Block(heap, last)->payload < 129) return false;
    const uint32_t total = h->size - Block(heap, last)->payload + 152;
    auto* moved = static_cast<uint8_t*>(GlobalReAllocPtr(heap, total));
    if (!moved) return false;
    s->heap = moved;
    Head(moved)->size = total;
    // The tail's length is changed after the reallocation has succeeded, so a failure leaves the
    // heap consistent. The 128 bytes kept let small allocations go on without growing at once.
    Block(moved, last)->payload = 128;
    return true;
}

// --- the line store

RunLengthLineStore* StoreOf(const BitmapRecord* r) { return reinterpret_cast<RunLengthLineStore*>(r->data); }

uint32_t Width(const BitmapRecord* r) { return r->width > 0 ? static_cast<uint32_t>(r->width) : 0; }

// Most runs a line of `width` pixels can have.
uint32_t MaxRuns(uint32_t width) { return width + 8 + 2 * (width / kMaxRun); }

// The runs of a stored line; a line without a block is the all-0 line.
RunSource RunsOf(const BitmapRecord* r, uint32_t line, uint8_t (&zero)[8]) {
    const RunLengthLineStore* s = StoreOf(r);
    const RunLengthLine& e = s->lines[line];
    if (e.block) return RunSource{s->heap + e.block + kBlockHeader, e.runCount};
    if (s->wideZeroLine) return ExchangeRuns(s->wideZeroLine);
    // One run of 0 covers the line. The width fits in 16 bits, because InitBitmapStorageTable
    // makes wideZeroLine for anything wider than 65535.
    StoreU16(zero, Width(r));
    return RunSource{zero, 1};
}

// dataSize mirrors the size of the heap, so it has to be refreshed after each operation that may
// grow or shrink it.
void FollowHeap(BitmapRecord* r) { r->dataSize = Head(StoreOf(r)->heap)->size; }

// Stores `count` runs as the line's block. 1, or -1 with the line as it was.
int32_t StoreLine(BitmapRecord* r, uint32_t line, const uint8_t* runs, uint32_t count) {
    RunLengthLineStore* s = StoreOf(r);
    RunLengthLine& e = s->lines[line];
    const uint32_t bytes = 2 * count;
    const uint32_t block = e.block ? ReallocHeapBlock(s, e.block, bytes) : AllocHeapBlock(s, bytes);
    FollowHeap(r);
    if (!block) return VS_NO_MEMORY;
    memcpy(s->heap + block + kBlockHeader, runs, bytes);
    e.block = block;
    e.runCount = count;
    return VS_OK;
}

// Stores the work runs built by `build` as the line's runs.
template <typename Build>
int32_t RebuildLine(BitmapRecord* r, uint32_t line, Build build) {
    auto* work = reinterpret_cast<uint8_t*>(StoreOf(r)->workRuns);
    RunWriter w(work);
    build(w);
    const uint32_t count = w.Finish();
    return StoreLine(r, line, work, count);
}

// Pixels [first, first + n) of a line replaced by packed bits from bit 0.
int32_t WriteRunLengthRange(BitmapRecord* r, uint32_t line, const uint8_t* bits, uint32_t first, uint32_t n) {
    uint8_t zero[8];
    const RunSource old = RunsOf(r, line, zero);
    const uint32_t width = Width(r);
    // The line is put together from left to right: old pixels before the range, the new bits, old
    // pixels after it. For width 20, first 8 and n 8, that is pixels 0 to 8 and 16 to 20 from the
    // old runs.
    return RebuildLine(r, line, [&](RunWriter& w) {
        CopyRunRange(w, old, 0, first);
        w.AddBits(bits, 0, n);
        CopyRunRange(w, old, static_cast<uint64_t>(first) + n, width);
    });
}

// Bytes-per-line walk of a line transfer from the byte that holds `first`.
template <typename Piece>
int32_t WalkLines(BitmapRecord* r, int32_t line, uint32_t firstPixel, uint32_t count, Piece piece) {
    const uint32_t width = Width(r), bpl = r->bytesPerLine;
    uint32_t start = firstPixel & ~7u;
    if (start >= width) return VS_INVALID_PARAM;
    uint32_t left = count, done = 0;
    for (int32_t y = line; left; ++y, start = 0) {
        if (y >= r->height) return VS_INVALID_PARAM;
        const uint32_t bytes = bpl - start / 8 < left ? bpl - start / 8 : left;
        const uint64_t room = static_cast<uint64_t>(width - start);
        // Trailing bytes of a line can be padding: with width 20 and 4 bytes per line, a full line
        // is 4 bytes but 20 pixels, so `piece` gets both numbers.
        const uint32_t pixels = static_cast<uint32_t>(room < 8ull * bytes ? room : 8ull * bytes);
        const int32_t rc = piece(static_cast<uint32_t>(y), start, pixels, bytes, done);
        if (rc != VS_OK) return rc;
        done += bytes;
        left -= bytes;
    }
    return static_cast<int32_t>(count);
}

// Spans sorted by start with overlaps joined, clipped to the line.
uint32_t OrderedSpans(const uint32_t* spans, uint32_t words, uint32_t room, uint32_t* out) {
    uint32_t n = 0;
    for (uint32_t k = 0; k + 1 < words; k += 2) {
        const uint32_t a = spans[k], b = spans[k + 1] < room ? spans[k + 1] : room;
        if (a < b) {
            out[2 * n] = a;
            out[2 * n + 1] = b;
            ++n;
        }
    }
    // Insertion sort of pairs by start; span lists are short.
    for (uint32_t i = 1; i < n; ++i)
        for (uint32_t j = i; j > 0 && out[2 * j] < out[2 * (j - 1)]; --j) {
            std::swap(out[2 * j], out[2 * (j - 1)]);
            std::swap(out[2 * j + 1], out[2 * (j - 1) + 1]);
        }
    uint32_t m = 0;
    for (uint32_t i = 0; i < n; ++i) {
        // Spans that merely touch are joined too. The result is written over the same array, which
        // works because m never passes i.
        if (m && out[2 * i] <= out[2 * (m - 1) + 1]) {
            if (out[2 * i + 1] > out[2 * (m - 1) + 1]) out[2 * (m - 1) + 1] = out[2 * i + 1];
            continue;
        }
        out[2 * m] = out[2 * i];
        out[2 * m + 1] = out[2 * i + 1];
        ++m;
    }
    return m;
}

// The flags are tested before StoreOf is used, because r->data is a line store in run-length
// bitmaps only.
int32_t CheckStore(BitmapRecord* r) {
    if (!r || !(r->flags & BF_ALLOCATED) || !(r->flags & BF_RUNLENGTH) || !r->data) return VS_INVALID_PARAM;
    return VS_OK;
}

}  // namespace

// --- what the kernel's dispatch sites call

int32_t InitBitmapStorageTable(BitmapRecord* r) {
    const uint32_t width = Width(r);
    const uint32_t height = r->height > 0 ? static_cast<uint32_t>(r->height) : 0;
    const uint64_t storeBytes = offsetof(RunLengthLineStore, lines) + 8ull * height;
    const uint64_t workBytes = 2ull * MaxRuns(width);
    if (storeBytes > 0x7FFFFFFFu || workBytes > 0x7FFFFFFFu) return 0;
    // The store relies on zeroed memory: a line entry with block 0 is an all-0 line, so a new
    // bitmap needs no heap block for its lines.
    vorn::GlobalBlock store(GlobalAllocPtr(static_cast<uint32_t>(storeBytes), 1));
    vorn::GlobalBlock work(GlobalAllocPtr(static_cast<uint32_t>(workBytes), 0));
    if (!store || !work) return 0;
    vorn::GlobalBlock wide;
    if (width > kMaxRun) {
        // The all-0 line of the width: pieces of 65535 joined by 0-length runs.
        wide = vorn::GlobalBlock(GlobalAllocPtr(4 + 2 * MaxRuns(width), 0));
        if (!wide) return 0;
        RunWriter w(wide.bytes() + 4);
        w.Add(0, width);
        StoreU32(wide.bytes(), w.Finish());
    }
    // The estimate is an eighth of the unpacked size. 3000 lines of 300 bytes give about 112 KB
    // and the small heap; 10000 lines of 1250 bytes give about 1.5 MB and the large one. The heap
    // is made last because it has no owner object: nothing after it can fail.
    uint8_t* heap = CreateOffsetHeap(static_cast<uint64_t>(height) * r->bytesPerLine / 8 + kHeapHead);
    if (!heap) return 0;
    auto* s = store.as<RunLengthLineStore>();
    s->workRuns = static_cast<uint16_t*>(work.release());
    s->workSize = static_cast<uint32_t>(workBytes);
    s->wideZeroLine = static_cast<uint8_t*>(wide.release());
    s->heap = heap;
    r->storageHandle = 0;
    r->data = static_cast<uint8_t*>(store.release());
    r->dataOffset = 0;
    FollowHeap(r);
    return 1;
}

// The store goes last, since the other pointers are read from it. Clearing r->data makes a second
// call harmless.
void FreeRunLengthStore(BitmapRecord* r) {
    RunLengthLineStore* s = StoreOf(r);
    if (!s) return;
    GlobalFreePtr(s->heap);
    GlobalFreePtr(s->workRuns);
    GlobalFreePtr(s->wideZeroLine);
    GlobalFreePtr(s);
    r->data = nullptr;
}

// The largest size of one exchange line of this width, for callers that provide the buffer.
uint32_t RunLengthLineBytes(uint32_t width) { return 4 + 2 * MaxRuns(width); }

// Counts the runs alone, without block headers, rounding or free space, so it is less than the
// heap takes. Lines without a block add 0.
uint32_t RunLengthStoredBytes(const BitmapRecord* r) {
    const RunLengthLineStore* s = StoreOf(r);
    uint64_t sum = 0;
    for (int32_t y = 0; y < r->height; ++y) sum += 2ull * s->lines[y].runCount;
    return static_cast<uint32_t>(sum);
}

int32_t ReadRunLengthLine(BitmapRecord* r, void* buffer, int32_t line, uint32_t firstPixel, uint32_t count) {
    auto* out = static_cast<uint8_t*>(buffer);
    return WalkLines(r, line, firstPixel, count,
                     [&](uint32_t y, uint32_t start, uint32_t pixels, uint32_t bytes, uint32_t at) {
                         uint8_t zero[8];
                         uint8_t* p = out + at;
                         // Cleared first because ExpandRange writes just the pixels of the line;
                         // the padding bits and bytes after them would otherwise keep what the
                         // buffer held.
                         memset(p, 0, bytes);
                         ExpandRange(RunsOf(r, y, zero), start, pixels, p, 0);
                         return VS_OK;
                     });
}

int32_t WriteRunLengthLine(BitmapRecord* r, const void* buffer, int32_t line, uint32_t firstPixel, uint32_t count) {
    const auto* in = static_cast<const uint8_t*>(buffer);
    const int32_t rc =
        WalkLines(r, line, firstPixel, count, [&](uint32_t y, uint32_t start, uint32_t pixels, uint32_t, uint32_t at) {
            // `start` was rounded down to a whole byte, so the input's first bit belongs to that
            // pixel and not to firstPixel itself.
            return WriteRunLengthRange(r, y, in + at, start, pixels);
        });
    FollowHeap(r);
    return rc;
}

void ReadRunLengthPixelByte(BitmapRecord* r, int32_t line, int32_t column, uint8_t* out) {
    // Column 13 reads pixels 8 to 15. At the right edge fewer may exist: with width 12, four are
    // expanded and the low four bits stay 0. The column must be inside the line, or width - start
    // would wrap.
    const uint32_t start = static_cast<uint32_t>(column) & ~7u, width = Width(r);
    uint8_t zero[8];
    *out = 0;
    ExpandRange(RunsOf(r, static_cast<uint32_t>(line), zero), start, width - start < 8 ? width - start : 8, out, 0);
}

int32_t CopyRunLengthLinesOut(BitmapRecord* r, void* area, int32_t firstLine, uint32_t lineCount) {
    auto* out = static_cast<uint8_t*>(area);
    for (uint32_t i = 0; i < lineCount; ++i) {
        uint8_t zero[8];
        const RunSource src = RunsOf(r, static_cast<uint32_t>(firstLine) + i, zero);
        StoreU32(out, src.count);
        // The stored runs are copied as they are, without rebuilding. Lines vary in length and
        // follow each other directly, so the area must have room for the worst case,
        // RunLengthLineBytes for each line.
        memcpy(out + 4, src.runs, 2 * static_cast<size_t>(src.count));
        out += 4 + 2 * static_cast<size_t>(src.count);
    }
    return VS_OK;
}

int32_t CopyRunLengthLinesIn(BitmapRecord* r, const void* area, int32_t firstLine, uint32_t lineCount) {
    const auto* in = static_cast<const uint8_t*>(area);
    const uint32_t width = Width(r);
    int32_t rc = VS_OK;
    for (uint32_t i = 0; i < lineCount && rc == VS_OK; ++i) {
        // The runs are taken over the width exactly, whatever they add up to.
        const RunSource src = ExchangeRuns(in);
        rc =
            RebuildLine(r, static_cast<uint32_t>(firstLine) + i, [&](RunWriter& w) { CopyRunRange(w, src, 0, width); });
        in += 4 + 2 * static_cast<size_t>(src.count);
    }
    FollowHeap(r);
    return rc;
}

// Here `count` is in pixels, unlike in ReadRunLengthLine. Each line touched yields an exchange
// line of its own, starting again from colour 0 even when the piece begins within a run of 1.
int32_t ReadRunLengthRangeAsRuns(BitmapRecord* r, void* output, int32_t line, uint32_t first, uint32_t count) {
    const uint32_t width = Width(r);
    if (first >= width) return VS_INVALID_PARAM;
    auto* out = static_cast<uint8_t*>(output);
    uint32_t left = count, pixel = first;
    for (int32_t y = line; left; ++y, pixel = 0) {
        if (y >= r->height) return VS_INVALID_PARAM;
        const uint32_t take = left < width - pixel ? left : width - pixel;
        uint8_t zero[8];
        const RunSource src = RunsOf(r, static_cast<uint32_t>(y), zero);
        // The runs are written behind a gap of 4 bytes, and the count is filled in once it is
        // known.
        RunWriter w(out + 4);
        CopyRunRange(w, src, pixel, static_cast<uint64_t>(pixel) + take);
        const uint32_t runs = w.Finish();
        StoreU32(out, runs);
        out += 4 + 2 * static_cast<size_t>(runs);
        left -= take;
    }
    return static_cast<int32_t>(count);
}

int32_t WriteRunLengthRangeFromRuns(BitmapRecord* r, const void* runs, int32_t line, uint32_t first, uint32_t count) {
    const uint32_t width = Width(r);
    // The range has to stay within one line. The sum is taken in 64 bits so that a large count
    // cannot wrap.
    if (first >= width || static_cast<uint64_t>(first) + count > width) return VS_INVALID_PARAM;
    uint8_t zero[8];
    const RunSource old = RunsOf(r, static_cast<uint32_t>(line), zero);
    const RunSource given = ExchangeRuns(runs);
    const int32_t rc = RebuildLine(r, static_cast<uint32_t>(line), [&](RunWriter& w) {
        CopyRunRange(w, old, 0, first);
        // If the given runs cover fewer than `count` pixels, the rest of the range becomes 0 and
        // does not keep the old pixels.
        CopyRunRange(w, given, 0, count);
        CopyRunRange(w, old, static_cast<uint64_t>(first) + count, width);
    });
    FollowHeap(r);
    return rc == VS_OK ? static_cast<int32_t>(count) : rc;
}

int32_t WriteRunLengthSpans(BitmapRecord* r, const void* colourLine, int32_t line, uint32_t xOffset,
                            const uint32_t* spans, uint32_t words) {
    const uint32_t width = Width(r);
    if (xOffset >= width || words < 2) return VS_OK;
    vorn::HeapBlock ordered(words * 4);
    if (!ordered) return VS_NO_MEMORY;
    auto* pairs = ordered.as<uint32_t>();
    // Spans count from xOffset, so they are clipped to the room right of it. They must be in order
    // and apart, because the line below is built in one pass from left to right.
    const uint32_t n = OrderedSpans(spans, words, width - xOffset, pairs);
    const auto* colour = static_cast<const uint8_t*>(colourLine);
    uint8_t zero[8];
    const RunSource old = RunsOf(r, static_cast<uint32_t>(line), zero);
    const int32_t rc = RebuildLine(r, static_cast<uint32_t>(line), [&](RunWriter& w) {
        // `pos` is the first old pixel not yet dealt with. With xOffset 100 and a span 3-11, old
        // pixels up to 103 are copied, then bits 3 to 10 of the colour line are added, and pos
        // becomes 111.
        uint64_t pos = 0;
        for (uint32_t k = 0; k < n; ++k) {
            const uint32_t a = pairs[2 * k], b = pairs[2 * k + 1];
            CopyRunRange(w, old, pos, static_cast<uint64_t>(xOffset) + a);
            w.AddBits(colour + a / 8, a % 8, b - a);
            pos = static_cast<uint64_t>(xOffset) + b;
        }
        CopyRunRange(w, old, pos, width);
    });
    FollowHeap(r);
    return rc;
}

// r->height is read as the old height and not changed here, so the caller sets it after success.
// Growing may move the line table, which makes pointers to line entries, such as those in column
// states, invalid.
int32_t SetRunLengthHeight(BitmapRecord* r, int32_t height) {
    RunLengthLineStore* s = StoreOf(r);
    const int32_t old = r->height;
    if (height > old) {
        const uint64_t bytes = offsetof(RunLengthLineStore, lines) + 8ull * static_cast<uint32_t>(height);
        if (bytes > 0x7FFFFFFFu) return VS_NO_MEMORY;
        // The added entries come zeroed and so are all-0 lines. On failure the old table is still
        // valid and r->data still points to it.
        auto* grown = static_cast<RunLengthLineStore*>(GlobalReAllocPtrZero(s, static_cast<uint32_t>(bytes)));
        if (!grown) return VS_NO_MEMORY;
        r->data = reinterpret_cast<uint8_t*>(grown);
        return VS_OK;
    }
    // A lower height frees the lines past it; the table keeps its size.
    for (int32_t y = height; y < old; ++y) {
        FreeHeapBlock(s->heap, s->lines[y].block);
        // The cleared entry keeps a later increase of the height from finding the offset of a
        // block that has been freed.
        s->lines[y] = RunLengthLine{0, 0};
    }
    FollowHeap(r);
    return VS_OK;
}

extern "C" {

int32_t VORN_API CompactCompressedStorage(BitmapRecord* r) {
    if (vorn::ShortOfFlags(r)) return VS_BAD_STRUCT_SIZE;
    if (CheckStore(r) != VS_OK) return VS_INVALID_PARAM;
    if (r->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    // Finding nothing to give back is reported the same way as a failed reallocation; in both
    // cases the lines are untouched.
    const bool shrunk = ShrinkOffsetHeap(StoreOf(r));
    FollowHeap(r);
    return shrunk ? VS_OK : VS_FAIL;
}

int32_t VORN_API ReserveCompressedStorage(BitmapRecord* r, uint32_t bytes) {
    if (vorn::ShortOfFlags(r)) return VS_BAD_STRUCT_SIZE;
    if (CheckStore(r) != VS_OK) return VS_INVALID_PARAM;
    // Without `ahead` the free tail is fitted to the request, apart from the rounding to 256 KB,
    // so asking for little after asking for a lot makes the heap smaller.
    const bool grown = GrowOffsetHeap(StoreOf(r), bytes, false);
    FollowHeap(r);
    return grown ? VS_OK : VS_FAIL;
}

int32_t VORN_API ExpandCompressedLine(const void* line, uint8_t* out, uint32_t first, uint32_t count) {
    if (!line || !out) return VS_INVALID_PARAM;
    // Pixel `first` lands in the top bit of out[0]. Bits after the last pixel keep their values,
    // whereas ExpandCompressedLines clears whole rows first.
    ExpandRange(ExchangeRuns(line), first, count, out, 0);
    return VS_OK;
}

int32_t VORN_API ExpandCompressedLines(const void* lines, uint8_t* out, uint32_t width, uint32_t lineCount) {
    if (!lines || !out) return VS_INVALID_PARAM;
    const auto* in = static_cast<const uint8_t*>(lines);
    const size_t row = static_cast<size_t>(vorn::AlignedRowBytes(width, 1));
    for (uint32_t i = 0; i < lineCount; ++i, out += row) {
        const RunSource src = ExchangeRuns(in);
        memset(out, 0, row);
        ExpandRange(src, 0, width, out, 0);
        in += 4 + 2 * static_cast<size_t>(src.count);
    }
    return VS_OK;
}

int32_t VORN_API EncodeCompressedLine(void* out, const uint8_t* bits, uint32_t firstBit, uint32_t bitCount) {
    if (!out || !bits || firstBit > 7) return VS_INVALID_PARAM;
    EncodeRunsFromBits(bits, firstBit, bitCount, static_cast<uint8_t*>(out));
    // The result is the number of pixels, not bytes; the length of the output follows from the run
    // count at its start.
    return static_cast<int32_t>(bitCount);
}

int32_t VORN_API EncodeCompressedLines(void* out, const uint8_t* bits, uint32_t width, uint32_t lineCount) {
    if (!out || !bits) return VS_INVALID_PARAM;
    auto* p = static_cast<uint8_t*>(out);
    const size_t row = static_cast<size_t>(vorn::AlignedRowBytes(width, 1));
    // The packed rows have a fixed stride, but each encoded line starts right where the one before
    // it ended, so a line is found only by walking over those before it.
    for (uint32_t i = 0; i < lineCount; ++i, bits += row) p += EncodeRunsFromBits(bits, 0, width, p);
    return VS_OK;
}

int32_t VORN_API MirrorCompressedLines(const void* lines, void* out, uint32_t lineCount) {
    if (!lines || !out) return VS_INVALID_PARAM;
    const auto* in = static_cast<const uint8_t*>(lines);
    auto* p = static_cast<uint8_t*>(out);
    for (uint32_t i = 0; i < lineCount; ++i) {
        const RunSource src = ExchangeRuns(in);
        RunWriter w(p + 4);
        // Run k has colour k & 1, so reading backwards needs no other state. Runs 3, 5, 4 become
        // 4, 5, 3; runs 3, 5 end in colour 1 and become 0, 5, 3, so a line can come out one run
        // longer than it went in.
        for (uint32_t k = src.count; k-- > 0;) w.Add(static_cast<int>(k & 1), src.At(k));
        const uint32_t runs = w.Finish();
        StoreU32(p, runs);
        p += 4 + 2 * static_cast<size_t>(runs);
        in += 4 + 2 * static_cast<size_t>(src.count);
    }
    return VS_OK;
}

int32_t VORN_API ReverseCompressedLineOrder(const void* lines, void* out, uint32_t lineCount) {
    if (!lines || !out) return VS_INVALID_PARAM;
    const auto* in = static_cast<const uint8_t*>(lines);
    size_t total = 0;
    // The lines differ in length, so the total has to be known before the first can be placed.
    // Lines of 6, 8 and 10 bytes make 24 and land at 18, 10 and 0. With more than one line `out`
    // must be a separate buffer, or lines not yet read would be overwritten.
    for (uint32_t i = 0; i < lineCount; ++i) total += 4 + 2 * static_cast<size_t>(LoadU32(in + total));
    // Line i, at offset o and s bytes long, lands at total - o - s.
    auto* p = static_cast<uint8_t*>(out);
    for (size_t at = 0; at < total;) {
        const size_t bytes = 4 + 2 * static_cast<size_t>(LoadU32(in + at));
        memmove(p + total - at - bytes, in + at, bytes);
        at += bytes;
    }
    return VS_OK;
}

int32_t VORN_API ReverseCompressedLine(BitmapRecord* r, int32_t line) {
    if (CheckStore(r) != VS_OK || line < 0 || line >= r->height) return VS_INVALID_PARAM;
    RunLengthLineStore* s = StoreOf(r);
    // A line without a block is all 0 and is its own mirror image, so it is not given one.
    if (!s->lines[line].block) return VS_OK;
    uint8_t zero[8];
    const RunSource old = RunsOf(r, static_cast<uint32_t>(line), zero);
    const int32_t rc = RebuildLine(r, static_cast<uint32_t>(line), [&](RunWriter& w) {
        for (uint32_t k = old.count; k-- > 0;) w.Add(static_cast<int>(k & 1), old.At(k));
    });
    FollowHeap(r);
    return rc;
}

int32_t VORN_API CopyCompressedLineShifted(BitmapRecord* d, BitmapRecord* src, int32_t line, int32_t shift,
                                           int32_t fillBit) {
    if (CheckStore(d) != VS_OK || CheckStore(src) != VS_OK) return VS_INVALID_PARAM;
    if (line < 0 || line >= d->height || line >= src->height || shift < 0 ||
        static_cast<uint64_t>(shift) + Width(src) > Width(d))
        return VS_INVALID_PARAM;
    uint8_t zero[8];
    const RunSource from = RunsOf(src, static_cast<uint32_t>(line), zero);
    const int fill = fillBit ? 1 : 0;
    // Cannot wrap, since shift plus the source width was found to be at most the destination
    // width. A source of 100 pixels shifted by 10 into 128 leaves a tail of 18.
    const uint32_t tail = Width(d) - Width(src) - static_cast<uint32_t>(shift);
    const int32_t rc = RebuildLine(d, static_cast<uint32_t>(line), [&](RunWriter& w) {
        w.Add(fill, static_cast<uint32_t>(shift));
        CopyRunRange(w, from, 0, Width(src));
        w.Add(fill, tail);
    });
    FollowHeap(d);
    return rc;
}

// Takes one source row: its pixel i is the next pixel of destination line i. states[i].line must
// point to that line's entry, with zeroRun 0 and oneRun 0xFFFF at the start. Call it once for each
// row, then FinishColumnRuns; until then the last runs exist in the states alone.
int32_t VORN_API AccumulateColumnRuns(BitmapRecord* d, ColumnRunState* states, const uint16_t* runs,
                                      uint32_t runCount) {
    if (CheckStore(d) != VS_OK || !states || !runs) return VS_INVALID_PARAM;
    RunLengthLineStore* s = StoreOf(d);
    const uint32_t lines = static_cast<uint32_t>(d->height);
    // Appends one pair of runs to a destination line, its block growing by
    // doubling (at least 20 bytes).
    auto append = [&](ColumnRunState& st, uint32_t zeroRun, uint32_t oneRun) -> bool {
        RunLengthLine& e = *st.line;
        const uint32_t need = 2 * (e.runCount + 2);
        uint32_t payload = e.block ? Block(s->heap, e.block)->payload : 0;
        if (need > payload) {
            // The first pair needs 4 bytes and gets 20, enough for five pairs; the sixth needs 24
            // and asks for 40. ReallocHeapBlock keeps the runs already stored.
            const uint32_t want = need > 2 * payload ? (need > 20 ? need : 20) : 2 * payload;
            const uint32_t block = e.block ? ReallocHeapBlock(s, e.block, want) : AllocHeapBlock(s, want);
            if (!block) return false;
            e.block = block;
        }
        // Worked out after the allocation, which may have moved the heap. Runs are added in pairs,
        // so runCount stays even and each pair starts with a run of 0.
        uint8_t* p = s->heap + e.block + kBlockHeader + 2 * static_cast<size_t>(e.runCount);
        StoreU16(p, zeroRun);
        StoreU16(p + 2, oneRun);
        e.runCount += 2;
        return true;
    };
    uint32_t pixel = 0;
    int colour = 0;
    int32_t rc = VS_OK;
    for (uint32_t k = 0; k < runCount && rc == VS_OK; ++k, colour ^= 1) {
        // Pixels beyond the number of destination lines are ignored, and lines beyond the end of
        // the runs get no pixel from this row.
        for (uint32_t n = runs[k]; n && pixel < lines; --n, ++pixel) {
            ColumnRunState& st = states[pixel];
            if (colour == 0) {
                // 0xFFFF means that no run of 1 is open. A 0 after a run of 1 completes a pair:
                // the column 0, 0, 1, 1, 1, 0 stores 2 and 3 at its last pixel and starts again
                // with zeroRun 1.
                if (st.oneRun != 0xFFFF) {
                    if (!append(st, st.zeroRun, st.oneRun)) rc = VS_NO_MEMORY;
                    st.zeroRun = 0;
                    st.oneRun = 0xFFFF;
                }
                // Runs close at 32767 here, which keeps oneRun well clear of the 0xFFFF mark. The
                // 0 stored beside it lets the next run of 0 continue the same stretch.
                if (++st.zeroRun == 32767) {
                    if (!append(st, 32767, 0)) rc = VS_NO_MEMORY;
                    st.zeroRun = 0;
                }
            } else {
                // The first 1 of a stretch replaces the mark by 1; adding to the mark would wrap
                // to 0.
                st.oneRun = st.oneRun == 0xFFFF ? 1 : static_cast<uint16_t>(st.oneRun + 1);
                if (st.oneRun == 32767) {
                    if (!append(st, st.zeroRun, 32767)) rc = VS_NO_MEMORY;
                    st.zeroRun = 0;
                    st.oneRun = 0xFFFF;
                }
            }
            if (rc != VS_OK) break;
        }
    }
    FollowHeap(d);
    return rc;
}

int32_t VORN_API FinishColumnRuns(BitmapRecord* d, ColumnRunState* states) {
    if (CheckStore(d) != VS_OK || !states) return VS_INVALID_PARAM;
    RunLengthLineStore* s = StoreOf(d);
    for (int32_t i = 0; i < d->height; ++i) {
        ColumnRunState& st = states[i];
        RunLengthLine& e = *st.line;
        // An open run of 1 needs its whole pair; otherwise the run of 0 is stored alone, even if
        // it is 0 long. After this runCount may be odd, so no more pairs can be added to the line.
        const uint32_t extra = st.oneRun != 0xFFFF ? 2 : 1;
        const uint32_t bytes = 2 * (e.runCount + extra);
        // Asks for the exact size, so it also gives back the spare room left by doubling. On
        // failure the lines before i are complete and the rest are still open.
        const uint32_t block = e.block ? ReallocHeapBlock(s, e.block, bytes) : AllocHeapBlock(s, bytes);
        if (!block) {
            FollowHeap(d);
            return VS_NO_MEMORY;
        }
        e.block = block;
        uint8_t* p = s->heap + e.block + kBlockHeader + 2 * static_cast<size_t>(e.runCount);
        StoreU16(p, st.zeroRun);
        if (extra == 2) StoreU16(p + 2, st.oneRun);
        e.runCount += extra;
        // Back to the starting state, so the states can serve another set of lines once their line
        // pointers are set.
        st.zeroRun = 0;
        st.oneRun = 0xFFFF;
    }
    FollowHeap(d);
    return VS_OK;
}

}  // extern "C"

// Returns the bytes written, count included, so that callers can place the next line. `out` must
// have room for RunLengthLineBytes(count).
uint32_t EncodeRunsFromBits(const uint8_t* bits, uint32_t firstBit, uint32_t count, uint8_t* out) {
    RunWriter w(out + 4);
    w.AddBits(bits, firstBit, count);
    const uint32_t runs = w.Finish();
    StoreU32(out, runs);
    return 4 + 2 * runs;
}

void ExpandRunsIntoBits(const void* line, uint8_t* out, uint32_t outBit, uint32_t count) {
    // Writes `count` pixels from bit outBit on and leaves the bits around them alone; pixels the
    // runs do not cover are cleared.
    ExpandRange(ExchangeRuns(line), 0, count, out, outBit);
}
