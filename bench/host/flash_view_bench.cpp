// A long flash as the user sees it: the fake tool prints 20,000 lines; the time from pressing
// Flash Device in the real app until the page shows the result, as a ratio to the same flash
// run through velmora-flash (same bundle, tool and port), alternately in the same run.
//
//   host_flash_view_bench <velmora-flash>           runs both kinds of child and prints the figures
//   host_flash_view_bench --app BUNDLE PORT         one app run: prints "flash_ms X"
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host/host.hpp"
#include "commands/dispatcher.hpp"
#include "app/run.hpp"
#include "support/bundles.hpp"
#include "support/fake_tool.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace velmora;
using namespace velmora::testing;
using Clock = std::chrono::steady_clock;

constexpr long kLines = 20000;
constexpr int kRounds = 3;

// Drops the bundle on the window, chooses the port once the page lists it, presses Flash Device
// and waits until the result banner is painted. Answers the milliseconds from the press to that
// frame.
constexpr const char* drive_script = R"JS(
  if (document.readyState !== "complete") await new Promise((resolve) => addEventListener("load", resolve, { once: true }));
  const byId = (id) => document.getElementById(id);
  const select = byId("port-select");
  while (![...select.options].some((o) => o.value === port)) await new Promise((resolve) => setTimeout(resolve, 20));
  select.value = port;
  select.dispatchEvent(new Event("change"));
  window.__VELMORA_IPC__.dispatch("velmora://drag-drop", { type: "drop", paths: [bundle] });
  while (byId("product-field").hidden) await new Promise((resolve) => setTimeout(resolve, 20));
  byId("log-output").closest("details").open = true;
  const banner = byId("result-banner");
  const shown = new Promise((resolve) => new MutationObserver(() => {
    if (banner.classList.contains("success") || banner.classList.contains("error")) resolve();
  }).observe(banner, { attributes: true, childList: true }));
  const start = performance.now();
  byId("flash-btn").click();
  await shown;
  await new Promise((resolve) => requestAnimationFrame(resolve));
  return { ms: performance.now() - start, result: banner.textContent,
           lines: byId("log-output").textContent.split("\n").length - 1 };
)JS";

[[noreturn]] void run_app(const std::string& bundle, const std::string& port) {
  RunParts parts{real_command_bodies(), &host::app_content_table(), {}, default_resource_roots(), {}};
  parts.on_page_loaded = [bundle, port](host::HostWindow& w) {
    // The page's real flows: only the two inputs are handed in.
    const std::string script = "const bundle = " + nlohmann::json(bundle).dump() +
                               ", port = " + nlohmann::json(port).dump() + ";\n" + drive_script;
    w.evaluate(script, [&w](std::expected<std::string, std::string> out) {
      if (!out) {
        std::fprintf(stderr, "page: %s\n", out.error().c_str());
        std::_Exit(3);
      }
      const auto got = nlohmann::json::parse(*out);
      std::printf("flash_ms %.1f lines %d result %s\n", got["ms"].get<double>(), got["lines"].get<int>(),
                  got["result"].get<std::string>().c_str());
      std::fflush(stdout);
      std::_Exit(0);
    });
  };
  run_with(std::move(parts));
  std::_Exit(4);
}

double app_round(const std::string& self, const std::string& bundle, const std::string& port) {
  const std::string command = "'" + self + "' --app '" + bundle + "' '" + port + "'";
  FILE* child = popen(command.c_str(), "r");
  double ms = -1;
  char line[512];
  while (child && std::fgets(line, sizeof line, child)) {
    int lines = 0;
    char result[256] = {};
    if (std::sscanf(line, "flash_ms %lf lines %d result %255[^\n]", &ms, &lines, result) >= 2 &&
        std::string(result) != "Flash complete.") {
      std::fprintf(stderr, "app flash did not complete: %s (%d lines)\n", result, lines);
      ms = -1;
    }
  }
  if (child) pclose(child);
  return ms;
}

double cli_round(const std::string& cli, const std::string& bundle, const std::string& port) {
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    execl(cli.c_str(), cli.c_str(), "flash", bundle.c_str(), "--port", port.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--app") run_app(argv[2], argv[3]);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <velmora-flash>\n", argv[0]);
    return 2;
  }
  const std::string self = std::filesystem::canonical("/proc/self/exe");
  const std::string cli = std::filesystem::canonical(argv[1]);
  TempDir tmp;
  // Both find the tool the same way: on PATH, from a folder that holds no other.
  const FakeTool tool(tmp / "bin", "esptool");
  tool.scenario("out Connecting....\\n\nprogress " + std::to_string(kLines - 2) +
                "\nout Hard resetting via RTS pin...\\n\n");
  ::setenv("PATH", ((tmp / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  std::filesystem::current_path(tmp.path());
  const std::string bundle = make_bundle(tmp.path(), manifest_json().dump(), {{"app.bin", std::string(4096, 'x')}});
  // A real terminal device as the port; only its other end is held here.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return 1;
  const std::string port = ptsname(master);
  // The app's port scan lists it; the page offers a flash only on a listed port.
  const std::filesystem::path ports = tmp / "ports.json";
  std::FILE* list = std::fopen(ports.c_str(), "w");
  if (list == nullptr) return 1;
  std::fprintf(list, "%s\n", dump_json(to_json(std::vector<SerialDeviceInfo>{{port, {}, "unknown", {}, {}}})).c_str());
  std::fclose(list);
  ::setenv("VELMORA_TEST_SERIAL_PORTS", ports.c_str(), 1);

  std::vector<double> app, base;
  app_round(self, bundle, port);  // warm-up: file caches, fonts
  for (int round = 0; round < kRounds; ++round) {
    base.push_back(cli_round(cli, bundle, port));
    app.push_back(app_round(self, bundle, port));
  }
  close(master);
  if (std::count(app.begin(), app.end(), -1.0) + std::count(base.begin(), base.end(), -1.0) > 0) {
    std::fprintf(stderr, "a run failed\n");
    return 1;
  }
  const double ours = median(app), cli_ms = median(base);
  std::printf(
      "flash of %ld tool lines until the result shows, median of %d: app %.0f ms, velmora-flash %.0f ms, "
      "ratio %.2f\n",
      kLines, kRounds, ours, cli_ms, ours / cli_ms);
  return 0;
}
