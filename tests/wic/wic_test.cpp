// The imaging decoder VESKA32WIC.dll in a real host of the Windows Imaging
// Component (Wine's): registered by regsvr32, asked for each picture through
// IWICImagingFactory::CreateDecoderFromFilename under every name a file may
// carry, its pixels held against djpeg's decode of what the library converts,
// refusals held to the library's reason, and nothing of it left in the
// registry after regsvr32 /u.
#include <windows.h>
#include <ole2.h>
#include <wincodec.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "veska32.h"

namespace {

namespace fs = std::filesystem;
using veska::test::Bytes;
using veska::test::Fixture;
using veska::test::ReadFile;
using veska::test::RunOracle;
using veska::test::TempDir;
using veska::test::UnixPath;
using veska::test::WriteFile;

// The decoders' identities, as the registration writes them.
const CLSID VokDecoder = {0x0B57066E, 0xAC53, 0x42A0, {0x98, 0x0A, 0xFB, 0x62, 0xDB, 0x1F, 0xFF, 0xB8}};
const CLSID PicDecoder = {0x04943968, 0xF95E, 0x4AEB, {0xAD, 0xC5, 0x63, 0x64, 0x09, 0xEE, 0xC5, 0x91}};
const GUID VokContainer = {0x595AAB62, 0x25C9, 0x4EE9, {0x84, 0xE2, 0xA7, 0xE3, 0xFD, 0xE5, 0x60, 0x15}};
const GUID PicContainer = {0x87ACE84C, 0xC782, 0x4510, {0x99, 0x49, 0x39, 0xB3, 0xCC, 0xE2, 0x6B, 0xDE}};

// The decoder lies beside the test program, as VESKA32.dll does.
fs::path DecoderDll() {
    wchar_t self[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(nullptr, self, sizeof self / sizeof self[0]);
    return fs::path(std::wstring(self, n)).parent_path() / "VESKA32WIC.dll";
}

std::string Narrow(const wchar_t *text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 1, '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::wstring GuidText(REFGUID guid) {
    wchar_t text[39];
    return StringFromGUID2(guid, text, 39) != 0 ? std::wstring(text) : std::wstring();
}

std::string GuidString(REFGUID guid) { return Narrow(GuidText(guid).c_str()); }

// COM on the test's thread, as any host has it.
class ComScope {
public:
    ComScope() { ok_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)); }
    ~ComScope() {
        if (ok_) CoUninitialize();
    }
    ComScope(const ComScope &) = delete;
    ComScope &operator=(const ComScope &) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

template <class T>
class Com {
public:
    Com() = default;
    ~Com() { reset(); }
    Com(const Com &) = delete;
    Com &operator=(const Com &) = delete;
    T **out() {
        reset();
        return &p_;
    }
    void **vout() { return reinterpret_cast<void **>(out()); }
    T *operator->() const { return p_; }
    T *get() const { return p_; }
    void reset() {
        if (p_ != nullptr) p_->Release();
        p_ = nullptr;
    }

private:
    T *p_ = nullptr;
};

// Runs regsvr32 (the system's, of the test program's width) silently on the
// decoder and returns its exit code, or -1 when it could not be run.
int Regsvr32(bool unregister, const fs::path &dll = DecoderDll()) {
    std::wstring command = L"regsvr32.exe /s ";
    if (unregister) command += L"/u ";
    command += L"\"" + dll.wstring() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
    WaitForSingleObject(pi.hProcess, 120000);
    DWORD code = 0;
    if (!GetExitCodeProcess(pi.hProcess, &code)) code = static_cast<DWORD>(-1);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<int>(code);
}

// Subtrees a snapshot passes over: the 32-bit classes a second time (in a
// 64-bit registry HKLM\Software\Wow6432Node\Classes is the same key as
// HKLM\Software\Classes\Wow6432Node), and the classes' interface
// registrations (proxies and stubs, a third of the registry, which an
// imaging decoder has none of).
bool PassedOver(const std::string &path) {
    const auto ends = [&](const std::string &tail) {
        return path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
    };
    return path == "HKLM\\Software\\Wow6432Node\\Classes" || ends("Classes\\Interface") ||
           ends("Classes\\Wow6432Node\\Interface");
}

// Every key and value below a key, one line each, in the registry's order:
// two snapshots are equal when nothing below the key changed.
void Snapshot(HKEY parent, const std::wstring &name, const std::string &path, std::vector<std::string> &lines) {
    if (PassedOver(path)) return;
    HKEY key = nullptr;
    if (RegOpenKeyExW(parent, name.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    lines.push_back(path);
    DWORD subkeys = 0, maxKey = 0, values = 0, maxName = 0, maxData = 0;
    RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, &maxKey, nullptr, &values, &maxName, &maxData,
                     nullptr, nullptr);
    std::vector<wchar_t> valueName(maxName + 2);
    std::vector<BYTE> data(maxData + 2);
    for (DWORD i = 0;; ++i) {
        DWORD nameLength = static_cast<DWORD>(valueName.size()), dataSize = static_cast<DWORD>(data.size()), type = 0;
        if (RegEnumValueW(key, i, valueName.data(), &nameLength, nullptr, &type, data.data(), &dataSize) !=
            ERROR_SUCCESS)
            break;
        std::string line = path + " = " + Narrow(valueName.data()) + " " + std::to_string(type) + " ";
        char hex[3];
        for (DWORD b = 0; b < dataSize; ++b) {
            std::snprintf(hex, sizeof hex, "%02x", data[b]);
            line += hex;
        }
        lines.push_back(line);
    }
    std::vector<wchar_t> child(maxKey + 2);
    for (DWORD i = 0;; ++i) {
        DWORD length = static_cast<DWORD>(child.size());
        if (RegEnumKeyExW(key, i, child.data(), &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        Snapshot(key, child.data(), path + "\\" + Narrow(child.data()), lines);
    }
    RegCloseKey(key);
}

// What a registration may touch: the machine's and the user's software.
std::vector<std::string> RegistrySnapshot() {
    std::vector<std::string> lines;
    Snapshot(HKEY_LOCAL_MACHINE, L"Software", "HKLM\\Software", lines);
    Snapshot(HKEY_CURRENT_USER, L"Software", "HKCU\\Software", lines);
    return lines;
}

std::vector<std::string> Difference(const std::vector<std::string> &a, const std::vector<std::string> &b) {
    std::vector<std::string> sa = a, sb = b, out;
    std::sort(sa.begin(), sa.end());
    std::sort(sb.begin(), sb.end());
    std::set_symmetric_difference(sa.begin(), sa.end(), sb.begin(), sb.end(), std::back_inserter(out));
    return out;
}

std::string Joined(const std::vector<std::string> &lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size() && i < 40; ++i) out += lines[i] + "\n";
    return out;
}

HRESULT Factory(Com<IWICImagingFactory> &factory) {
    return CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                            factory.vout());
}

// ---- The server ------------------------------------------------------------

using GetClassObject = HRESULT(WINAPI *)(REFCLSID, REFIID, void **);
using CanUnloadNow = HRESULT(WINAPI *)();

// The DLL's own COM entry points, without the registry: it serves its two
// classes only, refuses aggregation, and lets COM unload it only while no
// object and no server lock of it is alive.
TEST(WicServer, ServesItsClassesAndCountsItsObjects) {
    HMODULE dll = LoadLibraryW(DecoderDll().wstring().c_str());
    ASSERT_NE(dll, nullptr);
    const auto get = reinterpret_cast<GetClassObject>(reinterpret_cast<void *>(GetProcAddress(dll, "DllGetClassObject")));
    const auto unload = reinterpret_cast<CanUnloadNow>(reinterpret_cast<void *>(GetProcAddress(dll, "DllCanUnloadNow")));
    ASSERT_NE(get, nullptr);
    ASSERT_NE(unload, nullptr);
    for (const char *name : {"DllRegisterServer", "DllUnregisterServer"})
        EXPECT_NE(GetProcAddress(dll, name), nullptr) << name;
    EXPECT_EQ(unload(), S_OK);
    {
        Com<IClassFactory> none;
        EXPECT_EQ(get(VokContainer, IID_IClassFactory, none.vout()), CLASS_E_CLASSNOTAVAILABLE);
        EXPECT_EQ(none.get(), nullptr);
    }
    for (const CLSID *clsid : {&VokDecoder, &PicDecoder}) {
        SCOPED_TRACE(GuidString(*clsid));
        Com<IClassFactory> factory;
        ASSERT_HRESULT_SUCCEEDED(get(*clsid, IID_IClassFactory, factory.vout()));
        EXPECT_EQ(unload(), S_FALSE);
        Com<IWICBitmapDecoder> decoder;
        Com<IUnknown> outer;
        ASSERT_HRESULT_SUCCEEDED(factory->CreateInstance(nullptr, IID_IUnknown, outer.vout()));
        EXPECT_EQ(factory->CreateInstance(outer.get(), IID_IUnknown, decoder.vout()), CLASS_E_NOAGGREGATION);
        Com<IWICBitmapEncoder> encoder;
        EXPECT_EQ(factory->CreateInstance(nullptr, IID_IWICBitmapEncoder, encoder.vout()), E_NOINTERFACE);
        ASSERT_HRESULT_SUCCEEDED(factory->CreateInstance(nullptr, IID_IWICBitmapDecoder, decoder.vout()));
        GUID container{};
        ASSERT_HRESULT_SUCCEEDED(decoder->GetContainerFormat(&container));
        EXPECT_EQ(GuidString(container), GuidString(clsid == &VokDecoder ? VokContainer : PicContainer));
        factory.reset();
        outer.reset();
        EXPECT_EQ(unload(), S_FALSE);  // the decoder is alive
        decoder.reset();
        EXPECT_EQ(unload(), S_OK);
        ASSERT_HRESULT_SUCCEEDED(get(*clsid, IID_IClassFactory, factory.vout()));
        ASSERT_HRESULT_SUCCEEDED(factory->LockServer(TRUE));
        factory.reset();
        EXPECT_EQ(unload(), S_FALSE);  // locked
        ASSERT_HRESULT_SUCCEEDED(get(*clsid, IID_IClassFactory, factory.vout()));
        ASSERT_HRESULT_SUCCEEDED(factory->LockServer(FALSE));
        factory.reset();
        EXPECT_EQ(unload(), S_OK);
    }
    FreeLibrary(dll);
}

// A stream that says it holds `size` bytes and gives `readable` of them
// (zeros after "VOK94A"), then fails every read with `failure`.
class FakeStream final : public IStream {
public:
    FakeStream(ULONGLONG size, ULONGLONG readable, HRESULT failure)
        : size_(size), readable_(readable), failure_(failure) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **out) override {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ISequentialStream) || IsEqualIID(iid, IID_IStream)) {
            *out = this;
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs_; }  // lives on the test's stack
    HRESULT STDMETHODCALLTYPE Read(void *into, ULONG count, ULONG *got) override {
        if (at_ >= readable_) {
            if (got != nullptr) *got = 0;
            return failure_;
        }
        const ULONG n = static_cast<ULONG>(std::min<ULONGLONG>(count, readable_ - at_));
        auto *bytes = static_cast<BYTE *>(into);
        for (ULONG i = 0; i < n; ++i) bytes[i] = at_ + i < 6 ? static_cast<BYTE>("VOK94A"[at_ + i]) : 0;
        at_ += n;
        if (got != nullptr) *got = n;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Write(const void *, ULONG, ULONG *) override { return STG_E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER *now) override {
        const LONGLONG base = origin == STREAM_SEEK_SET ? 0 : origin == STREAM_SEEK_CUR ? static_cast<LONGLONG>(at_)
                                                                                         : static_cast<LONGLONG>(size_);
        if (base + move.QuadPart < 0) return STG_E_INVALIDFUNCTION;
        at_ = static_cast<ULONGLONG>(base + move.QuadPart);
        if (now != nullptr) now->QuadPart = at_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return STG_E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE CopyTo(IStream *, ULARGE_INTEGER, ULARGE_INTEGER *, ULARGE_INTEGER *) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Revert() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Stat(STATSTG *stat, DWORD) override {
        *stat = STATSTG{};
        stat->type = STGTY_STREAM;
        stat->cbSize.QuadPart = size_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IStream **) override { return E_NOTIMPL; }

private:
    ULONG refs_ = 1;
    ULONGLONG size_, readable_, at_ = 0;
    HRESULT failure_;
};

// A stream the decoder cannot take whole: one of 2 GiB or more is refused
// with the library's reason for a stream too large for a block, before a
// byte of it is read; a read that fails fails the decoder's Initialize and
// leaves it uninitialized.
TEST(WicServer, RefusesStreamsItCannotTake) {
    ComScope com;
    ASSERT_TRUE(com.ok());
    HMODULE dll = LoadLibraryW(DecoderDll().wstring().c_str());
    ASSERT_NE(dll, nullptr);
    const auto get = reinterpret_cast<GetClassObject>(reinterpret_cast<void *>(GetProcAddress(dll, "DllGetClassObject")));
    ASSERT_NE(get, nullptr);
    struct Taken {
        ULONGLONG size, readable;
        HRESULT failure, initialized;
        const char *reason;  // the library's text left as the error information, if any
    };
    const Taken taken[] = {
        {0x80000000ull, 0, E_FAIL, WINCODEC_ERR_IMAGESIZEOUTOFRANGE, GetStatusText(VESKA32_CHECK_TOO_LARGE)},
        {0x10000000000ull, 0, E_FAIL, WINCODEC_ERR_IMAGESIZEOUTOFRANGE, GetStatusText(VESKA32_CHECK_TOO_LARGE)},
        {5000, 100, STG_E_READFAULT, STG_E_READFAULT, nullptr},
        {5000, 0, STG_E_READFAULT, STG_E_READFAULT, nullptr},
    };
    for (const Taken &t : taken) {
        SCOPED_TRACE(std::to_string(t.size) + " bytes, " + std::to_string(t.readable) + " readable");
        Com<IClassFactory> factory;
        ASSERT_HRESULT_SUCCEEDED(get(VokDecoder, IID_IClassFactory, factory.vout()));
        Com<IWICBitmapDecoder> decoder;
        ASSERT_HRESULT_SUCCEEDED(factory->CreateInstance(nullptr, IID_IWICBitmapDecoder, decoder.vout()));
        FakeStream stream(t.size, t.readable, t.failure);
        SetErrorInfo(0, nullptr);
        EXPECT_EQ(decoder->Initialize(&stream, WICDecodeMetadataCacheOnDemand), t.initialized);
        Com<IErrorInfo> error;
        const HRESULT hasError = GetErrorInfo(0, error.out());
        if (t.reason != nullptr) {
            ASSERT_EQ(hasError, S_OK);
            BSTR description = nullptr;
            ASSERT_HRESULT_SUCCEEDED(error->GetDescription(&description));
            EXPECT_EQ(Narrow(description), std::string(t.reason));
            SysFreeString(description);
        }
        UINT frames = 0;
        EXPECT_EQ(decoder->GetFrameCount(&frames), WINCODEC_ERR_NOTINITIALIZED);
        DWORD capability = 9;
        stream.Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, nullptr);
        const HRESULT queried = decoder->QueryCapability(&stream, &capability);
        if (t.reason != nullptr) {
            EXPECT_EQ(queried, S_OK);
            EXPECT_EQ(capability, 0u);
        } else {
            EXPECT_EQ(queried, t.failure);
        }
    }
    FreeLibrary(dll);
}

// ---- Registration ---------------------------------------------------------

// regsvr32 makes both decoders known to WIC with what hosts read of them,
// ahead of the system's BMP decoder, and regsvr32 /u takes away every key
// and value it wrote: the registry is as it was before.
TEST(WicRegistration, RegisteredForWicAndRemovedToTheLastKey) {
    ComScope com;
    ASSERT_TRUE(com.ok());
    ASSERT_TRUE(fs::exists(DecoderDll())) << DecoderDll();
    // From a registry without the decoder (a run ended early may have left it).
    ASSERT_EQ(Regsvr32(true), 0);
    const std::vector<std::string> before = RegistrySnapshot();
    ASSERT_GT(before.size(), 100u);

    ASSERT_EQ(Regsvr32(false), 0);
    {
        Com<IWICImagingFactory> factory;
        ASSERT_HRESULT_SUCCEEDED(Factory(factory));
        struct Expected {
            const CLSID &decoder;
            const GUID &container;
            const wchar_t *extensions, *mimeTypes;
            const char *match, *other;  // bytes that match its pattern, and ones that do not
        };
        const Expected expected[] = {
            {VokDecoder, VokContainer, L".vok", L"image/x-veska-vok", "VOK94A\x10\x11", "VOK94B\x10\x11"},
            {PicDecoder, PicContainer, L".pic", L"image/x-veska-pic",
             "BM\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18"
             "\x19\x1a\x1b\x1cJPEG",
             "BM\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18"
             "\x19\x1a\x1b\x1c\x01\x00\x00\x00"},
        };
        for (const Expected &e : expected) {
            SCOPED_TRACE(GuidString(e.decoder));
            Com<IWICComponentInfo> component;
            ASSERT_HRESULT_SUCCEEDED(factory->CreateComponentInfo(e.decoder, component.out()));
            Com<IWICBitmapDecoderInfo> info;
            ASSERT_HRESULT_SUCCEEDED(component->QueryInterface(IID_IWICBitmapDecoderInfo, info.vout()));
            GUID container{};
            ASSERT_HRESULT_SUCCEEDED(info->GetContainerFormat(&container));
            EXPECT_EQ(GuidString(container), GuidString(e.container));
            wchar_t text[200];
            UINT length = 0;
            ASSERT_HRESULT_SUCCEEDED(info->GetFileExtensions(200, text, &length));
            EXPECT_EQ(Narrow(text), Narrow(e.extensions));
            ASSERT_HRESULT_SUCCEEDED(info->GetMimeTypes(200, text, &length));
            EXPECT_EQ(Narrow(text), Narrow(e.mimeTypes));
            // The patterns, as WIC reads them back, tell the kinds apart by content.
            for (const char *bytes : {e.match, e.other}) {
                const std::size_t size = std::strlen(e.match);  // both as long as the pattern
                HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
                ASSERT_NE(block, nullptr);
                std::memcpy(GlobalLock(block), bytes, size);
                GlobalUnlock(block);
                Com<IStream> stream;
                ASSERT_HRESULT_SUCCEEDED(CreateStreamOnHGlobal(block, TRUE, stream.out()));
                BOOL matches = FALSE;
                ASSERT_HRESULT_SUCCEEDED(info->MatchesPattern(stream.get(), &matches));
                EXPECT_EQ(matches != FALSE, bytes == e.match);
            }
        }

        // WIC asks the decoders in its list's order: both of ours come before
        // the BMP decoder, which would take a bitmap-wrapped file as empty.
        Com<IEnumUnknown> decoders;
        ASSERT_HRESULT_SUCCEEDED(factory->CreateComponentEnumerator(WICDecoder, WICComponentEnumerateDefault,
                                                                    decoders.out()));
        std::vector<std::string> order;
        for (;;) {
            Com<IUnknown> item;
            ULONG fetched = 0;
            if (decoders->Next(1, item.out(), &fetched) != S_OK) break;
            Com<IWICComponentInfo> component;
            CLSID clsid{};
            if (SUCCEEDED(item->QueryInterface(IID_IWICComponentInfo, component.vout())) &&
                SUCCEEDED(component->GetCLSID(&clsid)))
                order.push_back(GuidString(clsid));
        }
        const auto at = [&](REFCLSID clsid) {
            return std::find(order.begin(), order.end(), GuidString(clsid)) - order.begin();
        };
        const auto bmp = at(CLSID_WICBmpDecoder);
        ASSERT_LT(bmp, static_cast<std::ptrdiff_t>(order.size()));
        EXPECT_LT(at(VokDecoder), bmp);
        EXPECT_LT(at(PicDecoder), bmp);
    }

    // The 64-bit decoder serves 64-bit hosts: its keys are in the 64-bit view
    // of the registry, and the 32-bit view, where 32-bit hosts look, has none;
    // the 32-bit one on 64-bit Windows the other way round.
    BOOL wow64 = FALSE;
    IsWow64Process(GetCurrentProcess(), &wow64);
    const bool is64 = sizeof(void *) == 8;
    for (const CLSID *clsid : {&VokDecoder, &PicDecoder}) {
        if (!is64 && !wow64) break;  // 32-bit Windows has one view
        const REGSAM own = is64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY, other = is64 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
        const std::wstring key = L"Software\\Classes\\CLSID\\" + std::wstring(GuidText(*clsid));
        HKEY found = nullptr;
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ | own, &found), ERROR_SUCCESS);
        if (found != nullptr) RegCloseKey(found);
        found = nullptr;
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ | other, &found), ERROR_FILE_NOT_FOUND);
        if (found != nullptr) RegCloseKey(found);
    }

    ASSERT_EQ(Regsvr32(true), 0);
    const std::vector<std::string> after = RegistrySnapshot();
    const std::vector<std::string> left = Difference(before, after);
    EXPECT_TRUE(left.empty()) << "changed by regsvr32 and regsvr32 /u:\n" << Joined(left);
}

// Installed under a folder whose name has spaces and letters outside any
// code page, the decoder registers its own path as it is, is found there,
// and is removed from there.
TEST(WicRegistration, FromAFolderOfAnyName) {
    ComScope com;
    ASSERT_TRUE(com.ok());
    TempDir dir;
    const fs::path folder = dir.path() / L"Program Files \u00e9\u0436\u6f22 veska";
    fs::create_directories(folder);
    for (const char *name : {"VESKA32WIC.dll", "VESKA32.dll"})
        fs::copy_file(DecoderDll().parent_path() / name, folder / name);
    const fs::path dll = folder / "VESKA32WIC.dll";
    ASSERT_EQ(Regsvr32(true, dll), 0);
    ASSERT_EQ(Regsvr32(false, dll), 0);
    const std::wstring key = L"Software\\Classes\\CLSID\\" + GuidText(VokDecoder) + L"\\InprocServer32";
    wchar_t server[1024] = {};
    DWORD size = sizeof server;
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, server, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(fs::path(server), dll);
    {
        Com<IWICImagingFactory> factory;
        ASSERT_HRESULT_SUCCEEDED(Factory(factory));
        const fs::path picture = dir.path() / "picture.vok";
        WriteFile(picture, ReadFile(Fixture("shifted-one.vok")));
        Com<IWICBitmapDecoder> decoder;
        ASSERT_HRESULT_SUCCEEDED(factory->CreateDecoderFromFilename(picture.wstring().c_str(), nullptr, GENERIC_READ,
                                                                    WICDecodeMetadataCacheOnDemand, decoder.out()));
        GUID container{};
        ASSERT_HRESULT_SUCCEEDED(decoder->GetContainerFormat(&container));
        EXPECT_EQ(GuidString(container), GuidString(VokContainer));
    }
    CoFreeUnusedLibrariesEx(0, 0);  // lets the copy go, so that its folder can
    ASSERT_EQ(Regsvr32(true, dll), 0);
    HKEY gone = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
    if (gone != nullptr) RegCloseKey(gone);
}

// ---- Decoding ---------------------------------------------------------------

enum class Outcome { Whole, CutShort, Damaged, Refused };

struct Picture {
    const char *fixture;
    const GUID *container;
    Outcome outcome;
    int frames;
    HRESULT refusal;  // what a refused file is answered with
};

// Both kinds, each whole, cut short in its scan (shown as far as it goes),
// damaged (shown as the library hands it back) and refused by the library
// (cut short in its tables, a damaged table); besides, marker-shifted files
// with a second picture (of another size in rose-two), grey, progressive;
// and the desktop loaders' own cases.
const Picture Pictures[] = {
    {"desktop-cases/vok-whole", &VokContainer, Outcome::Whole, 1, S_OK},
    {"desktop-cases/vok-cut", &VokContainer, Outcome::CutShort, 1, S_OK},
    {"desktop-cases/vok-refused", &VokContainer, Outcome::Refused, 0, WINCODEC_ERR_BADHEADER},
    {"desktop-cases/pic-whole", &PicContainer, Outcome::Whole, 1, S_OK},
    {"desktop-cases/pic-cut", &PicContainer, Outcome::CutShort, 1, S_OK},
    {"desktop-cases/pic-refused", &PicContainer, Outcome::Refused, 0, WINCODEC_ERR_BADHEADER},
    {"shifted-one.vok", &VokContainer, Outcome::Whole, 1, S_OK},
    {"shifted-two.vok", &VokContainer, Outcome::Whole, 2, S_OK},
    {"rose-two.vok", &VokContainer, Outcome::Whole, 2, S_OK},
    {"rose-gray.vok", &VokContainer, Outcome::Whole, 1, S_OK},
    {"shifted-cut-scan.vok", &VokContainer, Outcome::CutShort, 1, S_OK},
    {"shifted-rose-exif-fe.vok", &VokContainer, Outcome::Damaged, 1, S_OK},
    {"shifted-rose-scan-ff10.vok", &VokContainer, Outcome::Damaged, 1, S_OK},
    {"shifted-cut-tables.vok", &VokContainer, Outcome::Refused, 0, WINCODEC_ERR_BADHEADER},
    {"shifted-rose-dqt-as-sos.vok", &VokContainer, Outcome::Refused, 0, WINCODEC_ERR_BADHEADER},
    // Its first picture cut in its tables: refused, though the second is whole
    // (a host asks for the first; a decoder that opens has all it counts).
    {"shifted-rose-two-cut.vok", &VokContainer, Outcome::Refused, 0, WINCODEC_ERR_BADHEADER},
    {"wrapped-dht.pic", &PicContainer, Outcome::Whole, 1, S_OK},
    {"rose-progressive.pic", &PicContainer, Outcome::Whole, 1, S_OK},
    {"wrapped-cut-scan.pic", &PicContainer, Outcome::CutShort, 1, S_OK},
    {"wrapped-rose-extra-soi.pic", &PicContainer, Outcome::Damaged, 1, S_OK},
    {"wrapped-rose-scan-ff10.pic", &PicContainer, Outcome::Damaged, 1, S_OK},
    {"wrapped-cut-tables.pic", &PicContainer, Outcome::Refused, 0, WINCODEC_ERR_BADHEADER},
    {"wrapped-rose-sof-short.pic", &PicContainer, Outcome::Refused, 0, WINCODEC_ERR_BADHEADER},
};

// Each name a file may come under: its own, another picture format's (WIC
// decides by content), or none.
const char *const Names[] = {"picture.vok", "picture.pic", "picture.bmp", "picture.jpg", "picture"};

struct Case {
    const Picture *picture;
    const char *name;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.picture->fixture << " as " << c.name; }

std::vector<Case> Cases() {
    std::vector<Case> cases;
    for (const Picture &picture : Pictures)
        for (const char *name : Names) cases.push_back({&picture, name});
    return cases;
}

struct Rgb {
    int width = 0, height = 0;
    Bytes pixels;  // rows of width * 3 bytes, red first
};

// A binary PPM, or a PGM (djpeg's grey) with each sample spread over three.
std::optional<Rgb> ParsePpm(const Bytes &b) {
    const std::string head(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(b.size(), 32)));
    Rgb p;
    char kind = 0;
    int max = 0, used = 0;
    if (std::sscanf(head.c_str(), "P%c %d %d %d%n", &kind, &p.width, &p.height, &max, &used) != 4 || max != 255 ||
        (kind != '5' && kind != '6'))
        return std::nullopt;
    const std::size_t samples = static_cast<std::size_t>(p.width) * p.height * (kind == '6' ? 3 : 1);
    if (b.size() != static_cast<std::size_t>(used) + 1 + samples) return std::nullopt;
    if (kind == '6') {
        p.pixels.assign(b.begin() + used + 1, b.end());
    } else {
        for (auto it = b.begin() + used + 1; it != b.end(); ++it) p.pixels.insert(p.pixels.end(), {*it, *it, *it});
    }
    return p;
}

// The stream the library converts from one picture of the file.
std::optional<Bytes> Converted(const Bytes &file, int picture) {
    int size = 0, flags = 0;
    HGLOBAL block = ConvertKnownJpegImage(file.data(), static_cast<int>(file.size()), &size, &flags, picture);
    if (block == nullptr) return std::nullopt;
    const auto *bytes = static_cast<const std::uint8_t *>(GlobalLock(block));
    Bytes jpeg(bytes, bytes + size);
    GlobalUnlock(block);
    GlobalFree(block);
    return jpeg;
}

// djpeg's pixels of a stream: it warns of a stream cut short and shows what
// there is; of damaged scan data it writes every row, then stops with an
// error, so its picture counts when it is whole.
// Each stream is decoded once (the table asks for it under every name):
// a host program started from Wine costs more than the rest of a case.
std::optional<Rgb> DjpegPixels(const Bytes &jpeg) {
    static std::map<Bytes, Rgb> decoded;
    if (const auto known = decoded.find(jpeg); known != decoded.end()) return known->second;
    TempDir dir;
    WriteFile(dir / "converted.jpg", jpeg);
    const auto out = RunOracle({"/bin/sh", "-c", "djpeg -pnm \"$1\"; true", "sh",
                                UnixPath(dir / "converted.jpg")});
    auto pixels = out ? ParsePpm(*out) : std::nullopt;
    if (pixels) decoded.emplace(jpeg, *pixels);
    return pixels;
}

// The frame's pixels as a host reads them, in red-first order.
std::optional<Rgb> FramePixels(IWICImagingFactory *factory, IWICBitmapFrameDecode *frame) {
    Rgb p;
    UINT width = 0, height = 0;
    WICPixelFormatGUID format{};
    if (FAILED(frame->GetSize(&width, &height)) || FAILED(frame->GetPixelFormat(&format))) return std::nullopt;
    p.width = static_cast<int>(width);
    p.height = static_cast<int>(height);
    if (IsEqualGUID(format, GUID_WICPixelFormat8bppGray)) {
        // Grey as it comes, each sample spread over the three of a colour.
        Bytes grey(static_cast<std::size_t>(width) * height);
        if (FAILED(frame->CopyPixels(nullptr, width, static_cast<UINT>(grey.size()), grey.data())))
            return std::nullopt;
        for (std::uint8_t g : grey) p.pixels.insert(p.pixels.end(), {g, g, g});
        return p;
    }
    Com<IWICFormatConverter> converter;
    if (FAILED(factory->CreateFormatConverter(converter.out())) ||
        FAILED(converter->Initialize(frame, GUID_WICPixelFormat24bppBGR, WICBitmapDitherTypeNone, nullptr, 0.0,
                                     WICBitmapPaletteTypeCustom)))
        return std::nullopt;
    p.pixels.resize(static_cast<std::size_t>(width) * height * 3);
    if (FAILED(converter->CopyPixels(nullptr, width * 3, static_cast<UINT>(p.pixels.size()), p.pixels.data())))
        return std::nullopt;
    for (std::size_t i = 0; i + 2 < p.pixels.size(); i += 3) std::swap(p.pixels[i], p.pixels[i + 2]);
    return p;
}

// What Wine's own JPEG decoder shows of a stream, opened as a .jpg file;
// a stream cut short is closed with its end-of-image marker first, as the
// decoder hands it on.
std::optional<Rgb> WinePixels(IWICImagingFactory *factory, Bytes jpeg) {
    if (jpeg.size() < 2 || jpeg[jpeg.size() - 2] != 0xFF || jpeg.back() != 0xD9) {
        jpeg.push_back(0xFF);
        jpeg.push_back(0xD9);
    }
    TempDir dir;
    WriteFile(dir / "converted.jpg", jpeg);
    Com<IWICBitmapDecoder> decoder;
    Com<IWICBitmapFrameDecode> frame;
    GUID container{};
    if (FAILED(factory->CreateDecoderFromFilename((dir / "converted.jpg").wstring().c_str(), nullptr, GENERIC_READ,
                                                  WICDecodeMetadataCacheOnDemand, decoder.out())) ||
        FAILED(decoder->GetContainerFormat(&container)) || !IsEqualGUID(container, GUID_ContainerFormatJpeg) ||
        FAILED(decoder->GetFrame(0, frame.out())))
        return std::nullopt;
    return FramePixels(factory, frame.get());
}

// The mean of the samples' differences, or -1 for pictures of other sizes.
double MeanDifference(const Rgb &a, const Rgb &b) {
    if (a.width != b.width || a.height != b.height || a.pixels.size() != b.pixels.size() || a.pixels.empty())
        return -1;
    double sum = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) sum += std::abs(int(a.pixels[i]) - int(b.pixels[i]));
    return sum / static_cast<double>(a.pixels.size());
}

// Suites that use the decoder registered (for their run only).
template <class Base>
class Registered : public Base {
protected:
    static void SetUpTestSuite() { registered_ = Regsvr32(false) == 0; }
    static void TearDownTestSuite() {
        if (registered_) Regsvr32(true);
    }
    static bool registered_;
};
template <class Base>
bool Registered<Base>::registered_ = false;

class WicDecode : public Registered<::testing::TestWithParam<Case>> {};
class WicDecoder : public Registered<::testing::Test> {};

// A stream over a copy of the bytes, as a host hands one to a decoder.
HRESULT StreamOver(const Bytes &bytes, Com<IStream> &stream) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.empty() ? 1 : bytes.size());
    if (block == nullptr) return E_OUTOFMEMORY;
    if (!bytes.empty()) std::memcpy(GlobalLock(block), bytes.data(), bytes.size());
    GlobalUnlock(block);
    const HRESULT hr = CreateStreamOnHGlobal(block, TRUE, stream.out());
    if (FAILED(hr)) GlobalFree(block);
    return hr;
}

// What a host may ask of a decoder itself, beside the factory's own walk:
// its capability for a stream (which it leaves where it was), its info,
// and its refusals of a second Initialize, of the other kind's file, and of
// frames before Initialize.
TEST_F(WicDecoder, AnswersAsWicAsksOfADecoder) {
    ASSERT_TRUE(registered_) << "regsvr32 failed";
    ComScope com;
    ASSERT_TRUE(com.ok());
    struct Asked {
        const CLSID &decoder;
        const char *fixture;
        DWORD capability;
        HRESULT initialized;
    };
    const DWORD all = WICBitmapDecoderCapabilityCanDecodeAllImages | WICBitmapDecoderCapabilityCanDecodeSomeImages;
    const Asked asked[] = {
        {VokDecoder, "shifted-one.vok", all, S_OK},
        {VokDecoder, "shifted-cut-scan.vok", all, S_OK},
        {VokDecoder, "shifted-cut-tables.vok", 0, WINCODEC_ERR_BADHEADER},
        {VokDecoder, "wrapped-dht.pic", 0, WINCODEC_ERR_UNKNOWNIMAGEFORMAT},
        {PicDecoder, "wrapped-dht.pic", all, S_OK},
        {PicDecoder, "shifted-one.vok", 0, WINCODEC_ERR_UNKNOWNIMAGEFORMAT},
        {PicDecoder, "one.jpg", 0, WINCODEC_ERR_UNKNOWNIMAGEFORMAT},
    };
    for (const Asked &a : asked) {
        SCOPED_TRACE(std::string(a.fixture) + " to " + GuidString(a.decoder));
        Com<IWICBitmapDecoder> decoder;
        ASSERT_HRESULT_SUCCEEDED(CoCreateInstance(a.decoder, nullptr, CLSCTX_INPROC_SERVER, IID_IWICBitmapDecoder,
                                                  decoder.vout()));
        Com<IWICBitmapFrameDecode> frame;
        EXPECT_EQ(decoder->GetFrame(0, frame.out()), WINCODEC_ERR_NOTINITIALIZED);
        UINT frames = 7;
        EXPECT_EQ(decoder->GetFrameCount(&frames), WINCODEC_ERR_NOTINITIALIZED);

        Com<IStream> stream;
        ASSERT_HRESULT_SUCCEEDED(StreamOver(ReadFile(Fixture(a.fixture)), stream));
        LARGE_INTEGER at{};
        at.QuadPart = 3;
        ASSERT_HRESULT_SUCCEEDED(stream->Seek(at, STREAM_SEEK_SET, nullptr));
        DWORD capability = 12345;
        ASSERT_HRESULT_SUCCEEDED(decoder->QueryCapability(stream.get(), &capability));
        EXPECT_EQ(capability, a.capability);
        ULARGE_INTEGER now{};
        LARGE_INTEGER zero{};
        ASSERT_HRESULT_SUCCEEDED(stream->Seek(zero, STREAM_SEEK_CUR, &now));
        EXPECT_EQ(now.QuadPart, 3u);

        // Error information an earlier call left must not pass for this one's.
        {
            Com<ICreateErrorInfo> create;
            ASSERT_HRESULT_SUCCEEDED(CreateErrorInfo(create.out()));
            create->SetDescription(const_cast<wchar_t *>(L"stale"));
            Com<IErrorInfo> stale;
            ASSERT_HRESULT_SUCCEEDED(create->QueryInterface(IID_IErrorInfo, stale.vout()));
            SetErrorInfo(0, stale.get());
        }
        EXPECT_EQ(decoder->Initialize(stream.get(), WICDecodeMetadataCacheOnLoad), a.initialized);
        Com<IErrorInfo> error;
        const HRESULT hasError = GetErrorInfo(0, error.out());
        const Bytes file = ReadFile(Fixture(a.fixture));
        VESKA_JPEG_FACTS facts{};
        facts.structSize = sizeof facts;
        ReadKnownJpegHeader(file.data(), static_cast<int>(file.size()), 0, &facts);
        if (a.initialized != S_OK) {
            EXPECT_EQ(decoder->GetFrameCount(&frames), WINCODEC_ERR_NOTINITIALIZED);
            // The library's reason when the library refuses the file; none
            // when the file is the other kind's.
            if (facts.status < 0) {
                ASSERT_EQ(hasError, S_OK);
                BSTR description = nullptr;
                ASSERT_HRESULT_SUCCEEDED(error->GetDescription(&description));
                EXPECT_EQ(Narrow(description), std::string(facts.text));
                SysFreeString(description);
            } else {
                EXPECT_EQ(hasError, S_FALSE);
            }
            continue;
        }
        EXPECT_EQ(hasError, S_FALSE);
        EXPECT_EQ(decoder->Initialize(stream.get(), WICDecodeMetadataCacheOnLoad), WINCODEC_ERR_WRONGSTATE);
        EXPECT_EQ(decoder->QueryCapability(stream.get(), &capability), WINCODEC_ERR_WRONGSTATE);
        Com<IWICBitmapDecoderInfo> info;
        ASSERT_HRESULT_SUCCEEDED(decoder->GetDecoderInfo(info.out()));
        CLSID clsid{};
        ASSERT_HRESULT_SUCCEEDED(info->GetCLSID(&clsid));
        EXPECT_EQ(GuidString(clsid), GuidString(a.decoder));
        Com<ISupportErrorInfo> errors;
        ASSERT_HRESULT_SUCCEEDED(decoder->QueryInterface(IID_ISupportErrorInfo, errors.vout()));
        EXPECT_EQ(errors->InterfaceSupportsErrorInfo(IID_IWICBitmapDecoder), S_OK);
        // The frame comes from the system's JPEG decoder, at the library's size.
        ASSERT_HRESULT_SUCCEEDED(decoder->GetFrame(0, frame.out()));
        UINT width = 0, height = 0;
        ASSERT_HRESULT_SUCCEEDED(frame->GetSize(&width, &height));
        EXPECT_EQ(static_cast<int>(width), facts.width);
        EXPECT_EQ(static_cast<int>(height), facts.height);
    }
    // Classes it does not serve are not made.
    Com<IWICBitmapDecoder> none;
    EXPECT_EQ(CoCreateInstance(VokContainer, nullptr, CLSCTX_INPROC_SERVER, IID_IWICBitmapDecoder, none.vout()),
              REGDB_E_CLASSNOTREG);
}

// The decoder of the file's kind is the one WIC picks, whatever the file's
// name; it shows the picture the library converts, as djpeg decodes it, and
// refuses what the library refuses, with the library's reason.
TEST_P(WicDecode, ThroughCreateDecoderFromFilename) {
    ASSERT_TRUE(registered_) << "regsvr32 failed";
    ComScope com;
    ASSERT_TRUE(com.ok());
    const Case &c = GetParam();
    const Picture &picture = *c.picture;
    const Bytes file = ReadFile(Fixture(picture.fixture));
    VESKA_JPEG_FACTS facts{};
    facts.structSize = sizeof facts;
    const int status = ReadKnownJpegHeader(file.data(), static_cast<int>(file.size()), 0, &facts);
    switch (picture.outcome) {
        case Outcome::Whole: ASSERT_EQ(status, VESKA32_CHECK_WHOLE); break;
        case Outcome::CutShort: ASSERT_EQ(status, VESKA32_CHECK_CUT_SHORT); break;
        case Outcome::Damaged: ASSERT_GE(status, 2); break;
        case Outcome::Refused: ASSERT_LT(status, 0); break;
    }
    TempDir dir;
    const fs::path path = dir / c.name;
    WriteFile(path, file);

    Com<IWICImagingFactory> factory;
    ASSERT_HRESULT_SUCCEEDED(Factory(factory));
    Com<IWICBitmapDecoder> decoder;
    SetErrorInfo(0, nullptr);
    const HRESULT hr = factory->CreateDecoderFromFilename(path.wstring().c_str(), nullptr, GENERIC_READ,
                                                          WICDecodeMetadataCacheOnDemand, decoder.out());
    if (picture.outcome == Outcome::Refused) {
        EXPECT_EQ(hr, picture.refusal);
        EXPECT_EQ(decoder.get(), nullptr);
        Com<IErrorInfo> error;
        ASSERT_EQ(GetErrorInfo(0, error.out()), S_OK) << "no reason given";
        BSTR description = nullptr;
        ASSERT_HRESULT_SUCCEEDED(error->GetDescription(&description));
        EXPECT_EQ(Narrow(description), std::string(facts.text));
        SysFreeString(description);
        return;
    }
    ASSERT_HRESULT_SUCCEEDED(hr);
    GUID container{};
    ASSERT_HRESULT_SUCCEEDED(decoder->GetContainerFormat(&container));
    EXPECT_EQ(GuidString(container), GuidString(*picture.container));
    UINT frames = 0;
    ASSERT_HRESULT_SUCCEEDED(decoder->GetFrameCount(&frames));
    EXPECT_EQ(frames, static_cast<UINT>(picture.frames));
    for (UINT index = 0; index < frames; ++index) {
        SCOPED_TRACE("picture " + std::to_string(index));
        Com<IWICBitmapFrameDecode> frame;
        ASSERT_HRESULT_SUCCEEDED(decoder->GetFrame(index, frame.out()));
        VESKA_JPEG_FACTS own{};
        own.structSize = sizeof own;
        ReadKnownJpegHeader(file.data(), static_cast<int>(file.size()), static_cast<int>(index), &own);
        UINT width = 0, height = 0;
        ASSERT_HRESULT_SUCCEEDED(frame->GetSize(&width, &height));
        EXPECT_EQ(static_cast<int>(width), own.width);
        EXPECT_EQ(static_cast<int>(height), own.height);
        const auto shown = FramePixels(factory.get(), frame.get());
        ASSERT_TRUE(shown.has_value());
        const auto jpeg = Converted(file, static_cast<int>(index));
        ASSERT_TRUE(jpeg.has_value());
        // Exactly what the system's JPEG decoder makes of the library's
        // stream: the decoder hands the conversion on unchanged.
        const auto system = WinePixels(factory.get(), *jpeg);
        ASSERT_TRUE(system.has_value()) << "Wine's JPEG decoder could not open the converted stream";
        EXPECT_EQ(shown->width, system->width);
        EXPECT_EQ(shown->height, system->height);
        EXPECT_TRUE(shown->pixels == system->pixels) << "the pixels differ from Wine's decode of the stream";
        // And the picture djpeg decodes from it: Wine's JPEG decoder
        // upsamples chroma otherwise than libjpeg-turbo's, so samples differ
        // by a few levels on average (7.5 on these pictures, whose colours
        // change every few pixels); another picture, or the rows in another
        // order, differ by tens.
        const auto djpeg = DjpegPixels(*jpeg);
        ASSERT_TRUE(djpeg.has_value()) << "djpeg could not decode the converted stream";
        const double mean = MeanDifference(*shown, *djpeg);
        EXPECT_GE(mean, 0) << "djpeg decodes " << djpeg->width << "x" << djpeg->height;
        EXPECT_LT(mean, 10);
    }
    Com<IWICBitmapFrameDecode> past;
    EXPECT_EQ(decoder->GetFrame(frames, past.out()), E_INVALIDARG);
}

INSTANTIATE_TEST_SUITE_P(EveryName, WicDecode, ::testing::ValuesIn(Cases()));

}  // namespace
