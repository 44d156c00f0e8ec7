// DllRegisterServer and DllUnregisterServer (what regsvr32 calls): the
// registry entries through which the Windows Imaging Component finds the
// two decoders, written for all users, and removed again to the last key.
//
//   Software\Classes\CLSID\{decoder}                the decoder's description:
//       FriendlyName, Author, Vendor, Version, ContainerFormat, MimeTypes,
//       FileExtensions, Supports*; InprocServer32 (this DLL, ThreadingModel
//       Both); Formats\{pixel format}...; Patterns\0 (Position, Length,
//       Pattern, Mask, EndOfStream)
//   Software\Classes\CLSID\{decoder category}\Instance\{decoder}
//       CLSID, FriendlyName: what makes WIC list it among its decoders
//
// A 32-bit DLL registered by the 32-bit regsvr32 lands in the 32-bit view
// of the registry, the 64-bit one in the 64-bit view: each serves the hosts
// of its own width.
#include <windows.h>
#include <ole2.h>
#include <olectl.h>
#include <wincodec.h>

#include <initializer_list>

#include "kinds.h"
#include "veska32.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;  // this DLL's own module

namespace veska::wic {
namespace {

const HKEY Root = HKEY_LOCAL_MACHINE;
constexpr const wchar_t *Classes = L"Software\\Classes\\CLSID\\";

// The pixel formats the system's JPEG decoder gives: grey, colour, CMYK.
const GUID *const PixelFormats[] = {&GUID_WICPixelFormat8bppGray, &GUID_WICPixelFormat24bppBGR,
                                    &GUID_WICPixelFormat32bppCMYK};

// A GUID as the registry spells it: {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.
struct GuidText {
    explicit GuidText(REFGUID guid) {
        if (StringFromGUID2(guid, text, sizeof text / sizeof text[0]) == 0) text[0] = 0;
    }
    wchar_t text[39];
};

// Key paths are short: a class key, a GUID and a few names.
struct KeyPath {
    KeyPath(const wchar_t *a, const wchar_t *b = L"", const wchar_t *c = L"", const wchar_t *d = L"") {
        text[0] = 0;
        for (const wchar_t *part : {a, b, c, d}) {
            if (lstrlenW(text) + lstrlenW(part) >= static_cast<int>(sizeof text / sizeof text[0])) {
                text[0] = 0;  // cannot happen with the names below; an empty path is refused
                return;
            }
            lstrcatW(text, part);
        }
    }
    wchar_t text[200];
};

class Key {
public:
    Key() = default;
    ~Key() {
        if (key_ != nullptr) RegCloseKey(key_);
    }
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;
    LONG Create(const KeyPath &path) {
        if (path.text[0] == 0) return ERROR_INVALID_PARAMETER;
        return RegCreateKeyExW(Root, path.text, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key_,
                               nullptr);
    }
    LONG String(const wchar_t *name, const wchar_t *value) {
        return RegSetValueExW(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(value),
                              static_cast<DWORD>((lstrlenW(value) + 1) * sizeof(wchar_t)));
    }
    LONG Dword(const wchar_t *name, DWORD value) {
        return RegSetValueExW(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof value);
    }
    LONG Binary(const wchar_t *name, const BYTE *bytes, DWORD size) {
        return RegSetValueExW(key_, name, 0, REG_BINARY, bytes, size);
    }

private:
    HKEY key_ = nullptr;
};

// Removes a key with everything below it; a key that is not there is
// removed already. (RegDeleteTreeW came with Vista.)
LONG DeleteTree(HKEY parent, const wchar_t *name) {
    HKEY key = nullptr;
    LONG status = RegOpenKeyExW(parent, name, 0, KEY_READ | KEY_WRITE, &key);
    if (status == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (status != ERROR_SUCCESS) return status;
    for (;;) {
        wchar_t child[256];
        DWORD length = sizeof child / sizeof child[0];
        status = RegEnumKeyExW(key, 0, child, &length, nullptr, nullptr, nullptr, nullptr);
        if (status != ERROR_SUCCESS) break;
        status = DeleteTree(key, child);
        if (status != ERROR_SUCCESS) break;
    }
    RegCloseKey(key);
    if (status != ERROR_NO_MORE_ITEMS) return status;
    return RegDeleteKeyW(parent, name);
}

LONG Unregister(const Kind &kind) {
    const GuidText decoder(kind.decoder);
    const GuidText category(CATID_WICBitmapDecoders);
    LONG status = DeleteTree(Root, KeyPath(Classes, category.text, L"\\Instance\\", decoder.text).text);
    const LONG own = DeleteTree(Root, KeyPath(Classes, decoder.text).text);
    return status != ERROR_SUCCESS ? status : own;
}

LONG Register(const Kind &kind, const wchar_t *module) {
    const GuidText decoder(kind.decoder);
    const GuidText container(kind.container);
    const GuidText vendor(Vendor);
    const wchar_t *version = L"" VESKA32_VERSION_STRING;
    LONG status;
    {
        Key key;
        if ((status = key.Create(KeyPath(Classes, decoder.text))) != ERROR_SUCCESS) return status;
        const LONG results[] = {
            key.String(nullptr, kind.name),
            key.String(L"FriendlyName", kind.name),
            key.String(L"Author", L"VESKA32"),
            key.String(L"Vendor", vendor.text),
            key.String(L"Version", version),
            key.String(L"ContainerFormat", container.text),
            key.String(L"MimeTypes", kind.mimeTypes),
            key.String(L"FileExtensions", kind.extensions),
            key.Dword(L"SupportsAnimation", 0),
            key.Dword(L"SupportsChromaKey", 0),
            key.Dword(L"SupportsLossless", 0),
            key.Dword(L"SupportsMultiframe", kind.multiframe ? 1 : 0),
        };
        for (LONG result : results)
            if (result != ERROR_SUCCESS) return result;
    }
    {
        Key key;
        if ((status = key.Create(KeyPath(Classes, decoder.text, L"\\InprocServer32"))) != ERROR_SUCCESS ||
            (status = key.String(nullptr, module)) != ERROR_SUCCESS ||
            (status = key.String(L"ThreadingModel", L"Both")) != ERROR_SUCCESS)
            return status;
    }
    for (const GUID *format : PixelFormats) {
        Key key;
        if ((status = key.Create(KeyPath(Classes, decoder.text, L"\\Formats\\", GuidText(*format).text))) !=
            ERROR_SUCCESS)
            return status;
    }
    {
        Key key;
        const Pattern &pattern = kind.pattern;
        if ((status = key.Create(KeyPath(Classes, decoder.text, L"\\Patterns\\0"))) != ERROR_SUCCESS ||
            (status = key.Dword(L"Position", pattern.position)) != ERROR_SUCCESS ||
            (status = key.Dword(L"Length", pattern.length)) != ERROR_SUCCESS ||
            (status = key.Binary(L"Pattern", pattern.pattern, pattern.length)) != ERROR_SUCCESS ||
            (status = key.Binary(L"Mask", pattern.mask, pattern.length)) != ERROR_SUCCESS ||
            (status = key.Dword(L"EndOfStream", 0)) != ERROR_SUCCESS)
            return status;
    }
    // Last, so that WIC never lists a decoder whose description is not whole.
    const GuidText category(CATID_WICBitmapDecoders);
    Key key;
    if ((status = key.Create(KeyPath(Classes, category.text, L"\\Instance\\", decoder.text))) != ERROR_SUCCESS ||
        (status = key.String(L"CLSID", decoder.text)) != ERROR_SUCCESS ||
        (status = key.String(L"FriendlyName", kind.name)) != ERROR_SUCCESS)
        return status;
    return ERROR_SUCCESS;
}

}  // namespace
}  // namespace veska::wic

extern "C" HRESULT WINAPI DllUnregisterServer() {
    LONG status = ERROR_SUCCESS;
    for (const veska::wic::Kind &kind : veska::wic::Kinds) {
        const LONG result = veska::wic::Unregister(kind);
        if (status == ERROR_SUCCESS) status = result;
    }
    return status == ERROR_SUCCESS ? S_OK : SELFREG_E_CLASS;
}

extern "C" HRESULT WINAPI DllRegisterServer() {
    using namespace veska::wic;
    wchar_t module[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameW(reinterpret_cast<HMODULE>(&__ImageBase), module,
                                            sizeof module / sizeof module[0]);
    if (length == 0 || length >= sizeof module / sizeof module[0]) return SELFREG_E_CLASS;
    // Entries of an earlier registration go first: what is written is the
    // whole of what this DLL needs and no more.
    DllUnregisterServer();
    for (const Kind &kind : Kinds) {
        if (Register(kind, module) != ERROR_SUCCESS) {
            DllUnregisterServer();  // nothing half-written stays behind
            return SELFREG_E_CLASS;
        }
    }
    return S_OK;
}
