// GIF writing on giflib (EGifOpen over the module's file routines): one
// frame of 1 to 8-bit indices, top row first, not interlaced, no
// extensions, so a new file is GIF87a. A new file holds the frame with the
// global colour table; a frame added to a GIF goes in place of its trailer
// with a local colour table, the logical screen grown to hold it, and the
// file keeps its version. The added frame belongs to the file only when it
// is complete: when anything fails the bytes it overwrote and the file's
// length are put back. giflib's errors become statuses: a failed write the
// file's own, memory -1, anything else -9.
#pragma once

#include "common/save_common.h"

#include <gif_lib.h>

namespace vorn::modules {

class GifOutput {
public:
    // append: add a frame to the file when it holds a GIF (the file is
    // created when absent or empty); otherwise the file is written anew.
    GifOutput(const ModuleKernelBlock* block, const char* name, bool append) : block_(block) {
        file_ = OpenForAdding(block, name, append, &appending_);
        if (!appending_) return;
        originalSize_ = file_->size();
        FindTrailer();
    }
    ~GifOutput() { Abandon(); }
    GifOutput(const GifOutput&) = delete;
    GifOutput& operator=(const GifOutput&) = delete;

    int32_t status() const { return status_ != MODULE_OK ? status_ : file_->status(); }
    bool ok() const { return status() == MODULE_OK; }
    void Fail(int32_t status) {
        if (status_ == MODULE_OK && status != MODULE_OK) status_ = status;
    }

    // Starts the frame: width x height (1 to 65535) of `bits` indices with
    // the palette's first 2^bits colours (black past its end).
    int32_t Begin(uint32_t width, uint32_t height, uint32_t bits, const uint8_t* palette, uint32_t colors) {
        if (!ok()) return status();
        if (width == 0 || height == 0 || width > 65535 || height > 65535) return Failed(MODULE_INVALID_PARAM);
        if (bits < 1 || bits > 8) return Failed(MODULE_INVALID_BPP);
        width_ = width, bits_ = bits;
        line_.assign(width, 0);
        int error = 0;
        gif_ = EGifOpen(this, &Put, &error);
        if (!gif_) return Failed(Status(error));
        GifColorType table[256];
        const uint32_t n = 1u << bits;
        for (uint32_t i = 0; i < n; ++i) {
            const Rgb e = PaletteColor(palette, colors, i);
            table[i] = {e.r, e.g, e.b};
        }
        ColorMapObject* map = GifMakeMapObject(int(n), table);
        if (!map) return Failed(MODULE_NO_MEMORY);
        int rc = GIF_OK;
        if (appending_) {
            rc = EGifPutImageDesc(gif_, 0, 0, int(width), int(height), false, map);
            grow_ = width > screenWidth_ || height > screenHeight_;
            if (width > screenWidth_) screenWidth_ = width;
            if (height > screenHeight_) screenHeight_ = height;
        } else {
            EGifSetGifVersion(gif_, false);
            rc = EGifPutScreenDesc(gif_, int(width), int(height), int(bits), 0, map);
            if (rc == GIF_OK) rc = EGifPutImageDesc(gif_, 0, 0, int(width), int(height), false, nullptr);
        }
        GifFreeMapObject(map);
        return rc == GIF_OK ? status() : Failed(Status(gif_->Error));
    }

    // One packed row of the frame's depth.
    int32_t Row(const uint8_t* row) {
        if (!ok()) return status();
        const uint32_t b = bits_, mask = (1u << b) - 1;
        if (b == 8) {
            memcpy(line_.data(), row, width_);
        } else {
            for (uint32_t x = 0; x < width_; ++x) {
                const uint32_t bit = x * b;
                const uint32_t two = uint32_t(row[bit / 8]) << 8 | (bit % 8 + b > 8 ? row[bit / 8 + 1] : 0);
                line_[x] = GifPixelType((two >> (16 - b - bit % 8)) & mask);
            }
        }
        if (EGifPutLine(gif_, line_.data(), int(width_)) != GIF_OK) return Failed(Status(gif_->Error));
        return status();
    }

    // Ends the file with its trailer and closes it: 1, or the first failure
    // (the file then is as it was).
    int32_t Finish() {
        Close();
        if (ok() && appending_) {
            file_->TruncateHere();  // whatever followed the old trailer
            if (grow_) {
                file_->Seek(6);
                file_->LE16(screenWidth_), file_->LE16(screenHeight_);
            }
        }
        file_->Flush();  // a write that fails here fails the frame too
        if (!ok()) return Abandon();
        done_ = true;
        return file_->Close();
    }

private:
    static int Put(GifFileType* gif, const GifByteType* data, int n) {
        OutputFile& f = *static_cast<GifOutput*>(gif->UserData)->file_;
        if (n <= 0) return 0;
        f.Write(data, size_t(n));
        return f.ok() ? n : 0;
    }
    int32_t Status(int error) const {
        if (!file_->ok()) return file_->status();
        return error == E_GIF_ERR_NOT_ENOUGH_MEM ? MODULE_NO_MEMORY : MODULE_INVALID_FORMAT;
    }
    int32_t Failed(int32_t status) {
        Fail(status);
        return this->status();
    }
    void Close() {
        if (!gif_) return;
        int error = 0;
        if (EGifCloseFile(gif_, &error) != GIF_OK) Fail(Status(error));
        gif_ = nullptr;
    }

    // Where the file's trailer is, or a failure leaving the file untouched.
    void FindTrailer() {
        file_->Flush();
        file_->Moved();  // read below through the routines themselves
        const ModuleFile file(const_cast<ModuleFileRoutines*>(&block_->files), nullptr, file_->handle());
        ByteStream s(file, 0);
        uint8_t h[13];
        if (!s.Bytes(h, 13) || (memcmp(h, "GIF87a", 6) != 0 && memcmp(h, "GIF89a", 6) != 0))
            return Fail(MODULE_INVALID_FORMAT);
        screenWidth_ = LE16(h + 6), screenHeight_ = LE16(h + 8);
        if ((h[10] & 0x80) && !s.Skip(3u << ((h[10] & 7) + 1))) return Fail(MODULE_INVALID_FORMAT);
        for (;;) {
            uint8_t kind;
            if (!s.Byte(&kind)) return Fail(MODULE_INVALID_FORMAT);  // no trailer
            if (kind == 0x3B) break;
            bool whole;
            if (kind == 0x21) {
                uint8_t label;
                whole = s.Byte(&label) && SkipSubBlocks(s);
            } else if (kind == 0x2C) {
                uint8_t d[9], minimumCode;
                whole = s.Bytes(d, 9) && (!(d[8] & 0x80) || s.Skip(3u << ((d[8] & 7) + 1))) && s.Byte(&minimumCode) &&
                        SkipSubBlocks(s);
            } else {
                whole = false;
            }
            if (!whole) return Fail(MODULE_INVALID_FORMAT);
        }
        trailerAt_ = s.position() - 1;
        // What the frame overwrites, for putting it back.
        overwritten_.resize(size_t(originalSize_ - trailerAt_));
        if (!file.ReadAt(trailerAt_, overwritten_.data(), uint32_t(overwritten_.size())))
            return Fail(MODULE_READ_ERROR);
        if (!file_->Seek(trailerAt_)) Fail(MODULE_SEEK_ERROR);
    }
    static bool SkipSubBlocks(ByteStream& s) {
        for (;;) {
            uint8_t n;
            if (!s.Byte(&n)) return false;
            if (n == 0) return true;
            if (!s.Skip(n)) return false;
        }
    }
    // Puts the file back (the repair is written even after a failed
    // write): an added frame's bytes go, a new file is left empty.
    int32_t Abandon() {
        if (done_ || !file_) return status();
        done_ = true;
        Close();
        Fail(file_->status());  // the failure stays the answer after the repair
        if (file_->handle() == -1) return status();
        file_->Recover();
        if (appending_ && trailerAt_) {
            file_->Seek(trailerAt_);
            file_->Write(overwritten_.data(), overwritten_.size());
        }
        file_->Seek(appending_ ? originalSize_ : 0);
        file_->TruncateHere();
        file_->Close();
        return status();
    }

    const ModuleKernelBlock* block_;
    std::unique_ptr<OutputFile> file_;
    GifFileType* gif_ = nullptr;
    bool appending_ = false, grow_ = false, done_ = false;
    uint64_t originalSize_ = 0, trailerAt_ = 0;
    uint32_t screenWidth_ = 0, screenHeight_ = 0, width_ = 0, bits_ = 0;
    std::vector<uint8_t> overwritten_;
    std::vector<GifPixelType> line_;
    int32_t status_ = MODULE_OK;
};

}  // namespace vorn::modules
