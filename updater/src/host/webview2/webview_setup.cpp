// What the host sets up on the webview once it exists: settings, lock-down, the content
// server, the bridge, the load events and the page's scripts.
#include <nlohmann/json.hpp>

#include "host/context_menu.hpp"
#include "host/webview2/content_server.hpp"
#include "host/webview2/webview_host.hpp"

namespace velmora::host::win {
namespace {

using json = nlohmann::json;

// Takes over a string the runtime allocated: copies it and frees the original, so the pointer must
// not be used afterwards. Null is accepted, which covers a getter that failed and left its
// variable untouched.
std::wstring take_wide(LPWSTR text) {
  std::wstring out = text ? text : L"";
  if (text) CoTaskMemFree(text);
  return out;
}

// Trims the runtime's own context menu to the items that keep_context_menu_item() accepts. When
// the list cannot be read, the menu stays as it is.
HRESULT keep_editing_items(ICoreWebView2ContextMenuRequestedEventArgs* args) {
  Com<ICoreWebView2ContextMenuItemCollection> items;
  if (FAILED(args->get_MenuItems(items.put())) || !items) return S_OK;
  UINT32 count = 0;
  items->get_Count(&count);
  // Runs from the last item to the first because a removal shifts the later ones down: with 3
  // items, i takes 2, 1 and 0, and removing item 1 only moves one that was already checked. A
  // count of 0 runs no round.
  for (UINT32 i = count; i-- > 0;) {
    Com<ICoreWebView2ContextMenuItem> item;
    if (FAILED(items->GetValueAtIndex(i, item.put())) || !item) continue;
    LPWSTR name = nullptr;
    // This is the item's unlocalised name, not its label, so the filter works in any display
    // language.
    item->get_Name(&name);
    if (!keep_context_menu_item(narrow(take_wide(name)))) items->RemoveValueAtIndex(i);
  }
  return S_OK;
}

NavigationKind kind_of(ICoreWebView2NavigationStartingEventArgs* args) {
  // This default stays when the interface is absent or the getter fails, and it maps to
  // NavigationKind::other below.
  COREWEBVIEW2_NAVIGATION_KIND kind = COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT;
  // Runtimes older than the third version of the arguments do not tell.
  if (auto a3 = Com<ICoreWebView2NavigationStartingEventArgs>::share(args).as<ICoreWebView2NavigationStartingEventArgs3>(
          IID_ICoreWebView2NavigationStartingEventArgs3)) {
    a3->get_NavigationKind(&kind);
  }
  if (kind == COREWEBVIEW2_NAVIGATION_KIND_RELOAD) return NavigationKind::reload;
  if (kind == COREWEBVIEW2_NAVIGATION_KIND_BACK_OR_FORWARD) return NavigationKind::back_forward;
  return NavigationKind::other;
}

// What Runtime.evaluate answered: the JSON of the value, or the exception's text.
std::expected<std::string, std::string> evaluation_result(HRESULT result, LPCWSTR answer) {
  if (FAILED(result)) return std::unexpected(hresult_text(result));
  // The last argument turns exceptions off: malformed JSON gives a discarded value, which is not
  // an object and so fails the next test.
  const json reply = json::parse(narrow(answer ? answer : L""), nullptr, false);
  if (!reply.is_object()) return std::unexpected("unreadable answer");
  // A script that throws, or whose promise rejects, still counts as a successful protocol call;
  // this member is what tells the two apart.
  if (const auto details = reply.find("exceptionDetails"); details != reply.end()) {
    return std::unexpected(details->value("text", std::string("script failed")));
  }
  // A body that returns 42 is answered with a result object whose value is 42, and "42" comes out.
  // A body that returns nothing has no value member, so the default gives "null".
  return reply.value("result", json::object()).value("value", json()).dump();
}

}  // namespace

void WebViewHost::configure_settings() {
  Com<ICoreWebView2Settings> settings;
  if (FAILED(webview_->get_Settings(settings.put())) || !settings) return;
  // Both of these have to stay on: the bridge is an injected script, and the page's calls arrive
  // as web messages.
  settings->put_IsScriptEnabled(TRUE);
  settings->put_IsWebMessageEnabled(TRUE);
  // This keeps the user from opening the DevTools window; evaluate() can still use the protocol.
  settings->put_AreDevToolsEnabled(FALSE);
  settings->put_IsStatusBarEnabled(FALSE);
  settings->put_IsZoomControlEnabled(FALSE);
  settings->put_AreHostObjectsAllowed(FALSE);
  // Older runtimes lack the later settings; the page still works there, with less locked down.
  if (auto s3 = settings.as<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3)) {
    s3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
  }
  if (auto s5 = settings.as<ICoreWebView2Settings5>(IID_ICoreWebView2Settings5)) s5->put_IsPinchZoomEnabled(FALSE);
  if (auto s6 = settings.as<ICoreWebView2Settings6>(IID_ICoreWebView2Settings6)) {
    s6->put_IsSwipeNavigationEnabled(FALSE);
  }
}

// Only the app's own content: other origins are never shown, no other window opens, no web
// permission is granted, nothing is downloaded.
void WebViewHost::add_lockdown() {
  // The add calls need a place to write their token. Nothing here removes a handler, so each
  // registration may overwrite the last one.
  EventRegistrationToken token{};
  auto navigation = make_handler<ICoreWebView2NavigationStartingEventHandler>(
      IID_ICoreWebView2NavigationStartingEventHandler,
      [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        LPWSTR raw = nullptr;
        args->get_Uri(&raw);
        const std::string uri = narrow(take_wide(raw));
        // The decision is made by may_navigate() in the shared host code; a navigation that is not
        // cancelled here goes ahead.
        if (!may_navigate({uri, kind_of(args)})) args->put_Cancel(TRUE);
        return S_OK;
      });
  webview_->add_NavigationStarting(navigation.get(), &token);
  // Frames raise an event of their own, so the same handler is registered twice to hold them to
  // the same check.
  webview_->add_FrameNavigationStarting(navigation.get(), &token);
  // Marked as handled without supplying a window, so window.open() and links that ask for a new
  // window open nothing.
  webview_->add_NewWindowRequested(
      make_handler<ICoreWebView2NewWindowRequestedEventHandler>(
          IID_ICoreWebView2NewWindowRequestedEventHandler,
          [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) { return args->put_Handled(TRUE); })
          .get(),
      &token);
  // The state is set explicitly because the default one lets the runtime ask the user.
  webview_->add_PermissionRequested(make_handler<ICoreWebView2PermissionRequestedEventHandler>(
                                        IID_ICoreWebView2PermissionRequestedEventHandler,
                                        [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
                                          return args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
                                        })
                                        .get(),
                                    &token);
  // Downloads and the context menu came with later interfaces. On a runtime without them the query
  // gives nothing and the block is skipped.
  if (auto w4 = webview_.as<ICoreWebView2_4>(IID_ICoreWebView2_4)) {
    w4->add_DownloadStarting(
        make_handler<ICoreWebView2DownloadStartingEventHandler>(
            IID_ICoreWebView2DownloadStartingEventHandler,
            [](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) { return args->put_Cancel(TRUE); })
            .get(),
        &token);
  }
  if (auto w11 = webview_.as<ICoreWebView2_11>(IID_ICoreWebView2_11)) {
    w11->add_ContextMenuRequested(make_handler<ICoreWebView2ContextMenuRequestedEventHandler>(
                                      IID_ICoreWebView2ContextMenuRequestedEventHandler,
                                      [](ICoreWebView2*, ICoreWebView2ContextMenuRequestedEventArgs* args) {
                                        return keep_editing_items(args);
                                      })
                                      .get(),
                                  &token);
  }
}

void WebViewHost::add_content_server() {
  const std::wstring filter = std::wstring(app_origin) + L"/*";
  // The event is raised only for addresses that match a filter, so without this call no request
  // would reach the handler. The star also matches further slashes, and the context covers
  // documents, scripts, images and fetches alike.
  webview_->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  EventRegistrationToken token{};
  // The content pointer is dereferenced on each request, so the table has to be set before the
  // page loads and must outlive the webview.
  webview_->add_WebResourceRequested(make_handler<ICoreWebView2WebResourceRequestedEventHandler>(
                                         IID_ICoreWebView2WebResourceRequestedEventHandler,
                                         [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                                           return answer_request(*context().content, environment_.get(), args);
                                         })
                                         .get(),
                                     &token);
}

void WebViewHost::add_bridge() {
  EventRegistrationToken token{};
  webview_->add_WebMessageReceived(
      make_handler<ICoreWebView2WebMessageReceivedEventHandler>(
          IID_ICoreWebView2WebMessageReceivedEventHandler,
          [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            LPWSTR raw_source = nullptr;
            args->get_Source(&raw_source);
            LPWSTR text = nullptr;
            if (FAILED(args->TryGetWebMessageAsString(&text)) || !text) {
              // take_wide() is not reached on this path, so the source is freed by hand;
              // CoTaskMemFree accepts null.
              CoTaskMemFree(raw_source);
              return S_OK;  // not a string: not ours
            }
            // Handled outside the webview's callback: a call may open a modal dialog.
            queue_->post([this, source = narrow(take_wide(raw_source)), message = narrow(take_wide(text))] {
              message_from_page(message, source);
            });
            return S_OK;
          })
          .get(),
      &token);
}

void WebViewHost::add_load_events() {
  EventRegistrationToken token{};
  // ContentLoading comes before any script of the new document, the injected bridge included, so
  // page_committed() runs before that page can send its first message. Moves within the same
  // document do not raise it.
  webview_->add_ContentLoading(make_handler<ICoreWebView2ContentLoadingEventHandler>(
                                   IID_ICoreWebView2ContentLoadingEventHandler,
                                   [this](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) {
                                     page_committed();  // a new document listens afresh
                                     return S_OK;
                                   })
                                   .get(),
                               &token);
  webview_->add_NavigationCompleted(make_handler<ICoreWebView2NavigationCompletedEventHandler>(
                                        IID_ICoreWebView2NavigationCompletedEventHandler,
                                        [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
                                          // A failed or cancelled navigation completes too.
                                          // Starting from FALSE makes a failed getter count as a
                                          // failure, and then page_loaded() is not called. A
                                          // reload that succeeds calls it again.
                                          BOOL ok = FALSE;
                                          args->get_IsSuccess(&ok);
                                          // The hook runs outside the webview's callback.
                                          if (ok) queue_->post([this] { page_loaded(); });
                                          return S_OK;
                                        })
                                        .get(),
                                    &token);
}

// The bridge goes in before the first navigation, and only into the top frame of our own page.
void WebViewHost::add_scripts() {
  // The runtime runs this script in each new document, frames included, so the check has to be
  // part of the script. Dumping the origin as JSON gives a quoted, escaped JavaScript string.
  const std::string script =
      "if (window === window.top && window.location.origin === " + json(narrow(app_origin)).dump() + ") {\n" +
      page_script() + "\n}\n";
  // Navigation waits for this answer because the script only applies to documents created after it
  // was registered; an earlier start could load the page without its bridge.
  auto done = make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
      IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, [this](HRESULT result, LPCWSTR) {
        // The window may have gone while the answer was pending; on_destroyed() has then emptied
        // webview_.
        if (!webview_) return S_OK;
        if (FAILED(result)) {
          fail("cannot install the page's bridge: " + hresult_text(result));
          return S_OK;
        }
        const std::wstring start = std::wstring(app_origin) + L"/index.html";
        if (const HRESULT hr = webview_->Navigate(start.c_str()); FAILED(hr)) {
          fail("cannot load the page: " + hresult_text(hr));
        }
        return S_OK;
      });
  // A call refused at once is reported here, a failure that comes later by the handler above.
  if (const HRESULT hr = webview_->AddScriptToExecuteOnDocumentCreated(wide(script).c_str(), done.get()); FAILED(hr)) {
    fail("cannot install the page's bridge: " + hresult_text(hr));
  }
}

// The null handler drops the result and any script error, and without a webview the script is
// discarded silently. evaluate() is the call that gives an answer.
void WebViewHost::run_script(const std::string& script) {
  if (webview_) webview_->ExecuteScript(wide(script).c_str(), nullptr);
}

// Through the DevTools protocol, which, unlike ExecuteScript, awaits the body's promise.
void WebViewHost::evaluate(std::string body, std::function<void(std::expected<std::string, std::string>)> done) {
  if (!webview_) return done(std::unexpected("the webview is not ready"));
  // The body becomes the inside of an async function, so it may use await and has to return its
  // value: "return 1 + 1;" gives 2. The line breaks keep a comment at the body's end from
  // swallowing the closing brackets. returnByValue asks for the value itself instead of a
  // reference to an object in the page.
  const json params = {
      {"expression", "(async () => {\n" + body + "\n})()"}, {"awaitPromise", true}, {"returnByValue", true}};
  // Captures done by copy, because the failure path below still needs it, and not `this`, so a
  // late answer does not touch the host.
  auto handler = make_handler<ICoreWebView2CallDevToolsProtocolMethodCompletedHandler>(
      IID_ICoreWebView2CallDevToolsProtocolMethodCompletedHandler, [done](HRESULT result, LPCWSTR answer) {
        done(evaluation_result(result, answer));
        return S_OK;
      });
  const HRESULT hr =
      webview_->CallDevToolsProtocolMethod(L"Runtime.evaluate", wide(params.dump()).c_str(), handler.get());
  if (FAILED(hr)) done(std::unexpected(hresult_text(hr)));
}

}  // namespace velmora::host::win
