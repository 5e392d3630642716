/*
 * Reaches WebView2 through its loader DLL: the DLL is loaded from the executable's folder, two
 * exports are looked up by name, and both are wrapped in the std::function members of
 * WebView2Runtime. The caller asks for the version first and then creates the environment with an
 * options object that only answers reads. Failures come back as text, with hresult_text() turning
 * a Windows code into something a person can read.
 */
#include "host/webview2/runtime.hpp"

#include <cstdio>

#include "host/webview2/com.hpp"

namespace velmora::host::win {
namespace {

// The runtime version this host's SDK headers describe; older runtimes lack interfaces it uses.
constexpr const wchar_t* target_runtime_version = L"138.0.3351.48";

using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(PCWSTR browser_folder, PCWSTR user_data_folder,
                                                     ICoreWebView2EnvironmentOptions* options,
                                                     ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done);
using VersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR browser_folder, LPWSTR* version);

// Gives the folder with its trailing backslash, ready for a file name to be appended; empty when
// the path cannot be read.
std::wstring executable_folder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    // A path that does not fit is cut and the return value equals the buffer size, so only a
    // smaller value proves it whole. A path of 300 characters fills the first 260, then fits in
    // 520.
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  return path.substr(0, path.find_last_of(L"\\/") + 1);
}

// A missing export stays null through both casts, so the caller has to test the result before
// calling it.
template <class Fn>
Fn entry_point(HMODULE module, const char* name) {
  // GetProcAddress hands out a generic function pointer; the loader's own header gives the type.
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// The runtime reads these options through the getters while it creates the environment; the values
// are fixed, so the setters refuse.
class EnvironmentOptions final : public Unknown<ICoreWebView2EnvironmentOptions> {
 public:
  EnvironmentOptions() : Unknown(IID_ICoreWebView2EnvironmentOptions) {}

  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override { return text(L"", value); }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return text(L"", value); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return text(target_runtime_version, value);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* value) override {
    if (!value) return E_POINTER;
    *value = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return E_NOTIMPL; }

 private:
  // The reader of a COM string property frees it with CoTaskMemFree, so each call hands out a
  // fresh copy and not the constant itself.
  static HRESULT text(const wchar_t* value, LPWSTR* out) {
    if (!out) return E_POINTER;
    *out = co_string(value);
    return *out ? S_OK : E_OUTOFMEMORY;
  }
};

}  // namespace

std::expected<WebView2Runtime, std::string> load_webview2_runtime() {
  const std::wstring path = executable_folder() + L"WebView2Loader.dll";
  // Kept loaded for the life of the process: the environment calls back into it.
  HMODULE loader = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!loader) {
    return std::unexpected("cannot load " + narrow(path) + ": " + hresult_text(HRESULT_FROM_WIN32(GetLastError())));
  }
  auto create = entry_point<CreateEnvironmentFn>(loader, "CreateCoreWebView2EnvironmentWithOptions");
  auto version = entry_point<VersionFn>(loader, "GetAvailableCoreWebView2BrowserVersionString");
  if (!create || !version) return std::unexpected(narrow(path) + " lacks the WebView2 entry points");
  WebView2Runtime runtime;
  // The lambdas hold bare addresses inside the DLL, so they work only while it stays loaded. The
  // null folder asks for the installed runtime, and `out` is overwritten even on failure.
  runtime.available_version = [version](std::wstring& out) {
    LPWSTR text = nullptr;
    const HRESULT hr = version(nullptr, &text);
    out = text ? text : L"";
    if (text) CoTaskMemFree(text);
    return hr;
  };
  runtime.create_environment = [create](ICoreWebView2EnvironmentOptions* options,
                                        ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
    // Null for both folders means the installed runtime and the default place for user data.
    return create(nullptr, nullptr, options, done);
  };
  return runtime;
}

ICoreWebView2EnvironmentOptions* make_environment_options() { return new EnvironmentOptions(); }

std::string hresult_text(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  LPWSTR message = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and writes its address into `message`,
  // hence the cast and the LocalFree. IGNORE_INSERTS leaves placeholders such as %1 alone, as
  // there are no arguments to fill them.
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<LPWSTR>(&message), 0, nullptr);
  // System messages end in a line break, trimmed below so that the closing bracket follows the
  // text: "0x80070005 (Access is denied.)".
  std::wstring text = length ? std::wstring(message, length) : L"";
  if (message) LocalFree(message);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  return text.empty() ? std::string(code) : std::string(code) + " (" + narrow(text) + ")";
}

}  // namespace velmora::host::win
