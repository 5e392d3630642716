#pragma once
// Start-up: installs the host's plug-ins, registers the dispatcher as the one handler of the
// application's commands and runs the host until the window is closed.

#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "commands/dispatcher.hpp"
#include "host/host.hpp"

namespace velmora {

// The parts run() puts together; the test build of the host swaps some of them.
struct RunParts {
  CommandBodies bodies;
  const host::ContentTable* content = nullptr;
  std::span<const std::uint8_t> icon_rgba;
  ResourceRoots roots;
  std::function<void(host::HostWindow&)> on_page_loaded;
  // How links leave the app; empty for the system's default handler.
  host::LinkLauncher launcher = {};
  // What tells the page of serial ports coming and going; empty for the system's watch.
  std::unique_ptr<host::Plugin> port_watch = {};
};

// Puts the host together from these parts, as the app does, and runs it until its window has
// been closed. Fails with the host's own description when the host cannot start.
std::expected<void, std::string> run_host(RunParts parts);

// run_host(); when the host cannot start, prints "error while running velmora updater
// application: <description>" to standard error and ends the process with status 1.
void run_with(RunParts parts);

// The application: real command bodies, the page carried in the executable.
void run();

}  // namespace velmora
