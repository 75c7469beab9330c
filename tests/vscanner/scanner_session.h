// A test's session with the virtual scanner through Wine's manager: the scanner's
// client, a manager link with the scanner opened under a script, and the triplets
// of a page transfer.
#pragma once

#include "testing/vscanner/dsm_link.h"
#include "testing/vscanner/vscanner_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

inline VScanClient& Scanner() {
    static VScanClient vs;
    static bool loaded = vs.Load();
    EXPECT_TRUE(loaded) << "virtual scanner not installed";
    return vs;
}

// A manager link with the scanner opened under the given script.
class Session : public ::testing::Test {
protected:
    DsmLink dsm;
    VScanClient& vs = Scanner();

    void Start(const std::string& script, const char* source = nullptr) {
        ASSERT_EQ(1, vs.SetScript(script.c_str())) << vs.LastError();
        if (vs.GetState() != 3) vs.Reset();  // a failed test's leftover
        if (!dsm.open) {
            ASSERT_TRUE(dsm.Load());
            ASSERT_EQ(TWRC_SUCCESS, dsm.Open());
        }
        ASSERT_EQ(TWRC_SUCCESS, dsm.OpenSource(source));
        ASSERT_EQ(4, vs.GetState());
        vs.TraceClear();
    }
    void TearDown() override {
        if (vs.GetState() >= 5) {
            TW_PENDINGXFERS px = {};
            if (vs.GetState() >= 6) dsm.Src(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &px);
            if (vs.GetState() == 6) dsm.Src(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &px);
            TW_USERINTERFACE ui = {};
            dsm.Src(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
        }
        if (vs.GetState() == 4) dsm.CloseSource();
        EXPECT_EQ(3, vs.GetState());
    }

    TW_UINT16 Enable(bool showUI = false, bool modal = false) {
        TW_USERINTERFACE ui = {static_cast<TW_BOOL>(showUI), static_cast<TW_BOOL>(modal), dsm.window};
        return dsm.Src(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui);
    }
    TW_UINT16 Native(HGLOBAL* h) {
        TW_UINT32 handle = 0;
        TW_UINT16 rc = dsm.Src(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &handle);
        *h = reinterpret_cast<HGLOBAL>(static_cast<uintptr_t>(handle));
        return rc;
    }
    TW_UINT16 EndXfer(TW_UINT16* count) {
        TW_PENDINGXFERS px = {0xBEEF, {0}};
        TW_UINT16 rc = dsm.Src(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &px);
        *count = px.Count;
        return rc;
    }

    // One page in memory strips through a buffer of the given size: the strips'
    // records and their bytes one after the other. False when a strip fails.
    bool MemoryPage(TW_UINT32 buffer, std::vector<TW_IMAGEMEMXFER>* strips, std::vector<uint8_t>* bytes) {
        std::vector<uint8_t> buf(buffer);
        strips->clear();
        bytes->clear();
        for (int guard = 0; guard < 1000000; ++guard) {
            TW_IMAGEMEMXFER mx = {};
            mx.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
            mx.Memory.Length = buffer;
            mx.Memory.TheMem = buf.data();
            TW_UINT16 rc = dsm.Src(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &mx);
            if (rc != TWRC_SUCCESS && rc != TWRC_XFERDONE) return false;
            if (mx.BytesWritten > buffer) return false;
            strips->push_back(mx);
            bytes->insert(bytes->end(), buf.begin(), buf.begin() + mx.BytesWritten);
            if (rc == TWRC_XFERDONE) return true;
        }
        return false;
    }
};

inline std::vector<uint8_t> Lock(HGLOBAL h) {
    std::vector<uint8_t> v(GlobalSize(h));
    void* p = GlobalLock(h);
    memcpy(v.data(), p, v.size());
    GlobalUnlock(h);
    return v;
}

inline uint32_t U32(const std::vector<uint8_t>& v, size_t at) {
    return v[at] | v[at + 1] << 8 | v[at + 2] << 16 | static_cast<uint32_t>(v[at + 3]) << 24;
}
inline uint16_t U16(const std::vector<uint8_t>& v, size_t at) { return static_cast<uint16_t>(v[at] | v[at + 1] << 8); }
