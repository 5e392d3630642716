// The test build of the app: the test pages and test command bodies on the real start-up path.
//   host_test_app                          runs until the window is closed
//   host_test_app close-during-flash FILE  starts a flash whose body runs `sleep 30` as a child,
//                                          writes the child's pid to FILE, closes the window as
//                                          soon as the pid is there and answers the question
//                                          that follows with "Close anyway"
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtk/gtk.h>

#include "app/run.hpp"
#include "host_fixture.hpp"
#include "platform/process.hpp"

namespace {

using namespace velmora;

// Like a real run, the child is started and stopped through the system's launcher; it writes
// its own pid, then becomes `sleep 30`.
std::expected<FlashOutcome, FlashError> sleeping_flash(const std::string& pid_file) {
  auto child = system_process_launcher().spawn(
      "sh", {"-c", R"(echo $$ > "$0.tmp" && mv "$0.tmp" "$0" && exec sleep 30)", pid_file});
  if (!child) return std::unexpected(FlashError{"flash_spawn_failed", "cannot start sleep", {}});
  (*child)->wait();  // blocks like a real run waiting for its tool
  return FlashOutcome{true, "Flash complete."};
}

void close_during_flash(host::HostWindow& window, std::string pid_file) {
  window.evaluate(
      R"JS(window.__VELMORA_IPC__.call("flash_device", {port: "/dev/ttyUSB0", productId: "velmora-one",
           firmwarePath: "/tmp/fw.zip", factoryRestore: false}); return true;)JS",
      [](auto) {});
  velmora::testing::every_30ms([&window, pid_file, closed = false]() mutable {
    if (!closed) {
      if (g_file_test(pid_file.c_str(), G_FILE_TEST_EXISTS)) {
        window.close();
        closed = true;
      }
      return false;
    }
    GtkDialog* question = testing::shown_question();
    if (question) gtk_dialog_response(question, GTK_RESPONSE_ACCEPT);
    return question != nullptr;
  });
}

}  // namespace

int main(int argc, char** argv) {
  RunParts parts{velmora::testing::test_bodies(), &host::test_content_table(), {}, {{}, "/project"}, {}};
  if (argc == 3 && std::string(argv[1]) == "close-during-flash") {
    const std::string pid_file = argv[2];
    parts.bodies.run_flash = [pid_file](const ResourceRoots&, EventSink&, const FlashRequest&,
                                        const std::atomic<bool>&) { return sleeping_flash(pid_file); };
    parts.on_page_loaded = [pid_file](host::HostWindow& window) { close_during_flash(window, pid_file); };
  }
  run_with(std::move(parts));
  std::fflush(nullptr);
  std::quick_exit(EXIT_SUCCESS);  // as the app's own entry does
}
