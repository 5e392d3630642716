#include "flash/tool/line_stream.hpp"

#include "platform/text.hpp"

namespace velmora {
namespace {

constexpr char kEsc = '\x1b';

bool in(char c, int low, int high) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= low && byte <= high;
}

// Where the sequence that starts with the ESC at `at` ends (one past its last byte).
std::size_t sequence_end(std::string_view line, std::size_t at) {
  std::size_t i = at + 1;
  if (i == line.size()) return i;
  const char kind = line[i++];
  if (kind == '[') {  // CSI: parameters, intermediates, one final byte
    while (i < line.size() && in(line[i], 0x30, 0x3f)) ++i;
    while (i < line.size() && in(line[i], 0x20, 0x2f)) ++i;
    return i < line.size() && in(line[i], 0x40, 0x7e) ? i + 1 : i;
  }
  if (std::string_view("]PX^_").find(kind) != std::string_view::npos) {  // OSC and the other strings
    for (; i < line.size(); ++i) {
      if (line[i] == '\a') return i + 1;
      // ESC \ ends the string; any other ESC cuts it short and starts a sequence of its own.
      if (line[i] == kEsc) return i + 1 < line.size() && line[i + 1] == '\\' ? i + 2 : i;
    }
    return i;
  }
  if (in(kind, 0x20, 0x2f)) {  // intermediates, then one final byte
    while (i < line.size() && in(line[i], 0x20, 0x2f)) ++i;
    return i < line.size() && in(line[i], 0x30, 0x7e) ? i + 1 : i;
  }
  if (in(kind, 0x30, 0x7e)) return i;  // a two-character escape
  return at + 1;                       // a lone ESC: only it goes
}

}  // namespace

std::string strip_terminal_controls(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t at = 0; at < line.size();) {
    const std::size_t esc = line.find(kEsc, at);
    out.append(line.substr(at, esc - at));
    if (esc == std::string_view::npos) break;
    at = sequence_end(line, esc);
  }
  return out;
}

void LineSplitter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    if (cr_pending_) {
      cr_pending_ = false;
      const bool pair = bytes.front() == '\n';
      if (pair) bytes.remove_prefix(1);
      end_line(!pair);
      continue;
    }
    const auto end = bytes.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      partial_.append(bytes);
      return;
    }
    partial_.append(bytes.substr(0, end));
    const char ending = bytes[end];
    bytes.remove_prefix(end + 1);
    if (ending == '\r')
      cr_pending_ = true;
    else
      end_line(false);
  }
}

void LineSplitter::finish() {
  if (cr_pending_) {
    cr_pending_ = false;
    end_line(true);
  } else if (!partial_.empty()) {
    end_line(false);
  }
}

void LineSplitter::end_line(bool by_lone_cr) {
  std::string line = partial_.find(kEsc) == std::string::npos ? std::move(partial_) : strip_terminal_controls(partial_);
  partial_.clear();
  // What a lone CR leaves empty is nothing a terminal would show.
  const bool nothing = line.empty() && (by_lone_cr || after_lone_cr_);
  after_lone_cr_ = by_lone_cr;
  if (!nothing && text::is_valid_utf8(line)) sink_(std::move(line));
}

void LineChannel::send(std::string&& line) {
  {
    const std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  ready_.notify_one();
}

void LineChannel::send(std::vector<std::string>&& lines) {
  {
    const std::lock_guard lock(mutex_);
    for (auto& line : lines) lines_.push_back(std::move(line));
  }
  ready_.notify_one();
}

void LineChannel::sender_done() {
  {
    const std::lock_guard lock(mutex_);
    --senders_;
  }
  ready_.notify_one();
}

bool LineChannel::receive(std::deque<std::string>& batch) {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return !lines_.empty() || senders_ <= 0; });
  if (lines_.empty()) return false;
  batch.swap(lines_);
  return true;
}

void read_lines(OutputPipe& pipe, LineChannel& channel) {
  // Nothing may escape a thread body; a reader that ends abnormally still closes its end, so
  // the run does not wait for it forever.
  try {
    std::vector<std::string> arrived;
    LineSplitter splitter([&arrived](std::string&& line) { arrived.push_back(std::move(line)); });
    auto forward = [&] {
      if (!arrived.empty()) channel.send(std::move(arrived));
      arrived.clear();
    };
    char buffer[8192];
    while (true) {
      const auto n = pipe.read(buffer, sizeof buffer);
      if (!n || *n == 0) break;
      splitter.feed(std::string_view(buffer, *n));
      forward();
    }
    splitter.finish();
    forward();
  } catch (...) {
  }
  channel.sender_done();
}

}  // namespace velmora
