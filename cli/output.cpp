#include "output.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "platform/text.hpp"
#include "records/stages.hpp"

namespace velmora::cli {
namespace {

// Text from devices, bundles and the tool goes to a terminal: control characters could move the
// cursor or change colours, bidirectional controls could make a name read as another, and
// invisible ones (zero-width, U+FEFF, ...) could make two different product ids look alike. Each
// is shown as "?".
std::string sanitize(const std::string& text) { return text::replace_hidden(text, "?"); }

std::string pad(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string hex4(std::uint16_t v) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%04x", v);
  return buffer;
}

std::string failure_text(const FlashError& error) {
  std::string text = error.message;
  if (error.help && !error.help->empty()) text += " " + *error.help;
  return text;
}

// Column widths fitted to the content, so long device names never run into each other.
void print_table(std::ostream& out, const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows)
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (widths.size() <= i) widths.push_back(0);
      widths[i] = std::max(widths[i], row[i].size());
    }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) line += i + 1 == row.size() ? row[i] : pad(row[i], widths[i] + 2);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out << line << '\n';
  }
}

}  // namespace

std::string stage_label(const std::string& key) { return std::string(stages::label_of(key)); }

void print_ports(std::ostream& out, Mode mode, const std::vector<SerialDeviceInfo>& ports) {
  if (mode == Mode::Json) {
    for (const auto& port : ports) out << to_json_text(port) << '\n';
    return;
  }
  if (ports.empty()) {
    out << "No serial devices found.\n";
    return;
  }
  std::vector<std::vector<std::string>> rows = {{"PORT", "TYPE", "VID:PID", "DESCRIPTION"}};
  for (const auto& p : ports) {
    const std::string ids = p.vid && p.pid ? hex4(*p.vid) + ":" + hex4(*p.pid) : "-";
    rows.push_back({sanitize(p.name), p.portType, ids, p.description ? sanitize(*p.description) : "-"});
  }
  print_table(out, rows);
}

std::string portless_hint(const PortlessAdapter& a) {
  // The name starts the sentence.
  const std::string name =
      text::ascii_upper(a.name.substr(0, 1)) + a.name.substr(std::min<std::size_t>(1, a.name.size()));
  const std::string found = name + " (" + hex4(a.vid) + ":" + hex4(a.pid) + ") is connected but has no serial port. ";
  const std::string& m = a.module;
  if (a.cause == "claimed")
    return found +
           "Another program has claimed it, most often a braille-display service (brltty): remove or "
           "disable it, then reconnect the device.";
  if (a.cause == "no_driver")
    return found + "Its driver module (" + m + ") is not loaded: load it (sudo modprobe " + m +
           "), then reconnect the device.";
  if (a.cause == "driver_missing")
    return found + "Its driver is not installed: install the " + m + ", then reconnect the device.";
  if (a.cause == "driver_failed")
    return found + "Its driver did not start: reinstall the " + m + ", then reconnect the device.";
  if (a.cause == "no_port")
    return found + "Windows gave it no COM port: reinstall the " + m + ", then reconnect the device.";
  return found + "A braille-display service (brltty) may have claimed it, or its driver module (" + m +
         ") may not be loaded.";
}

void print_portless(std::ostream& out, Mode mode, const std::vector<PortlessAdapter>& adapters) {
  if (mode == Mode::Json) return;
  for (const auto& adapter : adapters) out << portless_hint(adapter) << '\n';
}

void print_products(std::ostream& out, Mode mode, const std::vector<ProductSummary>& products) {
  if (mode == Mode::Json) {
    for (const auto& product : products) out << to_json_text(product) << '\n';
    return;
  }
  if (products.empty()) {
    out << "The product catalogue is empty.\n";
    return;
  }
  std::vector<std::vector<std::string>> rows = {{"ID", "NAME"}};
  for (const auto& p : products) rows.push_back({sanitize(p.id), sanitize(p.displayName)});
  print_table(out, rows);
}

void print_bundle(std::ostream& out, Mode mode, const FirmwareBundleInfo& bundle) {
  if (mode == Mode::Json) {
    out << to_json_text(bundle) << '\n';
    return;
  }
  std::vector<std::vector<std::string>> rows = {{"Product:", sanitize(bundle.productId)},
                                                {"Name:", sanitize(bundle.displayName)},
                                                {"Chip:", sanitize(bundle.chip)}};
  // What the board would run, to set beside what `info` says it runs now.
  if (bundle.app && bundle.app->project)
    rows.push_back({"App:", sanitize(*bundle.app->project + (bundle.app->version ? " " + *bundle.app->version : ""))});
  print_table(out, rows);
}

void print_error(std::ostream& out, std::ostream& err, Mode mode, const FlashError& error) {
  if (mode == Mode::Json) out << to_json_text(error) << '\n';
  err << "error [" << error.code << "]: " << sanitize(error.message) << '\n';
  if (error.help && !error.help->empty()) err << "  " << sanitize(*error.help) << '\n';
}

void BoardPrinter::print(const std::string& port, const std::expected<BoardInfo, FlashError>& result) {
  std::lock_guard lock(mutex_);
  if (mode_ == Mode::Json) {
    ordered_json record = {{"port", port}};
    if (result)
      record["board"] = to_json(*result);
    else
      record["error"] = to_json(result.error());
    out_ << dump_json(record) << '\n';
    out_.flush();
  }
  if (!result) {
    // Also in JSON mode: a script that reads only standard output still leaves a person a trace.
    err_ << sanitize(port) << ": error [" << result.error().code << "]: " << sanitize(failure_text(result.error()))
         << '\n';
    return;
  }
  if (mode_ == Mode::Json) return;
  if (!std::exchange(first_, false)) out_ << '\n';
  out_ << sanitize(port) << ":\n";
  for (const std::string& line : board_text(*result)) out_ << "  " << sanitize(line) << '\n';
  out_.flush();
}

FlashBoard::FlashBoard(std::ostream& out, std::ostream& err, Mode mode, std::vector<std::string> ports)
    : out_(out), err_(err), mode_(mode), errors_(ports.size()) {
  for (auto& port : ports) {
    Run run;
    run.port = std::move(port);
    runs_.push_back(std::move(run));
  }
}

std::string FlashBoard::live_line(const Run& run) const {
  constexpr int kWidth = 24;
  const float clamped = std::clamp(run.progress, 0.0f, 100.0f);
  const int filled = static_cast<int>(std::lround(clamped * kWidth / 100.0f));
  std::string bar = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                    std::string(static_cast<std::size_t>(kWidth - filled), '-') + "]";
  char percent[8];
  std::snprintf(percent, sizeof percent, "%3ld%%", std::lround(clamped));
  std::size_t width = 0;
  for (const auto& r : runs_) width = std::max(width, r.port.size());
  return pad(sanitize(run.port), width) + "  " + bar + " " + percent + "  " + sanitize(run.stage);
}

void FlashBoard::redraw(bool force) {
  const auto now = std::chrono::steady_clock::now();
  // A tool prints thousands of lines a second; a screen refresh every 50 ms is plenty.
  if (!force && drawn_ && now - last_draw_ < std::chrono::milliseconds(50)) return;
  last_draw_ = now;
  if (drawn_) out_ << "\x1b[" << runs_.size() << "F";  // back to the first live line
  for (const auto& run : runs_) out_ << "\x1b[2K" << live_line(run) << '\n';
  out_.flush();
  drawn_ = true;
}

void FlashBoard::event(std::size_t run, const FlashEvent& event) {
  std::lock_guard lock(mutex_);
  Run& r = runs_.at(run);
  switch (mode_) {
    case Mode::Json:
      out_ << dump_json({{"port", r.port}, {"event", to_json(event)}}) << '\n';
      out_.flush();
      return;
    case Mode::Plain:
      // The bar alone: a line would say nothing.
      if (event.level != "progress") out_ << sanitize(r.port) << ": " << sanitize(event.message) << '\n';
      return;
    case Mode::Terminal: {
      if (event.progress) r.progress = *event.progress;
      const std::string before = r.stage;
      if (event.stage && !event.stage->empty()) r.stage = stage_label(*event.stage);
      // A new stage is drawn at once: the erase that follows "Connecting" within the refresh
      // interval prints nothing more until it ends, and the line would say "Connecting" meanwhile.
      redraw(r.stage != before);
      return;
    }
  }
}

void FlashBoard::finished(std::size_t run, const FlashOutcome& outcome) {
  std::lock_guard lock(mutex_);
  Run& r = runs_.at(run);
  r.done = true;
  r.result = outcome.message;
  if (mode_ == Mode::Json) {
    out_ << dump_json({{"port", r.port}, {"outcome", to_json(outcome)}}) << '\n';
    out_.flush();
  } else if (mode_ == Mode::Terminal) {
    r.progress = 100;
    r.stage = stages::label_of(stages::complete);
    redraw(true);
  }
}

void FlashBoard::failed(std::size_t run, const FlashError& error) {
  std::lock_guard lock(mutex_);
  Run& r = runs_.at(run);
  r.done = true;
  r.result = failure_text(error);
  errors_.at(run) = error;
  if (mode_ == Mode::Json) {
    out_ << dump_json({{"port", r.port}, {"error", to_json(error)}}) << '\n';
    out_.flush();
    // A script that reads only standard output still leaves a person a trace of the failure.
    err_ << sanitize(r.port) << ": error [" << error.code << "]: " << sanitize(failure_text(error)) << '\n';
  } else if (mode_ == Mode::Terminal) {
    r.stage = "Failed";
    redraw(true);
  }
}

void FlashBoard::summary() {
  std::lock_guard lock(mutex_);
  if (mode_ == Mode::Json) return;
  std::size_t failures = 0;
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    const Run& r = runs_[i];
    if (!errors_[i]) {
      // One port's plain lines already end with its result; several ports' are interleaved, so
      // each result is said again at the end.
      if (mode_ == Mode::Plain && runs_.size() == 1 && r.done) continue;
      out_ << sanitize(r.port) << ": " << (r.done ? sanitize(r.result) : std::string("Not finished.")) << '\n';
      continue;
    }
    ++failures;
    const FlashError& e = *errors_[i];
    err_ << sanitize(r.port) << ": error [" << e.code << "]: " << sanitize(failure_text(e)) << '\n';
  }
  if (runs_.size() > 1)
    out_ << "Flashed " << runs_.size() - failures << " of " << runs_.size() << " ports; " << failures << " failed.\n";
  out_.flush();
}

}  // namespace velmora::cli
