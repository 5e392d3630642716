// The window and the webview: the page from the content table, only the app's own content,
// the link rule, file drops and the native dialogs.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "host/gtk/gtk_host.hpp"
#include "host_fixture.hpp"

namespace velmora::testing {
namespace {

using json = nlohmann::json;

TEST(Window, ShowsTheTestPageWithItsModuleAndStyleInTheMainWindow) {
  // A 16 by 16 icon with four bytes per pixel. Every fourth byte is the alpha value 0x80 and the
  // other three hold the pixel's index, i / 4, so no two pixels are alike: pixel 17, for example,
  // is 17, 17, 17, 0x80.
  std::vector<std::uint8_t> icon(16 * 16 * 4);
  for (std::size_t i = 0; i < icon.size(); ++i) icon[i] = static_cast<std::uint8_t>(i % 4 == 3 ? 0x80 : i / 4);
  PageRun run;
  run.icon_rgba = icon;
  json window;
  run.before = [&](host::HostWindow& w, std::function<void()> next) {
    auto* gtk_window = static_cast<GtkWindow*>(w.native_window());
    GdkPixbuf* shown = gtk_window_get_icon(gtk_window);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(shown), 16);
    EXPECT_EQ(gdk_pixbuf_get_height(shown), 16);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(shown));
    const guchar* pixels = gdk_pixbuf_read_pixels(shown);
    // Pixel 17 is the second in the second row, as a row has 16 pixels, so bytes 68 to 71 are
    // compared. A wrong row length would show here but not in the first row.
    EXPECT_EQ(std::vector<std::uint8_t>(pixels + 17 * 4, pixels + 18 * 4),
              std::vector<std::uint8_t>(icon.begin() + 17 * 4, icon.begin() + 18 * 4));
    int width = 0, height = 0;
    gtk_window_get_default_size(gtk_window, &width, &height);
    window = {{"title", gtk_window_get_title(gtk_window)},
              {"width", width},
              {"height", height},
              {"resizable", gtk_window_get_resizable(gtk_window) != 0},
              {"decorated", gtk_window_get_decorated(gtk_window) != 0}};
    next();
  };
  // An unknown path is answered with the page itself as text/html, not with an error. The 3px
  // margin shows that the stylesheet was applied, and moduleLoaded that the module ran.
  const json page = must_run(run, R"JS(
    const fallback = await fetch("/no/such/page");
    const script = await fetch("/assets/page.js");
    return { href: location.href, module: window.moduleLoaded === true,
             margin: getComputedStyle(document.body).marginTop,
             fallbackType: fallback.headers.get("content-type"), fallbackTitle: (await fallback.text()).includes("<title>Host test page</title>"),
             scriptType: script.headers.get("content-type") };
  )JS");
  EXPECT_EQ(window,
            json::parse(R"({"title":"Velmora Updater","width":980,"height":680,"resizable":true,"decorated":true})"));
  EXPECT_EQ(page, json::parse(R"({"href":"velmora://localhost/index.html","module":true,"margin":"3px",
      "fallbackType":"text/html","fallbackTitle":true,"scriptType":"text/javascript"})"));
}

TEST(Window, TheMainFrameStaysOnTheAppsOwnContent) {
  // Each address is assigned, then given a round trip and 50 ms in which a navigation could take
  // place, before location.href is read. The marker lives in the page's window object, so it would
  // be lost if the document were replaced.
  const json got = must_run({}, R"JS(
    window.marker = "still here";
    const tries = [];
    for (const address of ["https://example.com/", "file:///etc/hostname", "data:text/html,<p>x</p>",
                           "about:blank#elsewhere"]) {
      location.href = address;
      await barrier();
      await new Promise((resolve) => setTimeout(resolve, 50));
      tries.push(location.href);
    }
    const popup = window.open("https://example.com/", "_blank");
    return { marker: window.marker, tries, popup: popup === null };
  )JS");
  EXPECT_EQ(got["marker"], "still here");
  EXPECT_EQ(got["popup"], true);
  for (const auto& href : got["tries"]) EXPECT_EQ(href, "velmora://localhost/index.html");
}

TEST(Window, LinkRuleOpensBlankWebMailAndTelLinksWithTheSystemHandlerOnly) {
  PageRun run;
  std::vector<std::string> opened;
  // Takes the place of the system's link handler: it records the address and reports success, so
  // nothing is opened during the test.
  run.launcher = [&](const std::string& url) -> std::expected<void, std::string> {
    opened.push_back(url);
    return {};
  };
  // dispatchEvent runs the page's handlers before it returns, so defaultPrevented is already final
  // when click reads it. True means that the webview will not follow the link itself.
  const json prevented = must_run(run, R"JS(
    const click = (id, init = {}) => {
      const event = new MouseEvent("click", { bubbles: true, cancelable: true, button: 0, ...init });
      document.getElementById(id).dispatchEvent(event);
      return event.defaultPrevented;
    };
    const out = {
      blankHttps: click("blank-https"),
      altClick: click("blank-https", { altKey: true }),
      metaClick: click("blank-https", { metaKey: true }),
      middleButton: click("blank-https", { button: 1 }),
      sameWindow: click("same-https"),
      ctrlClick: click("same-https", { ctrlKey: true }),
      mail: click("blank-mailto"),
      telWithShift: click("tel", { shiftKey: true }),
      fileLink: click("blank-file"),
      ownScheme: click("blank-custom"),
      noAddress: click("no-href"),
      nested: click("nested"),
      cancelledByPage: click("cancelled"),
    };
    await barrier();  // every open_url call has been handled before this answer comes back
    return out;
  )JS");
  // Six clicks are prevented but only five addresses are opened: a link the page itself has
  // cancelled is left alone. The addresses come in the order of the clicks.
  EXPECT_EQ(opened,
            (std::vector<std::string>{"https://example.com/docs", "https://example.com/inline",
                                      "mailto:help@velmora.test", "tel:+15550100", "http://example.com/nested"}));
  EXPECT_EQ(prevented, json::parse(R"({"blankHttps":true,"altClick":false,"metaClick":false,"middleButton":false,
      "sameWindow":false,"ctrlClick":true,"mail":true,"telWithShift":true,"fileLink":false,"ownScheme":false,
      "noAddress":false,"nested":true,"cancelledByPage":true})"));
}

TEST(Window, AFileDropReachesThePageAsFourNotificationsWithAbsolutePaths) {
  PageRun run;
  // The listen call is awaited inside evaluate, and the drop is made in its callback, so the page
  // is listening before the first notification is sent.
  run.before = [](host::HostWindow& w, std::function<void()> next) {
    w.evaluate(R"JS(await window.__VELMORA_IPC__.call("plugin:event|listen", { event: "velmora://drag-drop" });
                   return true;)JS",
               [&w, next](auto) {
                 auto& drop = static_cast<host::detail::GtkHost&>(w).file_drop();
                 // Only file addresses become paths: the web address in the middle is left out,
                 // the others keep their order, and %20 becomes a space.
                 const std::vector<std::string> uris = {"file:///tmp/fw%20v2.ZIP", "https://example.com/x.zip",
                                                        "file:///home/u/notes.txt"};
                 // Two drags in a row: the first leaves the window, the second ends in a drop.
                 // Five calls give five notifications, and over and leave carry no paths.
                 drop.entered(uris);
                 drop.moved();
                 drop.left();
                 drop.entered(uris);
                 drop.dropped(uris);
                 next();
               });
  };
  const json got = must_run(run, R"JS(
    await barrier();
    return window.received.map((r) => ({ event: r.event, ...r.payload }));
  )JS");
  const json paths = json::parse(R"(["/tmp/fw v2.ZIP","/home/u/notes.txt"])");
  EXPECT_EQ(got, (json{{{"event", "velmora://drag-drop"}, {"type", "enter"}, {"paths", paths}},
                       {{"event", "velmora://drag-drop"}, {"type", "over"}},
                       {{"event", "velmora://drag-drop"}, {"type", "leave"}},
                       {{"event", "velmora://drag-drop"}, {"type", "enter"}, {"paths", paths}},
                       {{"event", "velmora://drag-drop"}, {"type", "drop"}, {"paths", paths}}}));
}

TEST(Window, AFileDraggedFromAnotherProgramIsReportedAndNeverOpensInThePage) {
  PageRun run;
  run.before = [](host::HostWindow& w, std::function<void()> next) {
    w.evaluate(R"JS(await window.__VELMORA_IPC__.call("plugin:event|listen", { event: "velmora://drag-drop" });
                   window.marker = "still here";
                   return true;)JS",
               [&w, next](auto) {
                 // The origin is in screen coordinates, so the added 400 and 300 name a point
                 // inside the 980 by 680 window for the other program to drop on.
                 int x = 0, y = 0;
                 gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(w.native_window())), &x, &y);
                 const std::string command = std::string("'") + HOST_DRAG_SOURCE + "' " + std::to_string(x + 400) +
                                             " " + std::to_string(y + 300) +
                                             " file:///tmp/fw%20v2.zip file:///tmp/notes.txt";
                 // Started without waiting, because this process's main loop has to keep running
                 // to receive the drag.
                 g_spawn_command_line_async(command.c_str(), nullptr);
                 next();
               });
  };
  // Waits up to 300 times 50 ms, which is 15 s, for the drop. The types are reduced to a set
  // because the number of over events depends on the pointer's motion, while every drop is kept so
  // that a second one would show.
  const json got = must_run(run, R"JS(
    for (let i = 0; i < 300 && !window.received.some((r) => r.payload.type === "drop"); ++i) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    await new Promise((resolve) => setTimeout(resolve, 300));  // nothing may follow the drop
    return { marker: window.marker, href: location.href, types: [...new Set(window.received.map((r) => r.payload.type))],
             enter: window.received.find((r) => r.payload.type === "enter")?.payload.paths,
             drop: window.received.filter((r) => r.payload.type === "drop").map((r) => r.payload.paths) };
  )JS");
  EXPECT_EQ(got, json::parse(R"({"marker":"still here","href":"velmora://localhost/index.html",
      "types":["enter","over","drop"],"enter":["/tmp/fw v2.zip","/tmp/notes.txt"],
      "drop":[["/tmp/fw v2.zip","/tmp/notes.txt"]]})"));
}

// The toplevel dialog the host opened, once it is there.
GtkWidget* find_dialog(GType type) {
  // Returns the last visible toplevel of the given type, or null when there is none yet. Only the
  // list is freed: the windows in it still belong to GTK.
  GList* toplevels = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* t = toplevels; t; t = t->next) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(t->data, type) && gtk_widget_get_visible(GTK_WIDGET(t->data))) {
      found = GTK_WIDGET(t->data);
    }
  }
  g_list_free(toplevels);
  return found;
}

// Answers each dialog the page opens with the next action, as a user would. An action returns
// false while it still waits for the dialog (it is then called again).
using DialogAction = std::function<bool(GtkWidget*)>;
// The polling goes on after this function has returned, so the state lives on the heap and the
// timer deletes it once the last action is done. Pass at least one action, as the next one is
// looked up before the count is compared.
void answer_dialogs(GType type, std::vector<DialogAction> actions) {
  struct State {
    GType type;
    std::vector<DialogAction> actions;
    std::size_t next = 0;
  };
  g_timeout_add(
      30,
      [](gpointer data) -> gboolean {
        auto* state = static_cast<State*>(data);
        GtkWidget* dialog = find_dialog(state->type);
        // At most one action is finished per tick, and one that returns false keeps its place for
        // the next tick.
        if (dialog && state->actions[state->next](dialog)) ++state->next;
        if (state->next < state->actions.size()) return G_SOURCE_CONTINUE;
        delete state;
        return G_SOURCE_REMOVE;
      },
      new State{type, std::move(actions)});
}

TEST(Window, OpenDialogOffersTheFirmwareFilterAndAnswersAPathOrNull) {
  const auto folder = std::filesystem::temp_directory_path() / ("velmora-dialog-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "firmware.zip") << "PK";
  const std::string chosen = (folder / "firmware.zip").string();
  json filter;
  PageRun run;
  bool selected = false;
  run.during = [&](host::HostWindow&) {
    answer_dialogs(GTK_TYPE_FILE_CHOOSER_DIALOG,
                   {[&](GtkWidget* dialog) {
                      auto* chooser = GTK_FILE_CHOOSER(dialog);
                      // This action runs over several ticks: the first reads the filter and sets
                      // the file, the later ones take this branch until the chooser reports that
                      // file. The name can still be null then, hence the check before comparing.
                      if (selected) {
                        // The chooser reads the folder in the background; accept once the file is selected.
                        gchar* name = gtk_file_chooser_get_filename(chooser);
                        const bool ready = name && chosen == name;
                        g_free(name);
                        if (ready) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
                        return ready;
                      }
                      GtkFileFilter* f = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(dialog));
                      auto matches = [f](const char* name) {
                        GtkFileFilterInfo info{GTK_FILE_FILTER_DISPLAY_NAME, nullptr, nullptr, name, nullptr};
                        return gtk_file_filter_filter(f, &info) != 0;
                      };
                      filter = {{"name", f ? gtk_file_filter_get_name(f) : ""},
                                {"multiple", gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dialog)) != 0},
                                {"zip", matches("fw.zip")},
                                {"ZIP", matches("FW.ZIP")},
                                {"bin", matches("fw.bin")}};
                      gtk_file_chooser_set_filename(chooser, chosen.c_str());
                      selected = true;
                      return false;
                    },
                    [](GtkWidget* dialog) {
                      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
                      return true;
                    }});
  };
  const json got = must_run(run, R"JS(
    const options = { multiple: false, directory: false, filters: [{ name: "Firmware", extensions: ["zip"] }] };
    return [await ipc.call("plugin:dialog|open", options), await ipc.call("plugin:dialog|open", options)];
  )JS");
  // The page asked for zip only, and FW.ZIP passes as well, so the match ignores case. The second
  // dialog was cancelled, which reaches the page as null.
  EXPECT_EQ(filter, json::parse(R"({"name":"Firmware","multiple":false,"zip":true,"ZIP":true,"bin":false})"));
  EXPECT_EQ(got, (json{chosen, nullptr}));
  std::filesystem::remove_all(folder);
}

TEST(Window, PageAlertAndConfirmUseNativeMessageBoxes) {
  std::vector<std::string> texts;
  PageRun run;
  // Builds an action that notes the dialog's text and gives one fixed response. response is
  // captured by value, because the parameter is gone by the time the timer calls the action.
  auto respond = [&](int response) {
    return [&texts, response](GtkWidget* dialog) {
      gchar* text = nullptr;
      g_object_get(dialog, "text", &text, nullptr);
      texts.emplace_back(text ? text : "");
      g_free(text);
      gtk_dialog_response(GTK_DIALOG(dialog), response);
      return true;
    };
  };
  run.during = [&](host::HostWindow&) {
    // One response per dialog in the order the script opens them: the alert, two confirms and the
    // question. alert and confirm hold the script until they are answered, so the dialogs do not
    // overlap.
    answer_dialogs(GTK_TYPE_MESSAGE_DIALOG, {respond(GTK_RESPONSE_OK), respond(GTK_RESPONSE_OK),
                                             respond(GTK_RESPONSE_CANCEL), respond(GTK_RESPONSE_YES)});
  };
  const json got = must_run(run, R"JS(
    alert("Bundle checked.");
    const yes = confirm("Erase all?");
    const no = confirm("Really?");
    const asked = await ipc.call("plugin:dialog|ask", { message: "Flash now?", title: "Velmora Updater" });
    return [yes, no, asked];
  )JS");
  // The alert has no result, so three values answer four dialogs: OK gives true, Cancel false and
  // Yes true.
  EXPECT_EQ(got, json::parse("[true,false,true]"));
  EXPECT_EQ(texts, (std::vector<std::string>{"Bundle checked.", "Erase all?", "Really?", "Flash now?"}));
}

}  // namespace
}  // namespace velmora::testing
