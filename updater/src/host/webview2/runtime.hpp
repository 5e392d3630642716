#pragma once
// The WebView2 runtime as the host reaches it: two entry points of the loader DLL, looked up at
// run time so that the executable itself imports only system DLLs. Tests put in doubles.

#include <windows.h>

#include <expected>
#include <functional>
#include <string>

#include "WebView2.h"

namespace velmora::host::win {

struct WebView2Runtime {
  // The installed runtime's version; fails, or gives an empty text, when none is installed.
  std::function<HRESULT(std::wstring& version)> available_version;
  // Starts creating the browser environment; `done` is called on this thread later.
  std::function<HRESULT(ICoreWebView2EnvironmentOptions* options,
                        ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done)>
      create_environment;
};

// Loads "WebView2Loader.dll" from the executable's own folder (never the search path) and
// keeps it loaded. Fails with a description when the DLL or an entry point is missing.
std::expected<WebView2Runtime, std::string> load_webview2_runtime();

// The options the host creates its environment with: the SDK's version as the oldest runtime it
// is written against, everything else at the runtime's defaults. The caller owns the reference.
ICoreWebView2EnvironmentOptions* make_environment_options();

// "0x80070002 (The system cannot find the file specified.)"
std::string hresult_text(HRESULT hr);

}  // namespace velmora::host::win
