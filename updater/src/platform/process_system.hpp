#pragma once
// The part of starting children that differs by operating system, below the portable child
// wrapper and registry of process.cpp. One source per system implements it
// (process_linux.cpp, process_win.cpp); nothing outside platform/ includes this header.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace velmora::detail {

// A started child as its system knows it, shared by its ChildProcess and the launcher's
// registry. Defined by each system's source.
struct SystemChild;

struct StartedChild {
  std::shared_ptr<SystemChild> child;
  std::unique_ptr<OutputPipe> out;
  std::unique_ptr<OutputPipe> err;
};

// Starts the child, as ProcessLauncher::spawn describes. Thread-safe.
std::expected<StartedChild, int> start_child(const std::string& program, const std::vector<std::string>& arguments,
                                             const SpawnOptions& options);

// Blocks until the child ends, as ChildProcess::wait describes.
std::expected<int, int> wait_for_child(SystemChild& child);

// Whether the child has ended together with whatever it started: nothing of it is left to stop.
bool child_stopped(SystemChild& child);

// Stops the children, as ChildProcess::stop describes, all within one grace period.
void stop_children(const std::vector<std::shared_ptr<SystemChild>>& children, std::chrono::milliseconds grace);

}  // namespace velmora::detail
