// The test build of the app: the test pages and test command bodies on the real start-up path.
//   host_test_app                          runs until the window is closed
//   host_test_app close-during-flash FILE  starts a flash whose body runs `sleep 30` as a child,
//                                          writes the child's pid to FILE, and closes the window
//                                          as soon as the pid is there
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <glib.h>

#include "host_fixture.hpp"
#include "app/run.hpp"

extern char** environ;

namespace {

using namespace velmora;

std::expected<FlashOutcome, FlashError> sleeping_flash(const std::string& pid_file) {
  pid_t child = 0;
  char sleep_name[] = "sleep";
  char seconds[] = "30";
  char* argv[] = {sleep_name, seconds, nullptr};
  if (posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ) != 0) {
    return std::unexpected(FlashError{"flash_spawn_failed", "cannot start sleep", {}});
  }
  std::ofstream(pid_file + ".tmp") << child;
  std::rename((pid_file + ".tmp").c_str(), pid_file.c_str());
  int status = 0;
  waitpid(child, &status, 0);  // blocks like a real run waiting for its tool
  return FlashOutcome{true, "Flash complete."};
}

void close_during_flash(host::HostWindow& window, std::string pid_file) {
  window.evaluate(
      R"JS(window.__VELMORA_IPC__.call("flash_device", {port: "/dev/ttyUSB0", productId: "velmora-one",
           firmwarePath: "/tmp/fw.zip", factoryRestore: false}); return true;)JS",
      [](auto) {});
  struct Poll {
    host::HostWindow* window;
    std::string pid_file;
  };
  g_timeout_add(
      20,
      [](gpointer data) -> gboolean {
        auto* poll = static_cast<Poll*>(data);
        if (!g_file_test(poll->pid_file.c_str(), G_FILE_TEST_EXISTS)) return G_SOURCE_CONTINUE;
        poll->window->close();
        delete poll;
        return G_SOURCE_REMOVE;
      },
      new Poll{&window, std::move(pid_file)});
}

}  // namespace

int main(int argc, char** argv) {
  RunParts parts{velmora::testing::test_bodies(), &host::test_content_table(), {}, {{}, "/project"}, {}};
  if (argc == 3 && std::string(argv[1]) == "close-during-flash") {
    const std::string pid_file = argv[2];
    parts.bodies.run_flash = [pid_file](const ResourceRoots&, EventSink&, const FlashRequest&) {
      return sleeping_flash(pid_file);
    };
    parts.on_page_loaded = [pid_file](host::HostWindow& window) { close_during_flash(window, pid_file); };
  }
  run_with(std::move(parts));
  std::fflush(nullptr);
  std::quick_exit(EXIT_SUCCESS);  // as the app's own entry does
}
