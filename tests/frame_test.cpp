// The module as a host sees it: its exports, their names and ordinals, the
// calling convention, and the memory blocks that carry results.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "veska32.h"

#ifndef _WIN32
#include <dlfcn.h>
#endif

namespace {

struct Export {
    const char *name;
    int ordinal;
    int argBytes;  // what the callee removes from the stack on i686
};

// Ordinal 1 is _WEP; ordinals 2 to 21 follow in ascending byte order of
// names; later exports are appended.
const std::vector<Export> kExports = {
    {"_WEP", 1, 4},
    {"AddKeyToMedia", 2, 16},
    {"AddKeyToPresenterFile", 3, 12},
    {"AddMediaToPresenterFile", 4, 8},
    {"ClosePresenterFile", 5, 4},
    {"ConvertKnownJpegImage", 6, 20},
    {"ConvertPICImage", 7, 16},
    {"ConvertVOKImage", 8, 20},
    {"CreatePresenterFile", 9, 0},
    {"FindMarkerPosition", 10, 20},
    {"GetMarker", 11, 16},
    {"GetPresenterFileAsBuffer", 12, 12},
    {"GetPresenterFileAsHGlobal", 13, 8},
    {"GetPresenterFileSize", 14, 4},
    {"IsKnownJpegImage", 15, 8},
    {"IsPICImage", 16, 8},
    {"IsVOKImage", 17, 8},
    {"UpdateJPEGFile", 18, 24},
    {"WritePresenterFile", 19, 8},
    {"cut", 20, 8},
    {"rotateright", 21, 4},
#ifdef _WIN32
    // Wide paths, in the Windows DLLs only.
    {"UpdateJPEGFileW", 22, 24},
    {"WritePresenterFileW", 23, 8},
#endif
    {"CheckKnownJpegImage", 24, 12},
    {"ReadKnownJpegHeader", 25, 16},
    {"GetStatusText", 26, 4},
};
constexpr int kLastOrdinal = 26;

TEST(ExportTable, NamesAreInAscendingByteOrderAfterWep) {
    for (std::size_t i = 2; i < 21; ++i)
        EXPECT_LT(std::string(kExports[i - 1].name), std::string(kExports[i].name));
    for (std::size_t i = 0; i < 21; ++i) EXPECT_EQ(kExports[i].ordinal, static_cast<int>(i) + 1);
    for (std::size_t i = 21; i < kExports.size(); ++i) EXPECT_GT(kExports[i].ordinal, kExports[i - 1].ordinal);
    EXPECT_EQ(kExports.back().ordinal, kLastOrdinal);
}

TEST(Module, WepReturnsOneWhateverItsArgument) {
    for (int arg : {0, 1, -1, 0x7FFFFFFF, static_cast<int>(0x80000000u)}) EXPECT_EQ(_WEP(arg), 1);
}

#ifdef _WIN32

// The loaded image's export directory, read from its PE headers.
struct ExportDirectory {
    WORD magic = 0;  // of the optional header: PE32 or PE32+
    DWORD base = 0;
    DWORD functions = 0;
    std::vector<std::string> names;
};

ExportDirectory ReadExportDirectory(HMODULE module) {
    auto *image = reinterpret_cast<const std::uint8_t *>(module);
    auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(image);
    // The signature, the file header and the optional header's magic sit at
    // the same places in PE32 and PE32+; the 64-bit optional header is longer
    // before its data directories, so those are found through the magic.
    const std::uint8_t *nt = image + dos->e_lfanew;
    const WORD magic = reinterpret_cast<const IMAGE_NT_HEADERS32 *>(nt)->OptionalHeader.Magic;
    const IMAGE_DATA_DIRECTORY *dirs =
        magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC
            ? reinterpret_cast<const IMAGE_NT_HEADERS64 *>(nt)->OptionalHeader.DataDirectory
            : reinterpret_cast<const IMAGE_NT_HEADERS32 *>(nt)->OptionalHeader.DataDirectory;
    const IMAGE_DATA_DIRECTORY &dir = dirs[IMAGE_DIRECTORY_ENTRY_EXPORT];
    auto *exp = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(image + dir.VirtualAddress);
    ExportDirectory out;
    out.magic = magic;
    out.base = exp->Base;
    out.functions = exp->NumberOfFunctions;
    auto *names = reinterpret_cast<const DWORD *>(image + exp->AddressOfNames);
    for (DWORD i = 0; i < exp->NumberOfNames; ++i)
        out.names.emplace_back(reinterpret_cast<const char *>(image + names[i]));
    return out;
}

TEST(Module, LoadsAndUnloadsAnyNumberOfTimes) {
    for (int i = 0; i < 20; ++i) {
        HMODULE m = LoadLibraryA("VESKA32.dll");
        ASSERT_NE(m, nullptr) << "round " << i;
        EXPECT_NE(FreeLibrary(m), 0);
    }
}

TEST(Module, EveryExportResolvesByNameAndOrdinalToOneAddress) {
    HMODULE m = LoadLibraryA("VESKA32.dll");
    ASSERT_NE(m, nullptr);
    for (const Export &e : kExports) {
        FARPROC byName = GetProcAddress(m, e.name);
        FARPROC byOrdinal = GetProcAddress(m, MAKEINTRESOURCEA(e.ordinal));
        EXPECT_NE(byName, nullptr) << e.name;
        EXPECT_EQ(byName, byOrdinal) << e.name << " @" << e.ordinal;
    }
    FreeLibrary(m);
}

TEST(Module, ExportsNothingElse) {
    HMODULE m = LoadLibraryA("VESKA32.dll");
    ASSERT_NE(m, nullptr);
    ExportDirectory dir = ReadExportDirectory(m);
    // A 64-bit process loads only a PE32+ image, a 32-bit one only PE32.
    EXPECT_EQ(dir.magic, sizeof(void *) == 8 ? IMAGE_NT_OPTIONAL_HDR64_MAGIC : IMAGE_NT_OPTIONAL_HDR32_MAGIC);
    EXPECT_EQ(dir.base, 1u);
    EXPECT_EQ(dir.functions, static_cast<DWORD>(kLastOrdinal));
    std::set<std::string> expected;
    for (const Export &e : kExports) expected.insert(e.name);
    EXPECT_EQ(std::set<std::string>(dir.names.begin(), dir.names.end()), expected);
    EXPECT_EQ(dir.names.size(), kExports.size());
    EXPECT_EQ(GetProcAddress(m, "DllMain"), nullptr);
    // The ordinals no export has lead nowhere.
    std::set<int> used;
    for (const Export &e : kExports) used.insert(e.ordinal);
    for (int ordinal = 1; ordinal <= kLastOrdinal + 1; ++ordinal)
        if (used.count(ordinal) == 0) {
            EXPECT_EQ(GetProcAddress(m, MAKEINTRESOURCEA(ordinal)), nullptr) << ordinal;
        }
    FreeLibrary(m);
}

TEST(Module, DescribesItselfAsUtilityFunctions) {
    char path[MAX_PATH];
    HMODULE m = LoadLibraryA("VESKA32.dll");
    ASSERT_NE(m, nullptr);
    ASSERT_GT(GetModuleFileNameA(m, path, MAX_PATH), 0u);
    HRSRC res = FindResourceA(m, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(16) /* RT_VERSION */);
    ASSERT_NE(res, nullptr);
    VESKA_HGLOBAL data = LoadResource(m, res);
    DWORD size = SizeofResource(m, res);
    ASSERT_NE(data, nullptr);
    // FileDescription is stored as UTF-16 in the StringFileInfo table.
    std::u16string text(static_cast<const char16_t *>(LockResource(data)), size / 2);
    EXPECT_NE(text.find(u"FileDescription"), std::u16string::npos);
    EXPECT_NE(text.find(u"Utility functions"), std::u16string::npos);
    FreeLibrary(m);
}

#ifdef VESKA_STDCALL_PROBE
// i686 only: there the callee of a stdcall function removes its arguments.
extern "C" int veska_stdcall_probe(void *fn, const std::uint32_t *args, int count, int *result);

extern "C" int __cdecl CallerCleansUp(int a, int b) { return a + b; }

// The probe itself must see a function that leaves its arguments behind.
TEST(Module, StdcallProbeSeesArgumentsLeftOnTheStack) {
    std::uint32_t args[2] = {2, 3};
    int result = 0;
    EXPECT_EQ(veska_stdcall_probe(reinterpret_cast<void *>(&CallerCleansUp), args, 2, &result), 8);
    EXPECT_EQ(result, 5);
}

// Calls every export with arguments it must refuse or ignore harmlessly and
// checks that the callee removed exactly its own arguments from the stack.
TEST(Module, EveryExportRemovesItsOwnArguments) {
    HMODULE m = LoadLibraryA("VESKA32.dll");
    ASSERT_NE(m, nullptr);
    static std::uint8_t zeros[64] = {};
    static int outs[4] = {};
    // A handle-free, pointer-safe argument set: zeros where the export takes
    // a pointer it checks, a zero-filled buffer where it reads bytes.
    for (const Export &e : kExports) {
        std::uint32_t args[6] = {};
        const std::string name = e.name;
        if (name.rfind("Is", 0) == 0 || name.rfind("Convert", 0) == 0 || name.rfind("Check", 0) == 0 ||
            name == "FindMarkerPosition") {
            args[0] = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(zeros));
            args[1] = sizeof zeros;
            args[2] = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&outs[0]));
            args[3] = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&outs[1]));
            if (name == "FindMarkerPosition") args[2] = 0xE2FF;
        }
        if (name == "CreatePresenterFile" || name == "GetMarker") continue;  // below
        int result = 0;
        int left = veska_stdcall_probe(reinterpret_cast<void *>(GetProcAddress(m, e.name)), args,
                                       e.argBytes / 4, &result);
        EXPECT_EQ(left, 0) << e.name << " left " << left << " bytes of " << e.argBytes;
    }
    // CreatePresenterFile takes nothing; close what it made.
    int handle = 0;
    EXPECT_EQ(veska_stdcall_probe(reinterpret_cast<void *>(GetProcAddress(m, "CreatePresenterFile")),
                                  nullptr, 0, &handle),
              0);
    if (handle != 0) GlobalFree(reinterpret_cast<VESKA_HGLOBAL>(static_cast<std::uintptr_t>(handle)));
    // GetMarker on an empty segment (length field 6) copies nothing.
    static std::uint8_t segment[8] = {0xFF, 0xE2, 6, 0, 0xAB, 0x94, 0x28, 0x47};
    short dataLength = -1;
    std::uint32_t args[4] = {0, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(segment)),
                             static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(zeros)),
                             static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&dataLength))};
    int result = 0;
    EXPECT_EQ(veska_stdcall_probe(reinterpret_cast<void *>(GetProcAddress(m, "GetMarker")), args, 4,
                                  &result),
              0);
    EXPECT_EQ(result, 1);
    FreeLibrary(m);
}
#endif  // VESKA_STDCALL_PROBE

#else  // the native library

TEST(Module, EveryExportResolvesByName) {
    void *lib = dlopen(VESKA_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const Export &e : kExports) EXPECT_NE(dlsym(lib, e.name), nullptr) << e.name;
    for (const char *name : {"GlobalAlloc", "GlobalLock", "GlobalUnlock", "GlobalFree", "GlobalSize"})
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    dlclose(lib);
}

TEST(Module, LoadsAndUnloadsAnyNumberOfTimes) {
    for (int i = 0; i < 20; ++i) {
        void *lib = dlopen(VESKA_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        EXPECT_EQ(dlclose(lib), 0);
    }
}

#endif

// ---- Memory blocks, as every family hands results over -------------------

TEST(MemoryBlocks, LockGivesTheSameBytesUntilFreed) {
    VESKA_HGLOBAL h = GlobalAlloc(VESKA_GMEM_MOVEABLE, 100);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GlobalSize(h), 100u);
    auto *p = static_cast<std::uint8_t *>(GlobalLock(h));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 100; ++i) p[i] = static_cast<std::uint8_t>(i);
    GlobalUnlock(h);
    auto *q = static_cast<std::uint8_t *>(GlobalLock(h));
    ASSERT_NE(q, nullptr);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(q[i], i);
    GlobalUnlock(h);
    EXPECT_EQ(GlobalFree(h), nullptr);
}

TEST(MemoryBlocks, LocksNest) {
    VESKA_HGLOBAL h = GlobalAlloc(VESKA_GMEM_MOVEABLE, 8);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(GlobalLock(h), nullptr);
    ASSERT_NE(GlobalLock(h), nullptr);
    EXPECT_NE(GlobalUnlock(h), 0);  // still locked once
    EXPECT_EQ(GlobalUnlock(h), 0);  // now unlocked
    GlobalFree(h);
}

TEST(MemoryBlocks, ZeroInitClearsTheBlock) {
    VESKA_HGLOBAL h = GlobalAlloc(VESKA_GMEM_MOVEABLE | VESKA_GMEM_ZEROINIT, 4096);
    ASSERT_NE(h, nullptr);
    auto *p = static_cast<const std::uint8_t *>(GlobalLock(h));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(p[i], 0);
    GlobalUnlock(h);
    GlobalFree(h);
}

#ifndef _WIN32
// On Windows these are kernel32's business; the project's own blocks must
// refuse a handle that is not a live block rather than crash.
TEST(MemoryBlocks, NullFreedAndForeignHandlesAreRefused) {
    EXPECT_EQ(GlobalLock(nullptr), nullptr);
    EXPECT_EQ(GlobalSize(nullptr), 0u);
    VESKA_HGLOBAL h = GlobalAlloc(VESKA_GMEM_MOVEABLE, 8);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GlobalFree(h), nullptr);
    EXPECT_EQ(GlobalLock(h), nullptr);
    EXPECT_EQ(GlobalSize(h), 0u);
    EXPECT_EQ(GlobalFree(h), h);  // a second free is refused
    int local = 0;
    VESKA_HGLOBAL foreign = &local;
    EXPECT_EQ(GlobalLock(foreign), nullptr);
    EXPECT_EQ(GlobalUnlock(foreign), 0);
    EXPECT_EQ(GlobalFree(foreign), foreign);
}

TEST(MemoryBlocks, LargeBlocksWork) {
    const std::size_t size = std::size_t{8} << 20;
    VESKA_HGLOBAL h = GlobalAlloc(VESKA_GMEM_MOVEABLE, size);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GlobalSize(h), size);
    auto *p = static_cast<std::uint8_t *>(GlobalLock(h));
    ASSERT_NE(p, nullptr);
    p[0] = 1;
    p[size - 1] = 2;
    GlobalUnlock(h);
    EXPECT_EQ(GlobalFree(h), nullptr);
}
#endif

}  // namespace
