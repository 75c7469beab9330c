// Scripted test manager: a TWAIN_32.DLL that lists scripted sources, answers the
// manager's own triplets as told, injects failures and forwards everything meant
// for an opened source to a data source DLL (the virtual scanner by default).
#include "testing/vscanner/script_lex.h"
#include "twain/twain_protocol.h"

#include <windows.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Scoped hold on the one critical section that guards the state behind R(). A critical section can
// be entered again by the thread that owns it, so a data source that calls DSM_Entry back on the
// same thread during MSG_OPENDS or MSG_CLOSEDS does not deadlock; other threads wait.
struct Lock {
    static CRITICAL_SECTION& Cs() {
        static CRITICAL_SECTION cs;
        // Function-local statics are initialized once even when several threads arrive together,
        // so the section is set up before the first EnterCriticalSection, with no separate init
        // call to order.
        static bool init = [] {
            InitializeCriticalSection(&cs);
            return true;
        }();
        (void)init;
        return cs;
    }
    Lock() { EnterCriticalSection(&Cs()); }
    ~Lock() { LeaveCriticalSection(&Cs()); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
};

// One scripted source. The id is zero-filled, so a name shorter than its field is already
// terminated when ParseScript copies it in without a null.
struct SourceDef {
    TW_IDENTITY id = {};
    std::string ds;  // data source module; empty: the script's or the installed scanner
};

// A failure to inject for one triplet. seen counts matching calls: call=2 hits the second call
// alone, from=3 hits the third and later ones, and with both left at 0 each call hits. When both
// are set, call decides. The counter lives in the script, so loading a script restarts it.
struct Fault {
    uint32_t dg = DG_CONTROL;
    uint16_t dat = 0, msg = 0;
    int call = 0, from = 0, seen = 0;
    uint16_t rc = TWRC_FAILURE, cc = TWCC_BUMMER;
};

// A capability answer the manager gives itself in place of the source's:
// the ConType and a container block of exactly these bytes (size 0 is a
// handle without memory).
// Other triplets (a record answer): the record's first bytes become these
// bytes, and the source is not asked.
struct Answer {
    uint32_t dg = DG_CONTROL;
    uint16_t dat = DAT_CAPABILITY, msg = 0, cap = 0, conType = 0;
    uint16_t rc = TWRC_SUCCESS;
    // True until the script gives cap=, so the answer then fits each capability asked with that
    // message.
    bool anyCap = true;
    bool after = false;  // record answers: the source runs the triplet first
    // Same counting rule as in Fault, but an answer for a named capability counts only the calls
    // that ask for that capability.
    int call = 0, from = 0, seen = 0;
    std::vector<uint8_t> bytes;
};

struct Script {
    std::vector<SourceDef> sources;
    std::vector<Answer> answers;
    int vanishFrom = 0;  // source triplets from this one on find no source (0: never)
    uint16_t vanishCc = TWCC_BADDEST;
    int defaultIndex = 0;  // -1: no default source
    int userSelect = 0;    // index, -1 none (failure), -2 cancel
    std::string ds;
    std::vector<Fault> faults;
};

// A source opened through MSG_OPENDS. It holds one LoadLibrary reference on module, released by
// MSG_CLOSEDS; entry is valid only as long as that reference is held.
struct OpenSource {
    TW_IDENTITY id;
    HMODULE module;
    DSENTRYPROC entry;
};

// The state shared by all entry points, read and written under Lock. Loading a script replaces
// script and resets cursor and sourceCalls; open sources, the trace and the manager's open state
// carry over.
struct Runtime {
    Script script;
    std::string lastError;
    bool open = false;
    TW_IDENTITY app = {};
    // Condition code of the last manager failure or injected fault. DAT_STATUS hands it out and
    // resets it to success.
    uint16_t cc = TWCC_SUCCESS;
    size_t cursor = 0;
    // Ids of opened sources count up from 2, because 1 goes to the application in MSG_OPENDSM.
    // Listed but unopened sources show 100 plus their index instead.
    TW_UINT32 nextId = 2;
    std::vector<OpenSource> sources;
    std::string trace;
    uint32_t seq = 0;
    int sourceCalls = 0;  // triplets sent to a source, events left out
    // The handle last given out by a capability answer, kept for test inspection. The manager does
    // not free it.
    HGLOBAL lastAnswer = nullptr;
};

// Allocated on first use and deliberately not destroyed, so no destructor runs on it while the DLL
// is unloading or the process is ending.
Runtime& R() {
    static Runtime* r = new Runtime;
    return *r;
}

HMODULE g_module = nullptr;

const char* kDefaultScript =
    "source name=\"VORN Virtual Scanner\" family=\"VORN Test Sources\" manufacturer=\"VORN Testing\"\n";

// Parser failure: records the message with its script line and returns false, so callers can write
// return Fail(...). The overload taking a condition code serves the triplet handlers instead.
bool Fail(const std::string& m, int line) {
    R().lastError = "line " + std::to_string(line) + ": " + m;
    return false;
}

// [DG/]DAT/MSG by name (DG defaults to CONTROL).
bool ParseTriplet(const std::string& spec, uint32_t* dg, uint16_t* dat, uint16_t* msg, std::string* error) {
    std::vector<std::string> parts;
    // Splits at each slash and keeps empty parts: "CAPABILITY/GET" gives two parts, while "A//B"
    // gives three and then fails on the empty name.
    for (size_t a = 0;;) {
        size_t b = spec.find('/', a);
        parts.push_back(spec.substr(a, b == std::string::npos ? b : b - a));
        if (b == std::string::npos) break;
        a = b + 1;
    }
    // Two parts mean the group was left out: "CAPABILITY/GET" becomes CONTROL, CAPABILITY, GET,
    // and from here on there is a single three-part case.
    if (parts.size() == 2) parts.insert(parts.begin(), "CONTROL");
    int64_t n;
    if (parts.size() != 3 || !vtest::LookupName(vtest::kGroup, parts[0], &n))
        return *error = "bad triplet " + spec, false;
    *dg = static_cast<uint32_t>(n);
    if (!vtest::LookupName(vtest::kDat, parts[1], &n)) return *error = "bad DAT " + parts[1], false;
    *dat = static_cast<uint16_t>(n);
    if (!vtest::LookupName(vtest::kMsg, parts[2], &n)) return *error = "bad MSG " + parts[2], false;
    *msg = static_cast<uint16_t>(n);
    return true;
}

// Turns script text into a Script, one command per lexed line. It builds a local copy and assigns
// *out only at the end, so a bad line leaves the caller's script untouched. Lines apply in order:
// sources are numbered from 0 as they appear, and a later default, userselect or ds replaces an
// earlier one.
bool ParseScript(const std::string& text, Script* out) {
    Script s;
    int64_t n;
    for (const std::vector<vtest::Word>& w : vtest::LexScript(text)) {
        const std::string& cmd = w[0].value;
        int line = w[0].line;
        if (cmd == "source") {
            SourceDef d;
            // Every scripted source starts with the same version, language and protocol fields;
            // the script can set only the names, the info text and the module path.
            d.id.Version.MajorNum = 1;
            d.id.Version.Language = TWLG_USA;
            d.id.Version.Country = TWCY_USA;
            d.id.ProtocolMajor = TWON_PROTOCOLMAJOR;
            d.id.ProtocolMinor = TWON_PROTOCOLMINOR;
            d.id.SupportedGroups = DG_CONTROL | DG_IMAGE;
            for (size_t i = 1; i < w.size(); ++i) {
                std::string v = vtest::Unquote(w[i].value);
                char* dst = w[i].key == "name"           ? d.id.ProductName
                            : w[i].key == "family"       ? d.id.ProductFamily
                            : w[i].key == "manufacturer" ? d.id.Manufacturer
                            : w[i].key == "info"         ? d.id.Version.Info
                                                         : nullptr;
                if (dst)
                    memcpy(dst, v.data(), v.size() < 34 ? v.size() : 34);
                else if (w[i].key == "ds")
                    d.ds = v;
                else
                    return Fail("unknown source field " + w[i].raw, line);
            }
            s.sources.push_back(d);
        } else if (cmd == "default" || cmd == "userselect") {
            // The index is not checked against the source list here, since sources may still
            // follow. ManagerIdentity checks the range when the value is used.
            if (w.size() != 2) return Fail(cmd + " takes one value", line);
            int v;
            if (w[1].value == "none")
                v = -1;
            else if (w[1].value == "cancel" && cmd == "userselect")
                v = -2;
            else if (vtest::ParseInt(w[1].value, &n))
                v = static_cast<int>(n);
            else
                return Fail("bad " + cmd + " value " + w[1].value, line);
            (cmd == "default" ? s.defaultIndex : s.userSelect) = v;
        } else if (cmd == "ds") {
            if (w.size() != 2) return Fail("ds takes a path", line);
            s.ds = vtest::Unquote(w[1].value);
        } else if (cmd == "nosources") {
            // Drops only the sources listed so far; source lines after this one add to the list
            // again.
            s.sources.clear();
        } else if (cmd == "fault") {
            if (w.size() < 2) return Fail("fault needs a triplet", line);
            Fault f;
            std::string error;
            if (!ParseTriplet(w[1].value, &f.dg, &f.dat, &f.msg, &error)) return Fail(error, line);
            for (size_t i = 2; i < w.size(); ++i) {
                const std::string &k = w[i].key, &v = w[i].value;
                bool ok = true;
                // Assignment binds tighter than the comma, so ok takes the lookup result first and
                // the field is stored second. A failed lookup ends the parse below, so the stored
                // field is not used.
                if (k == "rc")
                    ok = vtest::LookupName(vtest::kReturnCode, v, &n), f.rc = static_cast<uint16_t>(n);
                else if (k == "cc")
                    ok = vtest::LookupName(vtest::kCondCode, v, &n), f.cc = static_cast<uint16_t>(n);
                else if (k == "call")
                    ok = vtest::ParseInt(v, &n), f.call = static_cast<int>(n);
                else if (k == "from")
                    ok = vtest::ParseInt(v, &n), f.from = static_cast<int>(n);
                else
                    ok = false;
                if (!ok) return Fail("bad fault field " + w[i].raw, line);
            }
            s.faults.push_back(f);
        } else if (cmd == "answer") {
            // answer CAPABILITY/<MSG> [cap=<id>] con=<TWON> [hex=<bytes>] [size=N] [call=n | from=n]
            // answer [DG/]DAT/MSG hex=<record bytes> [rc=<TWRC>] [call=n | from=n]
            Answer a;
            std::string error;
            if (w.size() < 2) return Fail("answer needs [DG/]DAT/MSG", line);
            if (!ParseTriplet(w[1].value, &a.dg, &a.dat, &a.msg, &error)) return Fail(error, line);
            // Capability answers and record answers take different keys: rc= and after are
            // accepted only for records, and con= is required only for capabilities.
            const bool capability = a.dg == DG_CONTROL && a.dat == DAT_CAPABILITY;
            bool con = false;
            int64_t size = -1;
            for (size_t i = 2; i < w.size(); ++i) {
                const std::string &k = w[i].key, &v = w[i].value;
                bool ok = true;
                if (k == "cap")
                    ok = vtest::LookupName(vtest::kCap, v, &n), a.cap = static_cast<uint16_t>(n), a.anyCap = false;
                else if (k == "con")
                    ok = con = vtest::LookupName(vtest::kConType, v, &n), a.conType = static_cast<uint16_t>(n);
                else if (k == "size")
                    ok = vtest::ParseInt(v, &size) && size >= 0 && size < (1 << 20);
                else if (k == "call")
                    ok = vtest::ParseInt(v, &n), a.call = static_cast<int>(n);
                else if (k == "from")
                    ok = vtest::ParseInt(v, &n), a.from = static_cast<int>(n);
                else if ((k == "after" || (k.empty() && v == "after")) && !capability)
                    a.after = true;
                else if (k == "rc" && !capability)
                    ok = vtest::LookupName(vtest::kReturnCode, v, &n), a.rc = static_cast<uint16_t>(n);
                else if (k == "hex") {
                    // Two hex digits make one byte, so an odd count is refused. "0A1b" gives the
                    // bytes 0x0A and 0x1B; strtol must consume both characters of a pair or the
                    // field is rejected.
                    ok = v.size() % 2 == 0;
                    for (size_t j = 0; ok && j < v.size(); j += 2) {
                        char* end = nullptr;
                        const std::string byte = v.substr(j, 2);
                        long b = strtol(byte.c_str(), &end, 16);
                        ok = end && !*end;
                        a.bytes.push_back(static_cast<uint8_t>(b));
                    }
                } else
                    ok = false;
                if (!ok) return Fail("bad answer field " + w[i].raw, line);
            }
            if (!con && capability) return Fail("answer needs con=", line);
            // Applied after all keys are read, so size= and hex= may come in either order.
            // hex=0102 with size=4 gives 01 02 00 00, size=1 cuts it to 01, and size=0 leaves no
            // bytes at all.
            if (size >= 0) a.bytes.resize(static_cast<size_t>(size), 0);
            s.answers.push_back(a);
        } else if (cmd == "vanish") {
            // vanish from=n [cc=<TWCC>]: the opened source is gone from its n-th triplet on
            for (size_t i = 1; i < w.size(); ++i) {
                bool ok = true;
                if (w[i].key == "from")
                    ok = vtest::ParseInt(w[i].value, &n) && n > 0, s.vanishFrom = static_cast<int>(n);
                else if (w[i].key == "cc")
                    ok = vtest::LookupName(vtest::kCondCode, w[i].value, &n), s.vanishCc = static_cast<uint16_t>(n);
                else
                    ok = false;
                if (!ok) return Fail("bad vanish field " + w[i].raw, line);
            }
            // vanishFrom stays 0 unless from= was given, and 0 means the source does not vanish,
            // so a line with cc= alone would have no effect and is refused.
            if (!s.vanishFrom) return Fail("vanish needs from=", line);
        } else {
            return Fail("unknown command " + cmd, line);
        }
    }
    *out = s;
    return true;
}

// Parses first and installs only on success, so after a bad script the previous one stays active
// with its counters, and lastError tells why. Call it with the Lock held.
bool SetScriptText(const std::string& text) {
    Script s;
    if (!ParseScript(text, &s)) return false;
    R().script = s;
    R().cursor = 0;
    R().sourceCalls = 0;
    R().lastError.clear();
    return true;
}

// Reads the whole file into *out and returns false only if it cannot be opened. An empty file is a
// success with empty text.
bool ReadFileText(const char* path, std::string* out) {
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE && path[0] == '/')  // a host path under Wine: drive Z: is the root
        h = CreateFileA((std::string("Z:") + path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                        nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    char buf[4096];
    DWORD got;
    out->clear();
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got) out->append(buf, got);
    CloseHandle(h);
    return true;
}

std::string BesideModule(const char* name) {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(g_module, path, MAX_PATH);
    // A return equal to the buffer size means the path was cut off, so it counts as a failure and
    // yields an empty string.
    if (!n || n >= MAX_PATH) return std::string();
    std::string p(path);
    size_t slash = p.rfind('\\');
    return slash == std::string::npos ? std::string(name) : p.substr(0, slash + 1) + name;
}

// Tries the file named by the environment variable, then testdsm.txt beside the DLL, then the
// built-in script. A file that cannot be read or does not parse falls through to the next choice.
// g_module must be set before this runs, because BesideModule looks up its path.
void LoadInitialScript() {
    std::string text;
    char path[MAX_PATH];
    DWORD n = GetEnvironmentVariableA("VTESTDSM_SCRIPT", path, MAX_PATH);
    if (n && n < MAX_PATH && ReadFileText(path, &text) && SetScriptText(text)) return;
    std::string beside = BesideModule("testdsm.txt");
    if (!beside.empty() && ReadFileText(beside.c_str(), &text) && SetScriptText(text)) return;
    SetScriptText(kDefaultScript);
}

// The data source module for a source: its own, the script's, the installed scanner,
// or vscanner.ds beside this manager.
HMODULE LoadSourceModule(const SourceDef& d) {
    // An explicit path is final: if that module does not load, the result is null and the open
    // fails, with no fallback to the installed scanner.
    std::string path = !d.ds.empty() ? d.ds : R().script.ds;
    if (!path.empty()) return LoadLibraryA(path.c_str());
    char dir[MAX_PATH];
    UINT n = GetWindowsDirectoryA(dir, MAX_PATH);
    if (n && n < MAX_PATH) {
        HMODULE m = LoadLibraryA((std::string(dir) + "\\twain_32\\sane.ds").c_str());
        if (m) return m;
    }
    return LoadLibraryA(BesideModule("vscanner.ds").c_str());
}

// One line a triplet; cc is the manager's own condition code (-1 for a source's answer).
void Trace(pTW_IDENTITY dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_UINT16 rc, int cc) {
    Runtime& r = R();
    char buf[200];
    const char *d = vtest::NameOf(vtest::kDat, dat), *m = vtest::NameOf(vtest::kMsg, msg);
    const char *rn = vtest::NameOf(vtest::kReturnCode, rc), *cn = cc < 0 ? "-" : vtest::NameOf(vtest::kCondCode, cc);
    snprintf(buf, sizeof buf, "%u %s %s/%s/%s -> rc=%s cc=%s\n", (unsigned)++r.seq, dest ? "source" : "manager",
             dg == DG_CONTROL ? "CONTROL"
             : dg == DG_IMAGE ? "IMAGE"
                              : "?",
             d ? d : "?", m ? m : "?", rn ? rn : "?", cn ? cn : "?");
    // Once the text reaches 4 MiB (4 << 20 bytes) further lines are dropped, but seq has already
    // advanced, so later numbers show how many triplets went by.
    if (r.trace.size() < 4u << 20) r.trace += buf;
}

// The pointer points into the sources vector, so it is valid only until a source is opened or
// closed and only while the Lock is held.
OpenSource* FindOpen(TW_UINT32 id) {
    for (OpenSource& s : R().sources)
        if (s.id.Id == id) return &s;
    return nullptr;
}

// Stores the condition code for a later DAT_STATUS and returns TWRC_FAILURE, so that a handler can
// do both in one return statement.
TW_UINT16 Fail(uint16_t cc) {
    R().cc = cc;
    return TWRC_FAILURE;
}

// Copies the scripted identity and gives it the id 100 + index, so the third source shows 102.
// Past the end *out is left unchanged.
TW_UINT16 ListEntry(size_t index, TW_IDENTITY* out) {
    const std::vector<SourceDef>& list = R().script.sources;
    if (index >= list.size()) return TWRC_ENDOFLIST;
    *out = list[index].id;
    out->Id = static_cast<TW_UINT32>(100 + index);
    return TWRC_SUCCESS;
}

// Handles the manager's own DAT_IDENTITY messages: listing, default, selection, opening and
// closing. It runs with the Lock held, including the calls into the source during open and close.
TW_UINT16 ManagerIdentity(pTW_IDENTITY origin, TW_UINT16 msg, TW_IDENTITY* id) {
    Runtime& r = R();
    if (!id) return Fail(TWCC_BADVALUE);
    switch (msg) {
        case MSG_GETFIRST:
            r.cursor = 0;
            // fall through
        case MSG_GETNEXT: {
            TW_UINT16 rc = ListEntry(r.cursor, id);
            // The cursor moves only on success, so asking again at the end keeps answering
            // TWRC_ENDOFLIST until MSG_GETFIRST rewinds it.
            if (rc == TWRC_SUCCESS) ++r.cursor;
            return rc;
        }
        case MSG_GETDEFAULT:
            if (r.script.defaultIndex < 0 || ListEntry(static_cast<size_t>(r.script.defaultIndex), id) != TWRC_SUCCESS)
                return Fail(TWCC_NODS);
            return TWRC_SUCCESS;
        case MSG_USERSELECT:
            // No dialog is shown; the script has already chosen. Cancel returns its own code and
            // leaves the condition code alone, while none or an index out of range is a failure.
            if (r.script.userSelect == -2) return TWRC_CANCEL;
            if (r.script.userSelect < 0 || ListEntry(static_cast<size_t>(r.script.userSelect), id) != TWRC_SUCCESS)
                return Fail(TWCC_NODS);
            return TWRC_SUCCESS;
        case MSG_OPENDS: {
            const std::vector<SourceDef>& list = r.script.sources;
            const SourceDef* pick = nullptr;
            // An empty product name asks for the default source. Otherwise the first scripted
            // source with that product name is taken, so of two sources with equal names the
            // second cannot be opened by name.
            if (!id->ProductName[0]) {
                if (r.script.defaultIndex >= 0 && static_cast<size_t>(r.script.defaultIndex) < list.size())
                    pick = &list[static_cast<size_t>(r.script.defaultIndex)];
            } else {
                for (const SourceDef& d : list)
                    if (strncmp(d.id.ProductName, id->ProductName, sizeof id->ProductName) == 0) {
                        pick = &d;
                        break;
                    }
            }
            if (!pick) return Fail(TWCC_NODS);
            // A source counts as open by its product name, whatever id the caller passes, so a
            // second open of the same name is refused before its module is loaded.
            for (const OpenSource& s : r.sources)
                if (strncmp(s.id.ProductName, pick->id.ProductName, sizeof s.id.ProductName) == 0)
                    return Fail(TWCC_MAXCONNECTIONS);
            HMODULE m = LoadSourceModule(*pick);
            DSENTRYPROC entry =
                m ? reinterpret_cast<DSENTRYPROC>(reinterpret_cast<void*>(GetProcAddress(m, "DS_Entry"))) : nullptr;
            if (!entry) {
                if (m) FreeLibrary(m);
                return Fail(TWCC_NODS);
            }
            // The source works on a copy, and *id is written only after it agrees to open, so a
            // refused open leaves the caller's identity as it was. The id number is used up either
            // way.
            TW_IDENTITY self = pick->id;
            self.Id = r.nextId++;
            TW_UINT16 rc = entry(origin, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &self);
            if (rc != TWRC_SUCCESS) {
                // The reason must be fetched before FreeLibrary, as entry points into the module.
                // A source that reports code 0 gets TWCC_OPERATIONERROR, so the failure does not
                // read as success.
                TW_STATUS st = {};
                entry(origin, DG_CONTROL, DAT_STATUS, MSG_GET, &st);
                FreeLibrary(m);
                return Fail(st.ConditionCode ? st.ConditionCode : TWCC_OPERATIONERROR);
            }
            *id = self;
            r.sources.push_back({self, m, entry});
            return TWRC_SUCCESS;
        }
        case MSG_CLOSEDS: {
            OpenSource* s = FindOpen(id->Id);
            if (!s) return Fail(TWCC_NODS);
            // vanishFrom is still set and its count has been reached, so DSM_Entry has been
            // refusing this source's triplets. The source itself is still loaded and may be in the
            // middle of a transfer.
            if (r.script.vanishFrom && r.sourceCalls >= r.script.vanishFrom) {
                // A source that vanished: the manager winds it down itself and forgets it.
                TW_PENDINGXFERS pending = {};
                TW_USERINTERFACE ui = {};
                // The order steps back through the TWAIN states: end the current transfer, drop
                // the pending ones, disable the source, then close it. Results are ignored, since
                // some of these steps may not apply to the state the source is in.
                s->entry(origin, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending);
                s->entry(origin, DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending);
                s->entry(origin, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
                s->entry(origin, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, id);
                FreeLibrary(s->module);
                // The index comes from the pointer's distance to the start of the vector. s must
                // not be used after the erase, which is why the module is freed first.
                r.sources.erase(r.sources.begin() + (s - r.sources.data()));
                // One vanishing per script: with this cleared, a source opened afterwards is
                // reached normally.
                r.script.vanishFrom = 0;
                return TWRC_SUCCESS;
            }
            TW_UINT16 rc = s->entry(origin, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, id);
            // A source that refuses to close stays loaded and listed as open, so the application
            // can bring it to the right state and try again.
            if (rc != TWRC_SUCCESS) {
                TW_STATUS st = {};
                s->entry(origin, DG_CONTROL, DAT_STATUS, MSG_GET, &st);
                return Fail(st.ConditionCode ? st.ConditionCode : TWCC_SEQERROR);
            }
            FreeLibrary(s->module);
            r.sources.erase(r.sources.begin() + (s - r.sources.data()));
            return TWRC_SUCCESS;
        }
    }
    return Fail(TWCC_BADPROTOCOL);
}

// A scripted failure for this triplet, counting the call.
const Fault* MatchFault(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg) {
    // The loop goes on after the first hit so that every matching fault counts this call. The
    // first one in script order wins; stopping early would leave the call= and from= counts of
    // later lines behind.
    const Fault* hit = nullptr;
    for (Fault& f : R().script.faults) {
        if (f.dg != dg || f.dat != dat || f.msg != msg) continue;
        int n = ++f.seen;
        if ((f.call ? n == f.call : f.from ? n >= f.from : true) && !hit) hit = &f;
    }
    return hit;
}

// A scripted capability answer for this triplet, counting the call.
const Answer* MatchAnswer(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    // Both kinds of answer write into the caller's record, so a triplet without data is neither
    // answered nor counted here.
    if (!data) return nullptr;
    const bool capability = dg == DG_CONTROL && dat == DAT_CAPABILITY;
    const TW_UINT16 cap = capability ? static_cast<const TW_CAPABILITY*>(data)->Cap : 0;
    const Answer* hit = nullptr;
    for (Answer& a : R().script.answers) {
        if (a.dg != dg || a.dat != dat || a.msg != msg || (capability && !a.anyCap && a.cap != cap)) continue;
        int n = ++a.seen;
        if ((a.call ? n == a.call : a.from ? n >= a.from : true) && !hit) hit = &a;
    }
    return hit;
}

// The size of the fixed records a record answer may fill; 0 for the others.
size_t RecordSize(TW_UINT16 dat) {
    switch (dat) {
        case DAT_IMAGEINFO: return sizeof(TW_IMAGEINFO);
        case DAT_IMAGELAYOUT: return sizeof(TW_IMAGELAYOUT);
        case DAT_PENDINGXFERS: return sizeof(TW_PENDINGXFERS);
        case DAT_SETUPMEMXFER: return sizeof(TW_SETUPMEMXFER);
        case DAT_IMAGEMEMXFER: return sizeof(TW_IMAGEMEMXFER);
        default: return 0;
    }
}

// Writes a scripted answer into the caller's record. For a capability it allocates a fresh movable
// block on each call and leaves it to the receiver through hContainer.
TW_UINT16 GiveAnswer(const Answer& a, TW_MEMREF data) {
    if (a.dg != DG_CONTROL || a.dat != DAT_CAPABILITY) {
        const size_t size = RecordSize(a.dat);
        // Copies at most the real size of the record, and fewer bytes leave the rest of the
        // caller's record as it was. For a triplet without a known record size nothing is written
        // and only the return code takes effect.
        memcpy(data, a.bytes.data(), a.bytes.size() < size ? a.bytes.size() : size);
        return a.rc == TWRC_FAILURE ? Fail(TWCC_BUMMER) : a.rc;
    }
    auto* cap = static_cast<TW_CAPABILITY*>(data);
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, a.bytes.size());
    if (!h) return Fail(TWCC_LOWMEMORY);
    // With no bytes the handle goes out as allocated, because a zero-size movable block has no
    // memory to lock.
    if (!a.bytes.empty()) {
        void* p = GlobalLock(h);
        if (!p) {
            GlobalFree(h);
            return Fail(TWCC_LOWMEMORY);
        }
        memcpy(p, a.bytes.data(), a.bytes.size());
        GlobalUnlock(h);
    }
    cap->ConType = a.conType;
    cap->hContainer = h;
    R().lastAnswer = h;
    return TWRC_SUCCESS;
}

// Triplets meant for the manager itself.
TW_UINT16 ManagerEntry(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    Runtime& r = R();
    if (dg != DG_CONTROL) return Fail(TWCC_BADPROTOCOL);
    switch (dat) {
        case DAT_PARENT:
            if (msg == MSG_OPENDSM) {
                if (r.open) return Fail(TWCC_SEQERROR);
                // The data of MSG_OPENDSM points to the parent window handle; both the pointer and
                // the handle must be non-null.
                if (!data || !*static_cast<HWND*>(data)) return Fail(TWCC_BADVALUE);
                r.open = true;
                if (origin) {
                    origin->Id = 1;
                    // Copied after the id is set, so the saved identity carries Id 1. It outlives
                    // MSG_CLOSEDSM and can still be read by a test.
                    r.app = *origin;
                }
                r.cc = TWCC_SUCCESS;
                return TWRC_SUCCESS;
            }
            if (msg == MSG_CLOSEDSM) {
                // The manager will not close while a source is open, so every source must go
                // through MSG_CLOSEDS first.
                if (!r.open || !r.sources.empty()) return Fail(TWCC_SEQERROR);
                r.open = false;
                return TWRC_SUCCESS;
            }
            return Fail(TWCC_BADPROTOCOL);
        case DAT_STATUS: {
            if (msg != MSG_GET || !data) return Fail(TWCC_BADPROTOCOL);
            TW_STATUS* st = static_cast<TW_STATUS*>(data);
            st->ConditionCode = r.cc;
            st->Reserved = 0;
            // Reading the status clears it, so a second MSG_GET reports success. This works before
            // the manager is opened too, so a failed MSG_OPENDSM can be explained.
            r.cc = TWCC_SUCCESS;
            return TWRC_SUCCESS;
        }
        case DAT_IDENTITY:
            if (!r.open) return Fail(TWCC_SEQERROR);
            return ManagerIdentity(origin, msg, static_cast<TW_IDENTITY*>(data));
    }
    return Fail(TWCC_BADPROTOCOL);
}

// Copies as much as fits, terminates it and returns the full length without the null. With
// "abcdef" and size 4 the buffer gets "abc" and the result is 6; a null buffer just asks for the
// length.
int CopyOut(const std::string& s, char* buf, int size) {
    if (buf && size > 0) {
        size_t n = s.size() < static_cast<size_t>(size - 1) ? s.size() : static_cast<size_t>(size - 1);
        memcpy(buf, s.data(), n);
        buf[n] = 0;
    }
    return static_cast<int>(s.size());
}

}  // namespace

extern "C" {

// The application's single entry point. Under the Lock it tries, in this order, an injected fault,
// the manager's own triplets, the check for an open source, the vanish rule and a scripted answer;
// whatever is left goes to the source. The order matters: a faulted call does not count towards
// vanish or answers, and a vanished source gets no scripted answers.
TW_UINT16 WINAPI DSM_Entry(pTW_IDENTITY origin, pTW_IDENTITY dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                           TW_MEMREF data) {
    try {
        TW_UINT16 rc;
        DSENTRYPROC entry = nullptr;
        // Bytes of an "after" answer are copied out here, because the script they belong to may be
        // replaced while the source runs unlocked.
        std::vector<uint8_t> overwrite;
        size_t overwriteSize = 0;
        {
            Lock lock;
            Runtime& r = R();
            // Checked before dest is looked at, so a fault can hit manager triplets and source
            // triplets alike, even while the manager is closed.
            if (const Fault* f = MatchFault(dg, dat, msg)) {
                r.cc = f->cc;
                Trace(dest, dg, dat, msg, f->rc, f->cc);
                return f->rc;
            }
            if (!dest) {
                rc = ManagerEntry(origin, dg, dat, msg, data);
                Trace(dest, dg, dat, msg, rc, rc == TWRC_FAILURE ? r.cc : TWCC_SUCCESS);
                return rc;
            }
            OpenSource* s = r.open ? FindOpen(dest->Id) : nullptr;
            if (!s) {
                r.cc = r.open ? TWCC_BADDEST : TWCC_SEQERROR;
                Trace(dest, dg, dat, msg, TWRC_FAILURE, r.cc);
                return TWRC_FAILURE;
            }
            const bool event = dat == DAT_EVENT && msg == MSG_PROCESSEVENT;
            // Events are neither counted nor refused, since their number depends on window
            // messages and would make from=n unpredictable. With vanish from=3, the first two
            // other triplets go on and the third fails without reaching the source.
            if (!event) ++r.sourceCalls;
            if (!event && r.script.vanishFrom && r.sourceCalls >= r.script.vanishFrom) {
                r.cc = r.script.vanishCc;
                Trace(dest, dg, dat, msg, TWRC_FAILURE, r.cc);
                return TWRC_FAILURE;
            }
            if (const Answer* a = MatchAnswer(dg, dat, msg, data)) {
                if (a->after) {
                    overwrite = a->bytes;
                    overwriteSize = RecordSize(dat);
                } else {
                    rc = GiveAnswer(*a, data);
                    Trace(dest, dg, dat, msg, rc, rc == TWRC_FAILURE ? r.cc : TWCC_SUCCESS);
                    return rc;
                }
            }
            // The entry pointer is copied because s points into a vector that another call may
            // change once the Lock is released.
            entry = s->entry;
        }
        // Source triplets run unlocked: a source may pump messages or call back in.
        rc = entry(origin, dg, dat, msg, data);
        // Locked again because Trace changes the shared runtime, and tracing comes after the call
        // so the line can show the source's return code. Triplets a source sends from inside the
        // call are therefore numbered before it.
        Lock lock;
        // The scripted bytes replace the start of what the source wrote, while the return code
        // stays the source's own.
        if (overwriteSize)
            memcpy(data, overwrite.data(), overwrite.size() < overwriteSize ? overwrite.size() : overwriteSize);
        // Events that the source did not claim are left out, as they would flood the trace.
        if (!(dat == DAT_EVENT && msg == MSG_PROCESSEVENT && rc == TWRC_NOTDSEVENT)) Trace(dest, dg, dat, msg, rc, -1);
        return rc;
    } catch (...) {
        // A C++ exception, such as a failed allocation, must not cross the C interface, so it
        // becomes a plain failure.
        return TWRC_FAILURE;
    }
}

// Returns 1 when the script was installed. For 0 from a parse error, VTestDsmGetLastError gives
// the text; a null text returns 0 without changing that message.
int WINAPI VTestDsmSetScript(const char* text) {
    try {
        Lock lock;
        return text && SetScriptText(text) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int WINAPI VTestDsmGetLastError(char* buffer, int size) {
    Lock lock;
    return CopyOut(R().lastError, buffer, size);
}

int WINAPI VTestDsmTraceText(char* buffer, int size) {
    Lock lock;
    return CopyOut(R().trace, buffer, size);
}

void WINAPI VTestDsmTraceClear(void) {
    Lock lock;
    // Clears only the text; the sequence numbers go on, so lines before and after a clear cannot
    // be confused.
    R().trace.clear();
}

// The identity the application opened the manager with (a TW_IDENTITY).
int WINAPI VTestDsmAppIdentity(void* out, int size) {
    Lock lock;
    // Copies at most one whole identity and returns the number of bytes written, so a smaller
    // buffer gets only the leading part of the record.
    const int n = size < static_cast<int>(sizeof(TW_IDENTITY)) ? size : static_cast<int>(sizeof(TW_IDENTITY));
    if (!out || n <= 0) return 0;
    memcpy(out, &R().app, static_cast<size_t>(n));
    return n;
}

// Null until the first capability answer has been given. The caller gets a look at the handle, not
// ownership, and the container may already have been freed by its receiver.
void* WINAPI VTestDsmLastAnswer(void) {
    Lock lock;
    return R().lastAnswer;
}

int WINAPI VTestDsmOpenSourceCount(void) {
    Lock lock;
    return static_cast<int>(R().sources.size());
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        // Must come before LoadInitialScript, which finds testdsm.txt through this handle.
        g_module = instance;
        DisableThreadLibraryCalls(instance);
        try {
            Lock lock;
            // Any exception is swallowed below, so trouble with the script cannot stop the DLL
            // from loading.
            LoadInitialScript();
        } catch (...) {}
    }
    return TRUE;
}

}  // extern "C"
