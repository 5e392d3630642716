#pragma once
// How velmora-flash shows records: JSON lines for scripts, tables and live lines for people.

#include <chrono>
#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "board/board_info.hpp"
#include "records/records.hpp"

namespace velmora::cli {

enum class Mode { Json, Terminal, Plain };

void print_ports(std::ostream& out, Mode mode, const std::vector<SerialDeviceInfo>& ports);
// What the page's port help says of a known adapter that got no serial port: what it is, why it
// has no port and what to do, in one line.
std::string portless_hint(const PortlessAdapter& adapter);
// One such line per adapter; nothing for JSON, whose readers expect port records only.
void print_portless(std::ostream& out, Mode mode, const std::vector<PortlessAdapter>& adapters);
void print_products(std::ostream& out, Mode mode, const std::vector<ProductSummary>& products);
void print_bundle(std::ostream& out, Mode mode, const FirmwareBundleInfo& bundle);
// A failed command: the record as a JSON line on `out` in JSON mode; always the code, message
// and help on `err`.
void print_error(std::ostream& out, std::ostream& err, Mode mode, const FlashError& error);

// The live view of one or more flashes running in parallel. Thread-safe: each run reports
// from its own thread.
class FlashBoard {
 public:
  FlashBoard(std::ostream& out, std::ostream& err, Mode mode, std::vector<std::string> ports);

  void event(std::size_t run, const FlashEvent& event);
  void finished(std::size_t run, const FlashOutcome& outcome);
  void failed(std::size_t run, const FlashError& error);
  // The closing lines: one per port (people only) and, for several ports, a summary.
  void summary();

 private:
  struct Run {
    std::string port;
    std::string stage = "Waiting";
    float progress = 0;
    bool done = false;
    std::string result;
  };
  void redraw(bool force);
  std::string live_line(const Run& run) const;

  std::mutex mutex_;
  std::ostream& out_;
  std::ostream& err_;
  Mode mode_;
  std::vector<Run> runs_;
  std::vector<std::optional<FlashError>> errors_;  // per run, set when it failed
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_draw_{};
};

// What `info` prints of each board, as each read ends: a JSON line {"port","board"} or
// {"port","error"}, or a readable block. Thread-safe.
class BoardPrinter {
 public:
  BoardPrinter(std::ostream& out, std::ostream& err, Mode mode) : out_(out), err_(err), mode_(mode) {}
  void print(const std::string& port, const std::expected<BoardInfo, FlashError>& result);

 private:
  std::mutex mutex_;
  std::ostream& out_;
  std::ostream& err_;
  Mode mode_;
  bool first_ = true;
};

// The page's labels for the stage keys; other keys are shown as they are.
std::string stage_label(const std::string& key);

}  // namespace velmora::cli
