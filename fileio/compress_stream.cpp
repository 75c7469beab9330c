// The compressed stream: raw rows in, JPEG bytes out through the caller's
// output callback, block by block, through the CMP module. One stream per
// thread; its handle lives in the thread's file block, so CompressBuffer
// and EndCompressBuffer take none. A start while the thread's stream runs
// is refused (-13): the running stream would otherwise be lost behind the
// new handle, never fed or ended again. The output callback runs inside the
// module's start and blocks, on the stream's own state: a stream call made
// from it is refused (-13) as well.
#include "fileio_internal.h"

#include <string.h>

namespace vorn::fileio {
namespace {

FilterEntry* CompressModule() { return FilterByCode("CMP"); }
ModuleKernelBlock* CallerKernelBlock() { return reinterpret_cast<ModuleKernelBlock*>(GetCurrentKernelBlock()); }

// Set while the thread's start or block is inside the module.
thread_local bool t_inStream = false;
struct InStream {
    InStream() { t_inStream = true; }
    ~InStream() { t_inStream = false; }
    InStream(const InStream&) = delete;
    InStream& operator=(const InStream&) = delete;
};

}  // namespace
}  // namespace vorn::fileio

using namespace vorn;
using namespace vorn::fileio;

extern "C" int32_t VORN_API StartCompressBuffer(BitmapRecord* image, CompressOutputCallback output, uint32_t blockBytes,
                                                uint32_t outputSize, uint8_t* outputBuffer, uint32_t subtype,
                                                int32_t quality, void* user, SaveOptions* options) {
    FileThreadBlock* block = GetFileThreadBlock();
    if (!image || !output || !outputBuffer) return VS_INVALID_PARAM;
    if (image->structSize != BITMAP_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    if (image->flags & BF_SIGNED) return VS_SIGNED_SAMPLES;
    const SaveOptions* o = options ? options : DefaultSaveOptions();
    if (o->structSize != kSaveOptionsSize) return VS_BAD_STRUCT_SIZE;
    // The handle lives in the thread's own block: kept in the shared fallback
    // block it would be lost to the thread's next call, which makes the
    // thread a block of its own, and found by every thread that falls back.
    if (block == FallbackFileThreadBlock()) return VS_NO_MEMORY;
    if (block->compressStream || t_inStream) return VS_INVALID_PARAM;

    CompressContext c;
    memset(&c, 0, sizeof c);
    c.image = Mod(image);
    c.output = output;
    c.blockBytes = blockBytes;
    c.outputSize = outputSize;
    c.outputBuffer = outputBuffer;
    c.subtype = subtype;
    c.quality = quality;
    c.outputUser = user;
    memcpy(&c.options, o, sizeof c.options);
    c.nodeChain = block->nodeChain;
    c.kernelBlock = CallerKernelBlock();
    c.fileBlock = block;
    // The module stays loaded while the stream runs (its state lives in it):
    // a running stream holds it until EndCompressBuffer.
    FilterEntry* module = CompressModule();
    if (!AcquireFilter(module)) return VS_NOT_AVAILABLE;
    int32_t rc;
    {
        InStream inside;
        rc = CallFilter(module, FLT_START_COMPRESS_BUFFER, &c);
    }
    if (rc == VS_OK && c.stream) {
        block->compressStream = c.stream;
        return rc;
    }
    return ReleaseFilter(rc, module);
}

extern "C" int32_t VORN_API CompressBuffer(const uint8_t* rows) {
    if (!rows || t_inStream) return VS_INVALID_PARAM;
    CompressBlockContext c;
    c.block = rows;
    c.kernelBlock = CallerKernelBlock();
    c.stream = GetFileThreadBlock()->compressStream;
    InStream inside;
    return CallFilter(CompressModule(), FLT_COMPRESS_BUFFER, &c);
}

extern "C" int32_t VORN_API EndCompressBuffer(void) {
    if (t_inStream) return VS_INVALID_PARAM;
    FileThreadBlock* block = GetFileThreadBlock();
    CompressEndContext c;
    c.stream = block->compressStream;
    c.kernelBlock = CallerKernelBlock();
    block->compressStream = 0;
    FilterEntry* module = CompressModule();
    const int32_t rc = CallFilter(module, FLT_END_COMPRESS_BUFFER, &c);
    return c.stream ? ReleaseFilter(rc, module) : rc;  // the running stream's hold
}
