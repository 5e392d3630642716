#pragma once
// Starting a child process whose standard output and standard error are read through pipes.
// This is the one place where the flash run differs by operating system. The interfaces are
// also the fault-injection seam: tests wrap the system launcher to make a start, a pipe or a
// wait fail.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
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

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts `program` (a path, or a bare name looked up by the system's program search) with the
  // arguments, each passed as exactly one argument. Standard input, the working folder and the
  // environment are this process's own. Fails with the system error number, including when the
  // program cannot be executed. Thread-safe: no pipe end of one child leaks into another.
  virtual std::expected<std::unique_ptr<ChildProcess>, int> spawn(const std::string& program,
                                                                  const std::vector<std::string>& arguments) = 0;
  // Stops, as ChildProcess::stop does, every child this launcher started that has not yet been
  // waited for and whose ChildProcess still exists; all of them within one grace period.
  virtual void stop_children(std::chrono::milliseconds grace) = 0;
};

// The operating system's launcher. Lives for the whole process.
ProcessLauncher& system_process_launcher();

}  // namespace velmora
