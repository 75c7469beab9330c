#include "script_lex.h"

#include "twain/twain_protocol.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace vtest {

std::vector<std::vector<Word>> LexScript(const std::string& text) {
    std::vector<std::vector<Word>> lines;
    std::vector<Word> line;
    size_t i = 0, n = text.size();
    int lineNo = 1;
    auto endLine = [&] {
        if (!line.empty()) lines.push_back(line);
        line.clear();
    };
    while (i < n) {
        char c = text[i];
        if (c == '\n') {
            endLine();
            ++i;
            ++lineNo;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        if (c == '#') {
            while (i < n && text[i] != '\n') ++i;
            continue;
        }
        Word w;
        w.line = lineNo;
        bool inQuote = false;
        size_t eq = std::string::npos;
        while (i < n) {
            c = text[i];
            if (!inQuote && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) break;
            if (c == '\\' && inQuote && i + 1 < n) {
                w.raw += c;
                w.raw += text[i + 1];
                i += 2;
                continue;
            }
            if (c == '"') inQuote = !inQuote;
            if (c == '=' && !inQuote && eq == std::string::npos) eq = w.raw.size();
            w.raw += c;
            ++i;
        }
        if (eq != std::string::npos) {
            w.key = w.raw.substr(0, eq);
            w.value = w.raw.substr(eq + 1);
        } else {
            w.value = w.raw;
        }
        line.push_back(w);
    }
    endLine();
    return lines;
}

std::vector<std::string> SplitList(const std::string& raw) {
    std::vector<std::string> parts;
    std::string cur;
    bool inQuote = false;
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '\\' && inQuote && i + 1 < raw.size()) {
            cur += c;
            cur += raw[++i];
            continue;
        }
        if (c == '"') inQuote = !inQuote;
        if (c == ',' && !inQuote) {
            parts.push_back(cur);
            cur.clear();
            continue;
        }
        cur += c;
    }
    parts.push_back(cur);
    return parts;
}

static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string Unquote(const std::string& raw) {
    if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return raw;
    std::string out;
    for (size_t i = 1; i + 1 < raw.size(); ++i) {
        char c = raw[i];
        if (c != '\\' || i + 2 >= raw.size()) {
            out += c;
            continue;
        }
        char e = raw[++i];
        switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case '0': out += '\0'; break;
            case 'x': {
                int hi = i + 1 < raw.size() - 1 ? HexDigit(raw[i + 1]) : -1;
                int lo = i + 2 < raw.size() - 1 ? HexDigit(raw[i + 2]) : -1;
                if (hi >= 0 && lo >= 0) {
                    out += static_cast<char>(hi * 16 + lo);
                    i += 2;
                } else {
                    out += 'x';
                }
                break;
            }
            default: out += e; break;
        }
    }
    return out;
}

bool ParseInt(const std::string& s, int64_t* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    const char* p = s.c_str();
    bool neg = false;
    if (*p == '-') {
        neg = true;
        ++p;
    }
    if (!*p) return false;
    unsigned long long v;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
        v = strtoull(p + 2, &end, 16);
    else
        v = strtoull(p, &end, 10);
    if (!end || *end) return false;
    *out = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    return true;
}

namespace {

struct NameValue {
    const char* name;
    int64_t value;
};

#define NV(x) \
    { #x, x }

const NameValue kCaps[] = {
    NV(CAP_XFERCOUNT),
    NV(ICAP_COMPRESSION),
    NV(ICAP_PIXELTYPE),
    NV(ICAP_UNITS),
    NV(ICAP_XFERMECH),
    NV(CAP_AUTHOR),
    NV(CAP_CAPTION),
    NV(CAP_FEEDERENABLED),
    NV(CAP_FEEDERLOADED),
    NV(CAP_TIMEDATE),
    NV(CAP_SUPPORTEDCAPS),
    NV(CAP_EXTENDEDCAPS),
    NV(CAP_AUTOFEED),
    NV(CAP_CLEARPAGE),
    NV(CAP_FEEDPAGE),
    NV(CAP_REWINDPAGE),
    NV(CAP_INDICATORS),
    NV(CAP_SUPPORTEDCAPSEXT),
    NV(CAP_PAPERDETECTABLE),
    NV(CAP_UICONTROLLABLE),
    NV(CAP_DEVICEONLINE),
    NV(CAP_AUTOSCAN),
    NV(CAP_THUMBNAILSENABLED),
    NV(CAP_DUPLEX),
    NV(CAP_DUPLEXENABLED),
    NV(CAP_ENABLEDSUIONLY),
    NV(CAP_CUSTOMDSDATA),
    NV(CAP_ENDORSER),
    NV(CAP_JOBCONTROL),
    NV(CAP_ALARMS),
    NV(CAP_ALARMVOLUME),
    NV(CAP_AUTOMATICCAPTURE),
    NV(CAP_TIMEBEFOREFIRSTCAPTURE),
    NV(CAP_TIMEBETWEENCAPTURES),
    NV(CAP_CLEARBUFFERS),
    NV(CAP_MAXBATCHBUFFERS),
    NV(CAP_DEVICETIMEDATE),
    NV(CAP_POWERSUPPLY),
    NV(CAP_CAMERAPREVIEWUI),
    NV(CAP_DEVICEEVENT),
    NV(CAP_SERIALNUMBER),
    NV(CAP_PRINTER),
    NV(CAP_PRINTERENABLED),
    NV(CAP_PRINTERINDEX),
    NV(CAP_PRINTERMODE),
    NV(CAP_PRINTERSTRING),
    NV(CAP_PRINTERSUFFIX),
    NV(CAP_LANGUAGE),
    NV(CAP_FEEDERALIGNMENT),
    NV(CAP_FEEDERORDER),
    NV(CAP_REACQUIREALLOWED),
    NV(CAP_BATTERYMINUTES),
    NV(CAP_BATTERYPERCENTAGE),
    NV(ICAP_AUTOBRIGHT),
    NV(ICAP_BRIGHTNESS),
    NV(ICAP_CONTRAST),
    NV(ICAP_CUSTHALFTONE),
    NV(ICAP_EXPOSURETIME),
    NV(ICAP_FILTER),
    NV(ICAP_FLASHUSED),
    NV(ICAP_GAMMA),
    NV(ICAP_HALFTONES),
    NV(ICAP_HIGHLIGHT),
    NV(ICAP_IMAGEFILEFORMAT),
    NV(ICAP_LAMPSTATE),
    NV(ICAP_LIGHTSOURCE),
    NV(ICAP_ORIENTATION),
    NV(ICAP_PHYSICALWIDTH),
    NV(ICAP_PHYSICALHEIGHT),
    NV(ICAP_SHADOW),
    NV(ICAP_FRAMES),
    NV(ICAP_XNATIVERESOLUTION),
    NV(ICAP_YNATIVERESOLUTION),
    NV(ICAP_XRESOLUTION),
    NV(ICAP_YRESOLUTION),
    NV(ICAP_MAXFRAMES),
    NV(ICAP_TILES),
    NV(ICAP_BITORDER),
    NV(ICAP_CCITTKFACTOR),
    NV(ICAP_LIGHTPATH),
    NV(ICAP_PIXELFLAVOR),
    NV(ICAP_PLANARCHUNKY),
    NV(ICAP_ROTATION),
    NV(ICAP_SUPPORTEDSIZES),
    NV(ICAP_THRESHOLD),
    NV(ICAP_XSCALING),
    NV(ICAP_YSCALING),
    NV(ICAP_BITORDERCODES),
    NV(ICAP_PIXELFLAVORCODES),
    NV(ICAP_JPEGPIXELTYPE),
    NV(ICAP_TIMEFILL),
    NV(ICAP_BITDEPTH),
    NV(ICAP_BITDEPTHREDUCTION),
    NV(ICAP_UNDEFINEDIMAGESIZE),
    NV(ICAP_IMAGEDATASET),
    NV(ICAP_EXTIMAGEINFO),
    NV(ICAP_MINIMUMHEIGHT),
    NV(ICAP_MINIMUMWIDTH),
    NV(ICAP_FLIPROTATION),
    NV(ICAP_BARCODEDETECTIONENABLED),
    NV(ICAP_SUPPORTEDBARCODETYPES),
    NV(ICAP_BARCODEMAXSEARCHPRIORITIES),
    NV(ICAP_BARCODESEARCHPRIORITIES),
    NV(ICAP_BARCODESEARCHMODE),
    NV(ICAP_BARCODEMAXRETRIES),
    NV(ICAP_BARCODETIMEOUT),
    NV(ICAP_ZOOMFACTOR),
    NV(ICAP_PATCHCODEDETECTIONENABLED),
    NV(ICAP_SUPPORTEDPATCHCODETYPES),
    NV(ICAP_PATCHCODEMAXSEARCHPRIORITIES),
    NV(ICAP_PATCHCODESEARCHPRIORITIES),
    NV(ICAP_PATCHCODESEARCHMODE),
    NV(ICAP_PATCHCODEMAXRETRIES),
    NV(ICAP_PATCHCODETIMEOUT),
    NV(ICAP_FLASHUSED2),
    NV(ICAP_IMAGEFILTER),
    NV(ICAP_NOISEFILTER),
    NV(ICAP_OVERSCAN),
    NV(ICAP_AUTOMATICBORDERDETECTION),
    NV(ICAP_AUTOMATICDESKEW),
    NV(ICAP_AUTOMATICROTATE),
    NV(ICAP_JPEGQUALITY),
    NV(ACAP_AUDIOFILEFORMAT),
    NV(ACAP_XFERMECH),
};

const NameValue kItemTypes[] = {
    NV(TWTY_INT8),   NV(TWTY_INT16),  NV(TWTY_INT32),  NV(TWTY_UINT8),   NV(TWTY_UINT16),
    NV(TWTY_UINT32), NV(TWTY_BOOL),   NV(TWTY_FIX32),  NV(TWTY_FRAME),   NV(TWTY_STR32),
    NV(TWTY_STR64),  NV(TWTY_STR128), NV(TWTY_STR255), NV(TWTY_STR1024), NV(TWTY_UNI512),
};

const NameValue kReturnCodes[] = {
    NV(TWRC_SUCCESS),    NV(TWRC_FAILURE),  NV(TWRC_CHECKSTATUS), NV(TWRC_CANCEL),           NV(TWRC_DSEVENT),
    NV(TWRC_NOTDSEVENT), NV(TWRC_XFERDONE), NV(TWRC_ENDOFLIST),   NV(TWRC_INFONOTSUPPORTED), NV(TWRC_DATANOTAVAILABLE),
};

const NameValue kCondCodes[] = {
    NV(TWCC_SUCCESS),         NV(TWCC_BUMMER),
    NV(TWCC_LOWMEMORY),       NV(TWCC_NODS),
    NV(TWCC_MAXCONNECTIONS),  NV(TWCC_OPERATIONERROR),
    NV(TWCC_BADCAP),          NV(TWCC_BADPROTOCOL),
    NV(TWCC_BADVALUE),        NV(TWCC_SEQERROR),
    NV(TWCC_BADDEST),         NV(TWCC_CAPUNSUPPORTED),
    NV(TWCC_CAPBADOPERATION), NV(TWCC_CAPSEQERROR),
    NV(TWCC_DENIED),          NV(TWCC_FILEEXISTS),
    NV(TWCC_FILENOTFOUND),    NV(TWCC_NOTEMPTY),
    NV(TWCC_PAPERJAM),        NV(TWCC_PAPERDOUBLEFEED),
    NV(TWCC_FILEWRITEERROR),  NV(TWCC_CHECKDEVICEONLINE),
    NV(TWCC_CUSTOMBASE),
};

const NameValue kGroups[] = {NV(DG_CONTROL), NV(DG_IMAGE), NV(DG_AUDIO)};

const NameValue kDats[] = {
    NV(DAT_NULL),           NV(DAT_CAPABILITY),    NV(DAT_EVENT),         NV(DAT_IDENTITY),     NV(DAT_PARENT),
    NV(DAT_PENDINGXFERS),   NV(DAT_SETUPMEMXFER),  NV(DAT_SETUPFILEXFER), NV(DAT_STATUS),       NV(DAT_USERINTERFACE),
    NV(DAT_XFERGROUP),      NV(DAT_TWUNKIDENTITY), NV(DAT_CUSTOMDSDATA),  NV(DAT_DEVICEEVENT),  NV(DAT_FILESYSTEM),
    NV(DAT_PASSTHRU),       NV(DAT_IMAGEINFO),     NV(DAT_IMAGELAYOUT),   NV(DAT_IMAGEMEMXFER), NV(DAT_IMAGENATIVEXFER),
    NV(DAT_IMAGEFILEXFER),  NV(DAT_CIECOLOR),      NV(DAT_GRAYRESPONSE),  NV(DAT_RGBRESPONSE),  NV(DAT_JPEGCOMPRESSION),
    NV(DAT_PALETTE8),       NV(DAT_EXTIMAGEINFO),  NV(DAT_AUDIOFILEXFER), NV(DAT_AUDIOINFO),    NV(DAT_AUDIONATIVEXFER),
    NV(DAT_SETUPFILEXFER2),
};

const NameValue kMsgs[] = {
    NV(MSG_NULL),         NV(MSG_GET),
    NV(MSG_GETCURRENT),   NV(MSG_GETDEFAULT),
    NV(MSG_GETFIRST),     NV(MSG_GETNEXT),
    NV(MSG_SET),          NV(MSG_RESET),
    NV(MSG_QUERYSUPPORT), NV(MSG_XFERREADY),
    NV(MSG_CLOSEDSREQ),   NV(MSG_CLOSEDSOK),
    NV(MSG_DEVICEEVENT),  NV(MSG_CHECKSTATUS),
    NV(MSG_OPENDSM),      NV(MSG_CLOSEDSM),
    NV(MSG_OPENDS),       NV(MSG_CLOSEDS),
    NV(MSG_USERSELECT),   NV(MSG_DISABLEDS),
    NV(MSG_ENABLEDS),     NV(MSG_ENABLEDSUIONLY),
    NV(MSG_PROCESSEVENT), NV(MSG_ENDXFER),
    NV(MSG_STOPFEEDER),   NV(MSG_PASSTHRU),
};

const NameValue kExtInfos[] = {
    NV(TWEI_BARCODEX),
    NV(TWEI_BARCODEY),
    NV(TWEI_BARCODETEXT),
    NV(TWEI_BARCODETYPE),
    NV(TWEI_DESHADETOP),
    NV(TWEI_DESHADELEFT),
    NV(TWEI_DESHADEBOTTOM),
    NV(TWEI_DESHADERIGHT),
    NV(TWEI_DESHADEHEIGHT),
    NV(TWEI_DESHADEWIDTH),
    NV(TWEI_DESHADESIZE),
    NV(TWEI_SPECKLESREMOVED),
    NV(TWEI_HORZLINEXCOORD),
    NV(TWEI_HORZLINEYCOORD),
    NV(TWEI_HORZLINELENGTH),
    NV(TWEI_HORZLINETHICKNESS),
    NV(TWEI_VERTLINEXCOORD),
    NV(TWEI_VERTLINEYCOORD),
    NV(TWEI_VERTLINELENGTH),
    NV(TWEI_VERTLINETHICKNESS),
    NV(TWEI_PATCHCODE),
    NV(TWEI_ENDORSEDTEXT),
    NV(TWEI_FORMCONFIDENCE),
    NV(TWEI_FORMTEMPLATEMATCH),
    NV(TWEI_FORMTEMPLATEPAGEMATCH),
    NV(TWEI_FORMHORZDOCOFFSET),
    NV(TWEI_FORMVERTDOCOFFSET),
    NV(TWEI_BARCODECOUNT),
    NV(TWEI_BARCODECONFIDENCE),
    NV(TWEI_BARCODEROTATION),
    NV(TWEI_BARCODETEXTLENGTH),
    NV(TWEI_DESHADECOUNT),
    NV(TWEI_DESKEWSTATUS),
    NV(TWEI_SKEWORIGINALANGLE),
    NV(TWEI_SKEWFINALANGLE),
    NV(TWEI_SKEWCONFIDENCE),
    NV(TWEI_SKEWWINDOWX1),
    NV(TWEI_SKEWWINDOWY1),
    NV(TWEI_BOOKNAME),
    NV(TWEI_CHAPTERNUMBER),
    NV(TWEI_DOCUMENTNUMBER),
    NV(TWEI_PAGENUMBER),
    NV(TWEI_CAMERA),
    NV(TWEI_FRAMENUMBER),
    NV(TWEI_FRAME),
    NV(TWEI_PIXELFLAVOR),
};

const NameValue kConTypes[] = {
    {"TWON_ARRAY", TWON_ARRAY},
    {"TWON_ENUMERATION", TWON_ENUMERATION},
    {"TWON_ONEVALUE", TWON_ONEVALUE},
    {"TWON_RANGE", TWON_RANGE},
    {"array", TWON_ARRAY},
    {"enum", TWON_ENUMERATION},
    {"one", TWON_ONEVALUE},
    {"range", TWON_RANGE},
    {"TWON_DONTCARE16", TWON_DONTCARE16},
};

#undef NV

struct Table {
    const NameValue* items;
    size_t count;
};

Table TableOf(NameKind kind) {
    switch (kind) {
        case kCap: return {kCaps, sizeof kCaps / sizeof *kCaps};
        case kItemType: return {kItemTypes, sizeof kItemTypes / sizeof *kItemTypes};
        case kReturnCode: return {kReturnCodes, sizeof kReturnCodes / sizeof *kReturnCodes};
        case kCondCode: return {kCondCodes, sizeof kCondCodes / sizeof *kCondCodes};
        case kGroup: return {kGroups, sizeof kGroups / sizeof *kGroups};
        case kDat: return {kDats, sizeof kDats / sizeof *kDats};
        case kMsg: return {kMsgs, sizeof kMsgs / sizeof *kMsgs};
        case kExtInfo: return {kExtInfos, sizeof kExtInfos / sizeof *kExtInfos};
        case kConType: return {kConTypes, sizeof kConTypes / sizeof *kConTypes};
    }
    return {nullptr, 0};
}

// Part of a name after its prefix ("ICAP_XRESOLUTION" -> "XRESOLUTION").
const char* Suffix(const char* name) {
    const char* u = strchr(name, '_');
    return u ? u + 1 : name;
}

}  // namespace

bool LookupName(NameKind kind, const std::string& text, int64_t* out) {
    if (ParseInt(text, out)) return true;
    Table t = TableOf(kind);
    for (size_t i = 0; i < t.count; ++i)
        if (_stricmp(t.items[i].name, text.c_str()) == 0) {
            *out = t.items[i].value;
            return true;
        }
    for (size_t i = 0; i < t.count; ++i)
        if (_stricmp(Suffix(t.items[i].name), text.c_str()) == 0) {
            *out = t.items[i].value;
            return true;
        }
    return false;
}

const char* NameOf(NameKind kind, int64_t value) {
    Table t = TableOf(kind);
    for (size_t i = 0; i < t.count; ++i)
        if (t.items[i].value == value) return t.items[i].name;
    return nullptr;
}

unsigned ItemSize(unsigned itemType) {
    static const unsigned sizes[] = {1, 2, 4, 1, 2, 4, 2, 4, 16, 34, 66, 130, 256, 1026, 1024};
    return itemType < 15 ? sizes[itemType] : 0;
}

// A decimal as TW_FIX32: the nearest 1/65536, halves away from zero; false
// for a value no TW_FIX32 holds (or not a number).
static bool ParseFix32(const std::string& s, TW_FIX32* out) {
    char* end = nullptr;
    double d = strtod(s.c_str(), &end);
    if (s.empty() || !end || *end) return false;
    const double scaled = d * 65536.0;
    const double n = scaled < 0 ? ceil(scaled - 0.5) : floor(scaled + 0.5);
    if (!(n >= -2147483648.0 && n <= 2147483647.0)) return false;
    int32_t v = static_cast<int32_t>(n);
    out->Whole = static_cast<TW_INT16>(v >> 16);
    out->Frac = static_cast<TW_UINT16>(v & 0xffff);
    return true;
}

bool ParseItem(unsigned itemType, const std::string& raw, std::vector<uint8_t>* out) {
    unsigned size = ItemSize(itemType);
    if (!size) return false;
    out->assign(size, 0);
    if (itemType <= TWTY_BOOL) {
        int64_t v;
        if (!ParseInt(raw, &v)) return false;
        uint32_t u = static_cast<uint32_t>(v);
        memcpy(out->data(), &u, size);
        return true;
    }
    if (itemType == TWTY_FIX32) {
        TW_FIX32 f;
        if (!ParseFix32(raw, &f)) return false;
        memcpy(out->data(), &f, 4);
        return true;
    }
    if (itemType == TWTY_FRAME) {
        std::string s = raw;
        TW_FIX32 f[4];
        for (int k = 0; k < 4; ++k) {
            size_t colon = s.find(':');
            std::string part = k < 3 ? s.substr(0, colon) : s;
            if ((k < 3 && colon == std::string::npos) || !ParseFix32(part, &f[k])) return false;
            if (k < 3) s = s.substr(colon + 1);
        }
        memcpy(out->data(), f, 16);
        return true;
    }
    std::string text = Unquote(raw);
    if (itemType == TWTY_UNI512) {
        for (size_t k = 0; k < text.size() && k < 511; ++k) {
            (*out)[2 * k] = static_cast<uint8_t>(text[k]);
            (*out)[2 * k + 1] = 0;
        }
        return true;
    }
    memcpy(out->data(), text.data(), text.size() < size ? text.size() : size);
    return true;
}

}  // namespace vtest
