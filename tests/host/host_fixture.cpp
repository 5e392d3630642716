/*
 * Runs the real host for one page script at a time, with canned command bodies and a port watch
 * fed through a pipe. run_page builds the parts, waits for the page to load, evaluates the helpers
 * plus the script, and closes the window when the script answers, which ends run_host. The
 * callbacks write to run_page's locals by reference, which works because it stays inside run_host
 * meanwhile. A timeout ends the run of a page that never answers.
 */
#include "host_fixture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "host/gtk/port_watch.hpp"

namespace velmora::testing {

CommandBodies test_bodies(int events) {
  CommandBodies bodies;
  bodies.list_products = [](const ResourceRoots&) -> std::expected<std::vector<ProductSummary>, FlashError> {
    return std::vector<ProductSummary>{{"velmora-one", "Velmora One"}};
  };
  bodies.list_serial_devices = []() -> std::expected<std::vector<SerialDeviceInfo>, FlashError> { return {}; };
  bodies.inspect_firmware_bundle = [](std::string_view path) -> std::expected<FirmwareBundleInfo, FlashError> {
    if (path.ends_with(".zip")) return FirmwareBundleInfo{"velmora-one", "esp32s3", "Velmora One"};
    return std::unexpected(FlashError{"bundle_missing", "Firmware bundle not found.", {}});
  };
  bodies.run_flash = [events](const ResourceRoots&, EventSink& sink,
                              const FlashRequest& request, const std::atomic<bool>&) -> std::expected<FlashOutcome, FlashError> {
    // The percentage is whole-number division before the cast: 3 events give 33, 66 and 100. With
    // 0 events the loop never starts, so nothing is divided by zero.
    for (int i = 1; i <= events; ++i) {
      sink.emit({"info", request.port + " line " + std::to_string(i), std::string("writing firmware"),
                 static_cast<float>(i * 100 / events), std::string("image")});
    }
    return FlashOutcome{true, "Flash complete."};
  };
  bodies.find_portless_adapters = []() -> std::expected<std::vector<PortlessAdapter>, FlashError> { return {}; };
  return bodies;
}

namespace {

class PipeNotices final : public DeviceNotices {
 public:
  explicit PipeNotices(int fd) : fd_(fd) {}
  ~PipeNotices() override { ::close(fd_); }
  PipeNotices(const PipeNotices&) = delete;
  PipeNotices& operator=(const PipeNotices&) = delete;
  int descriptor() const override { return fd_; }
  bool take() override {
    bool changed = false;
    char bytes[64];
    // Reads until the pipe is empty, when the non-blocking descriptor gives -1; a blocking one
    // would hang here. One '+' in any chunk is enough, and the bytes after it are still drained.
    for (ssize_t n; (n = ::read(fd_, bytes, sizeof bytes)) > 0;)
      changed = changed || std::string_view(bytes, static_cast<std::size_t>(n)).find('+') != std::string_view::npos;
    return changed;
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<host::Plugin> fed_port_watch(int& feed, host::detail::PortWatchTiming timing) {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  feed = fds[1];
  // The shared_ptr around the move-only unique_ptr keeps the lambda copyable, as a std::function
  // requires. The notices can be handed out once: a second start would get null.
  auto notices = std::make_shared<std::unique_ptr<DeviceNotices>>(std::make_unique<PipeNotices>(fds[0]));
  return host::detail::make_port_watch_plugin(
      [notices]() -> std::expected<std::unique_ptr<DeviceNotices>, std::string> { return std::move(*notices); },
      timing);
}

void every_30ms(std::function<bool()> step) {
  // The function is moved to the heap because the timer outlives this call; GLib calls the last
  // lambda to delete it when the source is removed.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 30,
      [](gpointer data) -> gboolean {
        return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
      },
      new std::function<bool()>(std::move(step)),
      [](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
}

std::expected<nlohmann::json, std::string> run_page(PageRun run, const std::string& script) {
  std::expected<nlohmann::json, std::string> result = std::unexpected(std::string("the page never loaded"));
  const std::string body = std::string(page_helpers) + script;
  RunParts parts{std::move(run.bodies), run.content, run.icon_rgba, std::move(run.roots), {}, run.launcher};
  int unused_feed = -1;
  // The default feed's write end stays open until the host has returned, since closing it sooner
  // would put the read end at end-of-file.
  parts.port_watch = run.port_watch ? run.port_watch() : fed_port_watch(unused_feed);
  parts.on_page_loaded = [&](host::HostWindow& window) {
    auto evaluate = [&] {
      window.evaluate(body, [&](std::expected<std::string, std::string> out) {
        if (out)
          result = nlohmann::json::parse(*out, nullptr, false);
        else
          result = std::unexpected(out.error());
        window.close();
      });
      if (run.during) run.during(window);
    };
    // The load may be reported before the page's module has run; the tests start after it.
    window.evaluate(page_ready, [&, evaluate](auto) {
      if (run.before)
        run.before(window, evaluate);
      else
        evaluate();
    });
  };
  // A page that never answers fails the test instead of hanging it.
  bool timed_out = false;
  const guint guard = g_timeout_add_seconds(
      30,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      &timed_out);
  auto ran = run_host(std::move(parts));
  if (unused_feed >= 0) ::close(unused_feed);
  // A timeout that fired has already removed its own source, and GLib complains when an id that is
  // gone is removed again.
  if (!timed_out) g_source_remove(guard);
  if (!ran) return std::unexpected(ran.error());
  return result;
}

nlohmann::json must_run(PageRun run, const std::string& script) {
  auto result = run_page(std::move(run), script);
  // The streamed part is evaluated only when the check fails, so error() is not called on a result
  // that holds a value.
  EXPECT_TRUE(result) << result.error();
  return result ? *result : nlohmann::json();
}

GtkDialog* shown_question() {
  GList* toplevels = gtk_window_list_toplevels();
  GtkDialog* found = nullptr;
  for (GList* t = toplevels; t; t = t->next)
    if (GTK_IS_MESSAGE_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data))) found = GTK_DIALOG(t->data);
  g_list_free(toplevels);
  return found;
}

}  // namespace velmora::testing
