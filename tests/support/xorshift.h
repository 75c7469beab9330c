// The xorshift32 generator of the golden generators (tests/colour/golden):
// tests draw the same pixels as the scripts, so only expected results are
// stored.
#pragma once

#include <stdint.h>

#include <vector>

namespace golden {

class Rng {
public:
    explicit Rng(uint32_t seed) : x_(seed * 2654435761u + 1u) {
        if (x_ == 0) x_ = 1;
    }
    uint32_t next() {
        x_ ^= x_ << 13;
        x_ ^= x_ >> 17;
        x_ ^= x_ << 5;
        return x_;
    }
    uint8_t byte() { return uint8_t(next() >> 24); }
    std::vector<uint8_t> fill(size_t n) {
        std::vector<uint8_t> v(n);
        for (auto& b : v) b = byte();
        return v;
    }

private:
    uint32_t x_;
};

}  // namespace golden
