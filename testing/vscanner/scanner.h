// Internal model of the virtual scanner: the script it runs and its run-time state.
#pragma once

#include "pages.h"
#include "twain/twain_protocol.h"

#include <stdint.h>
#include <string>
#include <vector>

namespace vscan {

struct CapDef {
    uint16_t id = 0;
    uint16_t conType = TWON_ONEVALUE;
    uint16_t itemType = TWTY_UINT16;
    std::vector<uint8_t> items;       // packed items: one value, enumeration or array
    std::vector<uint8_t> defItem;     // one value: the default item
    uint32_t current = 0, deflt = 0;  // enumeration: indexes; range: values
    uint32_t minimum = 0, maximum = 0, step = 0;
    bool readOnly = false;
    bool round = false;         // a set outside the allowed values takes the nearest one
    uint32_t querySupport = 0;  // 0: derived from readOnly
    uint32_t count() const;
};

struct ExtInfoDef {
    uint16_t id = 0;
    uint16_t itemType = 0;
    uint16_t numItems = 0;
    std::vector<uint8_t> items;
    int page = 0;  // 1-based page of the batch, 0 for every page
};

// The transfer configuration a delay or a fault applies to: -1 fields match anything.
struct ConfigMatch {
    int mech = -1;                                    // current ICAP_XFERMECH (TWSX_*)
    int compression = -1;                             // current ICAP_COMPRESSION (TWCP_*)
    int format = -1;                                  // file format set with DAT_SETUPFILEXFER (TWFF_*)
    int depth = -1;                                   // bits per pixel of the page
    uint32_t bufferMin = 0, bufferMax = 0xFFFFFFFFu;  // memory transfers: the buffer's Length
    bool any() const { return mech < 0 && compression < 0 && format < 0 && depth < 0 && !bufferMin && !~bufferMax; }
};

// Time a transfer takes under one configuration: `page` ms once a page (its first
// strip in memory transfers), `strip` ms every memory strip, `perKiB` ms for every
// 1024 bytes the call delivers.
struct DelayDef {
    ConfigMatch match;
    double page = 0, strip = 0, perKiB = 0;
};

struct FaultDef {
    uint32_t dg = 0;
    uint16_t dat = 0, msg = 0;
    int call = 0;        // fire on this call only (1-based), 0: every matching call
    int from = 0;        // fire on this and every later call
    int page = 0;        // fire only while this page (1-based) is current
    int cap = -1;        // DAT_CAPABILITY: only for this capability
    int64_t value = -1;  // MSG_SET: only when the one-value item (or the container's current item) is this
    ConfigMatch config;  // only while the transfer configuration matches
    uint16_t rc = TWRC_FAILURE;
    uint16_t cc = TWCC_BUMMER;
    int status = 0;  // 0 answered normally, 1 DAT_STATUS leaves the record unwritten, 2 DAT_STATUS fails
    int seen = 0;    // matching calls so far
};

enum EventKind { kEvNone = 0, kEvXferReady = 1, kEvCloseReq = 2, kEvCloseOk = 3 };

struct Script {
    std::vector<TW_IDENTITY> identities;
    std::vector<CapDef> caps;
    bool explicitSupportedCaps = false;
    std::vector<PageSpec> pages;
    bool pendingUnknown = false;
    int enableEvent = kEvXferReady;
    int afterBatch = kEvNone;
    int uiPress = 0;  // 0 none, VSCAN_BUTTON_SCAN or VSCAN_BUTTON_CLOSE
    int uiDelay = 100;
    bool uiAlways = false;  // the interface is shown even when not asked for (MSG_ENABLEDS answers TWRC_CHECKSTATUS)
    std::vector<ExtInfoDef> extInfo;
    std::vector<FaultDef> faults;
    uint32_t memMin = 256, memMax = 65536, memPreferred = 16384;
    int memStripRows = 0;            // rows per strip; 0: as many as fit the buffer
    int memAlign = 1;                // uncompressed rows padded to a multiple of this many bytes
    bool faxAlignedEols = false;     // EOL codes end on byte boundaries (fill bits)
    bool group31dEols = false;       // TWCP_GROUP31D strips are T.4 rows after aligned EOLs
    std::vector<uint32_t> memSizes;  // byte caps of successive strips, repeated (uneven strips); empty: the buffer
    std::vector<DelayDef> delays;    // the last matching line applies; none: no delay at all
    bool memPlanar = false;          // 24-bit pages in three planes, red first
    size_t traceLimit = 20000;       // triplets the trace keeps; 0: none
};

// Parses a script; on failure returns false with a message naming the line.
bool ParseScript(const std::string& text, Script* out, std::string* error);
const char* DefaultScript();

}  // namespace vscan
