// Kernel file-format numbers (1..308) and the module that serves each.
#include "fileio_internal.h"

namespace vorn::fileio {
namespace {

struct FormatRow {
    char code[4];
    const char* numbers;  // comma-separated numbers and ranges
};

const FormatRow kRows[] = {
    {"FAX", "66-68,121"},
    {"CMP", "5,10-11,20-24,98,101,138,161,171-173"},
    {"TIF", "3,17,25,27-29,85-88,93-97,131,135,139-140,155,160,162,166-167,174"},
    {"TGA", "4,262"},
    {"BMP", "6,14,74,84,91-92,156-159"},
    {"PCX", "1"},
    {"CAL", "50,129-130"},
    {"GIF", "2"},
    {"PNG", "75"},
    {"WMF", "15,116"},
    {"EPS", "63-64,300"},
    {"PSD", "76"},
    {"MAC", "51"},
    {"IMG", "52"},
    {"MSP", "53"},
    {"WPG", "54"},
    {"RAS", "55,288"},
    {"PCT", "56"},
    {"WFX", "69-70"},
    {"ICA", "71-73,77-79,117-118,253-254"},
    {"PCD", "57"},
    {"VMA", "31"},
    {"VMB", "26"},
    {"AVI", "59"},
    {"FPX", "80-83"},
    {"DIC", "89-90,125-128,293-294"},
    {"AWD", "99"},
    {"PNM", "102-107"},
    {"CUT", "108"},
    {"XPM", "109"},
    {"XBM", "110"},
    {"IFF", "111-112,303-304"},
    {"XWD", "113,132-133"},
    {"CLP", "114,291"},
    {"DXF", "58,290"},
    {"JBG", "115"},
    {"ANI", "119"},
    {"ITG", "122,301"},
    {"MPG", "243,246"},
    {"FLC", "61,134"},
    {"CGM", "62"},
    {"DRW", "136"},
    {"DGN", "123"},
    {"RTF", "226,305"},
    {"SGI", "142-143"},
    {"VEC", "144,154"},
    {"DWG", "124"},
    {"DWF", "145,297"},
    {"PDF", "146-152,222"},
    {"WRD", "230-232"},
    {"RAW", "153"},
    {"SVG", "247,289"},
    {"J2K", "163-164"},
    {"MRC", "168"},
    {"GBR", "169"},
    {"NTF", "248"},
    {"CMW", "165"},
    {"WMP", "170"},
    {"PTK", "249"},
    {"SCT", "250"},
    {"PCL", "137,251,299"},
    {"AFP", "252"},
    {"SHP", "255"},
    {"SMP", "256-259"},
    {"VPG", "260"},
    {"CMX", "261"},
    {"KDC", "263-265"},
    {"DCS", "266"},
    {"PSP", "267-268"},
    {"TFX", "269-276"},
    {"ECW", "277"},
    {"DCR", "292"},
    {"FIT", "295"},
    {"CRW", "296"},
    {"CIN", "298"},
    {"SFF", "302"},
    {"SID", "306"},
    {"WMZ", "307"},
    {"DJV", "308"},
};

constexpr int kLastFormat = 308;
constexpr int kPostScriptFormat = 16;
constexpr int8_t kNone = -1;

// Reads the next number or range "a-b" of a list; false at its end.
bool NextRange(const char*& p, int* from, int* to) {
    if (!*p) return false;
    *from = 0;
    while (*p >= '0' && *p <= '9') *from = *from * 10 + (*p++ - '0');
    *to = *from;
    if (*p == '-') {
        ++p;
        *to = 0;
        while (*p >= '0' && *p <= '9') *to = *to * 10 + (*p++ - '0');
    }
    if (*p == ',') ++p;
    return true;
}

// Filter index of every format number, built once from the rows above.
struct FormatMap {
    int8_t index[kLastFormat + 1];
    FormatMap() {
        for (auto& i : index) i = kNone;
        for (const auto& row : kRows) {
            const int filter = FilterCodeToIndex(row.code);
            const char* p = row.numbers;
            int from, to;
            while (NextRange(p, &from, &to))
                for (int n = from; n <= to && n <= kLastFormat; ++n) index[n] = int8_t(filter);
        }
    }
};

const FormatMap& Map() {
    static const FormatMap map;
    return map;
}

}  // namespace

bool FormatListHas(const char* numbers, int32_t format) {
    int from, to;
    while (NextRange(numbers, &from, &to))
        if (format >= from && format <= to) return true;
    return false;
}

FilterEntry* FormatToFilter(int32_t format) {
    if (format < 1 || format > kLastFormat) return nullptr;
    if (format == kPostScriptFormat) return kPostScriptClass;
    const int8_t index = Map().index[format];
    return index == kNone ? nullptr : FilterByIndex(index);
}

}  // namespace vorn::fileio
