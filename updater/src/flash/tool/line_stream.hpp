#pragma once
// Lines from the tool's two output pipes: cutting bytes into lines, and the queue on which the
// reader threads hand them to the run.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace velmora {

// Cuts a byte stream into lines as a person would read them on a terminal: at LF, at CR LF and
// at a lone CR (which a terminal would overwrite: each update of a progress line is a line).
// An empty piece next to a lone CR is no line; an empty line between two LFs is. Terminal
// control sequences are removed from each line; lines that are not valid UTF-8 are dropped.
// Not thread-safe: one per stream.
class LineSplitter {
 public:
  using Sink = std::function<void(std::string&&)>;
  explicit LineSplitter(Sink sink) : sink_(std::move(sink)) {}

  void feed(std::string_view bytes);
  // End of stream: bytes after the last line end form a final line.
  void finish();

 private:
  void end_line(bool by_lone_cr);

  Sink sink_;
  std::string partial_;
  bool cr_pending_ = false;  // a CR ended the last chunk: whether an LF follows is not known yet
  bool after_lone_cr_ = false;
};

// The line without terminal control sequences: CSI (ESC [ ... final byte), OSC and the other
// string sequences (ESC ] ... BEL or ESC \), two-character escapes, and a lone ESC. Pure.
std::string strip_terminal_controls(std::string_view line);

// An unbounded queue with several senders and one receiver. It closes when every sender has
// said it is done. Thread-safe.
class LineChannel {
 public:
  explicit LineChannel(int senders) : senders_(senders) {}

  void send(std::string&& line);
  // Lines that arrived together go in under one lock.
  void send(std::vector<std::string>&& lines);
  void sender_done();
  // Waits for lines and moves every waiting one into `batch` (which must be empty). False once
  // the channel is closed and drained.
  bool receive(std::deque<std::string>& batch);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
  int senders_;
};

// A reader thread's body: reads the pipe to its end, sends its lines, then says it is done.
// A failed read ends the stream like the writer going away.
void read_lines(OutputPipe& pipe, LineChannel& channel);

}  // namespace velmora
