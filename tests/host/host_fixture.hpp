#pragma once
// Runs the real host with the test pages and drives the page from the test.

#include <expected>
#include <functional>
#include <string>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "app/run.hpp"
#include "commands/dispatcher.hpp"
#include "host/gtk/port_watch.hpp"
#include "host/host.hpp"

namespace velmora::host {
const ContentTable& test_content_table();  // generated from tests/host/pages
}  // namespace velmora::host

namespace velmora::testing {

// Answers the way the real bodies would for a healthy machine: one product, no ports, any
// ".zip" inspects as "velmora-one", and a flash sends `events` progress events per run.
CommandBodies test_bodies(int events = 3);

struct PageRun {
  CommandBodies bodies = test_bodies();
  host::LinkLauncher launcher = [](const std::string&) -> std::expected<void, std::string> { return {}; };
  const host::ContentTable* content = &host::test_content_table();
  ResourceRoots roots{{}, "/project"};
  std::span<const std::uint8_t> icon_rgba;
  // Runs in the loaded page before the script; calls `next` when done.
  std::function<void(host::HostWindow&, std::function<void()> next)> before;
  // Runs while the script is pending (for example to answer a dialog).
  std::function<void(host::HostWindow&)> during;
  // Makes the port watch; by default one whose notices never come, so that a device plugged
  // into the test machine cannot change what a test sees.
  std::function<std::unique_ptr<host::Plugin>()> port_watch;
};

// A port watch fed by the test instead of the kernel: each '+' written to `feed` is a port added
// or removed, any other byte a notice that changes no port. `timing` is the debounce's.
std::unique_ptr<host::Plugin> fed_port_watch(int& feed, host::detail::PortWatchTiming timing = {});

// Opens the window with the test pages, runs `script` as the body of an async function in the
// page and returns the JSON of its result (or the error), then closes the window.
std::expected<nlohmann::json, std::string> run_page(PageRun run, const std::string& script);

// The same, failing the test (and giving null) when the page did not answer.
nlohmann::json must_run(PageRun run, const std::string& script);

// Calls `step` every 30 ms on the main loop until it returns true.
void every_30ms(std::function<bool()> step);

// The message box the window shows before closing during a flash, once it shows; else null.
GtkDialog* shown_question();

// Resolves once the page's load event has fired (its scripts have run).
inline constexpr const char* page_ready = R"JS(
  if (document.readyState !== "complete") await new Promise((resolve) => addEventListener("load", resolve, { once: true }));
  return true;
)JS";

// Calls made from page scripts: settle(promise) gives {ok, value}.
inline constexpr const char* page_helpers = R"JS(
  const ipc = window.__VELMORA_IPC__;
  const settle = (p) => p.then((value) => ({ ok: true, value }), (value) => ({ ok: false, value }));
  const barrier = () => ipc.call("list_serial_devices", {});
)JS";

}  // namespace velmora::testing
