// Golden data of the tests: the xorshift generator that the generator scripts
// share (tests/colour/golden/make_golden.py), and hex decoding of the bytes
// they store.
#pragma once

#include <stdint.h>

#include <string>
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

inline std::vector<uint8_t> hex(const char* s) {
    std::vector<uint8_t> v;
    auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (; s[0] && s[1]; s += 2) v.push_back(uint8_t(nib(s[0]) << 4 | nib(s[1])));
    return v;
}

inline std::string hexOf(const std::vector<uint8_t>& v) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t b : v) s += d[b >> 4], s += d[b & 15];
    return s;
}

}  // namespace golden
