/*
 * Reads the text of a scanner script into a Script. ParseScript has the text split into lines of
 * words, and the first word of a line picks the Parser method that reads the rest; these methods
 * share one Script and one error text, and the first failing line ends the parse. Lines act in
 * order: page, fault and delay lines add up, a cap line replaces an earlier one with the same id,
 * and nopages empties the page list. A script that names no identity takes the one in
 * DefaultScript, read by the same parser. The caller's Script is written only after the last line
 * has passed.
 */
#include "scanner.h"
#include "script_lex.h"
#include "vscanner_client.h"

#include "document.h"

#include <windows.h>
#include <stdlib.h>
#include <string.h>

namespace vscan {

using vtest::LookupName;
using vtest::Word;

uint32_t CapDef::count() const {
    // An item type of unknown size gives 0 here, and the test below then answers 0 instead of
    // dividing by it. Three UINT16 items fill 6 bytes and count as 3. A range keeps its numbers in
    // minimum, maximum and step and leaves items empty, so it counts 0.
    unsigned sz = vtest::ItemSize(itemType);
    return sz ? static_cast<uint32_t>(items.size() / sz) : 0;
}

// The literals join into one text, so each script line has to end with its own \n or it would run
// into the next. For an enum, current and default are 0-based positions: ICAP_BITDEPTH lists
// 1,8,24 with current=2, which means 24 bits. For a range they are plain values: current=100 is
// 100 dots per inch. ParseScript looks for the identity line in here, so that line must stay and
// must parse.
const char* DefaultScript() {
    return "identity name=\"VORN Virtual Scanner\" family=\"VORN Test Sources\" manufacturer=\"VORN Testing\" "
           "version=1.0 info=\"Virtual scanner 1.0\"\n"
           "cap CAP_XFERCOUNT one INT16 -1\n"
           "cap ICAP_COMPRESSION enum UINT16 0 current=0 default=0\n"
           "cap ICAP_PIXELTYPE enum UINT16 0,1,2 current=2 default=2\n"
           "cap ICAP_UNITS enum UINT16 0,1,5 current=0 default=0\n"
           "cap ICAP_XFERMECH enum UINT16 0,1,2 current=0 default=0\n"
           "cap ICAP_BITDEPTH enum UINT16 1,8,24 current=2 default=2\n"
           "cap ICAP_XRESOLUTION range FIX32 50,600,50 current=100 default=100\n"
           "cap ICAP_YRESOLUTION range FIX32 50,600,50 current=100 default=100\n"
           "cap ICAP_PIXELFLAVOR enum UINT16 0,1 current=0 default=0\n"
           "cap ICAP_BITORDER enum UINT16 1 current=0 default=0\n"
           "cap ICAP_PHYSICALWIDTH one FIX32 8.5 readonly\n"
           "cap ICAP_PHYSICALHEIGHT one FIX32 11 readonly\n"
           "cap ICAP_SUPPORTEDSIZES enum UINT16 0,1,3 current=0 default=0\n"
           "cap ICAP_BRIGHTNESS range FIX32 -1000,1000,1 current=0 default=0\n"
           "cap ICAP_CONTRAST range FIX32 -1000,1000,1 current=0 default=0\n"
           "cap ICAP_IMAGEFILEFORMAT enum UINT16 0,2 current=1 default=1\n"
           "cap CAP_FEEDERENABLED one BOOL 1\n"
           "cap CAP_FEEDERLOADED one BOOL 1 readonly\n"
           "cap CAP_AUTOFEED one BOOL 1\n"
           "cap CAP_INDICATORS one BOOL 1\n"
           "cap CAP_UICONTROLLABLE one BOOL 1 readonly\n"
           "cap CAP_DUPLEX one UINT16 0 readonly\n"
           "cap CAP_AUTHOR one STR128 \"VORN\"\n"
           "page count=3 width=64 height=48 bpp=24 type=rgb res=100 negotiated\n"
           "ui press=scan delay=200\n";
}

namespace {

// One row of the tables below. The names are lower case and carry no TWSX_, TWCP_ or TWFF_ prefix,
// because LookupNamed folds its input to that form before it compares; a row written any other way
// would never match.
struct Named {
    const char* name;
    int value;
};
const Named kMechanisms[] = {{"native", TWSX_NATIVE}, {"file", TWSX_FILE}, {"memory", TWSX_MEMORY}};
const Named kCompressions[] = {{"none", TWCP_NONE},          {"packbits", TWCP_PACKBITS},
                               {"group31d", TWCP_GROUP31D},  {"group31deol", TWCP_GROUP31DEOL},
                               {"group32d", TWCP_GROUP32D},  {"group4", TWCP_GROUP4},
                               {"jpeg", TWCP_JPEG},          {"lzw", TWCP_LZW},
                               {"jbig", TWCP_JBIG},          {"png", TWCP_PNG},
                               {"rle4", TWCP_RLE4},          {"rle8", TWCP_RLE8},
                               {"bitfields", TWCP_BITFIELDS}};
const Named kFormats[] = {
    {"tiff", TWFF_TIFF}, {"pict", TWFF_PICT},           {"bmp", TWFF_BMP}, {"xbm", TWFF_XBM},     {"jfif", TWFF_JFIF},
    {"fpx", TWFF_FPX},   {"tiffmulti", TWFF_TIFFMULTI}, {"png", TWFF_PNG}, {"spiff", TWFF_SPIFF}, {"exif", TWFF_EXIF}};

// A name of the table (case-insensitive, with or without the prefix) or a number.
template <size_t N>
bool LookupNamed(const Named (&table)[N], const char* prefix, std::string v, int* out) {
    int64_t n;
    // Numbers are tried first and taken as they are, so a script can name a code the table doesn't
    // have. On a failed lookup *out keeps its old value.
    if (vtest::ParseInt(v, &n)) {
        *out = static_cast<int>(n);
        return true;
    }
    // v is a copy, so folding it leaves the caller's text alone for the error message. The cast to
    // unsigned char matters because tolower is undefined for negative char values.
    for (char& c : v) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    size_t plen = strlen(prefix);
    // TWCP_PackBits has become twcp_packbits by now and loses its first five characters, which
    // leaves packbits. The prefix passed in must be lower case too. A value shorter than the
    // prefix simply doesn't match it and is looked up whole.
    if (v.compare(0, plen, prefix) == 0) v = v.substr(plen);
    for (const Named& e : table)
        if (v == e.name) {
            *out = e.value;
            return true;
        }
    return false;
}

// Milliseconds with an optional fraction, from 0 to 600000, which is ten minutes. *out is written
// only on success, so a rejected value leaves the delay at what it was.
bool ParseMs(const std::string& v, double* out) {
    char* end = nullptr;
    double d = strtod(v.c_str(), &end);
    // The empty text needs its own test: strtod would answer 0 with end at the terminator, which
    // looks like a complete number. A non-zero *end means characters were left over, as in 12ms.
    if (v.empty() || !end || *end || d < 0 || d > 600000) return false;
    *out = d;
    return true;
}

// Each command method gets the whole line, with the command itself as word 0, so the options start
// at index 1. A method returns false only after Fail has written the message, so callers just pass
// the false on. Neither pointer is owned; both must outlive the parser.
struct Parser {
    Script* s;
    std::string* err;
    int lineNo = 0;

    // Always answers false, so that a method can report and leave in one statement. The line
    // number is the one ParseScript stored before it called the method.
    bool Fail(const std::string& msg) {
        *err = "line " + std::to_string(lineNo) + ": " + msg;
        return false;
    }

    // Reads an integer or reports the bad text under the name in what. *out is meant to be used
    // only after true; limits are the caller's business, since this accepts whatever ParseInt
    // does.
    bool Num(const std::string& v, int64_t* out, const char* what) {
        if (!vtest::ParseInt(v, out)) return Fail(std::string("bad number for ") + what + ": " + v);
        return true;
    }

    // Each identity line appends one more entry to the script. Fields left out keep the defaults
    // set here: version 1.0, US language and country, the protocol version of the TWAIN header,
    // and the control and image groups.
    bool Identity(const std::vector<Word>& w) {
        TW_IDENTITY id;
        // Clears the strings and the numeric fields that no option sets, so that none of them
        // holds stack contents when the record is copied.
        memset(&id, 0, sizeof id);
        id.Version.MajorNum = 1;
        id.Version.Language = TWLG_USA;
        id.Version.Country = TWCY_USA;
        id.ProtocolMajor = TWON_PROTOCOLMAJOR;
        id.ProtocolMinor = TWON_PROTOCOLMINOR;
        id.SupportedGroups = DG_CONTROL | DG_IMAGE;
        // 34 is the size of a TW_STR32, the type of all four text fields, and longer text is cut
        // there. The field is cleared again on every call, so a key given twice on one line leaves
        // no tail of the longer first text.
        auto put = [](char* dst, const std::string& raw) {
            std::string t = vtest::Unquote(raw);
            memset(dst, 0, 34);
            memcpy(dst, t.data(), t.size() < 34 ? t.size() : 34);
        };
        for (size_t i = 1; i < w.size(); ++i) {
            const std::string &k = w[i].key, &v = w[i].value;
            int64_t n;
            if (k == "name")
                put(id.ProductName, v);
            else if (k == "family")
                put(id.ProductFamily, v);
            else if (k == "manufacturer")
                put(id.Manufacturer, v);
            else if (k == "info")
                put(id.Version.Info, v);
            else if (k == "version" || k == "protocol") {
                // 2.5 splits at position 1 into 2 and 5. Without a dot, find answers npos,
                // substr(0, npos) takes the whole text and the minor number stays 0, so version=2
                // means 2.0.
                size_t dot = v.find('.');
                int64_t a = 0, b = 0;
                if (!Num(v.substr(0, dot), &a, "version") ||
                    (dot != std::string::npos && !Num(v.substr(dot + 1), &b, "version")))
                    return false;
                if (k == "version") {
                    id.Version.MajorNum = (TW_UINT16)a;
                    id.Version.MinorNum = (TW_UINT16)b;
                } else {
                    id.ProtocolMajor = (TW_UINT16)a;
                    id.ProtocolMinor = (TW_UINT16)b;
                }
            } else if (k == "groups") {
                if (!Num(v, &n, "groups")) return false;
                id.SupportedGroups = static_cast<TW_UINT32>(n);
            } else
                return Fail("unknown identity field " + w[i].raw);
        }
        s->identities.push_back(id);
        return true;
    }

    // Packs a comma-separated list into consecutive items of one type and counts them. Empty text
    // is a valid list of no items; callers that need a certain number check *n themselves. On a
    // bad item *out holds the items before it, which does no harm as callers then drop the whole
    // definition.
    bool Items(uint16_t type, const std::string& raw, std::vector<uint8_t>* out, uint32_t* n) {
        out->clear();
        *n = 0;
        if (raw.empty()) return true;
        for (const std::string& part : vtest::SplitList(raw)) {
            std::vector<uint8_t> item;
            if (!vtest::ParseItem(type, part, &item)) return Fail("bad item " + part);
            out->insert(out->end(), item.begin(), item.end());
            ++*n;
        }
        return true;
    }

    // A 32-bit value of a range (numbers; FIX32 as decimals).
    bool RangeValue(uint16_t type, const std::string& raw, uint32_t* out) {
        std::vector<uint8_t> item;
        // Types above TWTY_FIX32 are frames and strings, whose items are longer than the 32-bit
        // value they would be copied into below. This test is what keeps the memcpy within v.
        if (type > TWTY_FIX32 || !vtest::ParseItem(type, raw, &item)) return Fail("bad range value " + raw);
        uint32_t v = 0;
        memcpy(&v, item.data(), item.size());
        // The copy fills only the low bytes of v, so a negative short item would read as a large
        // positive number. INT16 -1000 arrives as 0x0000FC18 and becomes 0xFFFFFC18 here. Unsigned
        // types keep their zero upper bytes, and a FIX32 stays the raw four bytes of its item, not
        // a number that can be compared directly.
        if (item.size() < 4 && (type == TWTY_INT8 || type == TWTY_INT16)) {  // sign-extend
            int32_t sv = item.size() == 1 ? static_cast<int8_t>(item[0]) : static_cast<int16_t>(v);
            v = static_cast<uint32_t>(sv);
        }
        *out = v;
        return true;
    }

    // Words 1 to 3 are positional: id, container, item type. An optional value list follows, then
    // options in any order. The definition is built in a local and stored only once everything has
    // parsed.
    bool Cap(const std::vector<Word>& w) {
        if (w.size() < 4) return Fail("cap needs: cap <id> <one|enum|array|range> <type> [values]");
        CapDef c;
        int64_t n;
        if (!LookupName(vtest::kCap, w[1].value, &n)) return Fail("unknown capability " + w[1].value);
        c.id = static_cast<uint16_t>(n);
        if (!LookupName(vtest::kConType, w[2].value, &n)) return Fail("unknown container " + w[2].value);
        c.conType = static_cast<uint16_t>(n);
        if (!LookupName(vtest::kItemType, w[3].value, &n) || !vtest::ItemSize(static_cast<unsigned>(n)))
            return Fail("unknown item type " + w[3].value);
        c.itemType = static_cast<uint16_t>(n);
        size_t i = 4;
        std::string values;
        // The value list is the bare word right after the type. The two flag names are excluded so
        // that a definition without values, such as an empty array marked readonly, doesn't take
        // the flag for its list.
        if (i < w.size() && w[i].key.empty() && w[i].value != "readonly" && w[i].value != "round")
            values = w[i++].value;
        // Kept as text until the container is known, because the same option means an index for an
        // enumeration and a value of the item type for a range.
        std::string cur, def;
        for (; i < w.size(); ++i) {
            if (w[i].value == "readonly" && w[i].key.empty())
                c.readOnly = true;
            else if (w[i].value == "round" && w[i].key.empty())
                c.round = true;
            else if (w[i].key == "current")
                cur = w[i].value;
            else if (w[i].key == "default")
                def = w[i].value;
            else if (w[i].key == "qs") {
                if (!Num(w[i].value, &n, "qs")) return false;
                c.querySupport = static_cast<uint32_t>(n);
            } else
                return Fail("unknown cap option " + w[i].raw);
        }
        uint32_t count = 0;
        switch (c.conType) {
            case TWON_ONEVALUE:
                if (!Items(c.itemType, values, &c.items, &count)) return false;
                if (count != 1) return Fail("a one-value cap takes exactly one value");
                // Without default= the default is the starting value. Both are packed items, so
                // strings work the same way as numbers.
                c.defItem = c.items;
                if (!def.empty() && !Items(c.itemType, def, &c.defItem, &count)) return false;
                break;
            case TWON_ARRAY:
                if (!Items(c.itemType, values, &c.items, &count)) return false;
                break;
            case TWON_ENUMERATION:
                if (!Items(c.itemType, values, &c.items, &count)) return false;
                if (!cur.empty()) {
                    if (!Num(cur, &n, "current index")) return false;
                    c.current = (uint32_t)n;
                }
                if (!def.empty()) {
                    if (!Num(def, &n, "default index")) return false;
                    c.deflt = (uint32_t)n;
                }
                break;
            case TWON_RANGE: {
                std::vector<std::string> p = vtest::SplitList(values);
                if (p.size() != 3) return Fail("a range takes min,max,step");
                if (!RangeValue(c.itemType, p[0], &c.minimum) || !RangeValue(c.itemType, p[1], &c.maximum) ||
                    !RangeValue(c.itemType, p[2], &c.step))
                    return false;
                // The minimum stands in for whichever of current= and default= is missing. With
                // 50,600,50 and only current=100, the current value is 100 and the default 50.
                c.current = c.deflt = c.minimum;
                if (!cur.empty() && !RangeValue(c.itemType, cur, &c.current)) return false;
                if (!def.empty() && !RangeValue(c.itemType, def, &c.deflt)) return false;
                break;
            }
            default: return Fail("unsupported container");
        }
        // A second line for the same id replaces the first completely, flags included, and nothing
        // is merged. It takes the old place in the list, so the order of capabilities is that of
        // their first appearance and no id occurs twice.
        for (CapDef& old : s->caps)
            if (old.id == c.id) {
                old = c;
                goto placed;
            }
        s->caps.push_back(c);
    placed:
        // Reached by both ways of storing the definition. The flag records that the script gives
        // its own list of supported capabilities.
        if (c.id == CAP_SUPPORTEDCAPS) s->explicitSupportedCaps = true;
        return true;
    }

    // Options are collected in any order first, and whatever depends on more than one of them is
    // worked out after the loop. Names and bare words are handled before the numeric keys and
    // leave through continue.
    bool Page(const std::vector<Word>& w) {
        PageSpec p;
        int64_t n, count = 1;
        // Remembers whether type= was written, because the default pixelType can't be told from an
        // explicit type=rgb.
        bool typeGiven = false;
        for (size_t i = 1; i < w.size(); ++i) {
            const std::string &k = w[i].key, &v = w[i].value;
            if (k.empty() && v == "topdown") {
                p.topDown = true;
                continue;
            }
            if (k.empty() && v == "negotiated") {
                p.negotiated = true;
                continue;
            }
            if (k.empty() && v == "masksafter") {
                p.masksAfter = true;
                continue;
            }
            if (k == "type") {
                typeGiven = true;
                if (v == "bw")
                    p.pixelType = TWPT_BW;
                else if (v == "gray")
                    p.pixelType = TWPT_GRAY;
                else if (v == "rgb")
                    p.pixelType = TWPT_RGB;
                else if (v == "palette")
                    p.pixelType = TWPT_PALETTE;
                else if (v == "yuv")
                    p.pixelType = TWPT_YUV;
                else
                    return Fail("unknown page type " + v);
                continue;
            }
            if (k == "compression") {
                // The named schemes have to be tested first: none, rle8, rle4 and jpeg are four
                // characters long themselves and would otherwise be packed as a FOURCC by the last
                // test.
                if (v == "none")
                    p.compression = BI_RGB;
                else if (v == "rle8")
                    p.compression = BI_RLE8;
                else if (v == "rle4")
                    p.compression = BI_RLE4;
                else if (v == "bitfields")
                    p.compression = BI_BITFIELDS;
                else if (v == "jpeg")
                    p.compression = static_cast<int>(FourCC("JPEG"));
                else if (vtest::Unquote(v).size() == 4)
                    p.compression = static_cast<int>(FourCC(vtest::Unquote(v).c_str()));
                else
                    return Fail("unknown compression " + v);
                continue;
            }
            if (k == "content") {
                if (v == "document")
                    p.documentContent = true;
                else if (v == "pattern")
                    p.documentContent = false;
                else
                    return Fail("unknown page content " + v);
                continue;
            }
            if (k == "size") {
                if (!PaperSize(v, &p.paperWidth, &p.paperHeight)) return Fail("unknown paper size " + v);
                continue;
            }
            if (k == "halftone") {
                if (v == "dither")
                    p.dither = true;
                else if (v == "threshold")
                    p.dither = false;
                else
                    return Fail("unknown halftone " + v);
                continue;
            }
            if (k == "pattern") {
                if (v == "ramp")
                    p.pattern = 0;
                else if (v == "blocks")
                    p.pattern = 1;
                else
                    return Fail("unknown pattern " + v);
                continue;
            }
            if (k == "masks") {
                std::vector<std::string> m = vtest::SplitList(v);
                // The upper limit also protects masks[], which has four entries. With three values
                // the fourth mask stays 0.
                if (m.size() < 3 || m.size() > 4) return Fail("masks take r,g,b[,a]");
                for (size_t j = 0; j < m.size(); ++j) {
                    if (!Num(m[j], &n, "mask")) return false;
                    p.masks[j] = static_cast<uint32_t>(n);
                }
                continue;
            }
            // Every key left at this point takes a number, so one conversion serves them all. A
            // new key with a text value must be handled above this line.
            if (!Num(v, &n, k.c_str())) return false;
            if (k == "count")
                count = n;
            else if (k == "width")
                p.width = static_cast<int>(n);
            else if (k == "height")
                p.height = static_cast<int>(n);
            else if (k == "bpp")
                p.bpp = static_cast<int>(n);
            else if (k == "header")
                p.header = static_cast<int>(n);
            else if (k == "colors")
                p.colors = static_cast<int>(n);
            else if (k == "res" && n >= 0 && n <= 32767)  // a TW_FIX32 of the image information; 0: none
                p.resolution = static_cast<int>(n);
            else if (k == "res")
                return Fail("res takes 0..32767");
            else if (k == "quality")
                p.quality = static_cast<int>(n);
            else if (k == "truncate" && n >= 0)
                p.truncate = static_cast<int>(n);
            else
                return Fail("unknown page field " + w[i].raw);
        }
        // A paperWidth of 0 means no size= was given. Documents always need a real paper size, so
        // they fall back to letter.
        if (p.documentContent && !p.paperWidth) PaperSize("letter", &p.paperWidth, &p.paperHeight);
        // A paper size overrides width= and height=, wherever they stood on the line. The pixel
        // size can only be worked out here, since res= may come after size=. Resolution 0, which a
        // plain page may have, is refused because the size is derived from it.
        if (p.paperWidth) {
            if (p.resolution < 10 || p.resolution > 1200) return Fail("real-sized pages take res=10..1200");
            p.width = MilsToPixels(p.paperWidth, p.resolution);
            p.height = MilsToPixels(p.paperHeight, p.resolution);
        }
        // Checked after the conversion above, so the limits hold for sizes derived from paper as
        // well as for those given in pixels.
        if (p.width <= 0 || p.height <= 0 || p.width > 20000 || p.height > 20000) return Fail("bad page size");
        if (p.header != 12 && p.header != 40 && p.header != 108 && p.header != 124) return Fail("bad header size");
        // A YUV layout settles type and depth itself, whatever type= and bpp= said. The 24 bits
        // match the Y, U and V bytes that PixelValue answers for such a page.
        if (p.fourcc()) {
            p.pixelType = TWPT_YUV;
            p.bpp = 24;
        } else if (p.jpeg() && p.bpp != 8 && p.bpp != 24) {
            return Fail("JPEG pages have 8 or 24 bits per pixel");
        } else if (p.bpp != 1 && p.bpp != 2 && p.bpp != 4 && p.bpp != 8 && p.bpp != 16 && p.bpp != 24 && p.bpp != 32) {
            return Fail("bad bits per pixel");
        }
        // Without type= the depth decides: 1 bit is black and white, 2 to 8 bits are gray, more is
        // RGB. A palette page therefore has to say type=palette. YUV pages are left out because
        // their type was set above.
        if (!typeGiven && !p.fourcc()) p.pixelType = p.bpp == 1 ? TWPT_BW : p.bpp <= 8 ? TWPT_GRAY : TWPT_RGB;
        if (p.documentContent &&
            (p.fourcc() || (p.bpp != 1 && p.bpp != 4 && p.bpp != 8 && p.bpp != 24) || p.compression == BI_RLE8 ||
             p.compression == BI_RLE4 || p.compression == BI_BITFIELDS))
            return Fail("document pages have 1, 4, 8 or 24 bits per pixel, stored plain or as JPEG");
        if (count < 0 || count > 10000) return Fail("bad page count");
        // Stores count equal specs; the pages still differ, as the pixel formula also takes the
        // position in the batch. count=0 is allowed: the line is checked but adds nothing.
        for (int64_t k = 0; k < count; ++k) s->pages.push_back(p);
        return true;
    }

    // Shared by both keys of the events line. slot points straight into the Script and stays
    // unchanged when the name is unknown.
    bool Event(int* slot, const std::string& v) {
        if (v == "xferready")
            *slot = kEvXferReady;
        else if (v == "closedsreq")
            *slot = kEvCloseReq;
        else if (v == "closedsok")
            *slot = kEvCloseOk;
        else if (v == "none")
            *slot = kEvNone;
        else
            return Fail("unknown event " + v);
        return true;
    }

    bool Events(const std::vector<Word>& w) {
        for (size_t i = 1; i < w.size(); ++i) {
            if (w[i].key == "enable") {
                if (!Event(&s->enableEvent, w[i].value)) return false;
            } else if (w[i].key == "after") {
                if (!Event(&s->afterBatch, w[i].value)) return false;
            } else
                return Fail("unknown events field " + w[i].raw);
        }
        return true;
    }

    // Changes only what the line names, so several ui lines add up, and the last press= or delay=
    // counts. Nothing switches always off again.
    bool Ui(const std::vector<Word>& w) {
        int64_t n;
        for (size_t i = 1; i < w.size(); ++i) {
            const std::string &k = w[i].key, &v = w[i].value;
            if (k.empty() && v == "always") {
                s->uiAlways = true;
                continue;
            }
            if (k == "press") {
                if (v == "none")
                    s->uiPress = 0;
                else if (v == "scan")
                    s->uiPress = VSCAN_BUTTON_SCAN;
                else if (v == "close")
                    s->uiPress = VSCAN_BUTTON_CLOSE;
                else
                    return Fail("unknown button " + v);
            } else if (k == "delay") {
                if (!Num(v, &n, "delay")) return false;
                s->uiDelay = static_cast<int>(n);
            } else
                return Fail("unknown ui field " + w[i].raw);
        }
        return true;
    }

    bool Feeder(const std::vector<Word>& w) {
        for (size_t i = 1; i < w.size(); ++i) {
            if (w[i].key == "pending" && w[i].value == "unknown")
                s->pendingUnknown = true;
            else if (w[i].key == "pending" && w[i].value == "exact")
                s->pendingUnknown = false;
            else
                return Fail("unknown feeder field " + w[i].raw);
        }
        return true;
    }

    // Here the value list is required and always word 3. Unlike capabilities, entries with the
    // same id are all kept, so one id can have different values for different pages.
    bool ExtInfo(const std::vector<Word>& w) {
        if (w.size() < 4) return Fail("extinfo needs: extinfo <id> <type> <values>");
        ExtInfoDef e;
        int64_t n;
        if (!LookupName(vtest::kExtInfo, w[1].value, &n)) return Fail("unknown extended info " + w[1].value);
        e.id = static_cast<uint16_t>(n);
        if (!LookupName(vtest::kItemType, w[2].value, &n) || !vtest::ItemSize(static_cast<unsigned>(n)))
            return Fail("unknown item type " + w[2].value);
        e.itemType = static_cast<uint16_t>(n);
        uint32_t count = 0;
        if (!Items(e.itemType, w[3].value, &e.items, &count)) return false;
        e.numItems = static_cast<uint16_t>(count);
        for (size_t i = 4; i < w.size(); ++i) {
            if (w[i].key == "page") {
                if (!Num(w[i].value, &n, "page")) return false;
                e.page = (int)n;
            } else
                return Fail("unknown extinfo field " + w[i].raw);
        }
        s->extInfo.push_back(e);
        return true;
    }

    // Everything but the triplet is optional. What is left out keeps the FaultDef default, so a
    // bare triplet fails every matching call with TWRC_FAILURE and TWCC_BUMMER.
    bool Fault(const std::vector<Word>& w) {
        if (w.size() < 2) return Fail("fault needs: fault <DG>/<DAT>/<MSG> ...");
        FaultDef f;
        std::string spec = w[1].value;
        // When there is no first slash, b takes npos as well, so the one test below catches zero
        // and one slash. In DG_CONTROL/DAT_CAPABILITY/MSG_SET the slashes are at 10 and 25, which
        // makes the middle part 25 - 10 - 1 = 14 characters.
        size_t a = spec.find('/'), b = a == std::string::npos ? a : spec.find('/', a + 1);
        if (b == std::string::npos) return Fail("fault triplet is DG/DAT/MSG");
        int64_t n;
        if (!LookupName(vtest::kGroup, spec.substr(0, a), &n)) return Fail("unknown group " + spec.substr(0, a));
        f.dg = static_cast<uint32_t>(n);
        if (!LookupName(vtest::kDat, spec.substr(a + 1, b - a - 1), &n)) return Fail("unknown DAT in " + spec);
        f.dat = static_cast<uint16_t>(n);
        if (!LookupName(vtest::kMsg, spec.substr(b + 1), &n)) return Fail("unknown MSG in " + spec);
        f.msg = static_cast<uint16_t>(n);
        for (size_t i = 2; i < w.size(); ++i) {
            const std::string &k = w[i].key, &v = w[i].value;
            if (k == "rc") {
                if (!LookupName(vtest::kReturnCode, v, &n)) return Fail("unknown rc " + v);
                f.rc = (uint16_t)n;
            } else if (k == "cc") {
                if (!LookupName(vtest::kCondCode, v, &n)) return Fail("unknown cc " + v);
                f.cc = (uint16_t)n;
            } else if (k == "cap") {
                if (!LookupName(vtest::kCap, v, &n)) return Fail("unknown cap " + v);
                f.cap = (int)n;
            } else if (k == "call") {
                if (!Num(v, &n, "call")) return false;
                f.call = (int)n;
            } else if (k == "from") {
                if (!Num(v, &n, "from")) return false;
                f.from = (int)n;
            } else if (k == "page") {
                if (!Num(v, &n, "page")) return false;
                f.page = (int)n;
            } else if (k == "value") {
                if (!Num(v, &n, "value")) return false;
                f.value = n;
            } else if (int cfg = ConfigKey(w[i], &f.config)) {
                // A kTaken value is already stored in f.config, so only kBad needs action.
                // kNotConfig must stay the enum's first name: its value 0 is what lets other keys
                // fall through to the tests below.
                if (cfg == kBad) return false;
            } else if (k == "status") {
                if (v == "unwritten")
                    f.status = 1;
                else if (v == "fail")
                    f.status = 2;
                else if (v == "normal")
                    f.status = 0;
                else
                    return Fail("unknown status mode " + v);
            } else
                return Fail("unknown fault field " + w[i].raw);
        }
        s->faults.push_back(f);
        return true;
    }

    // A configuration key of a delay or fault line: mech=, compression=, format=,
    // depth=, buffer=N or buffer=N-M. Answers kNotConfig for other keys, kBad (after
    // Fail) for a bad value.
    enum { kNotConfig, kTaken, kBad };
    int ConfigKey(const Word& w, ConfigMatch* m) {
        const std::string &k = w.key, &v = w.value;
        int64_t lo, hi;
        if (k == "mech") {
            // The comma expression runs Fail for its message and then returns kBad. Returning
            // Fail's own false would convert to 0, which is kNotConfig, and the caller would
            // report an unknown field instead.
            if (!LookupNamed(kMechanisms, "twsx_", v, &m->mech)) return Fail("unknown transfer mechanism " + v), kBad;
        } else if (k == "compression") {
            if (!LookupNamed(kCompressions, "twcp_", v, &m->compression)) return Fail("unknown compression " + v), kBad;
        } else if (k == "format") {
            if (!LookupNamed(kFormats, "twff_", v, &m->format)) return Fail("unknown file format " + v), kBad;
        } else if (k == "depth") {
            if (!Num(v, &lo, "depth")) return kBad;
            m->depth = static_cast<int>(lo);
        } else if (k == "buffer") {
            size_t dash = v.find('-');
            if (!Num(v.substr(0, dash), &lo, "buffer")) return kBad;
            // A single number is a range of one: buffer=4096 matches that length alone, while
            // buffer=1024-4096 matches both ends and all between. The check below also makes sure
            // that both casts to 32 bits keep the value.
            hi = lo;
            if (dash != std::string::npos && !Num(v.substr(dash + 1), &hi, "buffer")) return kBad;
            if (lo < 0 || hi < lo || hi > 0xFFFFFFFFll) return Fail("bad buffer range " + v), kBad;
            m->bufferMin = static_cast<uint32_t>(lo);
            m->bufferMax = static_cast<uint32_t>(hi);
        } else {
            return kNotConfig;
        }
        return kTaken;
    }

    bool Delay(const std::vector<Word>& w) {
        // Drops the delays of the lines before it; delay lines after it count again. It works only
        // as the sole word of the line.
        if (w.size() == 2 && w[1].key.empty() && w[1].value == "off") {
            s->delays.clear();
            return true;
        }
        DelayDef d;
        for (size_t i = 1; i < w.size(); ++i) {
            const std::string &k = w[i].key, &v = w[i].value;
            // Picks the field the number goes to, or null when the key must belong to the
            // configuration. page= is a time here, whereas on a fault line it is a page number.
            double* ms = k == "page" ? &d.page : k == "strip" ? &d.strip : k == "kb" ? &d.perKiB : nullptr;
            if (ms) {
                if (!ParseMs(v, ms)) return Fail("bad milliseconds for " + k + ": " + v);
            } else {
                int c = ConfigKey(w[i], &d.match);
                if (c == kBad) return false;
                if (c == kNotConfig) return Fail("unknown delay field " + w[i].raw);
            }
        }
        // Order matters: the last line that matches a transfer applies, so general delays belong
        // before the special ones.
        s->delays.push_back(d);
        return true;
    }

    // Words act from left to right and both forms set the same limit, so the last one on the line
    // wins. A limit of 0 is the same as off.
    bool Trace(const std::vector<Word>& w) {
        int64_t n;
        for (size_t i = 1; i < w.size(); ++i) {
            if (w[i].key.empty() && w[i].value == "off") {
                s->traceLimit = 0;
            } else if (w[i].key == "limit") {
                if (!Num(w[i].value, &n, "limit")) return false;
                if (n < 0) return Fail("bad trace limit");
                s->traceLimit = static_cast<size_t>(n);
            } else {
                return Fail("unknown trace field " + w[i].raw);
            }
        }
        return true;
    }

    // Sets only the fields named, so a later memxfer line adjusts an earlier one. Bare words and
    // keys with text or list values leave through continue before the number conversion, which
    // they would not pass.
    bool MemXfer(const std::vector<Word>& w) {
        int64_t n;
        for (size_t i = 1; i < w.size(); ++i) {
            if (w[i].key.empty() && w[i].value == "planar") {
                s->memPlanar = true;
                continue;
            }
            if (w[i].key.empty() && w[i].value == "chunky") {
                s->memPlanar = false;
                continue;
            }
            if (w[i].key == "eol" && (w[i].value == "packed" || w[i].value == "aligned")) {
                s->faxAlignedEols = w[i].value == "aligned";
                continue;
            }
            if (w[i].key == "group31d" && (w[i].value == "mh" || w[i].value == "eol")) {
                s->group31dEols = w[i].value == "eol";
                continue;
            }
            if (w[i].key == "sizes") {
                // A new list replaces the old one instead of extending it. Sizes below 1 are
                // refused, since a strip capped at no bytes could carry no rows.
                s->memSizes.clear();
                for (const std::string& part : vtest::SplitList(w[i].value)) {
                    if (!Num(part, &n, "strip size")) return false;
                    if (n < 1) return Fail("strip sizes are positive");
                    s->memSizes.push_back(static_cast<uint32_t>(n));
                }
                continue;
            }
            if (!Num(w[i].value, &n, w[i].key.c_str())) return false;
            if (w[i].key == "min")
                s->memMin = (uint32_t)n;
            else if (w[i].key == "max")
                s->memMax = (uint32_t)n;
            else if (w[i].key == "preferred")
                s->memPreferred = (uint32_t)n;
            else if (w[i].key == "rows")
                s->memStripRows = (int)n;
            else if (w[i].key == "align" && (n == 1 || n == 2 || n == 4 || n == 8))
                s->memAlign = (int)n;
            else
                return Fail("unknown memxfer field " + w[i].raw);
        }
        return true;
    }
};

}  // namespace

bool ParseScript(const std::string& text, Script* out, std::string* error) {
    // Parsing goes into a local, because a method may already have changed some fields when a
    // later word of its line fails. *out is assigned only at the end, so after an error the caller
    // still has its previous script.
    Script s;
    Parser p{&s, error};
    std::vector<std::vector<Word>> lines = vtest::LexScript(text);
    for (const std::vector<Word>& w : lines) {
        // Set before any method runs, so Fail can name the line. Word 0 is read without a check,
        // which relies on LexScript returning no empty lines.
        p.lineNo = w[0].line;
        const std::string& cmd = w[0].value;
        bool ok;
        if (cmd == "identity")
            ok = p.Identity(w);
        else if (cmd == "cap")
            ok = p.Cap(w);
        else if (cmd == "page")
            ok = p.Page(w);
        else if (cmd == "events")
            ok = p.Events(w);
        else if (cmd == "ui")
            ok = p.Ui(w);
        else if (cmd == "feeder")
            ok = p.Feeder(w);
        else if (cmd == "extinfo")
            ok = p.ExtInfo(w);
        else if (cmd == "fault")
            ok = p.Fault(w);
        else if (cmd == "memxfer")
            ok = p.MemXfer(w);
        else if (cmd == "trace")
            ok = p.Trace(w);
        else if (cmd == "delay")
            ok = p.Delay(w);
        else if (cmd == "nopages") {
            // Removes only the pages of earlier lines; page lines that follow fill the list again.
            s.pages.clear();
            ok = true;
        } else
            ok = p.Fail("unknown command " + cmd);
        if (!ok) return false;
    }
    if (s.identities.empty()) {
        // A script without an identity keeps the built-in one.
        Script d;
        std::string e;
        Parser dp{&d, &e};
        // Only identity lines are run. The built-in capabilities, pages and ui settings are not
        // added, so a script without cap or page lines ends up with none. Messages go to e and are
        // dropped, as they would concern the built-in text and not the caller's.
        for (const std::vector<Word>& w : vtest::LexScript(DefaultScript()))
            if (w[0].value == "identity") dp.Identity(w);
        s.identities = d.identities;
    }
    *out = s;
    return true;
}

}  // namespace vscan
