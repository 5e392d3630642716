// Start-up of the host: time from process start to the page's DOMContentLoaded, as a ratio to
// a minimal WebKitGTK window loading a one-line page, measured alternately in the same run;
// the idle resident memory of both; the stripped size of the app executable.
//
//   host_startup_bench <app executable>   runs both kinds of child and prints the figures
//   host_startup_bench --app|--minimal T0 one child: prints "dcl_ms X" and "rss_kb SELF ALL"
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "host/host.hpp"
#include "app/run.hpp"

namespace {

using namespace velmora;

// Steady clock readings have an origin shared by the processes of one machine on Linux, so a child
// can subtract a reading its parent took before starting it.
long long monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Answers 0 when the status file cannot be read or has no VmRSS line, so a process that ends
// during the scan adds nothing. The number starts after the six characters of "VmRSS:"; atol skips
// the blanks and stops at the unit.
long rss_kb(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// The process's own resident memory, and with its helper processes (the web and network
// processes) added.
std::pair<long, long> idle_rss() {
  const std::string self = std::to_string(getpid());
  long all = rss_kb(self);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (!std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
    std::string text;
    std::getline(std::ifstream(entry.path() / "stat"), text);
    // The second field of stat is the command name in parentheses and may itself hold blanks or
    // parentheses, so the fields are counted from the last one. For "812 (a b) c) S 790 ..." the
    // rest starts at "S 790", giving parent 790. An empty line, from a process already gone, has
    // none and is skipped.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state, parent;
    rest >> state >> parent;
    // Direct children only: a process counts when its parent field equals this process's id.
    if (parent == self) all += rss_kb(pid);
  }
  return {rss_kb(self), all};
}

constexpr const char* dcl_script = R"JS(
  // The load may be reported to the host before the document has reached DOMContentLoaded.
  if (document.readyState !== "complete") await new Promise((resolve) => addEventListener("load", resolve, { once: true }));
  const n = performance.getEntriesByType("navigation")[0];
  return [n ? n.domContentLoadedEventStart : -1, performance.now()];
)JS";

// Prints the figures of a loaded page, then quits after a second of idling.
void report(WebKitWebView* view, long long t0) {
  // The callbacks are plain C function pointers and cannot capture, so the start time travels in a
  // heap object that the callback takes over and frees.
  struct Ctx {
    long long t0;
  };
  webkit_web_view_call_async_javascript_function(
      view, dcl_script, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* v, GAsyncResult* result, gpointer data) {
        // Read before anything else, so that unpacking the answer does not count as start-up time.
        const long long now = monotonic_ns();
        std::unique_ptr<Ctx> ctx(static_cast<Ctx*>(data));
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(v), result, nullptr);
        // Leaves without printing a figure; the parent then has one sample too few and its final
        // count fails.
        if (!value) std::exit(3);
        JSCValue* dcl = jsc_value_object_get_property_at_index(value, 0);
        JSCValue* js_now = jsc_value_object_get_property_at_index(value, 1);
        // The page's clock has another origin than the host's, so only a difference is taken from
        // it. With 900 ms since t0 here, the event at 300 and the script's answer at 340, the
        // result is 900 - 40 = 860 ms.
        const double behind_ms = jsc_value_to_double(js_now) - jsc_value_to_double(dcl);
        std::printf("dcl_ms %.1f\n", static_cast<double>(now - ctx->t0) / 1e6 - behind_ms);
        std::fflush(stdout);
        g_object_unref(dcl);
        g_object_unref(js_now);
        g_object_unref(value);
        g_timeout_add(
            1000,
            [](gpointer) -> gboolean {
              const auto [self, all] = idle_rss();
              std::printf("rss_kb %ld %ld\n", self, all);
              std::fflush(stdout);
              // Ends the process from inside the main loop. _Exit does not flush stdio, and stdout
              // is a pipe under the parent, hence the explicit flush before it.
              std::_Exit(0);
            },
            nullptr);
      },
      new Ctx{t0});
}

void run_minimal(long long t0) {
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 980, 680);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Static so that the captureless handler below can read it.
  static long long start = t0;
  // Connected before the load starts, so the finished event cannot be missed.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer) {
                     if (e == WEBKIT_LOAD_FINISHED) report(v, start);
                   }),
                   nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_html(view, "<!doctype html><p>Velmora</p>", "about:blank");
  gtk_main();
}

void run_app(long long t0) {
  RunParts parts{real_command_bodies(), &host::app_content_table(), {}, default_resource_roots(), {}};
  // Uses the same report as the minimal window, so both figures are taken in the same way.
  parts.on_page_loaded = [t0](host::HostWindow& w) { report(static_cast<WebKitWebView*>(w.native_webview()), t0); };
  run_with(std::move(parts));
}

// Timings gather one per child, while the memory figures are overwritten and end up as those of
// the last child that printed them.
struct Figures {
  std::vector<double> dcl_ms;
  long rss_self = 0, rss_all = 0;
};

void run_child(const std::string& self, const char* mode, Figures& out) {
  // Taken before popen, so the launch of the shell and of the process is part of the figure.
  const long long t0 = monotonic_ns();
  const std::string command = "'" + self + "' " + mode + " " + std::to_string(t0);
  FILE* child = popen(command.c_str(), "r");
  char line[256];
  while (child && std::fgets(line, sizeof line, child)) {
    double ms = 0;
    long a = 0, b = 0;
    // Lines that match neither pattern are ignored, so other output of the child does no harm.
    if (std::sscanf(line, "dcl_ms %lf", &ms) == 1) out.dcl_ms.push_back(ms);
    if (std::sscanf(line, "rss_kb %ld %ld", &a, &b) == 2) out.rss_self = a, out.rss_all = b;
  }
  // Waits for the child to end, so that successive runs do not overlap.
  if (child) pclose(child);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // For seven samples this is index 3, the middle one; for an even number it is the upper of the
  // two middle ones.
  return v[v.size() / 2];
}

long stripped_size(const std::string& binary) {
  const std::string copy = (std::filesystem::temp_directory_path() / "velmora-stripped").string();
  // Strips into a temporary copy, leaving the measured executable as it was.
  if (std::system(("strip -o '" + copy + "' '" + binary + "'").c_str()) != 0) return -1;
  const auto size = static_cast<long>(std::filesystem::file_size(copy));
  std::filesystem::remove(copy);
  return size;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--minimal") run_minimal(std::atoll(argv[2]));
  if (argc == 3 && std::string(argv[1]) == "--app") run_app(std::atoll(argv[2]));
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <app executable>\n", argv[0]);
    return 2;
  }
  // Resolved here because the command runs through a shell, where /proc/self/exe would name the
  // shell.
  const std::string self = std::filesystem::canonical("/proc/self/exe");
  Figures minimal, app;
  run_child(self, "--minimal", minimal);  // warm-up: file caches, fonts
  minimal = {};
  for (int round = 0; round < 7; ++round) {
    run_child(self, "--minimal", minimal);
    run_child(self, "--app", app);
  }
  const double base = median(minimal.dcl_ms), ours = median(app.dcl_ms);
  std::printf("start to DOMContentLoaded, median of %zu: app %.0f ms, minimal window %.0f ms, ratio %.2f\n",
              app.dcl_ms.size(), ours, base, base > 0 ? ours / base : 0.0);
  const auto mib = [](long kb) { return static_cast<double>(kb) / 1024.0; };
  const auto ratio = [](long a, long b) { return b ? static_cast<double>(a) / static_cast<double>(b) : 0.0; };
  std::printf("idle RSS, UI process: app %.1f MiB, minimal %.1f MiB, ratio %.2f\n", mib(app.rss_self),
              mib(minimal.rss_self), ratio(app.rss_self, minimal.rss_self));
  std::printf("idle RSS, with web and network processes: app %.1f MiB, minimal %.1f MiB, ratio %.2f\n",
              mib(app.rss_all), mib(minimal.rss_all), ratio(app.rss_all, minimal.rss_all));
  std::printf("stripped executable %s: %.2f MiB\n", std::filesystem::path(argv[1]).filename().c_str(),
              static_cast<double>(stripped_size(argv[1])) / (1024.0 * 1024.0));
  // Succeeds only if every measured round of both kinds gave a timing.
  return app.dcl_ms.size() == 7 && minimal.dcl_ms.size() == 7 ? 0 : 1;
}
