#pragma once
// Starting a child process whose standard output and standard error are read through pipes.
// This is the one place where the flash run differs by operating system. The interfaces are
// also the fault-injection seam: tests wrap the system launcher to make a start, a pipe or a
// wait fail.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// The read end of one output pipe. Owned by one thread at a time.
class OutputPipe {
 public:
  virtual ~OutputPipe() = default;  // closes the pipe
  // Bytes read, 0 at end of stream, or the system error number. Interrupted reads are retried.
  virtual std::expected<std::size_t, int> read(char* buffer, std::size_t size) = 0;
};

class ChildProcess {
 public:
  // Closes the handles still held; never stops the child and never waits for it.
  virtual ~ChildProcess() = default;
  // Each pipe can be taken once; null when the stream is not available.
  virtual std::unique_ptr<OutputPipe> take_stdout() = 0;
  virtual std::unique_ptr<OutputPipe> take_stderr() = 0;
  // Blocks until the child ends: its exit code (128 + the signal number for a child ended by a
  // signal), or the system error number when waiting fails.
  virtual std::expected<int, int> wait() = 0;
  // Asks the child to end and ends it forcibly when it has not ended after `grace`. Returns as
  // soon as it has ended; it must still be waited for. Safe while another thread waits for it.
  virtual void stop(std::chrono::milliseconds grace) = 0;
};

// What a child gets other than this process's own.
struct SpawnOptions {
  // Its current folder; empty for this process's own.
  std::filesystem::path working_folder;
  // Its whole environment, "NAME=value" entries in UTF-8; absent for this process's own.
  std::optional<std::vector<std::string>> environment;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts `program` (a path, or a bare name looked up in the folders of PATH) with the
  // arguments, each passed as exactly one argument. Standard input is this process's own. A
  // relative program path is taken from this process's current folder, whatever the child's
  // is. Fails with the system error number, including when the program cannot be executed or
  // the working folder cannot be entered. Thread-safe: no pipe end of one child leaks into
  // another.
  virtual std::expected<std::unique_ptr<ChildProcess>, int> spawn(const std::string& program,
                                                                  const std::vector<std::string>& arguments,
                                                                  const SpawnOptions& options) = 0;
  // With this process's working folder and environment.
  std::expected<std::unique_ptr<ChildProcess>, int> spawn(const std::string& program,
                                                          const std::vector<std::string>& arguments) {
    return spawn(program, arguments, SpawnOptions{});
  }
  // Stops, as ChildProcess::stop does, every child this launcher started that has not yet been
  // waited for and whose ChildProcess still exists; all of them within one grace period.
  virtual void stop_children(std::chrono::milliseconds grace) = 0;
};

// This process's environment as "NAME=value" entries in UTF-8, for a child's to be made from.
// Thread-safe while nothing changes the environment.
std::vector<std::string> current_environment();

// The operating system's launcher. Lives for the whole process.
ProcessLauncher& system_process_launcher();

}  // namespace velmora
