#pragma once
// Start-up: installs the host's plug-ins, registers the dispatcher as the one handler of the
// application's commands and runs the host until the window is closed.

#include <functional>
#include <span>

#include "lib/dispatcher.hpp"

namespace velmora {

namespace host {
struct ContentTable;
class HostWindow;
}  // namespace host

// The parts run() puts together; the test build of the host swaps some of them.
struct RunParts {
  CommandBodies bodies;
  const host::ContentTable* content = nullptr;
  std::span<const std::uint8_t> icon_rgba;
  ResourceRoots roots;
  std::function<void(host::HostWindow&)> on_page_loaded;
};

// Runs the host with these parts and returns when its window has been closed. When the host
// cannot start, prints "error while running velmora updater application: <description>" to
// standard error and ends the process with status 1.
void run_with(RunParts parts);

// The application: real command bodies, the page carried in the executable.
void run();

}  // namespace velmora
