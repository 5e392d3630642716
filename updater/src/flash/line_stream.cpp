/*
 * Turns the bytes of a child's output pipe into lines and passes them from reader threads to one
 * consumer. read_lines feeds each chunk to a LineSplitter, which holds an unfinished line until
 * its end arrives, and sends the lines completed by that chunk to the LineChannel in one go. The
 * channel's mutex guards both the queue and the count of senders still running, and a reader
 * reports itself done only after its last send.
 */
#include "flash/line_stream.hpp"

#include "platform/text.hpp"

namespace velmora {

void LineSplitter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      partial_.append(bytes);
      return;
    }
    partial_.append(bytes.substr(0, lf));
    bytes.remove_prefix(lf + 1);
    // Checked on the joined text, so a line end split over two reads still goes: "ab\r" and then
    // "\n" deliver "ab".
    if (partial_.ends_with('\r')) partial_.pop_back();
    deliver(std::move(partial_));
    partial_.clear();
  }
}

void LineSplitter::finish() {
  if (partial_.empty()) return;
  deliver(std::move(partial_));
  partial_.clear();
}

void LineSplitter::deliver(std::string&& line) {
  // A line that is not valid UTF-8 is dropped whole.
  if (text::is_valid_utf8(line)) sink_(std::move(line));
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
  // Lines still queued after the last sender has ended are handed out first; false means that
  // nothing more can come.
  if (lines_.empty()) return false;
  // The batch must come in empty, because the swap puts whatever it holds into the queue.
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
    // Delivers a last line that ended without a line feed.
    splitter.finish();
    forward();
  } catch (...) {
  }
  channel.sender_done();
}

}  // namespace velmora
