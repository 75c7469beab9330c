// Compressed strip storage: the codec module table, the strip store and its
// cache, line, pixel and column access, height changes and the flip.
#include "strips.h"
#include "kernel_internal.h"
#include "orientation.h"
#include "storage_kinds.h"

#include <string.h>

namespace {

// Keeps a bitmap's lines in strips of 16, each compressed by a codec DLL, and works on one
// uncompressed strip at a time. Line, column and pixel access goes through EnsureStripCached,
// which saves a changed cache before it loads another strip, so the newest pixels may exist only
// in the cache. A store counts one use of its codec module from CreateStripStore to
// FreeStripStore, and the module table is shared by the whole process. Height changes edit the
// store in place, while flips and mirrors build a second store and swap it in.
typedef int32_t(__stdcall* StripSaveProc)(const uint8_t* pixels, const BITMAPINFOHEADER* header, uint8_t* output,
                                          uint32_t* byteCount, int32_t option, uint32_t zero5, int32_t format,
                                          uint32_t zero7, uint32_t zero8);
typedef int32_t(__stdcall* StripLoadProc)(const uint8_t* data, uint32_t count, uint8_t* pixels, int32_t format,
                                          int32_t width, int32_t lines, int32_t bits, uint32_t zero7, uint32_t zero8);

// After AcquireCodecModule both entries are set or the whole record is zero. A module that gave
// both entries is not unloaded here, even when its uses fall to 0.
struct CodecModule {
    HMODULE module;
    StripLoadProc load;
    StripSaveProc save;
    LONG uses;
};

const char* const kCodecNames[2] = {"DUZEZ14I.DLL", "DADIZ14U.DLL"};
CodecModule g_codecs[2];
// Guards g_codecs while modules are loaded, counted or looked up.
volatile LONG g_codecFlag = 0;

// The codec modules are looked for beside the module that holds the kernel,
// never in the current directory or on the PATH.
HMODULE LoadCodec(const char* name) {
    // The error mode belongs to the whole process, so both ways out put the previous one back.
    // Without it a missing DLL could raise a system dialog.
    const UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE self = nullptr, module = nullptr;
    // The folder as the system names it: its ANSI form may carry '?' for
    // what the code page cannot spell.
    WCHAR path[MAX_PATH];
    // An address inside this module finds it whether it is an EXE or a DLL. The reference count
    // stays unchanged, so there is no handle to give back.
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCSTR>(&LoadCodec), &self)) {
        const DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
        // A length of MAX_PATH means the path was cut off, and such a path is not used.
        WCHAR* slash = n && n < MAX_PATH ? wcsrchr(path, L'\\') : nullptr;
        const size_t nameLength = strlen(name);
        // Leaves room for the terminator: with the backslash at index 10 and a 12-character name,
        // the zero lands at index 23.
        if (slash && static_cast<size_t>(slash - path) + 1 + nameLength < MAX_PATH) {
            for (size_t i = 0; i <= nameLength; ++i) slash[1 + i] = static_cast<unsigned char>(name[i]);
            // With a full path, this flag makes the loader look for the codec's own dependencies
            // in the codec's folder.
            module = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
            SetErrorMode(previous);
            return module;
        }
    }
    module = LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    SetErrorMode(previous);
    return module;
}

StripCodecStore* StoreOf(const BitmapRecord* r) { return reinterpret_cast<StripCodecStore*>(r->data); }

// The lines rebuilt into a new strip store, in reverse order with `flip`
// and each mirrored with `mirror`; the new store replaces the old one only
// when complete.
int32_t RebuildStrips(BitmapRecord* r, int32_t start, int32_t end, bool flip, bool mirror);

// The header is 44 bytes and each entry 16, so 3 strips take 92 bytes.
uint32_t StoreBytes(uint32_t strips) { return static_cast<uint32_t>(offsetof(StripCodecStore, strips)) + 16u * strips; }

// Entries hold the handle in 32 bits to keep their 16-byte layout, so it is widened again here.
HANDLE MappingOf(const StripEntry& e) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(e.mapping)); }

// Each strip but the last has 16 lines. A height of 40 gives 3 strips with 8 lines in the last,
// and a height of 32 gives 2 full strips.
uint32_t LinesOf(int32_t height, uint32_t strip, uint32_t strips) {
    return strip + 1 < strips ? STRIP_LINES : static_cast<uint32_t>(height) - STRIP_LINES * (strips - 1);
}

// Takes the strip's bytes off the record's data size, which keeps that size the sum over the
// strips. The line count stays, and the strip then reads as zeros.
void ReleaseStrip(BitmapRecord* r, StripEntry& e) {
    if (!e.mapping) return;
    ReleaseMapping(MappingOf(e), e.view, 0);
    r->dataSize -= e.compressedBytes;
    e.mapping = 0;
    e.view = nullptr;
    e.compressedBytes = 0;
}

// Compresses the cache into a mapping of its exact size. The old mapping
// goes only when the new one is had. True on success.
bool SaveCache(BitmapRecord* r) {
    StripCodecStore* s = StoreOf(r);
    // Needs a strip in the cache: the first line must not be negative, which EnsureStripCached
    // checks before it calls this.
    const uint32_t index = static_cast<uint32_t>(s->cachedFirstLine) / STRIP_LINES;
    StripEntry& e = s->strips[index];
    // A negative height marks a top-down DIB, matching the cache, whose first line is the top one.
    // It is set anew because the last strip may be shorter.
    s->header->biHeight = -static_cast<int32_t>(e.lineCount);
    // Goes in as the room in the output buffer and comes back as the compressed size.
    uint32_t bytes = s->outputSize;
    const StripSaveProc save = g_codecs[s->codecIndex].save;
    if (!save || save(s->stripBuffer, s->header, s->output, &bytes, s->codecOption, 0,
                      static_cast<int32_t>(s->formatCode), 0, 0) != VS_OK)
        return false;
    if (bytes == 0 || bytes > s->outputSize) return false;
    HANDLE mapping = nullptr;
    uint8_t* view = nullptr;
    if (!CreatePageFileMapping(bytes, PAGE_FILE_HANDLE, &mapping, &view, nullptr)) return false;
    // Takes the old size off before the new one is added: a strip going from 100 to 80 bytes
    // lowers the data size by 20.
    ReleaseStrip(r, e);
    memcpy(view, s->output, bytes);
    e.mapping = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(mapping));
    e.view = view;
    e.compressedBytes = bytes;
    r->dataSize += bytes;
    return true;
}

// Loads strip `index` into the cache. True on success.
bool LoadStrip(BitmapRecord* r, uint32_t index) {
    StripCodecStore* s = StoreOf(r);
    const StripEntry& e = s->strips[index];
    const uint32_t bytes = e.lineCount * r->bytesPerLine;
    // A strip that was never saved has nothing to decompress. The cache must still be cleared,
    // since it holds the previous strip's pixels.
    if (!e.mapping) {
        memset(s->stripBuffer, 0, bytes);
        return true;
    }
    // Read without the flag: the store's own use was counted after the entry was set, and the
    // entry is not cleared afterwards.
    const StripLoadProc load = g_codecs[s->codecIndex].load;
    return load && load(e.view, e.compressedBytes, s->stripBuffer, static_cast<int32_t>(s->formatCode), r->width,
                        static_cast<int32_t>(e.lineCount), r->bitsPerPixel, 0, 0) == VS_OK;
}

int32_t StripTransfer(BitmapRecord* r, uint8_t* buffer, int32_t line, uint32_t firstPixel, uint32_t count, bool write) {
    StripCodecStore* s = StoreOf(r);
    const uint32_t bpl = r->bytesPerLine;
    uint32_t offset = (static_cast<uint32_t>(line) % STRIP_LINES) * bpl + PixelsToBytes(r->bitsPerPixel, firstPixel);
    uint32_t done = 0;
    for (int32_t at = line - line % STRIP_LINES; done < count; at += STRIP_LINES, offset = 0) {
        if (at >= r->height || !EnsureStripCached(r, at)) break;
        const uint32_t index = static_cast<uint32_t>(at) / STRIP_LINES;
        const uint32_t room = s->strips[index].lineCount * bpl;
        if (offset >= room) break;
        const uint32_t n = count - done < room - offset ? count - done : room - offset;
        if (write) {
            memcpy(s->stripBuffer + offset, buffer + done, n);
            // The bytes are only in the cache now. They are compressed when another strip is
            // needed.
            s->dirty = 1;
        } else {
            memcpy(buffer + done, s->stripBuffer + offset, n);
        }
        done += n;
    }
    return static_cast<int32_t>(done);
}

}  // namespace

int32_t CreateStripStore(BitmapRecord* r) {
    const int32_t bits = r->bitsPerPixel;
    if (bits != 24 && bits != 1) return VS_INVALID_PARAM;
    const uint32_t codec = bits == 24 ? 0 : 1;
    int32_t rc = AcquireCodecModule(codec);
    if (rc != VS_OK) return rc;
    const uint32_t strips = r->height > 0 ? (static_cast<uint32_t>(r->height) + STRIP_LINES - 1) / STRIP_LINES : 0;
    // Every failure after the codec was acquired must give its use back, or the count would stay
    // too high.
    auto fail = [&](int32_t status) {
        ReleaseCodecModule(codec);
        return status;
    };
    if (strips < 1) return fail(VS_INVALID_BITMAP);
    // Held in 64 bits so that the products below cannot wrap before they are checked against the
    // signed 32-bit limit.
    const uint64_t bpl = r->bytesPerLine;
    if (StoreBytes(strips) < strips || 32 * bpl > 0x7FFFFFFFu) return fail(VS_NO_MEMORY);
    vorn::GlobalBlock store(GlobalAllocPtr(StoreBytes(strips), 1));
    // The 31 spare bytes let the start move up to a 32-byte boundary.
    vorn::GlobalBlock buffer(GlobalAllocPtr(static_cast<uint32_t>(STRIP_LINES * bpl + 31), 1));
    vorn::GlobalBlock header(GlobalAllocPtr(sizeof(BITMAPINFOHEADER), 1));
    vorn::GlobalBlock output(GlobalAllocPtr(static_cast<uint32_t>(32 * bpl), 0));
    if (!store || !buffer || !header || !output) return fail(VS_NO_MEMORY);
    auto* s = store.as<StripCodecStore>();
    s->stripCount = strips;
    s->cachedFirstLine = 0;  // strip 0 counts as loaded: the zeroed cache reads as 0
    s->stripBufferBlock = buffer.bytes();
    // A block at an address 8 past a boundary moves up by 24, and an aligned one by 0 because of
    // the final mask. The block's own address is kept for freeing.
    s->stripBuffer = buffer.bytes() + ((32 - (reinterpret_cast<uintptr_t>(buffer.bytes()) & 31)) & 31);
    auto* h = header.as<BITMAPINFOHEADER>();
    h->biSize = sizeof(BITMAPINFOHEADER);
    h->biWidth = r->width;
    h->biPlanes = 1;
    h->biBitCount = static_cast<WORD>(bits);
    s->header = h;
    s->output = output.bytes();
    s->outputSize = static_cast<uint32_t>(32 * bpl);
    s->codecIndex = codec;
    s->formatCode = bits == 24 ? 20 : 68;
    s->codecOption = bits == 24 ? -1 : 0;
    for (uint32_t i = 0; i < strips; ++i) s->strips[i].lineCount = LinesOf(r->height, i, strips);
    // Nothing can fail from here on, so the blocks pass to the store, and FreeStripStore frees
    // them. Before this point the holders free them on return.
    buffer.release();
    header.release();
    output.release();
    r->data = static_cast<uint8_t*>(store.release());
    r->storageHandle = 0;
    r->dataOffset = 0;
    r->dataSize = 0;
    return VS_OK;
}

// Changes still in the cache are dropped, not saved. Releasing the strips also takes their bytes
// off the data size. A record without a store is left alone.
void FreeStripStore(BitmapRecord* r) {
    StripCodecStore* s = StoreOf(r);
    if (!s) return;
    ReleaseCodecModule(s->codecIndex);
    for (uint32_t i = s->stripCount; i-- > 0;) ReleaseStrip(r, s->strips[i]);
    GlobalFreePtr(s->header);
    GlobalFreePtr(s->stripBufferBlock);
    GlobalFreePtr(s->output);
    GlobalFreePtr(s);
    r->data = nullptr;
}

// The height must be at least 1, because the strip count less one is used as an index. The
// record's height changes only at the end, since EnsureStripCached checks lines against it on the
// way.
int32_t SetStripHeight(BitmapRecord* r, int32_t height) {
    StripCodecStore* s = StoreOf(r);
    const uint32_t old = s->stripCount;
    const uint32_t strips = (static_cast<uint32_t>(height) + STRIP_LINES - 1) / STRIP_LINES;
    // A height of 40 gives 3 strips and 8 last lines.
    const uint32_t lastLines = static_cast<uint32_t>(height) - STRIP_LINES * (strips - 1);
    const uint32_t bpl = r->bytesPerLine;
    if (height > r->height) {
        // The old last strip gets more lines: its compressed lines are
        // brought in first, so that it is saved again with its new count.
        const uint32_t last = old - 1;
        const uint32_t lines = strips > old ? STRIP_LINES : lastLines;
        const bool longer = s->strips[last].lineCount != lines;
        if (longer && !EnsureStripCached(r, static_cast<int32_t>(last * STRIP_LINES))) return VS_NO_MEMORY;
        if (strips > old) {
            // The block may move, so both the record and the local pointer take the new address.
            // On failure the old store is still in place with its old line counts.
            auto* grown = static_cast<StripCodecStore*>(GlobalReAllocPtrZero(s, StoreBytes(strips)));
            if (!grown) return VS_NO_MEMORY;
            r->data = reinterpret_cast<uint8_t*>(grown);
            s = grown;
            for (uint32_t i = old; i < strips; ++i) s->strips[i].lineCount = LinesOf(height, i, strips);
            s->stripCount = strips;
        }
        if (longer) {
            const uint32_t had = s->strips[last].lineCount;
            memset(s->stripBuffer + had * bpl, 0, (lines - had) * bpl);
            s->strips[last].lineCount = lines;
            // Forces a new save: the mapping still holds the old number of lines, while the next
            // load would ask for the new one.
            s->dirty = 1;
        }
    } else {
        // A last strip that keeps fewer lines is brought in and saved again
        // with its new count. On the way a changed cache is saved first,
        // also one past the new height: should the strip not come in, the
        // bitmap keeps its height and every line.
        const uint32_t last = strips - 1;
        if (s->strips[last].lineCount != lastLines) {
            const int32_t first = static_cast<int32_t>(last * STRIP_LINES);
            const bool cached = s->cachedFirstLine == first;
            // A strip neither stored nor cached has no pixels to keep, so only its line count
            // changes.
            if (s->strips[last].mapping || cached) {
                // Must come before the count is lowered, because the codec has to expand the strip
                // with the count it was saved with.
                if (!EnsureStripCached(r, first)) return VS_NO_MEMORY;
                s->dirty = 1;
            }
            s->strips[last].lineCount = lastLines;
        }
        // A cache past the new height goes unsaved.
        if (s->cachedFirstLine >= height) {
            // Otherwise a later save would write to a strip entry that is released below.
            s->cachedFirstLine = -STRIP_LINES;
            s->dirty = 0;
        }
        for (uint32_t i = old; i-- > strips;) {
            ReleaseStrip(r, s->strips[i]);
            --s->stripCount;
        }
    }
    r->height = height;
    return VS_OK;
}

// Only reports what is loaded already; it does not load the module.
bool CodecCanLoad(uint32_t index) {
    if (index > 1) return false;
    FlagGuard guard(&g_codecFlag);
    return g_codecs[index].load != nullptr;
}

int32_t CodecLoadBuffer(uint32_t index, const uint8_t* data, uint32_t count, uint8_t* pixels, int32_t format,
                        int32_t width, int32_t lines, int32_t bits) {
    StripLoadProc load = nullptr;
    if (index <= 1) {
        FlagGuard guard(&g_codecFlag);
        // The pointer is copied under the flag and called after the flag is released, so a long
        // decompression does not hold up other users of the table.
        load = g_codecs[index].load;
    }
    if (!load) return index == 0 ? VS_NEED_CMP : VS_NEED_FAX;
    return load(data, count, pixels, format, width, lines, bits, 0, 0);
}

uint32_t StripStoredBytes(const BitmapRecord* r) {
    const StripCodecStore* s = StoreOf(r);
    uint64_t sum = 0;
    for (uint32_t i = 0; i < s->stripCount; ++i) sum += s->strips[i].compressedBytes;
    return static_cast<uint32_t>(sum);
}

extern "C" {

// The use is counted only on success, so a failed call needs no matching ReleaseCodecModule. Once
// a module has loaded, later calls find its entries and just count.
int32_t VORN_API AcquireCodecModule(uint32_t index) {
    if (index > 1) return VS_INVALID_PARAM;
    FlagGuard guard(&g_codecFlag);
    CodecModule& c = g_codecs[index];
    if (c.uses == 0 && !(c.load && c.save)) {
        if (!c.module) c.module = LoadCodec(kCodecNames[index]);
        if (c.module) {
            c.load =
                reinterpret_cast<StripLoadProc>(reinterpret_cast<void*>(GetProcAddress(c.module, "fltLoadBuffer")));
            c.save =
                reinterpret_cast<StripSaveProc>(reinterpret_cast<void*>(GetProcAddress(c.module, "fltSaveBuffer")));
            // With one entry missing the module is unloaded and the record cleared, so the next
            // call tries again from the start.
            if (!c.load || !c.save) {
                FreeLibrary(c.module);
                c = CodecModule{};
            }
        }
        if (!c.module) return index == 0 ? VS_NEED_CMP : VS_NEED_FAX;
    }
    ++c.uses;
    return VS_OK;
}

void VORN_API ReleaseCodecModule(uint32_t index) {
    if (index > 1) return;
    FlagGuard guard(&g_codecFlag);
    // Stops at 0 and leaves the module loaded, so the next acquire is cheap.
    if (g_codecs[index].uses > 0) --g_codecs[index].uses;
}

int32_t VORN_API GetCodecModuleUses(uint32_t index) {
    if (index > 1) return 0;
    FlagGuard guard(&g_codecFlag);
    return g_codecs[index].uses;
}

int32_t VORN_API EnsureStripCached(BitmapRecord* r, int32_t line) {
    StripCodecStore* s = StoreOf(r);
    // The test for a negative first line matters: an empty cache is marked -16, and lines -16 to
    // -1 would otherwise count as held.
    if (line >= s->cachedFirstLine && line < s->cachedFirstLine + STRIP_LINES && s->cachedFirstLine >= 0) return 1;
    if (line < 0 || line >= r->height) return 0;
    // The cache is the only copy of these changes. When saving fails, the strip stays cached and
    // marked changed, so nothing is lost and a later call can try again.
    if (s->dirty && s->cachedFirstLine >= 0) {
        if (!SaveCache(r)) return 0;
        s->dirty = 0;
    }
    const uint32_t index = static_cast<uint32_t>(line) / STRIP_LINES;
    if (!LoadStrip(r, index)) {
        // The cache holds no strip now: a failed load may have left anything in it.
        s->cachedFirstLine = -STRIP_LINES;
        return 0;
    }
    s->cachedFirstLine = static_cast<int32_t>(index * STRIP_LINES);
    return 1;
}

// The address holds only until another strip is cached. Without `readOnly` the strip is marked
// changed at once, since writes through the pointer cannot be seen here.
uint8_t* VORN_API GetStripPixelAddress(BitmapRecord* r, int32_t line, uint32_t column, int32_t readOnly) {
    if (!EnsureStripCached(r, line)) return nullptr;
    StripCodecStore* s = StoreOf(r);
    if (!readOnly) s->dirty = 1;
    return s->stripBuffer + (static_cast<uint32_t>(line) % STRIP_LINES) * r->bytesPerLine +
           PixelsToBytes(r->bitsPerPixel, column);
}

int32_t VORN_API ReadStripLines(BitmapRecord* r, void* buffer, int32_t line, uint32_t firstPixel, uint32_t count) {
    return StripTransfer(r, static_cast<uint8_t*>(buffer), line, firstPixel, count, false);
}

int32_t VORN_API WriteStripLines(BitmapRecord* r, const void* buffer, int32_t line, uint32_t firstPixel,
                                 uint32_t count) {
    // The const is cast away only to share StripTransfer, which just reads the buffer when writing
    // to strips.
    return StripTransfer(r, static_cast<uint8_t*>(const_cast<void*>(buffer)), line, firstPixel, count, true);
}

int32_t VORN_API PutStripColumn(BitmapRecord* r, const void* pixels, int32_t column, int32_t count, int32_t bottomUp) {
    const uint32_t unit = r->bitsPerPixel == 24 ? 3 : 1;
    const auto* src = static_cast<const uint8_t*>(pixels);
    for (int32_t j = 0; j < count; ++j) {
        const int32_t line = bottomUp ? count - 1 - j : j;
        uint8_t* at = GetStripPixelAddress(r, line, static_cast<uint32_t>(column), 0);
        if (!at) return VS_NO_MEMORY;
        memcpy(at, src + static_cast<size_t>(j) * unit, unit);
    }
    return VS_OK;
}

int32_t VORN_API FlipStripBitmap(BitmapRecord* r, int32_t start, int32_t end, int32_t mirror) {
    return RebuildStrips(r, start, end, true, mirror != 0);
}

int32_t VORN_API MirrorStripBitmap(BitmapRecord* r, int32_t start, int32_t end) {
    return RebuildStrips(r, start, end, false, true);
}

}  // extern "C"

namespace {

// The original is only read until the copy is complete, so an error or a stop from the callback
// leaves the caller's lines as they were.
int32_t RebuildStrips(BitmapRecord* r, int32_t start, int32_t end, bool flip, bool mirror) {
    if (!r || !(r->flags & BF_STRIPS) || !r->data) return VS_INVALID_PARAM;
    const uint32_t bpl = r->bytesPerLine;
    vorn::HeapBlock line(bpl + 1);
    if (!line) return VS_NO_MEMORY;
    BitmapRecord fresh;
    int32_t rc = CreateBitmapLike(&fresh, r, BITMAP_RECORD_SIZE, r->width, r->height, r->bitsPerPixel, BP_STORAGE);
    if (rc != VS_OK) return rc;
    vorn::StatusProgress progress(start, end, static_cast<uint32_t>(r->height));
    rc = progress.Start();
    // A flip reads the source from its last line up, so each strip is
    // loaded once; its strips stay until the new store is complete.
    for (int32_t i = 0; i < r->height && rc == VS_OK; ++i) {
        const int32_t y = flip ? r->height - 1 - i : i;
        // A short count means that a strip could not be brought in, so it ends the rebuild.
        if (ReadStripLines(r, line.get(), y, 0, bpl) != static_cast<int32_t>(bpl)) {
            rc = VS_NO_MEMORY;
            break;
        }
        if (mirror) ReverseLine(line.get(), static_cast<uint32_t>(r->width), r->bitsPerPixel);
        if (WriteStripLines(&fresh, line.get(), i, 0, bpl) != static_cast<int32_t>(bpl)) {
            rc = VS_NO_MEMORY;
            break;
        }
        rc = progress.Step();
    }
    if (rc != VS_OK) {
        DestroyBitmapLike(&fresh, BP_STORAGE);
        return rc;
    }
    DestroyBitmapLike(r, BP_STORAGE);
    // The plain copy hands the new store to the caller's record, its last strip possibly still
    // unsaved in the cache. `fresh` must not be destroyed after this.
    memcpy(r, &fresh, sizeof fresh);
    typedef int32_t(VORN_API * FlipHook)(BitmapRecord*);
    // Runs after a mirror as well as a flip, and its result is ignored.
    if (auto hook = reinterpret_cast<FlipHook>(GetKernelHook(18))) hook(r);
    return VS_OK;
}

}  // namespace
