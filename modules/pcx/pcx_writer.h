// PCX writing, our own code (the field's libraries have no PCX writer): a
// page of run-length scan lines in one of four layouts, and the file it
// goes into. A page added to a file makes a DCX: a PCX file becomes the
// first page of a new DCX, a DCX gets one more page. The added page is
// linked into the DCX table only when it is complete; when anything fails
// the file's length is put back, so its pages stay as they were.
#pragma once

#include "common/save_common.h"

namespace vorn::modules {

constexpr uint32_t kDcxMagic = 0x3ADE68B1;
constexpr uint32_t kDcxTableEntries = 1024;  // the last stays 0: 1023 pages
constexpr uint32_t kDcxHeaderBytes = 4 + 4 * kDcxTableEntries;

// How packed rows of 1 to 8 or 24 bits are stored:
//   Mono    1 bit black and white (0 black), inverted when the palette's
//           entry 0 is the lighter;
//   Planar  1 to 4-bit indices as four planes of 1 bit (plane p holds bit
//           p), with the 16-colour palette of the header;
//   Index8  8-bit indices, the 256-colour palette after the scan lines;
//   Rgb     24-bit RGB as three planes of 8 bits.
class PcxPage {
public:
    enum class Kind { Mono, Planar, Index8, Rgb };

    // False when the rows' depth or the size does not fit PCX.
    bool Plan(uint32_t width, uint32_t height, uint32_t bits, const uint8_t* palette, uint32_t colors) {
        if (width == 0 || height == 0 || width > 65535 || height > 65535) return false;
        width_ = width, height_ = height, bits_ = bits;
        memset(headerPalette_, 0, sizeof headerPalette_);
        if (bits == 1 && ClassifyPalette(palette, colors, 1) != PaletteKind::Colour) {
            kind_ = Kind::Mono, planes_ = 1, planeBits_ = 1;
            invert_ = ClassifyPalette(palette, colors, 1) == PaletteKind::GrayDown;
            memset(headerPalette_ + 3, 255, 3);
        } else if (bits >= 1 && bits <= 4) {
            kind_ = Kind::Planar, planes_ = 4, planeBits_ = 1;
            for (uint32_t i = 0; i < 16; ++i) {
                const Rgb e = i < (1u << bits) ? PaletteColor(palette, colors, i) : Rgb{0, 0, 0};
                headerPalette_[3 * i] = e.r, headerPalette_[3 * i + 1] = e.g, headerPalette_[3 * i + 2] = e.b;
            }
        } else if (bits == 8) {
            kind_ = Kind::Index8, planes_ = 1, planeBits_ = 8;
            tail_.assign(769, 0);
            tail_[0] = 0x0C;
            for (uint32_t i = 0; i < 256; ++i) {
                const Rgb e = PaletteColor(palette, colors, i);
                tail_[1 + 3 * i] = e.r, tail_[2 + 3 * i] = e.g, tail_[3 + 3 * i] = e.b;
            }
            gray_ = ClassifyPalette(palette, colors, 8) == PaletteKind::GrayUp;
        } else if (bits == 24) {
            kind_ = Kind::Rgb, planes_ = 3, planeBits_ = 8;
        } else {
            return false;
        }
        // Bytes of one plane of a scan line: whole bytes, not rounded up to
        // an even count (Pillow takes a plane of 1-bit planes as exactly
        // (width + 7) / 8 bytes; ImageMagick writes them so too).
        lineBytes_ = (width * planeBits_ + 7) / 8;
        if (lineBytes_ > 65535) return false;
        plane_.assign(size_t(lineBytes_) * planes_, 0);
        coded_.resize(size_t(lineBytes_) * 2);
        return true;
    }
    Kind kind() const { return kind_; }

    void Header(OutputFile& file, int32_t xdpi, int32_t ydpi) const {
        uint8_t h[128] = {};
        h[0] = 0x0A, h[1] = 5, h[2] = 1, h[3] = uint8_t(planeBits_);
        Put16(h + 8, width_ - 1), Put16(h + 10, height_ - 1);
        Put16(h + 12, uint32_t(xdpi > 65535 ? 65535 : xdpi)), Put16(h + 14, uint32_t(ydpi > 65535 ? 65535 : ydpi));
        memcpy(h + 16, headerPalette_, sizeof headerPalette_);
        h[65] = uint8_t(planes_);
        Put16(h + 66, lineBytes_);
        Put16(h + 68, gray_ ? 2 : 1);
        file.Write(h, sizeof h);
    }

    // One packed row of the planned depth (RGB for 24 bits), cleaned.
    void Row(OutputFile& file, const uint8_t* row) {
        std::fill(plane_.begin(), plane_.end(), uint8_t(0));
        const uint32_t packed = PackedRowBytes(width_, bits_);
        switch (kind_) {
            case Kind::Mono:
                for (uint32_t i = 0; i < packed; ++i) plane_[i] = invert_ ? uint8_t(~row[i]) : row[i];
                CleanRow(plane_.data(), width_, 1);
                break;
            case Kind::Index8: memcpy(plane_.data(), row, packed); break;
            case Kind::Rgb:
                for (uint32_t x = 0; x < width_; ++x)
                    for (uint32_t p = 0; p < 3; ++p) plane_[p * lineBytes_ + x] = row[3 * x + p];
                break;
            case Kind::Planar:
                for (uint32_t x = 0; x < width_; ++x) {
                    const uint32_t bit = x * bits_;
                    const uint32_t index = (row[bit / 8] >> (8 - bits_ - bit % 8)) & ((1u << bits_) - 1);
                    const uint8_t mask = uint8_t(0x80 >> (x % 8));
                    for (uint32_t p = 0; p < 4; ++p)
                        if (index >> p & 1) plane_[p * lineBytes_ + x / 8] |= mask;
                }
                break;
        }
        // Runs end with each plane.
        for (uint32_t p = 0; p < planes_; ++p) {
            const size_t n = Encode(plane_.data() + size_t(p) * lineBytes_, lineBytes_, coded_.data());
            file.Write(coded_.data(), n);
        }
    }

    // What follows the scan lines: the 256-colour palette of 8-bit pages.
    void End(OutputFile& file) const {
        if (kind_ == Kind::Index8) file.Write(tail_.data(), tail_.size());
    }

    // PCX run-length coding of n bytes into out (2n bytes at most).
    static size_t Encode(const uint8_t* in, uint32_t n, uint8_t* out) {
        uint8_t* o = out;
        for (uint32_t i = 0; i < n;) {
            const uint8_t b = in[i];
            uint32_t run = 1;
            while (i + run < n && run < 63 && in[i + run] == b) ++run;
            if (run > 1 || (b & 0xC0) == 0xC0) *o++ = uint8_t(0xC0 | run);
            *o++ = b;
            i += run;
        }
        return size_t(o - out);
    }

private:
    static void Put16(uint8_t* p, uint32_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }

    Kind kind_ = Kind::Mono;
    uint32_t width_ = 0, height_ = 0, bits_ = 0, planes_ = 1, planeBits_ = 1, lineBytes_ = 0;
    bool invert_ = false, gray_ = false;
    uint8_t headerPalette_[48];
    std::vector<uint8_t> tail_, plane_, coded_;
};

// The file a PCX page goes into.
class PcxOutput {
public:
    // append: add the page to the file when it holds one (the file is
    // created when absent or empty); otherwise the file is written anew.
    PcxOutput(const ModuleKernelBlock* block, const char* name, bool append) {
        file_ = OpenForAdding(block, name, append, &appending_);
        if (!appending_) return;
        originalSize_ = file_->size();
        Prepare();
    }
    ~PcxOutput() { Abandon(); }
    PcxOutput(const PcxOutput&) = delete;
    PcxOutput& operator=(const PcxOutput&) = delete;

    OutputFile& file() { return *file_; }
    int32_t status() const { return status_ != MODULE_OK ? status_ : file_->status(); }
    bool ok() const { return status() == MODULE_OK; }
    void Fail(int32_t status) {
        if (status_ == MODULE_OK && status != MODULE_OK) status_ = status;
    }

    // Links the page and closes the file: 1, or the first failure (the file
    // then is as it was).
    int32_t Finish() {
        if (ok() && appending_) {
            if (fromPcx_) {
                // The file's own PCX, copied after the table, and the page.
                std::vector<uint8_t> head(kDcxHeaderBytes, 0);
                Put32(head.data(), kDcxMagic);
                Put32(head.data() + 4, uint32_t(firstPage_));
                Put32(head.data() + 8, uint32_t(pageAt_));
                file_->Seek(0);
                file_->Write(head.data(), head.size());
            } else if (moved_) {
                // The whole table, with the pages that were in its way at
                // their copies.
                file_->Seek(4);
                for (const uint32_t at : offsets_) file_->LE32(at);
                file_->LE32(uint32_t(pageAt_));
                file_->LE32(0);
            } else {
                uint8_t entry[8] = {};
                Put32(entry, uint32_t(pageAt_));
                file_->Seek(4 + 4 * uint64_t(pages_));
                file_->Write(entry, sizeof entry);  // and the 0 that ends the table
            }
        }
        file_->Flush();  // a write that fails here fails the page too
        if (!ok()) return Abandon();
        const int32_t rc = file_->Close();
        done_ = true;
        return rc;
    }

private:
    // Positions the file for an added page, or fails leaving it untouched.
    void Prepare() {
        uint8_t h[128];
        if (!ReadAt(0, h, 4)) return Fail(MODULE_INVALID_FORMAT);
        if (LE32(h) == kDcxMagic) {
            // The table ends at its 0; writers may keep it as short as their
            // pages, the first page right after that 0.
            const uint64_t room = (originalSize_ - 4) & ~uint64_t(3);
            const uint32_t readable = uint32_t(room < 4 * kDcxTableEntries ? room : 4 * kDcxTableEntries);
            std::vector<uint8_t> table(readable);
            if (!ReadAt(4, table.data(), readable)) return Fail(MODULE_INVALID_FORMAT);
            for (; pages_ < readable / 4; ++pages_) {
                const uint32_t at = LE32(table.data() + 4 * pages_);
                if (at == 0) break;
                if (at + uint64_t(128) > originalSize_) return Fail(MODULE_INVALID_FORMAT);  // a page past the end
                offsets_.push_back(at);
            }
            const bool ended = pages_ < readable / 4;
            if (pages_ == 0) return Fail(MODULE_INVALID_FORMAT);
            if (pages_ >= kDcxTableEntries - 1) return Fail(MODULE_INVALID_PARAM);  // full
            if (!ended) return Fail(MODULE_INVALID_FORMAT);
            pageAt_ = originalSize_;
            MoveOutOfTheTable();
            if (ok() && !file_->Seek(pageAt_)) Fail(MODULE_SEEK_ERROR);
            return;
        }
        if (!ReadAt(0, h, 128) || h[0] != 0x0A || h[2] != 1) return Fail(MODULE_INVALID_FORMAT);
        // A PCX becomes page 1 of a DCX: copied after the table (growing the
        // file only), the table written last over its start.
        if (originalSize_ > 0x7FFFFFFF) return Fail(MODULE_INVALID_FORMAT);
        std::vector<uint8_t> pcx(static_cast<size_t>(originalSize_));
        if (!ReadAt(0, pcx.data(), uint32_t(pcx.size()))) return Fail(MODULE_READ_ERROR);
        fromPcx_ = true;
        firstPage_ = originalSize_ > kDcxHeaderBytes ? originalSize_ : kDcxHeaderBytes;
        if (!file_->Seek(originalSize_)) return Fail(MODULE_SEEK_ERROR);
        file_->Zeros(size_t(firstPage_ - originalSize_));
        file_->Write(pcx.data(), pcx.size());
        pageAt_ = firstPage_ + originalSize_;
    }
    // The new entry and the 0 after it take the 8 bytes after the table's
    // entries: a page that starts there (a short table) is copied to the
    // end of the file first, and the table then names the copy. Growing
    // the file only, as the added page does; the table is written last.
    void MoveOutOfTheTable() {
        const uint64_t tableEnd = 4 + 4 * uint64_t(pages_) + 8;
        std::vector<uint8_t> chunk;
        for (size_t k = 0; k < offsets_.size() && ok(); ++k) {
            const uint64_t at = offsets_[k];
            if (at >= tableEnd) continue;
            if (at < tableEnd - 4) return Fail(MODULE_INVALID_FORMAT);  // a page inside the table
            uint64_t end = originalSize_;
            for (const uint32_t other : offsets_)
                if (other > at && other < end) end = other;
            const uint64_t copy = pageAt_;
            for (uint64_t from = at; from < end && ok();) {
                const uint32_t n = uint32_t(end - from < 65536 ? end - from : 65536);
                chunk.resize(n);
                if (!ReadAt(from, chunk.data(), n)) return Fail(MODULE_READ_ERROR);
                if (!file_->Seek(pageAt_)) return Fail(MODULE_SEEK_ERROR);
                file_->Write(chunk.data(), n);
                from += n, pageAt_ += n;
            }
            for (uint32_t& same : offsets_)
                if (same == at) same = uint32_t(copy);  // one copy for a page listed twice
            moved_ = true;
        }
        if (pageAt_ > 0x7FFFFFFF) Fail(MODULE_INVALID_FORMAT);
    }
    bool ReadAt(uint64_t at, uint8_t* out, uint32_t n) {
        if (at + n > file_->size() || !file_->Seek(at)) return false;
        return file_->Read(out, n) == int64_t(n);
    }
    static void Put32(uint8_t* p, uint32_t v) {
        p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16), p[3] = uint8_t(v >> 24);
    }
    // Puts the file back: its old length when a page was being added (the
    // repair is written even after a failed write), else nothing at all.
    int32_t Abandon() {
        if (done_ || !file_) return status();
        done_ = true;
        Fail(file_->status());  // the failure stays the answer after the repair
        if (file_->handle() == -1) return status();
        file_->Recover();
        file_->Seek(appending_ ? originalSize_ : 0);
        file_->TruncateHere();
        file_->Close();
        return status();
    }

    std::unique_ptr<OutputFile> file_;
    bool appending_ = false, fromPcx_ = false, moved_ = false, done_ = false;
    uint64_t originalSize_ = 0, firstPage_ = 0, pageAt_ = 0;
    uint32_t pages_ = 0;
    std::vector<uint32_t> offsets_;  // the DCX table's entries
    int32_t status_ = MODULE_OK;
};

}  // namespace vorn::modules
