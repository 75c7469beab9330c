#include "document.h"

#include "recent.h"

#include <math.h>
#include <string.h>

#include <utility>

namespace vscan {
namespace {

struct Paper {
    const char* name;
    int width, height;  // thousandths of an inch
};
const Paper kPapers[] = {{"letter", 8500, 11000}, {"a4", 8268, 11693}, {"legal", 8500, 14000}};

// Deterministic pseudo-random numbers for the text layout.
class Random {
public:
    explicit Random(uint32_t seed) : s_(seed * 2654435761u + 0x9E3779B9u) {}
    uint32_t Next() {
        s_ ^= s_ << 13;
        s_ ^= s_ >> 17;
        s_ ^= s_ << 5;
        return s_;
    }
    int Range(int lo, int hi) { return lo + static_cast<int>(Next() % static_cast<uint32_t>(hi - lo + 1)); }

private:
    uint32_t s_;
};

uint32_t Hash(uint32_t x, uint32_t y, uint32_t p) {
    uint32_t h = x * 374761393u + y * 668265263u + p * 2246822519u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return h ^ (h >> 16);
}

uint8_t Clamp(float v) { return static_cast<uint8_t>(v <= 0 ? 0 : v >= 255 ? 255 : static_cast<int>(v + 0.5f)); }

// The colour master of a page: white paper, drawn on in thousandths of an inch.
class Canvas {
public:
    Canvas(int w, int h, int dpi) : w_(w), h_(h), scale_(dpi / 1000.0), rgb_(static_cast<size_t>(w) * h * 3, 255) {}
    // A page drawn on a copy of a background of the same size.
    Canvas(const std::vector<uint8_t>& background, int w, int h, int dpi)
        : w_(w), h_(h), scale_(dpi / 1000.0), rgb_(background), drawn_(static_cast<size_t>(h), 0) {}
    // The same in the memory of `reuse`: a copy over a block already touched.
    Canvas(const std::vector<uint8_t>& background, int w, int h, int dpi, std::vector<uint8_t>&& reuse)
        : w_(w), h_(h), scale_(dpi / 1000.0), rgb_(std::move(reuse)), drawn_(static_cast<size_t>(h), 0) {
        rgb_.assign(background.begin(), background.end());
    }

    // Rows a rectangle touched since the copy (all rows for a canvas of its own).
    bool Drawn(int y) const { return drawn_.empty() || drawn_[static_cast<size_t>(y)]; }

    int width() const { return w_; }
    int height() const { return h_; }
    double scale() const { return scale_; }
    uint8_t* At(int x, int y) { return &rgb_[(static_cast<size_t>(y) * w_ + x) * 3]; }
    std::vector<uint8_t>& rgb() { return rgb_; }

    // An axis-aligned rectangle with its edges blended by the covered fraction of
    // each pixel, as a scanner's optics soften a printed stroke.
    void Rect(double x0, double y0, double x1, double y1, const uint8_t ink[3]) {
        double px0 = x0 * scale_, px1 = x1 * scale_, py0 = y0 * scale_, py1 = y1 * scale_;
        int ix0 = static_cast<int>(floor(px0)), ix1 = static_cast<int>(ceil(px1));
        int iy0 = static_cast<int>(floor(py0)), iy1 = static_cast<int>(ceil(py1));
        if (ix0 < 0) ix0 = 0;
        if (iy0 < 0) iy0 = 0;
        if (ix1 > w_) ix1 = w_;
        if (iy1 > h_) iy1 = h_;
        if (ix0 >= ix1 || iy0 >= iy1) return;
        cover_.resize(static_cast<size_t>(ix1 - ix0));
        for (int x = ix0; x < ix1; ++x) cover_[x - ix0] = Overlap(px0, px1, x);
        for (int y = iy0; y < iy1; ++y) {
            if (!drawn_.empty()) drawn_[static_cast<size_t>(y)] = 1;
            double cy = Overlap(py0, py1, y);
            uint8_t* p = At(ix0, y);
            for (int x = ix0; x < ix1; ++x, p += 3) {
                double a = cy * cover_[x - ix0];
                if (a >= 0.999) {
                    p[0] = ink[0];
                    p[1] = ink[1];
                    p[2] = ink[2];
                } else if (a > 0.001) {
                    for (int k = 0; k < 3; ++k) p[k] = Clamp(static_cast<float>(p[k] + (ink[k] - p[k]) * a));
                }
            }
        }
    }

private:
    static double Overlap(double a, double b, int i) {
        double lo = a > i ? a : i, hi = b < i + 1 ? b : i + 1;
        return hi > lo ? hi - lo : 0;
    }
    int w_, h_;
    double scale_;
    std::vector<uint8_t> rgb_;
    std::vector<uint8_t> drawn_;
    std::vector<double> cover_;
};

// Glyphs as sets of strokes in a cell of width 1 and x-height 1 (baseline at 1,
// y growing downwards): enough shapes for a page that reads like text to a codec.
enum Stroke {
    kLeftStem = 1,
    kRightStem = 2,
    kTopBar = 4,
    kMidBar = 8,
    kBottomBar = 16,
    kLeftAscender = 32,
    kRightAscender = 64,
    kRightDescender = 128,
    kLeftDescender = 256,
    kCentreStem = 512
};
const int kGlyphs[] = {
    kLeftStem | kRightStem | kTopBar | kBottomBar,                    // o
    kLeftStem | kRightStem | kTopBar,                                 // n
    kLeftAscender,                                                    // l
    kLeftStem | kTopBar | kBottomBar | kRightAscender,                // d
    kLeftStem | kTopBar | kMidBar | kBottomBar | kRightStem,          // e
    kCentreStem | kTopBar,                                            // t
    kLeftStem | kRightStem | kBottomBar,                              // u
    kLeftAscender | kRightStem | kTopBar | kBottomBar,                // b
    kLeftStem | kRightStem | kTopBar | kBottomBar | kRightDescender,  // g
    kLeftStem | kTopBar,                                              // r
    kTopBar | kMidBar | kBottomBar | kLeftStem,                       // c-like
    kLeftStem | kRightStem | kTopBar | kLeftDescender,                // p
    kLeftStem | kRightStem | kMidBar,                                 // h-like
    kCentreStem,                                                      // i
};

struct TextStyle {
    double xHeight, stroke, advance, ascender, descender;
    uint8_t ink[3];
};

void DrawGlyph(Canvas& c, int glyph, double x, double baseline, const TextStyle& t) {
    const double w = t.advance * 0.72, s = t.stroke, top = baseline - t.xHeight;
    const double asc = baseline - t.xHeight - t.ascender, desc = baseline + t.descender;
    if (glyph & kLeftStem) c.Rect(x, top, x + s, baseline, t.ink);
    if (glyph & kRightStem) c.Rect(x + w - s, top, x + w, baseline, t.ink);
    if (glyph & kTopBar) c.Rect(x, top, x + w, top + s, t.ink);
    if (glyph & kMidBar) c.Rect(x, top + (t.xHeight - s) / 2, x + w, top + (t.xHeight + s) / 2, t.ink);
    if (glyph & kBottomBar) c.Rect(x, baseline - s, x + w, baseline, t.ink);
    if (glyph & kLeftAscender) c.Rect(x, asc, x + s, baseline, t.ink);
    if (glyph & kRightAscender) c.Rect(x + w - s, asc, x + w, baseline, t.ink);
    if (glyph & kRightDescender) c.Rect(x + w - s, top, x + w, desc, t.ink);
    if (glyph & kLeftDescender) c.Rect(x, top, x + s, desc, t.ink);
    if (glyph & kCentreStem) c.Rect(x + (w - s) / 2, top, x + (w + s) / 2, baseline, t.ink);
}

// Lines of words from left to right between two margins; the last line of a
// paragraph ends early. Answers the baseline after the last line.
double DrawParagraph(Canvas& c, Random& rnd, double left, double right, double baseline, int lines, double pitch,
                     const TextStyle& t) {
    const int count = static_cast<int>(sizeof kGlyphs / sizeof *kGlyphs);
    for (int line = 0; line < lines; ++line) {
        double x = left, end = line + 1 == lines ? left + (right - left) * (0.35 + rnd.Range(0, 40) / 100.0) : right;
        while (true) {
            int n = rnd.Range(1, 9);
            if (x + n * t.advance > end) break;
            for (int k = 0; k < n; ++k, x += t.advance) DrawGlyph(c, kGlyphs[rnd.Range(0, count - 1)], x, baseline, t);
            x += t.advance * 0.9;  // word space
        }
        baseline += pitch;
    }
    return baseline;
}

// A landscape in a frame: sky and ground gradients with a soft horizon, a sun with
// a smooth falloff, fine texture on the ground and sensor noise everywhere.
void DrawPhoto(Canvas& c, double x0, double y0, double x1, double y1) {
    const double s = c.scale();
    int px0 = static_cast<int>(x0 * s), px1 = static_cast<int>(x1 * s);
    int py0 = static_cast<int>(y0 * s), py1 = static_cast<int>(y1 * s);
    if (px1 > c.width()) px1 = c.width();
    if (py1 > c.height()) py1 = c.height();
    const int pw = px1 - px0, ph = py1 - py0;
    if (pw <= 0 || ph <= 0) return;
    std::vector<float> horizon(static_cast<size_t>(pw)), sunDx(static_cast<size_t>(pw));
    const float sunU = 0.72f, sunV = 0.28f, sunR = 0.16f, aspect = static_cast<float>(pw) / ph;
    for (int x = 0; x < pw; ++x) {
        float u = static_cast<float>(x) / pw;
        horizon[x] = 0.62f + 0.05f * sinf(6.2831853f * 1.3f * u) + 0.025f * sinf(6.2831853f * 3.7f * u + 1.0f);
        float d = (u - sunU) * aspect;
        sunDx[x] = d * d;
    }
    // Texture grain in physical units, so it looks alike at every resolution.
    const double grain = 1000.0 / 12.0 * s;  // pixels per 1/12 inch
    for (int y = 0; y < ph; ++y) {
        float v = static_cast<float>(y) / ph, dv = v - sunV;
        float skyR = 70 + 150 * v, skyG = 120 + 100 * v, skyB = 215 - 40 * v;
        uint8_t* p = c.At(px0, py0 + y);
        for (int x = 0; x < pw; ++x, p += 3) {
            float r, g, b;
            float edge = (v - horizon[x]) * 80;  // soft horizon over about 1/80 of the frame
            float ground = edge <= -1 ? 0 : edge >= 1 ? 1 : (edge + 1) / 2;
            uint32_t h = Hash(static_cast<uint32_t>(px0 + x), static_cast<uint32_t>(py0 + y), 0);
            float noise = static_cast<float>(h & 0xff) / 255.0f - 0.5f;
            if (ground < 1) {
                float d2 = sunDx[x] + dv * dv, f = d2 < sunR * sunR ? 1 - d2 / (sunR * sunR) : 0;
                f *= f;
                r = skyR + (255 - skyR) * f;
                g = skyG + (240 - skyG) * f;
                b = skyB + (200 - skyB) * f;
            } else {
                r = g = b = 0;
            }
            if (ground > 0) {
                float depth = v - horizon[x];
                float stripe = 0.5f + 0.5f * sinf(static_cast<float>((x + 0.35 * y) / grain) * 6.2831853f);
                float gr = 60 - 40 * depth + 25 * stripe + 36 * noise, gg = 115 - 60 * depth + 30 * stripe + 36 * noise,
                      gb = 45 - 20 * depth + 10 * stripe + 20 * noise;
                r = r * (1 - ground) + gr * ground;
                g = g * (1 - ground) + gg * ground;
                b = b * (1 - ground) + gb * ground;
            }
            p[0] = Clamp(r + 5 * noise);
            p[1] = Clamp(g + 5 * noise);
            p[2] = Clamp(b + 5 * noise);
        }
    }
}

// Where things sit on a sheet, in thousandths of an inch: text from the top margin,
// the wedge, patches and photograph below it, a caption and a footer at the bottom.
struct Layout {
    double left, right;
    double headingBaseline = 1000, bodyBaseline = 1450, secondBaseline = 3850, textEnd = 5370;
    double wedgeTop, wedgeBottom, patchTop, patchBottom, photoTop, photoBottom, footer;
    Layout(int widthMils, int heightMils) : left(750), right(widthMils - 750) {
        wedgeTop = textEnd + 60;
        wedgeBottom = wedgeTop + 550;
        patchTop = wedgeBottom + 120;
        patchBottom = patchTop + 300;
        photoTop = patchBottom + 200;
        photoBottom = heightMils - 1500;
        footer = heightMils - 700;
    }
};

// What every page of a sheet size shares: paper, gray wedge, colour patches, photograph.
void DrawBackground(Canvas& c, const Layout& l) {
    const uint8_t black[3] = {0, 0, 0}, white[3] = {255, 255, 255};
    // Gray wedge: sixteen steps from black to white in a thin frame.
    const double step = (l.right - l.left) / 16;
    for (int k = 0; k < 16; ++k) {
        uint8_t g = static_cast<uint8_t>(k * 17), ink[3] = {g, g, g};
        c.Rect(l.left + k * step, l.wedgeTop, l.left + (k + 1) * step, l.wedgeBottom, ink);
    }
    c.Rect(l.left - 10, l.wedgeTop - 10, l.right + 10, l.wedgeTop, black);
    c.Rect(l.left - 10, l.wedgeBottom, l.right + 10, l.wedgeBottom + 10, black);
    c.Rect(l.left - 10, l.wedgeTop, l.left, l.wedgeBottom, black);
    c.Rect(l.right, l.wedgeTop, l.right + 10, l.wedgeBottom, black);
    // Colour patches: red, green, blue, cyan, magenta, yellow.
    const uint8_t patches[6][3] = {{200, 30, 30},  {30, 160, 50},  {30, 60, 190},
                                   {40, 180, 200}, {190, 40, 160}, {235, 210, 40}};
    const double patch = (l.right - l.left) / 6;
    for (int k = 0; k < 6; ++k)
        c.Rect(l.left + k * patch + 20, l.patchTop, l.left + (k + 1) * patch - 20, l.patchBottom, patches[k]);
    if (l.photoBottom > l.photoTop + 500) {
        DrawPhoto(c, l.left, l.photoTop, l.right, l.photoBottom);
        c.Rect(l.left, l.photoBottom, l.right, l.photoBottom + 20, white);
    }
}

// What each page has of its own: the page mark and its text.
void DrawPageText(Canvas& c, const Layout& l, int page) {
    const uint8_t black[3] = {0, 0, 0};
    Random rnd(static_cast<uint32_t>(page) + 1);
    // Page mark at the top right: the page number in binary, wide bars for ones.
    for (int bit = 0; bit < 8; ++bit) {
        double x = l.right - (bit + 1) * 60;
        double w = ((page + 1) >> bit) & 1 ? 36 : 12;
        c.Rect(x, 450, x + w, 620, black);
    }
    TextStyle heading = {210, 42, 165, 90, 45, {25, 45, 140}};
    DrawParagraph(c, rnd, l.left, l.right - 600, l.headingBaseline, 1, 300, heading);
    TextStyle body = {72, 14, 62, 38, 26, {20, 20, 20}};
    DrawParagraph(c, rnd, l.left, l.right, l.bodyBaseline, 12, 190, body);
    DrawParagraph(c, rnd, l.left, l.right, l.secondBaseline, 8, 190, body);
    TextStyle small = {55, 11, 48, 30, 20, {90, 90, 90}};
    DrawParagraph(c, rnd, l.left, l.right, l.photoBottom + 230, 1, 150, small);
    DrawParagraph(c, rnd, l.left, l.left + (l.right - l.left) / 3, l.footer, 1, 150, small);
}

const int kBayer[8][8] = {{0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26},
                          {12, 44, 4, 36, 14, 46, 6, 38}, {60, 28, 52, 20, 62, 30, 54, 22},
                          {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
                          {15, 47, 7, 39, 13, 45, 5, 37}, {63, 31, 55, 23, 61, 29, 53, 21}};

// Colour rows in the page's depth; with a page canvas and its background already
// converted, rows no page text touched are copied from that background.
void ConvertRows(const std::vector<uint8_t>& rgb, const PageSpec& s, const Canvas* page,
                 const DocumentRaster* background, DocumentRaster* out) {
    const uint8_t black = s.vanilla ? 1 : 0;
    for (int y = 0; y < out->height; ++y) {
        uint8_t* row = &out->bits[out->stride * y];
        if (page && background && !page->Drawn(y)) {
            memcpy(row, background->Row(y), out->stride);
            continue;
        }
        memset(row, 0, out->stride);
        const uint8_t* px = &rgb[static_cast<size_t>(y) * out->width * 3];
        for (int x = 0; x < out->width; ++x, px += 3) {
            uint32_t l = (px[0] * 19595u + px[1] * 38470u + px[2] * 7471u + 0x8000u) >> 16;
            switch (s.bpp) {
                case 1: {
                    bool dark = s.dither ? static_cast<int>(l) < kBayer[y & 7][x & 7] * 4 + 2 : l < 128;
                    if ((dark ? black : black ^ 1) != 0) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
                    break;
                }
                case 4: row[x >> 1] |= static_cast<uint8_t>((l >> 4) << (x & 1 ? 0 : 4)); break;
                default: row[x] = static_cast<uint8_t>(l); break;
            }
        }
    }
}

std::shared_ptr<DocumentRaster> EmptyRaster(const PageSpec& s) {
    auto out = std::make_shared<DocumentRaster>();
    out->width = s.width;
    out->height = s.height;
    out->bpp = s.bpp;
    out->stride = (static_cast<size_t>(s.width) * s.bpp + 7) / 8;
    out->bits.resize(out->stride * static_cast<size_t>(s.height));
    return out;
}

// Page p: the sheet's background (rendered once per size and resolution, and once
// per depth), a copy with the page's text drawn on it, in the page's depth.
std::shared_ptr<const DocumentRaster> Build(const PageSpec& s, int p) {
    static Recent<std::vector<uint8_t>> backgrounds(2);
    static Recent<DocumentRaster> converted(3);
    const int w = s.width, h = s.height;
    const int wm = s.paperWidth ? s.paperWidth : w * 1000 / (s.resolution ? s.resolution : 1);
    const int hm = s.paperHeight ? s.paperHeight : h * 1000 / (s.resolution ? s.resolution : 1);
    const Layout layout(wm, hm);
    const std::string sheet = std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(s.resolution) +
                              " dpi " + std::to_string(wm) + "x" + std::to_string(hm);
    std::shared_ptr<const std::vector<uint8_t>> background = backgrounds.Find(sheet);
    if (!background) {
        Canvas c(w, h, s.resolution);
        DrawBackground(c, layout);
        background = std::make_shared<const std::vector<uint8_t>>(std::move(c.rgb()));
        backgrounds.Add(sheet, background);
    }
    std::shared_ptr<const DocumentRaster> base;
    if (s.bpp != 24) {
        const std::string depth =
            sheet + " bpp " + std::to_string(s.bpp) + (s.dither ? " dither" : "") + (s.vanilla ? " vanilla" : "");
        base = converted.Find(depth);
        if (!base) {
            std::shared_ptr<DocumentRaster> b = EmptyRaster(s);
            ConvertRows(*background, s, nullptr, nullptr, b.get());
            base = b;
            converted.Add(depth, base);
        }
    }
    // A page kept at another depth draws on the memory of the page before it.
    static std::vector<uint8_t> scratch;
    Canvas c = s.bpp == 24 ? Canvas(*background, w, h, s.resolution)
                           : Canvas(*background, w, h, s.resolution, std::move(scratch));
    DrawPageText(c, layout, p);
    if (s.bpp == 24) {
        auto out = std::make_shared<DocumentRaster>();
        out->width = w;
        out->height = h;
        out->bpp = 24;
        out->stride = static_cast<size_t>(w) * 3;
        out->bits = std::move(c.rgb());
        return out;
    }
    std::shared_ptr<DocumentRaster> out = EmptyRaster(s);
    ConvertRows(c.rgb(), s, &c, base.get(), out.get());
    scratch = std::move(c.rgb());
    return out;
}

}  // namespace

bool PaperSize(const std::string& name, int* widthMils, int* heightMils) {
    for (const Paper& paper : kPapers)
        if (name == paper.name) {
            *widthMils = paper.width;
            *heightMils = paper.height;
            return true;
        }
    return false;
}

int MilsToPixels(int mils, int dpi) { return static_cast<int>((static_cast<int64_t>(mils) * dpi + 500) / 1000); }

std::shared_ptr<const DocumentRaster> DocumentPage(const PageSpec& s, int p) {
    // The latest pages: a batch asks for one page many times (rows, strips, files)
    // and a repeated batch asks for the same pages again.
    static Recent<DocumentRaster> pages(3);
    const std::string key = SpecKey(s) + " page " + std::to_string(p);
    std::shared_ptr<const DocumentRaster> page = pages.Find(key);
    if (!page) {
        page = Build(s, p);
        pages.Add(key, page);
    }
    return page;
}

}  // namespace vscan
