// Sine table in hundredths of a degree and the geometry of turned rectangles.
#include "geometry.h"

#include <math.h>

namespace {

struct SineTableData {
    int32_t v[9001];
    SineTableData() {
        const double pi = 3.14159265358979323846;
        for (int i = 0; i <= 9000; ++i) v[i] = (int32_t)floor(16384.0 * sin(i / 100.0 * pi / 180.0) + 0.5);
    }
};

const SineTableData& Table() {
    static const SineTableData t;
    return t;
}

// The angle itself within 0 .. 36000, else reduced into it: the table has no
// entries for other angles.
inline int32_t OneTurn(int32_t a) {
    if (a >= 0 && a <= 36000) return a;
    a %= 36000;
    return a < 0 ? a + 36000 : a;
}

// Truncation toward zero, held at the ends of the 32-bit range (a value
// outside it would convert to the most negative one); not a number gives 0.
inline int32_t TruncateToInt(float v) {
    if (!(v == v)) return 0;
    if (v >= 2147483648.0f) return INT32_MAX;
    if (v <= -2147483648.0f) return INT32_MIN;
    return (int32_t)v;
}

}  // namespace

extern "C" {

const int32_t* VORN_API GetSineTable(void) { return Table().v; }

int32_t VORN_API LookupSine(int32_t a) {
    const int32_t* t = Table().v;
    a = OneTurn(a);
    if (a <= 9000) return t[a];
    if (a <= 18000) return t[18000 - a];
    if (a <= 27000) return -t[a - 18000];
    return -t[36000 - a];
}

int32_t VORN_API LookupCosine(int32_t a) {
    const int32_t* t = Table().v;
    a = OneTurn(a);
    if (a <= 9000) return t[9000 - a];
    if (a <= 18000) return -t[a - 9000];
    if (a <= 27000) return -t[27000 - a];
    return t[a - 27000];
}

int32_t VORN_API GetSine(int32_t angle) { return LookupSine(angle); }
int32_t VORN_API GetCosine(int32_t angle) { return LookupCosine(angle); }

void VORN_API RotatePoint(float p[2], float cx, float cy, int32_t a) {
    float s = (float)LookupSine(a) / 16384.0f, c = (float)LookupCosine(a) / 16384.0f;
    float dx = p[0] - cx, dy = p[1] - cy;
    p[0] = dx * c + dy * s + cx;
    p[1] = -dx * s + dy * c + cy;
}

void VORN_API GetRectCorners(float k[8], int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    k[0] = (float)x0;
    k[1] = (float)y0;
    k[2] = (float)x1;
    k[3] = (float)y0;
    k[4] = (float)x1;
    k[5] = (float)y1;
    k[6] = (float)x0;
    k[7] = (float)y1;
}

void VORN_API RotateCorners(float k[8], float cx, float cy, int32_t a) {
    for (int i = 0; i < 4; ++i) RotatePoint(k + 2 * i, cx, cy, a);
}

void VORN_API GetCornerBounds(const float k[8], float b[4]) {
    b[0] = b[2] = k[0];
    b[1] = b[3] = k[1];
    for (int i = 1; i < 4; ++i) {
        if (k[2 * i] < b[0]) b[0] = k[2 * i];
        if (k[2 * i] > b[2]) b[2] = k[2 * i];
        if (k[2 * i + 1] < b[1]) b[1] = k[2 * i + 1];
        if (k[2 * i + 1] > b[3]) b[3] = k[2 * i + 1];
    }
}

void VORN_API GetRotatedBounds(int32_t x, int32_t y, int32_t width, int32_t height, float cx, float cy, int32_t a,
                               float bounds[4]) {
    // The corners of GetRectCorners, with the far edges summed in 64 bits:
    // x + width may pass the largest 32-bit coordinate.
    const float x0 = (float)x, y0 = (float)y;
    const float x1 = (float)((int64_t)x + width), y1 = (float)((int64_t)y + height);
    float k[8] = {x0, y0, x1, y0, x1, y1, x0, y1};
    RotateCorners(k, cx, cy, a);
    GetCornerBounds(k, bounds);
}

void VORN_API RoundOutBounds(const float b[4], int32_t rect[4]) {
    rect[0] = TruncateToInt(b[0] + 0.1f);
    rect[1] = TruncateToInt(b[1] + 0.1f);
    rect[2] = TruncateToInt(b[2] + 0.9f);
    rect[3] = TruncateToInt(b[3] + 0.9f);
}

}  // extern "C"
