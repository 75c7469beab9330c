// CCITT T.4 (Group 3, one- and two-dimensional) and T.6 (Group 4) decoding
// into changing elements, one line at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <vector>

namespace vorn::modules {

enum class CcittMode { G3_1D, G3_2D, G4 };

class CcittDecoder {
public:
    // data: the compressed bits, most significant bit first.
    CcittDecoder(const uint8_t* data, size_t bytes, uint32_t width, CcittMode mode);

    // Decodes the next line into its changing elements (positions where the
    // colour changes, starting with white; the list ends with width, width).
    // False at the end of the data, at an end-of-page code, or on bad data.
    bool NextLine();
    const std::vector<uint32_t>& Changes() const { return current_; }
    bool Failed() const { return failed_; }

    // Lines in the data, decoded to the end.
    static uint32_t CountLines(const uint8_t* data, size_t bytes, uint32_t width, CcittMode mode);

private:
    int Peek(int n) const;  // next n bits (n <= 16), zero-padded past the end
    void Skip(int n) { pos_ += n; }
    size_t Left() const { return pos_ < bits_ ? bits_ - pos_ : 0; }
    bool TakeEol();           // consumes fill bits and one end-of-line code
    int32_t Run(bool black);  // one run length (makeup codes summed), -1 on bad data
    // A line changes colour at most once per pixel and once at its start;
    // more changes (runs of 0 that never advance) are bad data.
    bool TooManyChanges() const { return current_.size() > uint64_t(width_) + 2; }
    bool Line1D();
    bool Line2D();

    const uint8_t* data_;
    size_t bits_;
    size_t pos_ = 0;
    uint32_t width_;
    CcittMode mode_;
    bool failed_ = false;
    bool ended_ = false;
    std::vector<uint32_t> reference_;
    std::vector<uint32_t> current_;
};

}  // namespace vorn::modules
