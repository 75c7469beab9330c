// Template files: every capability's current value of a source, kept in a file.
#include "engine.h"

#include <new>

namespace {

const char kMagic[] = "VORN TWAIN TEMPLATE FILE";
const char kEndMarker[] = "VORN TWAIN TEMPLATE FILE END";

struct TemplateHeader {
    uint32_t HeaderSize;
    uint32_t Version;
    uint32_t DataEnd;
    uint32_t RecordCount;
    char Magic[32];
};
static_assert(sizeof(TemplateHeader) == 48, "template header is 48 bytes");

enum : uint32_t { kHeaderSize = 48, kMarkerSize = 32, kRecordHead = 12 };

}  // namespace

struct TemplateFile {
    HANDLE FileHandle = INVALID_HANDLE_VALUE;
    char FileName[260] = {};
    uint32_t Version = 1;
    uint32_t OpenMode = 0;
    // Where the last record found starts, so that reading the records in turn
    // walks the file once; any write forgets it.
    bool KnownValid = false;
    uint32_t KnownIndex = 0;
    uint64_t KnownOffset = 0;

    ~TemplateFile() { Close(); }

    void Close() {
        if (FileHandle != INVALID_HANDLE_VALUE) CloseHandle(FileHandle);
        FileHandle = INVALID_HANDLE_VALUE;
    }

    int32_t Open(const char* name, DWORD access, DWORD disposition) {
        if (!name) return VS_INVALID_PARAM;
        if (disposition != OPEN_EXISTING) DeleteFileA(name);
        Close();
        KnownValid = false;
        HANDLE h = CreateFileA(name, access, FILE_SHARE_READ, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return VS_TWAIN_CANNOT_OPEN_FILE;
        FileHandle = h;
        memset(FileName, 0, sizeof(FileName));
        strncpy(FileName, name, sizeof(FileName) - 1);
        return VS_OK;
    }

    // Every file operation leaves the file position where it found it.
    struct Position {
        HANDLE h;
        LARGE_INTEGER at = {};
        explicit Position(HANDLE file) : h(file) {
            const LARGE_INTEGER none = {};
            SetFilePointerEx(h, none, &at, FILE_CURRENT);
        }
        ~Position() { SetFilePointerEx(h, at, nullptr, FILE_BEGIN); }
        Position(const Position&) = delete;
        Position& operator=(const Position&) = delete;
    };

    // Moves to `offset`, past 2 GB too; false when the file cannot be positioned there.
    bool Seek(uint64_t offset) {
        LARGE_INTEGER to;
        to.QuadPart = static_cast<LONGLONG>(offset);
        return SetFilePointerEx(FileHandle, to, nullptr, FILE_BEGIN) != FALSE;
    }

    // The file's size in bytes; false when it cannot be told.
    bool Size(uint64_t* size) const {
        LARGE_INTEGER n;
        if (!GetFileSizeEx(FileHandle, &n)) return false;
        *size = static_cast<uint64_t>(n.QuadPart);
        return true;
    }

    int32_t WriteAt(uint64_t offset, const void* data, uint32_t size) {
        if (FileHandle == INVALID_HANDLE_VALUE) return VS_TWAIN_INVALID_HANDLE;
        if (Version != 1) return VS_TWAIN_INVALID_VERSION;
        KnownValid = false;
        Position keep(FileHandle);
        if (!Seek(offset)) return VS_TWAIN_CANNOT_WRITE;
        DWORD written = 0;
        if (!WriteFile(FileHandle, data, size, &written, nullptr) || written != size) return VS_TWAIN_CANNOT_WRITE;
        return VS_OK;
    }

    int32_t ReadAt(uint64_t offset, void* data, uint32_t size) {
        if (FileHandle == INVALID_HANDLE_VALUE) return VS_TWAIN_INVALID_HANDLE;
        Position keep(FileHandle);
        if (!Seek(offset)) return VS_TWAIN_CANNOT_READ;
        DWORD got = 0;
        if (!ReadFile(FileHandle, data, size, &got, nullptr) || got != size) return VS_TWAIN_CANNOT_READ;
        return VS_OK;
    }

    int32_t WriteNewHeader() {
        TemplateHeader h = {kHeaderSize, 1, kHeaderSize, 0, {}};
        memcpy(h.Magic, kMagic, sizeof(kMagic));
        return WriteAt(0, &h, sizeof(h));
    }

    // The marker follows the last counted record; nothing stays after it.
    int32_t WriteEndMarker() {
        TemplateHeader h;
        int32_t rc = ReadHeader(&h);
        if (rc != VS_OK) return rc == VS_TWAIN_CANNOT_READ ? VS_TWAIN_CANNOT_WRITE : rc;
        char marker[kMarkerSize] = {};
        memcpy(marker, kEndMarker, sizeof(kEndMarker));
        rc = WriteAt(h.DataEnd, marker, sizeof(marker));
        if (rc == VS_OK) {
            Position keep(FileHandle);
            if (Seek(static_cast<uint64_t>(h.DataEnd) + kMarkerSize)) SetEndOfFile(FileHandle);
        }
        return rc;
    }

    int32_t WriteHeader(const TemplateHeader& h) { return WriteAt(0, &h, sizeof(h)); }

    int32_t ReadHeader(TemplateHeader* h) {
        int32_t rc = ReadAt(0, h, sizeof(*h));
        if (rc != VS_OK) return rc;
        return h->Version == 1 ? VS_OK : VS_TWAIN_INVALID_VERSION;
    }

    int32_t CheckHeader() {
        TemplateHeader h;
        int32_t rc = ReadAt(0, &h, sizeof(h));
        if (rc != VS_OK) return rc;
        if (h.Version != 1) return VS_TWAIN_INVALID_VERSION;
        if (h.HeaderSize != kHeaderSize) return VS_TWAIN_INVALID_FILE;
        if (strncmp(h.Magic, kMagic, sizeof(h.Magic)) != 0) return VS_TWAIN_INVALID_FILE;
        // Each record takes its head and a container byte at least: a count the
        // file cannot hold would send its reader after records that are not there.
        uint64_t fileSize = 0;
        if (!Size(&fileSize) || h.RecordCount > (fileSize - kHeaderSize) / (kRecordHead + 1))
            return VS_TWAIN_INVALID_FILE;
        return VS_OK;
    }

    // The size of record `index` into *recordSizeOut (buffer null), or the
    // record read into `buffer`; 1 or a status.
    int32_t ReadRecord(uint8_t* buffer, uint32_t size, uint32_t index, uint32_t* recordSizeOut) {
        TemplateHeader h;
        int32_t rc = ReadHeader(&h);
        if (rc != VS_OK) return rc;
        uint64_t fileSize = 0;
        if (!Size(&fileSize)) return VS_TWAIN_CANNOT_READ;
        uint64_t offset = kHeaderSize;
        uint32_t first = 0;
        if (KnownValid && index >= KnownIndex) {
            first = KnownIndex;
            offset = KnownOffset;
        }
        uint32_t recordSize = 0;
        for (uint32_t i = first;; ++i) {
            uint8_t head[kRecordHead + 1];
            if (offset + sizeof(head) > fileSize) return VS_TWAIN_CANNOT_READ;
            rc = ReadAt(offset, head, sizeof(head));
            if (rc != VS_OK) return rc;
            memcpy(&recordSize, head, 4);
            // A record must lie inside the file; a zero size would not move on.
            if (recordSize == 0 || offset + recordSize > fileSize) return VS_TWAIN_CANNOT_READ;
            if (i == index) break;
            offset += recordSize;
        }
        KnownValid = true;
        KnownIndex = index;
        KnownOffset = offset;
        if (recordSizeOut) *recordSizeOut = recordSize;
        if (!buffer) return VS_OK;
        if (size < recordSize) return VS_INVALID_PARAM;
        return ReadAt(offset, buffer, recordSize);
    }

    // Adds a record after the last one and counts it. The record goes where the
    // header says the data ends, so a failed write leaves a consistent file.
    int32_t AddRecord(const uint8_t* record, TemplateErrorCallback onError, TwainSession* session, TW_CAPABILITY* cap,
                      uint32_t user) {
        uint32_t recordSize;
        memcpy(&recordSize, record, 4);
        TemplateHeader h;
        int step = 0;
        bool retried = false;
        while (step < 3) {
            int32_t rc;
            switch (step) {
                case 0: rc = ReadHeader(&h); break;
                case 1: rc = WriteAt(h.DataEnd, record, recordSize); break;
                default: {
                    TemplateHeader next = h;
                    next.DataEnd += recordSize;
                    next.RecordCount += 1;
                    rc = WriteHeader(next);
                    break;
                }
            }
            if (rc == VS_OK) {
                ++step;
                retried = false;
                continue;
            }
            if (!onError || retried) return rc;
            int32_t answer = onError(session, cap, rc, user);
            if (answer == 4) {
                retried = true;
                continue;
            }
            return answer;  // 1: the capability is skipped; any other answer ends the save
        }
        return VS_OK;
    }
};

namespace {

// A record for a container, or null with *status set (0: nothing to write).
uint8_t* BuildRecord(uint32_t capId, uint32_t conType, const uint8_t* container, size_t size, int32_t* status) {
    ContainerView v;
    if (conType < TWON_ARRAY || conType > TWON_RANGE || ParseContainer(conType, container, size, &v) != VS_OK) {
        *status = VS_FAIL;
        return nullptr;
    }
    uint64_t stored, recordSize;
    switch (conType) {
        case TWON_ARRAY:
            stored = 6 + static_cast<uint64_t>(v.NumItems) * v.ItemSize;
            recordSize = stored + kRecordHead + 2;
            break;
        case TWON_ENUMERATION:
            stored = 14 + static_cast<uint64_t>(v.NumItems) * v.ItemSize;
            recordSize = stored + kRecordHead + 2;
            break;
        case TWON_ONEVALUE:
            stored = 2 + (v.ItemSize < 4 ? 4 : v.ItemSize);
            recordSize = stored + kRecordHead + 1;
            break;
        default:
            stored = 22;
            recordSize = stored + kRecordHead + 1;
            break;
    }
    if (recordSize > 0x7FFFFFFF) {
        *status = VS_NO_MEMORY;
        return nullptr;
    }
    auto* record = static_cast<uint8_t*>(AllocGlobalBlock(GMEM_MOVEABLE, static_cast<uint32_t>(recordSize)));
    if (!record) {
        *status = VS_NO_MEMORY;
        return nullptr;
    }
    const uint32_t head[3] = {static_cast<uint32_t>(recordSize), capId, conType};
    memcpy(record, head, sizeof(head));
    memcpy(record + kRecordHead, container, static_cast<size_t>(stored));
    *status = VS_OK;
    return record;
}

struct TemplateSaveContext {
    TemplateFile* File;
    TemplateSaveCallback SaveCallback;
    uint32_t SaveUser;
    TemplateErrorCallback ErrorCallback;
    uint32_t ErrorUser;
};

int32_t VORN_API TemplateSaveOneCap(TwainSession* session, uint32_t capId, TW_CAPABILITY* cap, uint32_t user) {
    auto* context = reinterpret_cast<TemplateSaveContext*>(user);
    if (!cap) return VS_OK;
    int32_t status = VS_OK;
    GlobalBlock record;
    if (cap->hContainer) {
        GlobalView lock(cap->hContainer);
        if (lock.data()) record.reset(BuildRecord(capId, cap->ConType, lock.data(), lock.size(), &status));
    }
    int32_t answer = VS_OK;
    if (!record) {
        answer = status == VS_NO_MEMORY ? VS_NO_MEMORY : VS_OK;
    } else {
        if (context->SaveCallback) answer = context->SaveCallback(session, cap, context->SaveUser);
        if (answer == VS_OK) {
            answer = context->File->AddRecord(static_cast<const uint8_t*>(record.get()), context->ErrorCallback,
                                              session, cap, context->ErrorUser);
        }
    }
    FreeCapRecord(cap);
    return answer;
}

}  // namespace

int32_t TemplateSaveAll(TwainSession* session, const char* fileName, TemplateSaveCallback saveCallback,
                        TemplateErrorCallback errorCallback, uint32_t user) {
    if (!session || !fileName) return VS_INVALID_PARAM;
    TemplateFile* file = new (std::nothrow) TemplateFile();
    if (!file) return VS_NO_MEMORY;
    int32_t rc = file->Open(fileName, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
    if (rc == VS_OK) rc = file->WriteNewHeader();
    if (rc != VS_OK) {
        delete file;
        return rc;
    }
    TemplateSaveContext context = {file, saveCallback, user, errorCallback, user};
    rc = ForEachSupportedCap(session, TemplateSaveOneCap, V_VTWAIN_CAPABILITY_GETCURRENT,
                             reinterpret_cast<uint32_t>(&context));
    if (rc == VS_OK)
        rc = file->WriteEndMarker();
    else if (rc == 3) {
        file->Close();
        DeleteFileA(fileName);
    }
    delete file;
    return rc;
}

int32_t VORN_API OpenTemplate(TwainSession* session, TemplateFile** out, const char* fileName, uint32_t mode) {
    if (!session || !out || !fileName) return VS_INVALID_PARAM;
    *out = nullptr;
    if (mode > 1) return VS_INVALID_PARAM;
    TemplateFile* file = new (std::nothrow) TemplateFile();
    if (!file) return VS_NO_MEMORY;
    int32_t rc;
    if (mode == 1) {
        rc = file->Open(fileName, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
        file->OpenMode = 1;
        file->Version = 1;
        if (rc == VS_OK) rc = file->WriteNewHeader();
    } else {
        rc = file->Open(fileName, GENERIC_READ, OPEN_EXISTING);
        file->OpenMode = 0;
        if (rc == VS_OK) rc = file->CheckHeader();
    }
    if (rc != VS_OK) {
        delete file;
        return rc;
    }
    *out = file;
    return VS_OK;
}

int32_t VORN_API WriteTemplateCap(TwainSession* session, TemplateFile* file, TW_CAPABILITY* cap) {
    if (!session || !file || !cap) return VS_INVALID_PARAM;
    if (file->OpenMode != 1) return VS_TWAIN_ACCESS_DENIED;
    if (cap->ConType < TWON_ARRAY || cap->ConType > TWON_RANGE) return VS_FAIL;
    if (!cap->hContainer) return VS_OK;
    GlobalView lock(cap->hContainer);
    if (!lock.data()) return VS_OK;
    int32_t status = VS_OK;
    GlobalBlock record(BuildRecord(cap->Cap, cap->ConType, lock.data(), lock.size(), &status));
    if (!record) return status;
    return file->AddRecord(static_cast<const uint8_t*>(record.get()), nullptr, session, cap, 0);
}

int32_t VORN_API ReadTemplateCap(TwainSession* session, TemplateFile* file, TW_CAPABILITY** out, uint32_t index) {
    if (!session || !file || !out) return VS_INVALID_PARAM;
    if (file->OpenMode != 0) return VS_TWAIN_ACCESS_DENIED;
    uint32_t size = 0;
    int32_t rc = file->ReadRecord(nullptr, 0, index, &size);
    if (rc != VS_OK) return rc;
    if (size <= kRecordHead) return VS_FAIL;
    GlobalBlock record(AllocGlobalBlock(GMEM_MOVEABLE, size));
    GlobalBlock capBlock(AllocGlobalBlock(GMEM_MOVEABLE, sizeof(TW_CAPABILITY)));
    if (!record || !capBlock) return VS_NO_MEMORY;
    uint8_t* bytes = static_cast<uint8_t*>(record.get());
    rc = file->ReadRecord(bytes, size, index, nullptr);
    if (rc != VS_OK) return rc;
    uint32_t head[3];
    memcpy(head, bytes, sizeof(head));
    const uint32_t containerSize = size - kRecordHead;
    // The container goes to a source as it stands: its items must lie inside the
    // record. The capability carries the low half of the ConType word, so that
    // half is what is checked.
    const TW_UINT16 conType = static_cast<TW_UINT16>(head[2]);
    ContainerView view;
    if (conType >= TWON_ARRAY && conType <= TWON_RANGE &&
        ParseContainer(conType, bytes + kRecordHead, containerSize, &view) != VS_OK)
        return VS_TWAIN_INVALID_FILE;
    uint8_t* p = nullptr;
    HGLOBAL container = NewContainerBlock(containerSize, &p);
    if (!container) return VS_NO_MEMORY;
    memcpy(p, bytes + kRecordHead, containerSize);
    GlobalUnlock(container);
    auto* cap = static_cast<TW_CAPABILITY*>(capBlock.release());
    cap->Cap = static_cast<TW_UINT16>(head[1]);
    cap->ConType = conType;
    cap->hContainer = container;
    *out = cap;
    return VS_OK;
}

int32_t VORN_API CountTemplateCaps(TwainSession* session, TemplateFile* file, uint32_t* count) {
    if (!session || !file || !count) return VS_INVALID_PARAM;
    TemplateHeader h;
    int32_t rc = file->ReadHeader(&h);
    if (rc != VS_OK) return rc;
    *count = h.RecordCount;
    return VS_OK;
}

int32_t VORN_API CloseTemplate(TwainSession* session, TemplateFile* file) {
    if (!session || !file) return VS_INVALID_PARAM;
    int32_t rc = VS_OK;
    if (file->OpenMode == 1) {
        rc = file->WriteEndMarker();
        if (rc == VS_OK) {
            TemplateHeader h;
            if (file->ReadHeader(&h) == VS_OK) {
                h.DataEnd += kMarkerSize;
                file->WriteHeader(h);
            }
        }
    }
    delete file;
    return rc;
}
