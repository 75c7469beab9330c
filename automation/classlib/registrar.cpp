// Registry-script registrar. A script names keys under a root, with modifiers:
//   HKCR { NoRemove CLSID { ForceRemove {%CLSID%} = s 'Name' { val ThreadingModel = s 'Apartment' } } }
// NoRemove keys stay on removal, ForceRemove keys are replaced whole on
// registration, other keys are removed when nothing else is left under them.
#include "comlib.h"

#include <string>

namespace comlib {

namespace {

enum class Mod { None, NoRemove, ForceRemove, Delete };

struct Node {
    Mod mod = Mod::None;
    bool isValue = false;
    std::wstring name;
    bool hasData = false;
    wchar_t type = L's';
    std::wstring data;
    std::vector<Node> children;
};

struct Root {
    HKEY key;
    std::vector<Node> children;
};

class Parser {
public:
    Parser(const wchar_t* text, const RegVar* vars, size_t count) : p_(text), vars_(vars), count_(count) {}

    bool ParseScript(std::vector<Root>& roots) {
        std::wstring tok;
        bool quoted;
        while (Next(tok, quoted)) {
            Root r{};
            if (!RootKey(tok, r.key)) return false;
            if (!Expect(L"{")) return false;
            if (!ParseKeys(r.children)) return false;
            roots.push_back(std::move(r));
        }
        return ok_;
    }

private:
    bool ParseKeys(std::vector<Node>& out) {
        std::wstring tok;
        bool quoted;
        for (;;) {
            if (!Next(tok, quoted)) return false;
            if (!quoted && tok == L"}") return true;
            Node n;
            if (!quoted) {
                if (_wcsicmp(tok.c_str(), L"NoRemove") == 0)
                    n.mod = Mod::NoRemove;
                else if (_wcsicmp(tok.c_str(), L"ForceRemove") == 0)
                    n.mod = Mod::ForceRemove;
                else if (_wcsicmp(tok.c_str(), L"Delete") == 0)
                    n.mod = Mod::Delete;
                if (n.mod != Mod::None && !Next(tok, quoted)) return false;
                if (!quoted && _wcsicmp(tok.c_str(), L"val") == 0) {
                    n.isValue = true;
                    if (!Next(tok, quoted)) return false;
                }
            }
            n.name = tok;
            std::wstring look;
            bool lq;
            const wchar_t* save = p_;
            if (!Next(look, lq)) return false;
            if (!lq && look == L"=") {
                std::wstring type;
                if (!Next(type, lq) || lq || (type != L"s" && type != L"d")) return false;
                if (!Next(n.data, lq)) return false;
                n.type = type[0];
                n.hasData = true;
                save = p_;
                if (!Next(look, lq)) return false;
            }
            if (!lq && look == L"{") {
                if (n.isValue || !ParseKeys(n.children)) return false;
            } else {
                p_ = save;
            }
            out.push_back(std::move(n));
        }
    }

    bool Expect(const wchar_t* what) {
        std::wstring tok;
        bool quoted;
        return Next(tok, quoted) && !quoted && tok == what;
    }

    static bool RootKey(const std::wstring& t, HKEY& key) {
        const struct {
            const wchar_t* name;
            HKEY key;
        } roots[] = {
            {L"HKCR", HKEY_CLASSES_ROOT},  {L"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
            {L"HKCU", HKEY_CURRENT_USER},  {L"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
            {L"HKLM", HKEY_LOCAL_MACHINE}, {L"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
        };
        for (const auto& r : roots)
            if (_wcsicmp(t.c_str(), r.name) == 0) {
                key = r.key;
                return true;
            }
        return false;
    }

    // Next token with variables replaced: a quoted string, a brace, '=' or a bare word.
    bool Next(std::wstring& tok, bool& quoted) {
        tok.clear();
        quoted = false;
        while (*p_ && iswspace(*p_)) ++p_;
        if (!*p_) return false;
        if (*p_ == L'{' || *p_ == L'}' || *p_ == L'=') {
            // A brace that opens a GUID name is part of a bare word.
            if (*p_ == L'{' && p_[1] && !iswspace(p_[1]) && p_[1] != L'}') return Word(tok);
            tok.assign(1, *p_++);
            return true;
        }
        if (*p_ == L'\'') {
            quoted = true;
            ++p_;
            std::wstring raw;
            for (;;) {
                if (!*p_) {
                    ok_ = false;
                    return false;
                }
                if (*p_ == L'\'') {
                    if (p_[1] == L'\'') {
                        raw += L'\'';
                        p_ += 2;
                        continue;
                    }
                    ++p_;
                    break;
                }
                raw += *p_++;
            }
            return Substitute(raw, tok);
        }
        return Word(tok);
    }

    bool Word(std::wstring& tok) {
        std::wstring raw;
        int depth = 0;
        while (*p_ && !iswspace(*p_) && *p_ != L'=') {
            if (*p_ == L'{') ++depth;
            if (*p_ == L'}') {
                if (depth == 0) break;
                --depth;
            }
            raw += *p_++;
        }
        return Substitute(raw, tok);
    }

    bool Substitute(const std::wstring& raw, std::wstring& out) {
        out.clear();
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != L'%') {
                out += raw[i];
                continue;
            }
            size_t end = raw.find(L'%', i + 1);
            if (end == std::wstring::npos) {
                ok_ = false;
                return false;
            }
            if (end == i + 1) {
                out += L'%';
                i = end;
                continue;
            }
            std::wstring name = raw.substr(i + 1, end - i - 1);
            bool found = false;
            for (size_t v = 0; v < count_; ++v) {
                if (_wcsicmp(vars_[v].name, name.c_str()) == 0) {
                    out += vars_[v].value;
                    found = true;
                    break;
                }
            }
            if (!found) {
                ok_ = false;
                return false;
            }
            i = end;
        }
        return true;
    }

    const wchar_t* p_;
    const RegVar* vars_;
    size_t count_;
    bool ok_ = true;
};

LONG SetData(HKEY key, const wchar_t* name, const Node& n) {
    if (n.type == L'd') {
        DWORD v = wcstoul(n.data.c_str(), nullptr, 0);
        return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    }
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(n.data.c_str()),
                          static_cast<DWORD>((n.data.size() + 1) * sizeof(wchar_t)));
}

LONG RegisterNode(HKEY parent, const Node& n) {
    if (n.isValue) return SetData(parent, n.name.c_str(), n);
    if (n.mod == Mod::ForceRemove || n.mod == Mod::Delete) {
        LONG r = RegDeleteTreeW(parent, n.name.c_str());
        if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) return r;
        if (n.mod == Mod::Delete) return ERROR_SUCCESS;
    }
    HKEY key;
    LONG r = RegCreateKeyExW(parent, n.name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (r != ERROR_SUCCESS) return r;
    if (n.hasData) r = SetData(key, nullptr, n);
    for (size_t i = 0; r == ERROR_SUCCESS && i < n.children.size(); ++i) r = RegisterNode(key, n.children[i]);
    RegCloseKey(key);
    return r;
}

void UnregisterNode(HKEY parent, const Node& n) {
    if (n.isValue) {
        RegDeleteValueW(parent, n.name.c_str());
        return;
    }
    if (n.mod == Mod::ForceRemove || n.mod == Mod::Delete) {
        RegDeleteTreeW(parent, n.name.c_str());
        return;
    }
    HKEY key;
    if (RegOpenKeyExW(parent, n.name.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
    for (const auto& c : n.children) UnregisterNode(key, c);
    DWORD subkeys = 0;
    RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr);
    RegCloseKey(key);
    if (n.mod != Mod::NoRemove && subkeys == 0) RegDeleteKeyW(parent, n.name.c_str());
}

}  // namespace

HRESULT ApplyRegistryScript(const wchar_t* script, const RegVar* vars, size_t count, bool doRegister) {
    if (!script) return E_INVALIDARG;
    try {
        std::vector<Root> roots;
        Parser parser(script, vars, count);
        if (!parser.ParseScript(roots)) return DISP_E_EXCEPTION;
        for (const auto& root : roots) {
            for (const auto& n : root.children) {
                if (doRegister) {
                    LONG r = RegisterNode(root.key, n);
                    if (r != ERROR_SUCCESS) return HRESULT_FROM_WIN32(r);
                } else {
                    UnregisterNode(root.key, n);
                }
            }
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT RunRegistryScript(HINSTANCE instance, UINT resourceId, const RegVar* vars, size_t count, bool doRegister) {
    HRSRC res = FindResourceW(instance, MAKEINTRESOURCEW(resourceId), L"REGISTRY");
    if (!res) return HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND);
    HGLOBAL h = LoadResource(instance, res);
    DWORD size = SizeofResource(instance, res);
    const char* text = h ? static_cast<const char*>(LockResource(h)) : nullptr;
    if (!text) return E_FAIL;
    try {
        int chars = MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(size), nullptr, 0);
        std::wstring wide(static_cast<size_t>(chars), L'\0');
        MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(size), &wide[0], chars);
        return ApplyRegistryScript(wide.c_str(), vars, count, doRegister);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT UpdateClassRegistry(UINT resourceId, const CLSID& clsid, const wchar_t* progId, const wchar_t* viProgId,
                            const wchar_t* name, bool doRegister) {
    wchar_t uid[64];
    if (!StringFromGUID2(clsid, uid, 64)) return E_FAIL;
    // The scripts put the braces around VER_OBJECT_UID themselves.
    std::wstring bare(uid + 1, wcslen(uid) - 2);
    wchar_t path[MAX_PATH];
    HRESULT hr = module().GetModulePath(path, MAX_PATH);
    if (FAILED(hr)) return hr;
    const RegVar vars[] = {
        {L"VER_OBJECT_ID", progId},
        {L"VER_OBJECT_ID_VI", viProgId},
        {L"VER_OBJECT_UID", bare.c_str()},
        {L"VER_OBJECT_NAME", name},
        {L"MODULE", path},
    };
    return RunRegistryScript(module().instance(), resourceId, vars, sizeof vars / sizeof vars[0], doRegister);
}

}  // namespace comlib
