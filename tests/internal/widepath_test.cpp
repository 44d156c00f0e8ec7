// Windows paths for the wide file calls: names round-trip through UTF-8
// exactly, and every kind of path comes out in the extended form that
// reaches the file system whatever its length.
#ifdef _WIN32
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "files/widepath.h"

namespace {

using veska::platform::ExtendedPath;
using veska::platform::Utf8FromWide;
using veska::platform::WideFromAnsi;
using veska::platform::WideFromUtf8;

TEST(WidePath, NamesRoundTripThroughUtf8) {
    const std::wstring names[] = {
        L"plain.vok",
        L"M\u00fcller \u65e5\u672c.vok",  // Latin-1 and CJK
        L"\U0001F4F7 camera.pic",         // a surrogate pair
        std::wstring(L"lone ") + wchar_t(0xD800) + L" high",
        std::wstring(L"lone ") + wchar_t(0xDC00) + L" low",
    };
    // The loop only holds the way back equal to the start, so it fixes no bytes for the two lone
    // surrogates, which strict UTF-8 cannot carry; a converter that replaced them with U+FFFD
    // would fail here.
    for (const auto &name : names) {
        const std::string utf8 = Utf8FromWide(name);
        EXPECT_EQ(WideFromUtf8(utf8), name);
    }
    EXPECT_EQ(Utf8FromWide(L"M\u00fcller"), "M\xc3\xbcller");
    // The surrogate pair D83D DCF7 has to be joined into one code point and written as four bytes,
    // not as two three-byte sequences.
    EXPECT_EQ(Utf8FromWide(L"\U0001F4F7"), "\xf0\x9f\x93\xb7");
}

// Replacements are counted per bad byte, not per broken sequence: E6 97 before "x" gives two
// U+FFFD, and F4 90 80 80 gives four. The valid bytes around them stay.
TEST(WidePath, BytesThatAreNotUtf8BecomeReplacements) {
    struct Case {
        const char *utf8;
        std::wstring wide;
    } cases[] = {
        {"a\xff" "b", L"a\ufffd" L"b"},     // no lead byte
        {"a\xc3", L"a\ufffd"},              // cut short at the end
        {"\xc0\xaf", L"\ufffd\ufffd"},      // overlong
        {"\xe6\x97" "x", L"\ufffd\ufffd" L"x"},  // cut short inside
        {"\xf4\x90\x80\x80", L"\ufffd\ufffd\ufffd\ufffd"},  // past U+10FFFF
    };
    for (const auto &c : cases) EXPECT_EQ(WideFromUtf8(c.utf8), c.wide) << c.utf8;
}

TEST(WidePath, AnsiNamesTakeTheCodePage) {
    EXPECT_EQ(WideFromAnsi(nullptr), L"");
    EXPECT_EQ(WideFromAnsi("photo.jpg"), L"photo.jpg");
    char e_acute[] = {'\xe9', 0};  // é in code page 1252, and others
    wchar_t expected = 0;
    // The expected character is asked of the system, so the test holds whatever ANSI code page the
    // machine uses.
    ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, e_acute, 1, &expected, 1), 1);
    EXPECT_EQ(WideFromAnsi(e_acute), std::wstring(1, expected));
}

TEST(WidePath, ExtendedFormsOfEveryKindOfPath) {
    wchar_t here[4096];
    const DWORD length = GetCurrentDirectoryW(4096, here);
    ASSERT_GT(length, 2u);
    std::wstring cwd(here, length);
    // A drive's root already ends in a backslash, other folders do not; the expected paths below
    // need exactly one.
    if (cwd.back() != L'\\') cwd += L'\\';
    const std::wstring drive = cwd.substr(0, 2);  // "C:"

    EXPECT_EQ(ExtendedPath(L"x.jpg"), L"\\\\?\\" + cwd + L"x.jpg");
    EXPECT_EQ(ExtendedPath(L"a/b/../c.jpg"), L"\\\\?\\" + cwd + L"a\\c.jpg");
    // Drive-relative: the drive's current folder, which for the current
    // drive is the current folder.
    EXPECT_EQ(ExtendedPath(drive + L"x.jpg"), L"\\\\?\\" + cwd + L"x.jpg");
    EXPECT_EQ(ExtendedPath(drive + L"\\dir\\x.jpg"), L"\\\\?\\" + drive + L"\\dir\\x.jpg");
    EXPECT_EQ(ExtendedPath(L"\\\\server\\share\\x.jpg"), L"\\\\?\\UNC\\server\\share\\x.jpg");
    EXPECT_EQ(ExtendedPath(L"//server/share/x.jpg"), L"\\\\?\\UNC\\server\\share\\x.jpg");
    EXPECT_EQ(ExtendedPath(L"\\\\?\\C:\\already\\there"), L"\\\\?\\C:\\already\\there");
    EXPECT_EQ(ExtendedPath(L"\\\\.\\pipe\\name"), L"\\\\.\\pipe\\name");
    EXPECT_EQ(ExtendedPath(L""), L"");

    // A path far past MAX_PATH keeps every component.
    std::wstring deep = drive + L"\\";
    // Ten names of 26 characters and thirty of 27, with the backslash, make 1070; the root and
    // file name bring it to 1078.
    for (int i = 0; i < 40; ++i) deep += L"folder-with-a-long-name-" + std::to_wstring(i) + L"\\";
    deep += L"x.jpg";
    ASSERT_GT(deep.size(), 1000u);
    EXPECT_EQ(ExtendedPath(deep), L"\\\\?\\" + deep);
}

TEST(WidePath, ExtendedNamesReachFilesPastMaxPath) {
    wchar_t temp[MAX_PATH + 1];
    ASSERT_GT(GetTempPathW(MAX_PATH + 1, temp), 0u);
    // The process id keeps simultaneous runs apart. The paths below are built on this folder and
    // so inherit its extended prefix.
    std::wstring folder = ExtendedPath(std::wstring(temp) + L"veska-widepath-" +
                                       std::to_wstring(GetCurrentProcessId()));
    ASSERT_FALSE(folder.empty());
    std::wstring path = folder;
    ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
    std::wstring made[12];
    for (auto &level : made) {
        // Each level adds 44 characters, so twelve add 528.
        path += L"\\a-long-folder-name-that-fills-the-path-up-\u00e9";
        level = path;
        ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr)) << GetLastError();
    }
    ASSERT_GT(path.size(), 400u);
    const std::wstring file = path + L"\\\u65e5\u672c.vok";
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(h, "VOK94A", 6, &written, nullptr));
    // The handle shares nothing, so the deletion below would fail while it is open.
    CloseHandle(h);
    // A missing file yields INVALID_FILE_ATTRIBUTES, which has every bit set, so this fails for it
    // as well as for a folder.
    EXPECT_EQ(GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_TRUE(DeleteFileW(file.c_str()));
    // RemoveDirectoryW takes only empty folders, hence deepest first.
    for (int i = 11; i >= 0; --i) EXPECT_TRUE(RemoveDirectoryW(made[i].c_str()));
    EXPECT_TRUE(RemoveDirectoryW(folder.c_str()));
}

}  // namespace
#endif  // _WIN32
