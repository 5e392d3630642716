#pragma once
// A double of the WebView2 runtime: the SDK's interfaces, implemented here, record what the
// host asks of them and hand the host's handlers to the test, which raises the webview's
// events through them. Completions arrive later on the window's thread, as the runtime's do.

#include <windows.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/webview2/com.hpp"
#include "host/webview2/runtime.hpp"

namespace velmora::testing {
using namespace velmora::host;
using namespace velmora::host::win;

struct ExecutedScript {
  std::string script;
  DWORD thread = 0;
};

struct FakeWebView2 {
  HRESULT version_result = S_OK;  // what GetAvailableCoreWebView2BrowserVersionString answers
  std::wstring version = L"138.0.3351.48";

  // What the host did, in order: "AddScriptToExecuteOnDocumentCreated", "Navigate <uri>", ...
  std::vector<std::string> calls;
  std::string target_version;    // from the environment options
  std::wstring document_script;  // the script added to every document
  std::vector<std::pair<std::wstring, COREWEBVIEW2_WEB_RESOURCE_CONTEXT>> resource_filters;
  std::map<std::string, BOOL> settings;  // "IsZoomControlEnabled" -> the value put
  std::vector<ExecutedScript> scripts;   // ExecuteScript, in order
  RECT bounds{};
  bool closed = false;
  std::function<void(const std::string& script)> on_script;  // called for each ExecuteScript

  Com<ICoreWebView2Environment> environment;
  Com<ICoreWebView2NavigationStartingEventHandler> navigation_starting, frame_navigation_starting;
  Com<ICoreWebView2NewWindowRequestedEventHandler> new_window;
  Com<ICoreWebView2PermissionRequestedEventHandler> permission;
  Com<ICoreWebView2DownloadStartingEventHandler> download;
  Com<ICoreWebView2ContextMenuRequestedEventHandler> context_menu;
  Com<ICoreWebView2WebResourceRequestedEventHandler> resource;
  Com<ICoreWebView2WebMessageReceivedEventHandler> message;
  Com<ICoreWebView2ContentLoadingEventHandler> content_loading;
  Com<ICoreWebView2NavigationCompletedEventHandler> navigation_completed;
  Com<ICoreWebView2ScriptDialogOpeningEventHandler> script_dialog;

  WebView2Runtime runtime();
};

// Runs `work` later on this thread's message loop.
void later(std::function<void()> work);

// What the page or the webview would raise; each returns what the host put into the args.
struct ServedResponse {
  bool answered = false;
  int status = 0;
  std::wstring reason, headers;
  std::string body;
};
ServedResponse request_resource(FakeWebView2& fake, const std::wstring& uri);
void post_message(FakeWebView2& fake, const std::wstring& source, const std::string& text, bool as_string = true);
bool navigation_cancelled(FakeWebView2& fake, const std::wstring& uri, bool frame = false);
bool new_window_handled(FakeWebView2& fake, const std::wstring& uri);
COREWEBVIEW2_PERMISSION_STATE permission_state(FakeWebView2& fake, COREWEBVIEW2_PERMISSION_KIND kind);
bool download_cancelled(FakeWebView2& fake);
// The names of the context menu's items left after the host's handler ran.
std::vector<std::wstring> context_menu_after(FakeWebView2& fake, const std::vector<std::wstring>& names);

}  // namespace velmora::testing
