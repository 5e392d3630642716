#pragma once
// The host builder on WebView2, with the runtime it starts from. The app uses
// make_host_builder(), which loads the runtime's loader DLL; tests put in a double of it.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "host/host.hpp"
#include "host/webview2/runtime.hpp"

namespace velmora::host::win {

using RuntimeLoader = std::function<std::expected<WebView2Runtime, std::string>()>;

std::unique_ptr<HostBuilder> make_webview2_host_builder(RuntimeLoader load);

// What the user is told when the WebView2 runtime is not installed.
std::wstring missing_runtime_text();

}  // namespace velmora::host::win
