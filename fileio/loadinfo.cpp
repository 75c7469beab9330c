// Load-info callback: descriptions of headerless data (raw strips, fax data).
#include "fileio_internal.h"

#include <string.h>

namespace vorn::fileio {
namespace {

constexpr uint32_t kLoadContextInfoRecord = 384;  // LoadInfoRecord inside the load context
constexpr uint32_t kLoadContextInfoTail = 1480;   // copy of the record's last 12 bytes

const char* RawCompressionName(int32_t code) {
    switch (code) {
        case 66:
        case 67: return "CCITT Group 3 Fax";
        case 68: return "CCITT Group 4 Fax";
        case 153: return "None";
        case 156: return "Raw RGB";
        case 157: return "Raw RLE4";
        case 158: return "Raw RLE8";
        case 159: return "Raw BITFIELDS";
        case 160: return "Raw PackBits";
        case 161: return "Raw JPEG";
        case 162: return "Raw CCITT";
        default: return nullptr;
    }
}

uint32_t OrientationOf(uint32_t flags) {
    static const struct {
        uint32_t bit, orientation;
    } kBits[] = {{LIF_ORIENT_1, 1}, {LIF_ORIENT_6, 6}, {LIF_ORIENT_3, 3}, {LIF_ORIENT_8, 8},
                 {LIF_ORIENT_5, 5}, {LIF_ORIENT_2, 2}, {LIF_ORIENT_7, 7}};
    for (const auto& b : kBits)
        if (flags & b.bit) return b.orientation;
    return 4;
}

uint32_t ColorOrderOf(uint32_t flags) {
    if (flags & LIF_ORDER_RGB) return 0;
    if (flags & LIF_ORDER_GRAY) return 2;
    if (flags & LIF_ORDER_5) return 5;
    return 1;
}

}  // namespace

bool FillInfoFromLoadInfo(const LoadInfoRecord& record, FileInfoRecord* info) {
    const char* compression = RawCompressionName(record.rawCode);
    if (!compression) return false;
    // A description that cannot be: more than 64 bits a pixel, or a CCITT
    // coding (bilevel) of deeper pixels.
    const bool bilevel = record.rawCode == 66 || record.rawCode == 67 || record.rawCode == 68 || record.rawCode == 162;
    if (record.bitsPerPixel > 64 || (bilevel && record.bitsPerPixel != 1)) return false;
    // A description with both sizes given must have a size that fits; an
    // unknown width or height (-1) leaves the data size to the module.
    uint32_t dataSize = 0;
    const bool sized = record.width != -1 && record.height != -1;
    if (sized && !ModuleImageDataSize(record.width, record.height, record.bitsPerPixel, &dataSize)) return false;
    info->flags |= FIF_FROM_LOADINFO;
    info->format = record.rawCode;
    memset(info->compression, 0, sizeof info->compression);
    strcpy(info->compression, compression);
    info->width = record.width;
    info->height = record.height;
    info->bitsPerPixel = record.bitsPerPixel;
    info->orientation = OrientationOf(record.flags);
    info->colorOrder = ColorOrderOf(record.flags);
    info->dataSize = dataSize;
    info->xResolution = record.xResolution;
    info->yResolution = record.yResolution;
    if (record.rawCode != 153) info->flags |= FIF_RUNLENGTH_OK;
    return true;
}

int32_t RawFileInfo(const char* fileName, FileInfoRecord* info, void* loadContext) {
    FileThreadBlock* block = GetFileThreadBlock();
    if (!block->loadInfoCallback) return VS_INVALID_FORMAT;
    const int32_t handle = RoutedOpen(fileName, MODULE_OPEN_READ, MODULE_SHARE_READ);
    if (handle == -1) return VS_FILE_NOT_FOUND;
    LoadInfoRecord local;
    memset(&local, 0, sizeof local);
    auto* bytes = static_cast<uint8_t*>(loadContext);
    LoadInfoRecord* record = loadContext ? reinterpret_cast<LoadInfoRecord*>(bytes + kLoadContextInfoRecord) : &local;
    const int32_t result = InvokeLoadInfoCallback(handle, record);
    if (loadContext)
        memcpy(bytes + kLoadContextInfoTail, reinterpret_cast<uint8_t*>(record) + sizeof(LoadInfoRecord) - 12, 12);
    RoutedClose(handle);
    if (result != VS_OK) return result;
    return FillInfoFromLoadInfo(*record, info) ? VS_OK : VS_INVALID_FORMAT;
}

}  // namespace vorn::fileio

using namespace vorn::fileio;

// A thread without a file block of its own keeps no callback: in the shared
// fallback block it would describe other threads' data with this thread's
// user data, and be gone at this thread's next call. Such a thread has none
// to hand back.
extern "C" LoadInfoCallback VORN_API SetLoadInfoCallback(LoadInfoCallback callback, uint32_t user) {
    FileThreadBlock* block = GetFileThreadBlock();
    if (block == FallbackFileThreadBlock()) return nullptr;
    LoadInfoCallback previous = block->loadInfoCallback;
    block->loadInfoCallback = callback;
    block->loadInfoUser = user;
    return previous;
}

extern "C" uint32_t VORN_API GetLoadInfoUserData(void) { return GetFileThreadBlock()->loadInfoUser; }

extern "C" int32_t VORN_API InvokeLoadInfoCallback(int32_t fileHandle, LoadInfoRecord* record) {
    FileThreadBlock* block = GetFileThreadBlock();
    if (!block->loadInfoCallback) return VS_INVALID_FORMAT;
    if (!record) return VS_INVALID_PARAM;
    return block->loadInfoCallback(fileHandle, record, block->loadInfoUser);
}
