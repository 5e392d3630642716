/*
 * Plays the WebView2 runtime inside the test process. The runtime handed out here leads from
 * environment to controller to web view, and these objects write the calls, settings, scripts and
 * event handlers they are given into one FakeWebView2, which therefore has to outlive them.
 * Completions are delivered through later(), so they arrive after the requesting call has returned
 * and need a message loop on the same thread. The functions at the end act as the browser: they
 * build an event's arguments, invoke the stored handler directly and report what it left in them,
 * so the handler must have been registered first.
 */
#include "fake_webview2.hpp"

#include <shlwapi.h>

#include <deque>

#include "webview2_stubs.hpp"

namespace velmora::testing {
using namespace velmora::host;
using namespace velmora::host::win;
namespace {

using namespace webview2_stubs;

// Work waiting for its timer, by timer id. A timer callback without a window gets no pointer of
// its own, so the id is the link back to the work. The map is shared by all fakes in the process
// and has no lock, so later() and the message loop belong on one thread.
std::map<UINT_PTR, std::function<void()>>& timers() {
  static std::map<UINT_PTR, std::function<void()>> all;
  return all;
}

void CALLBACK on_timer(HWND, UINT, UINT_PTR id, DWORD) {
  // Windows timers repeat until killed, and this work is to run once.
  KillTimer(nullptr, id);
  // Taken out of the map before it runs, so that the work may call later() itself, even if Windows
  // hands out the same id again. The node keeps the function alive during the call, and an id
  // without an entry does nothing.
  auto node = timers().extract(id);
  if (!node.empty()) node.mapped()();
}

// The caller of a WebView2 text getter frees the string it gets, so each call makes a new one
// instead of lending the buffer of the value.
HRESULT out_text(const std::wstring& value, LPWSTR* out) {
  *out = co_string(value);
  return S_OK;
}

// Stores the handler in its slot in the fake, where Navigate or one of the browser functions finds
// it. A slot holds one handler, so a second registration replaces the first. The token is 1 for
// whichever event it is and cannot tell registrations apart; the name goes into the call log,
// which keeps the order of registration visible to a test.
template <class Handler>
HRESULT keep(Com<Handler>& slot, Handler* handler, EventRegistrationToken* token, FakeWebView2& fake,
             const char* name) {
  slot = Com<Handler>::share(handler);
  if (token) token->value = 1;
  fake.calls.push_back(name);
  return S_OK;
}

class Settings final : public ICoreWebView2Settings6Stub {
 public:
  explicit Settings(FakeWebView2& fake) : f_(fake) {}
// Makes one setter that files the value under the property's own name: put_IsScriptEnabled(FALSE)
// stores 0 under "IsScriptEnabled". The name must match the interface's setter, or override fails
// to compile.
#define VELMORA_FAKE_SETTING(name)                            \
  HRESULT STDMETHODCALLTYPE put_##name(BOOL value) override { \
    f_.settings[#name] = value;                               \
    return S_OK;                                              \
  }
  VELMORA_FAKE_SETTING(IsScriptEnabled)
  VELMORA_FAKE_SETTING(IsWebMessageEnabled)
  VELMORA_FAKE_SETTING(AreDevToolsEnabled)
  VELMORA_FAKE_SETTING(IsStatusBarEnabled)
  VELMORA_FAKE_SETTING(IsZoomControlEnabled)
  VELMORA_FAKE_SETTING(AreHostObjectsAllowed)
  VELMORA_FAKE_SETTING(AreDefaultScriptDialogsEnabled)
  VELMORA_FAKE_SETTING(AreDefaultContextMenusEnabled)
  VELMORA_FAKE_SETTING(AreBrowserAcceleratorKeysEnabled)
  VELMORA_FAKE_SETTING(IsPinchZoomEnabled)
  VELMORA_FAKE_SETTING(IsSwipeNavigationEnabled)
#undef VELMORA_FAKE_SETTING

 private:
  FakeWebView2& f_;
};

class WebView final : public ICoreWebView2_11Stub {
 public:
  explicit WebView(FakeWebView2& fake) : f_(fake) {}

  // Each call makes a new object, but the values land in the fake, so settings made through
  // different objects end up in one map.
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    *out = new Settings(f_);
    return S_OK;
  }
  // Records the address and returns; the events follow from the message loop, content loading
  // before navigation completed, and a handler that is not registered is skipped.
  // NavigationStarting is not raised from here: a test asks about that one through
  // navigation_cancelled.
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    f_.calls.push_back("Navigate " + narrow(uri));
    // The captured self is there to keep this web view alive until the timer has fired, even if
    // the caller lets go of it before.
    later([this, self = Com<ICoreWebView2>::share(this)] {
      // The arguments are null here, so a content loading handler must not look into them.
      if (f_.content_loading) f_.content_loading->Invoke(this, nullptr);
      Com<ICoreWebView2NavigationCompletedEventArgs> completed(make_completed());
      if (f_.navigation_completed) f_.navigation_completed->Invoke(this, completed.get());
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) override {
    f_.calls.push_back("AddScriptToExecuteOnDocumentCreated");
    // Holds the latest script; a second call overwrites the first.
    f_.document_script = script;
    // The handler is shared into the closure because the caller may release its own reference as
    // soon as this call returns.
    later([done = Com<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>::share(done)] {
      done->Invoke(S_OK, L"script-1");
    });
    return S_OK;
  }
  // Notes the script with the calling thread, so that a test can check where it was run from. The
  // completion handler is ignored, so code that waits for a script's result would wait for good. A
  // test's on_script hook runs before this call returns and can answer as the page would.
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler*) override {
    f_.scripts.push_back({narrow(script), GetCurrentThreadId()});
    if (f_.on_script) f_.on_script(f_.scripts.back().script);
    return S_OK;
  }
  // The filter is recorded for the test to inspect; request_resource does not consult it and
  // reaches the handler for whatever address it is given.
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri,
                                                          COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    f_.calls.push_back("AddWebResourceRequestedFilter");
    f_.resource_filters.emplace_back(uri, context);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return keep(f_.navigation_starting, h, t, f_, "add_NavigationStarting");
  }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                        EventRegistrationToken* t) override {
    return keep(f_.frame_navigation_starting, h, t, f_, "add_FrameNavigationStarting");
  }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return keep(f_.new_window, h, t, f_, "add_NewWindowRequested");
  }
  HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler* h,
                                                    EventRegistrationToken* t) override {
    return keep(f_.permission, h, t, f_, "add_PermissionRequested");
  }
  HRESULT STDMETHODCALLTYPE add_DownloadStarting(ICoreWebView2DownloadStartingEventHandler* h,
                                                 EventRegistrationToken* t) override {
    return keep(f_.download, h, t, f_, "add_DownloadStarting");
  }
  HRESULT STDMETHODCALLTYPE add_ContextMenuRequested(ICoreWebView2ContextMenuRequestedEventHandler* h,
                                                     EventRegistrationToken* t) override {
    return keep(f_.context_menu, h, t, f_, "add_ContextMenuRequested");
  }
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* h,
                                                     EventRegistrationToken* t) override {
    return keep(f_.resource, h, t, f_, "add_WebResourceRequested");
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return keep(f_.message, h, t, f_, "add_WebMessageReceived");
  }
  HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler* h,
                                               EventRegistrationToken* t) override {
    return keep(f_.content_loading, h, t, f_, "add_ContentLoading");
  }
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* h,
                                                    EventRegistrationToken* t) override {
    return keep(f_.navigation_completed, h, t, f_, "add_NavigationCompleted");
  }
  HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(ICoreWebView2ScriptDialogOpeningEventHandler* h,
                                                    EventRegistrationToken* t) override {
    return keep(f_.script_dialog, h, t, f_, "add_ScriptDialogOpening");
  }

 private:
  // Defined further down, because the class it creates comes after this one.
  static ICoreWebView2NavigationCompletedEventArgs* make_completed();
  FakeWebView2& f_;
};

class NavigationCompleted final : public ICoreWebView2NavigationCompletedEventArgsStub {
 public:
  // Every navigation ends in success here; the fake has no way to report a failed one.
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* ok) override {
    *ok = TRUE;
    return S_OK;
  }
};

ICoreWebView2NavigationCompletedEventArgs* WebView::make_completed() { return new NavigationCompleted(); }

class Controller final : public ICoreWebView2ControllerStub {
 public:
  // The web view is made once with the controller, so repeated get_CoreWebView2 calls return the
  // same object.
  Controller(FakeWebView2& fake, HWND parent) : f_(fake), parent_(parent), webview_(new WebView(fake)) {}
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    f_.bounds = bounds;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) override {
    *bounds = f_.bounds;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) override {
    *parent = parent_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    // The caller receives a reference of its own to release; without this one its release would
    // take away the controller's.
    webview_->AddRef();
    *out = webview_.get();
    return S_OK;
  }
  // Sets the flag and nothing more: the web view and the stored handlers stay usable, so a test
  // can still raise events after the close.
  HRESULT STDMETHODCALLTYPE Close() override {
    f_.closed = true;
    return S_OK;
  }

 private:
  FakeWebView2& f_;
  HWND parent_;
  Com<ICoreWebView2> webview_;
};

// Keeps what the host answered in open fields, which request_resource reads directly instead of
// going through the interface's getters.
class Response final : public ICoreWebView2WebResourceResponseStub {
 public:
  Response(Com<IStream> body, int status, std::wstring reason, std::wstring headers)
      : body_(std::move(body)), status_(status), reason_(std::move(reason)), headers_(std::move(headers)) {}
  Com<IStream> body_;
  int status_;
  std::wstring reason_, headers_;
};

class Environment final : public ICoreWebView2EnvironmentStub {
 public:
  explicit Environment(FakeWebView2& fake) : f_(fake) {}
  HRESULT STDMETHODCALLTYPE
  CreateCoreWebView2Controller(HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override {
    f_.calls.push_back("CreateCoreWebView2Controller");
    // The closure holds a bare pointer to this environment, which stays valid because the fake
    // keeps the environment in a member of its own.
    later([this, parent, done = Com<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::share(done)] {
      // This reference ends with the closure, so the completion handler has to take its own if it
      // wants to keep the controller.
      Com<ICoreWebView2Controller> controller(new Controller(f_, parent));
      done->Invoke(S_OK, controller.get());
    });
    return S_OK;
  }
  // Reason and headers may be null and then count as empty, since a wstring cannot be built from a
  // null pointer.
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* body, int status, LPCWSTR reason, LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** out) override {
    *out = new Response(Com<IStream>::share(body), status, reason ? reason : L"", headers ? headers : L"");
    return S_OK;
  }

 private:
  FakeWebView2& f_;
};

class ResourceRequest final : public ICoreWebView2WebResourceRequestStub {
 public:
  explicit ResourceRequest(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return out_text(uri_, out); }

 private:
  std::wstring uri_;
};

// The response stays null until the handler puts one, which is how request_resource tells an
// unanswered request from an answered one.
class ResourceRequested final : public ICoreWebView2WebResourceRequestedEventArgsStub {
 public:
  explicit ResourceRequested(std::wstring uri) : request_(new ResourceRequest(std::move(uri))) {}
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    request_->AddRef();
    *out = request_.get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
    response_ = Com<ICoreWebView2WebResourceResponse>::share(response);
    return S_OK;
  }
  Com<ICoreWebView2WebResourceRequest> request_;
  Com<ICoreWebView2WebResourceResponse> response_;
};

// Carries one text for both getters, so a string message is not put in quotes for the JSON form.
// With as_string false the string getter fails, as for a page that posted an object.
class MessageReceived final : public ICoreWebView2WebMessageReceivedEventArgsStub {
 public:
  MessageReceived(std::wstring source, std::wstring text, bool as_string)
      : source_(std::move(source)), text_(std::move(text)), as_string_(as_string) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { return out_text(source_, out); }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override { return out_text(text_, out); }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
    *out = nullptr;
    return as_string_ ? out_text(text_, out) : E_INVALIDARG;  // what the runtime says of a non-string
  }

 private:
  std::wstring source_, text_;
  bool as_string_;
};

// Starts out as not cancelled, so a handler that does nothing lets the navigation pass.
class NavigationStarting final : public ICoreWebView2NavigationStartingEventArgsStub {
 public:
  explicit NavigationStarting(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return out_text(uri_, out); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancel_ = cancel;
    return S_OK;
  }
  std::wstring uri_;
  BOOL cancel_ = FALSE;
};

class NewWindow final : public ICoreWebView2NewWindowRequestedEventArgsStub {
 public:
  explicit NewWindow(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return out_text(uri_, out); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    handled_ = handled;
    return S_OK;
  }
  std::wstring uri_;
  BOOL handled_ = FALSE;
};

// The state starts as DEFAULT, so a test can tell a handler that left the question open from one
// that allowed or denied.
class Permission final : public ICoreWebView2PermissionRequestedEventArgsStub {
 public:
  explicit Permission(COREWEBVIEW2_PERMISSION_KIND kind) : kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* kind) override {
    *kind = kind_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE state) override {
    state_ = state;
    return S_OK;
  }
  COREWEBVIEW2_PERMISSION_KIND kind_;
  COREWEBVIEW2_PERMISSION_STATE state_ = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
};

class Download final : public ICoreWebView2DownloadStartingEventArgsStub {
 public:
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancel_ = cancel;
    return S_OK;
  }
  BOOL cancel_ = FALSE;
};

class MenuItem final : public ICoreWebView2ContextMenuItemStub {
 public:
  explicit MenuItem(std::wstring name) : name_(std::move(name)) {}
  HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* out) override { return out_text(name_, out); }
  std::wstring name_;
};

// Works on its own copy of the names, so removals do not reach the list the test passed in.
// Removing shifts the later items down: without item 0, {a, b, c} has b at index 0. Code that
// removes while it walks must go backwards or stay at the same index.
class MenuItems final : public ICoreWebView2ContextMenuItemCollectionStub {
 public:
  explicit MenuItems(const std::vector<std::wstring>& names) : names_(names) {}
  HRESULT STDMETHODCALLTYPE get_Count(UINT32* count) override {
    *count = static_cast<UINT32>(names_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetValueAtIndex(UINT32 i, ICoreWebView2ContextMenuItem** out) override {
    // The index is unsigned, so this one comparison covers every bad value, and an empty menu
    // refuses each index.
    if (i >= names_.size()) return E_INVALIDARG;
    *out = new MenuItem(names_[i]);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveValueAtIndex(UINT32 i) override {
    if (i >= names_.size()) return E_INVALIDARG;
    names_.erase(names_.begin() + i);
    return S_OK;
  }
  std::vector<std::wstring> names_;
};

class ContextMenu final : public ICoreWebView2ContextMenuRequestedEventArgsStub {
 public:
  explicit ContextMenu(MenuItems* items) : items_(items) {}
  HRESULT STDMETHODCALLTYPE get_MenuItems(ICoreWebView2ContextMenuItemCollection** out) override {
    items_->AddRef();
    *out = items_.get();
    return S_OK;
  }
  // Held by its concrete type, so that context_menu_after can read the names left over without the
  // interface.
  Com<MenuItems> items_;
};

// Reads the stream from its start to its end in pieces of up to 4096 bytes; a null stream gives an
// empty text, and a read error ends it with what has arrived so far.
std::string read_all(IStream* stream) {
  std::string out;
  if (!stream) return out;
  LARGE_INTEGER zero{};
  // Whoever filled the stream may have left its position at the end, where the first read would
  // deliver nothing.
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  char buffer[4096];
  ULONG got = 0;
  while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &got)) && got > 0) out.append(buffer, got);
  return out;
}

}  // namespace

// Runs the work once from this thread's message loop, after the current call has returned. Without
// a loop that dispatches messages it does not run at all.
void later(std::function<void()> work) {
  // With no window the id passed in is ignored and Windows picks a new one, so the returned id is
  // the key. Storing the work after the timer has started loses nothing, because the callback
  // comes from this same thread's message loop.
  const UINT_PTR id = SetTimer(nullptr, 0, 0, on_timer);
  timers()[id] = std::move(work);
}

// Both functions capture this fake by pointer, so it must stay where it is, and alive, for as long
// as the returned runtime is in use.
WebView2Runtime FakeWebView2::runtime() {
  WebView2Runtime runtime;
  runtime.available_version = [this](std::wstring& out) {
    // A failing version_result also empties the text, so a test can make the version lookup fail
    // without touching the version itself.
    out = SUCCEEDED(version_result) ? version : L"";
    return version_result;
  };
  runtime.create_environment = [this](ICoreWebView2EnvironmentOptions* options,
                                      ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
    calls.push_back("CreateCoreWebView2EnvironmentWithOptions");
    LPWSTR target = nullptr;
    // Options may be null or refuse the getter; target_version then keeps its earlier value.
    if (options && SUCCEEDED(options->get_TargetCompatibleBrowserVersion(&target))) {
      target_version = take_co_string(target);
    }
    later([this, done = Com<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::share(done)] {
      // Kept in the fake beyond the callback, since the environment's own delayed work points back
      // to it. A second creation replaces the first.
      environment = Com<ICoreWebView2Environment>(new Environment(*this));
      done->Invoke(S_OK, environment.get());
    });
    return S_OK;
  };
  return runtime;
}

// Asks the host for an address as the browser would and returns its answer. The handler is called
// directly, so the response has to be there when it returns; one put later is missed.
ServedResponse request_resource(FakeWebView2& fake, const std::wstring& uri) {
  Com<ResourceRequested> args(new ResourceRequested(uri));
  // The sender is null in this and the other functions below, so a handler must not use it.
  fake.resource->Invoke(nullptr, args.get());
  ServedResponse out;
  if (!args->response_) return out;
  // The cast holds for responses made by Environment::CreateWebResourceResponse, so the handler
  // must create its response through the fake's environment.
  auto* response = static_cast<Response*>(args->response_.get());
  out.answered = true;
  out.status = response->status_;
  out.reason = response->reason_;
  out.headers = response->headers_;
  out.body = read_all(response->body_.get());
  return out;
}

// Delivers a message as if the page at the source address had posted it. With as_string false the
// text stands for the JSON of some other value.
void post_message(FakeWebView2& fake, const std::wstring& source, const std::string& text, bool as_string) {
  Com<MessageReceived> args(new MessageReceived(source, wide(text), as_string));
  fake.message->Invoke(nullptr, args.get());
}

// The flag chooses between the handlers for a frame and for the main page, which are registered
// separately. A nonzero BOOL counts as cancelled.
bool navigation_cancelled(FakeWebView2& fake, const std::wstring& uri, bool frame) {
  Com<NavigationStarting> args(new NavigationStarting(uri));
  (frame ? fake.frame_navigation_starting : fake.navigation_starting)->Invoke(nullptr, args.get());
  return args->cancel_ != FALSE;
}

bool new_window_handled(FakeWebView2& fake, const std::wstring& uri) {
  Com<NewWindow> args(new NewWindow(uri));
  fake.new_window->Invoke(nullptr, args.get());
  return args->handled_ != FALSE;
}

// DEFAULT comes back when the handler did not decide.
COREWEBVIEW2_PERMISSION_STATE permission_state(FakeWebView2& fake, COREWEBVIEW2_PERMISSION_KIND kind) {
  Com<Permission> args(new Permission(kind));
  fake.permission->Invoke(nullptr, args.get());
  return args->state_;
}

bool download_cancelled(FakeWebView2& fake) {
  Com<Download> args(new Download());
  fake.download->Invoke(nullptr, args.get());
  return args->cancel_ != FALSE;
}

// Returns the item names that remain, in their old order, after the handler has had the menu. The
// arguments object lives until the end, so the list can still be read once the handler has
// returned.
std::vector<std::wstring> context_menu_after(FakeWebView2& fake, const std::vector<std::wstring>& names) {
  auto* items = new MenuItems(names);
  Com<ContextMenu> args(new ContextMenu(items));
  fake.context_menu->Invoke(nullptr, args.get());
  return args->items_->names_;
}

}  // namespace velmora::testing
