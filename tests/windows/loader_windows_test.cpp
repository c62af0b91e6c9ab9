// Windows loader under test: non-ASCII folder names, dependency DLLs beside an absolutely named
// plugin, the default search order (PATH) for other names, and error codes in the failure reason.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/dynamic_library.hpp"
#include "core/error.hpp"
#include "core/error_texts.hpp"
#include "core/library_loader.hpp"
#include "varnok_plugin_abi.h"

namespace {

using namespace varnok::host;

std::string utf8(const std::wstring& wide) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, &text[0], size, nullptr, nullptr);
    text.resize(static_cast<std::size_t>(size - 1));
    return text;
}

std::wstring wide(const std::string& text) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring result(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &result[0], size);
    result.resize(static_cast<std::size_t>(size - 1));
    return result;
}

// Folder of this executable, with a trailing backslash: the dependent plugin and its helper are
// built into its deps\ subfolder.
std::wstring exe_folder() {
    std::vector<wchar_t> buffer(32768);
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    std::wstring path(buffer.data(), length);
    return path.substr(0, path.find_last_of(L"\\/") + 1);
}

// The code in "error <code>[: <system text>]".
unsigned long reason_code(const std::string& reason) {
    EXPECT_EQ(reason.rfind("error ", 0), 0u) << reason;
    return std::stoul(reason.substr(6));
}

// Loads `path`; a loaded library is checked to be a plugin (its version entry point answers 2.0)
// and unloaded again, so the next case starts with nothing mapped.
struct LoadResult {
    bool loaded = false;
    unsigned long code = 0;
    std::string reason;
};

LoadResult try_load(const std::string& path) {
    LoadResult result;
    LibraryHandle handle = load_library(path.c_str(), result.reason);
    if (handle == nullptr) {
        result.code = reason_code(result.reason);
        return result;
    }
    result.loaded = true;
    auto version = reinterpret_cast<varnok_plugin_abi_version_v2_fn>(
        find_symbol(handle, VARNOK_PLUGIN_ABI_VERSION_SYMBOL));
    EXPECT_NE(version, nullptr) << path;
    if (version != nullptr) {
        EXPECT_EQ(version(), PLUGIN_ABI_VERSION_V2) << path;
    }
    unload_library(handle);
    return result;
}

// Changes the current folder for one test and restores it.
class CurrentFolder {
public:
    explicit CurrentFolder(const std::wstring& folder) {
        std::vector<wchar_t> buffer(32768);
        saved_.assign(buffer.data(), GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data()));
        EXPECT_TRUE(SetCurrentDirectoryW(folder.c_str()));
    }
    ~CurrentFolder() { SetCurrentDirectoryW(saved_.c_str()); }

private:
    std::wstring saved_;
};

// Puts one folder in front of PATH for one test and restores PATH.
class PathPrefix {
public:
    explicit PathPrefix(const std::wstring& folder) {
        std::vector<wchar_t> buffer(32768);
        const DWORD length = GetEnvironmentVariableW(L"PATH", buffer.data(), static_cast<DWORD>(buffer.size()));
        saved_.assign(buffer.data(), length);
        had_ = length > 0;
        const std::wstring updated = folder + (had_ ? L";" + saved_ : L"");
        EXPECT_TRUE(SetEnvironmentVariableW(L"PATH", updated.c_str()));
    }
    ~PathPrefix() { SetEnvironmentVariableW(L"PATH", had_ ? saved_.c_str() : nullptr); }

private:
    std::wstring saved_;
    bool had_ = false;
};

// --- a plugin in a folder whose name is not ASCII ---------------------------------------------

const wchar_t kUnicodeFolder[] = L"pl\u00fcgin-ordner";

struct UnicodeCase {
    const char* name;
    // Path handed to the loader, built from the executable's folder and the copy's file name.
    std::string (*path)(const std::wstring& folder, const std::wstring& file);
};

void PrintTo(const UnicodeCase& param, std::ostream* out) { *out << param.name; }

class UnicodeFolder : public ::testing::TestWithParam<UnicodeCase> {
protected:
    static void SetUpTestSuite() {
        const std::wstring folder = exe_folder() + kUnicodeFolder;
        CreateDirectoryW(folder.c_str(), nullptr);
        const std::wstring source = wide(FIXTURE_PLUGIN_PATH);
        ASSERT_TRUE(CopyFileW(source.c_str(), (folder + L"\\" + kCopy).c_str(), FALSE))
            << "copy of " << FIXTURE_PLUGIN_PATH << " failed: " << GetLastError();
    }
    static constexpr const wchar_t* kCopy = L"fixture-\u00e9\u00e8.dll";
};

TEST_P(UnicodeFolder, LoadsThePluginByItsUtf8Path) {
    const UnicodeCase& param = GetParam();
    CurrentFolder cwd(exe_folder());
    const std::string path = param.path(exe_folder() + kUnicodeFolder, kCopy);
    const LoadResult result = try_load(path);
    EXPECT_TRUE(result.loaded) << path << ": " << result.reason;
}

INSTANTIATE_TEST_SUITE_P(Paths, UnicodeFolder,
                         ::testing::Values(UnicodeCase{"absolute_backslashes",
                                                       [](const std::wstring& folder, const std::wstring& file) {
                                                           return utf8(folder + L"\\" + file);
                                                       }},
                                           UnicodeCase{"absolute_forward_slashes",
                                                       [](const std::wstring& folder, const std::wstring& file) {
                                                           std::string path = utf8(folder + L"/" + file);
                                                           for (char& c : path) {
                                                               if (c == '\\') c = '/';
                                                           }
                                                           return path;
                                                       }},
                                           UnicodeCase{"relative_to_current_folder",
                                                       [](const std::wstring&, const std::wstring& file) {
                                                           return utf8(std::wstring(kUnicodeFolder) + L"\\" + file);
                                                       }}),
                         [](const ::testing::TestParamInfo<UnicodeCase>& info) {
                             return std::string(info.param.name);
                         });

// --- a plugin whose own dependency sits beside it -----------------------------------------------

// deps\dependent_plugin.dll imports helper_dll.dll, which is only in deps\.
TEST(DependencyBesidePlugin, AbsolutePathSearchesThePluginsFolder) {
    const std::string path = utf8(exe_folder() + L"deps\\dependent_plugin.dll");
    const LoadResult result = try_load(path);
    EXPECT_TRUE(result.loaded) << path << ": " << result.reason;
}

TEST(DependencyBesidePlugin, OtherNamesKeepTheDefaultOrderWherePathCounts) {
    CurrentFolder cwd(exe_folder());
    const std::string relative = "deps\\dependent_plugin.dll";
    {
        // Not the plugin's folder: the helper is nowhere in the default order.
        const LoadResult result = try_load(relative);
        EXPECT_FALSE(result.loaded);
        EXPECT_EQ(result.code, static_cast<unsigned long>(ERROR_MOD_NOT_FOUND)) << result.reason;
    }
    {
        PathPrefix path(exe_folder() + L"deps");
        const LoadResult result = try_load(relative);
        EXPECT_TRUE(result.loaded) << result.reason;
        // A bare name is found through PATH too.
        const LoadResult bare = try_load("dependent_plugin.dll");
        EXPECT_TRUE(bare.loaded) << bare.reason;
    }
}

// --- failures carry the error code and the system's text ---------------------------------------

struct FailureCase {
    const char* name;
    std::string (*path)();
    unsigned long code;
};

void PrintTo(const FailureCase& param, std::ostream* out) { *out << param.name; }

class LoadFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(LoadFailure, ReasonStartsWithTheErrorCode) {
    const FailureCase& param = GetParam();
    const std::string path = param.path();
    std::string reason;
    EXPECT_EQ(load_library(path.c_str(), reason), nullptr);
    EXPECT_EQ(reason_code(reason), param.code) << reason;
    // Any system text follows ": " and has no line break of its own.
    const std::string head = "error " + std::to_string(param.code);
    if (reason.size() > head.size()) {
        EXPECT_EQ(reason.compare(head.size(), 2, ": "), 0) << reason;
        EXPECT_GT(reason.size(), head.size() + 2) << reason;
    }
    EXPECT_EQ(reason.find_first_of("\r\n"), std::string::npos) << reason;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, LoadFailure,
    ::testing::Values(FailureCase{"missing_file", [] { return utf8(exe_folder() + L"absent-\u00fc.dll"); },
                                  static_cast<unsigned long>(ERROR_MOD_NOT_FOUND)},
                      FailureCase{"not_a_library",
                                  [] {
                                      const std::wstring file = exe_folder() + L"not-a-library.dll";
                                      HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr,
                                                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
                                      DWORD written = 0;
                                      WriteFile(handle, "not a library\n", 14, &written, nullptr);
                                      CloseHandle(handle);
                                      return utf8(file);
                                  },
                                  static_cast<unsigned long>(ERROR_BAD_EXE_FORMAT)},
                      FailureCase{"invalid_utf8", [] { return std::string("plugin-\xff\xfe.dll"); },
                                  static_cast<unsigned long>(ERROR_NO_UNICODE_TRANSLATION)}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(LoadFailure, HostErrorKeepsTheFixedTextWithCodeAndPathAsDetail) {
    const std::string path = utf8(exe_folder() + L"absent.dll");
    LibraryRef library = new_dynamic_library();
    try {
        library->load(path.c_str());
        FAIL() << "loaded " << path;
    } catch (const HostError& error) {
        EXPECT_EQ(error.text(), texts::load_failed);
        const std::string detail = error.detail();
        EXPECT_EQ(detail.rfind("error " + std::to_string(ERROR_MOD_NOT_FOUND), 0), 0u) << detail;
        const std::string suffix = " (library: " + path + ")";
        ASSERT_GE(detail.size(), suffix.size());
        EXPECT_EQ(detail.compare(detail.size() - suffix.size(), suffix.size(), suffix), 0) << detail;
    }
}

}  // namespace
