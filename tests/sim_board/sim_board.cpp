/*
 * Puts the chip model behind a pseudo-terminal or a loopback socket and runs it on one thread per
 * board. Bytes from the host pass through the Telnet decoder when the board is on a socket, then
 * into the chip, whose answers and timed output go back through write_all. The factories fill in
 * the state before they start the thread, which from then on handles the descriptors and the
 * decoder alone. The accessors take the mutex to copy or change the flash and counters between the
 * thread's steps.
 */
#include "sim_board/sim_board.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <utility>

#include "sim_board/sim_loader.hpp"

namespace velmora::sim {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Board::State {
  explicit State(const Config& c) : config(c), chip(c) {}
  Config config;
  mutable std::mutex mutex;
  Chip chip;
  bool telnet = false;
  int io = -1;         // the pty's master, or the connected client
  int keep_open = -1;  // the pty's own end, held so the master never sees a hang-up
  int listener = -1;
  // The destructor writes one byte here to end a poll early; the byte is never read, because the
  // thread returns once it sees stopping.
  int wake[2] = {-1, -1};
  std::atomic<bool> stopping{false};
  // When the line will have carried all bytes taken so far. It starts at the clock's epoch, so the
  // first read counts from now.
  Clock::time_point paced_until{};
  // RFC 2217 decoding
  enum class Telnet { data, command, option, sub, sub_command } telnet_state = Telnet::data;
  // Kept across reads, since a read can end between the verb and its option byte.
  std::uint8_t verb = 0;
  std::vector<std::uint8_t> sub;
  // Both levels are remembered because a command changes one of them while the chip is told the
  // pair.
  bool dtr = false, rts = false;
  // What the board printed while its own USB port had no host, handed to the next one.
  std::vector<std::uint8_t> held;
};

namespace {

constexpr std::uint8_t IAC = 255, WILL = 251, WONT = 252, DO = 253, DONT = 254, SB = 250, SE = 240;
constexpr std::uint8_t COM_PORT = 44;

// Loops because a write may take only part of the bytes. With escape_iac, a data byte 255 is
// doubled, so 01 FF 02 goes out as 01 FF FF 02. Telnet replies must pass false: their IAC bytes
// are framing, and doubling them would turn them into data.
void write_all(int fd, const std::vector<std::uint8_t>& bytes, bool escape_iac, bool socket) {
  std::vector<std::uint8_t> wire;
  if (escape_iac) {
    for (std::uint8_t b : bytes) {
      wire.push_back(b);
      if (b == IAC) wire.push_back(IAC);
    }
  }
  const auto& out = escape_iac ? wire : bytes;
  std::size_t done = 0;
  while (done < out.size()) {
    // A host that hung up must not end the test's process with SIGPIPE.
    const ssize_t n = socket ? ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL)
                             : ::write(fd, out.data() + done, out.size() - done);
    if (n <= 0) return;  // the host went away; nothing to tell
    done += static_cast<std::size_t>(n);
  }
}

// One COM port command from the host: line speed and modem lines reach the chip.
void com_port_command(Board::State& s, std::vector<std::uint8_t>& reply) {
  // Also guarantees the two bytes that the reply below skips with begin() + 2.
  if (s.sub.size() < 2 || s.sub[0] != COM_PORT) return;
  const std::uint8_t which = s.sub[1];
  if (which == 5 && s.sub.size() >= 3) {
    const std::uint8_t v = s.sub[2];
    if (v == 8 || v == 9) s.dtr = v == 8;
    if (v == 11 || v == 12) s.rts = v == 11;
    s.chip.lines(s.dtr, s.rts, Clock::now());
  }
  // The answer carries the command's number plus 100 and the same value: 5 with value 8 is
  // answered by 105 with value 8.
  reply.insert(reply.end(), {IAC, SB, COM_PORT, static_cast<std::uint8_t>(which + 100)});
  reply.insert(reply.end(), s.sub.begin() + 2, s.sub.end());
  reply.insert(reply.end(), {IAC, SE});
}

// Telnet on the server's side: the data for the chip, negotiation answered, commands applied.
std::vector<std::uint8_t> telnet_data(Board::State& s, const std::uint8_t* raw, std::size_t n,
                                      std::vector<std::uint8_t>& reply) {
  using T = Board::State::Telnet;
  std::vector<std::uint8_t> data;
  // The decoder's state lives in Board::State, so a sequence cut by the end of one read goes on
  // with the next.
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = raw[i];
    switch (s.telnet_state) {
      case T::data:
        if (b == IAC)
          s.telnet_state = T::command;
        else
          data.push_back(b);
        break;
      case T::command:
        // Back to data unless a case below says otherwise, so two-byte commands without an option
        // are dropped. A doubled IAC gives one data byte 255.
        s.telnet_state = T::data;
        if (b == IAC) data.push_back(b);
        if (b == WILL || b == WONT || b == DO || b == DONT) {
          s.verb = b;
          s.telnet_state = T::option;
        }
        if (b == SB) {
          s.sub.clear();
          s.telnet_state = T::sub;
        }
        break;
      case T::option:
        // WILL is accepted for options 0 to 3 and the COM port, DO only for 0 to 3: WILL 44 gets
        // DO 44, but DO 44 gets WONT 44. WONT and DONT get no answer.
        if (s.verb == WILL)
          reply.insert(reply.end(), {IAC, static_cast<std::uint8_t>(b == COM_PORT || b <= 3 ? DO : DONT), b});
        if (s.verb == DO) reply.insert(reply.end(), {IAC, static_cast<std::uint8_t>(b <= 3 ? WILL : WONT), b});
        s.telnet_state = T::data;
        break;
      case T::sub:
        if (b == IAC)
          s.telnet_state = T::sub_command;
        else
          s.sub.push_back(b);
        break;
      case T::sub_command:
        if (b == SE) {
          com_port_command(s, reply);
          s.telnet_state = T::data;
        } else {
          // A doubled IAC inside the payload arrives here and is stored once.
          s.sub.push_back(b);
          s.telnet_state = T::sub;
        }
        break;
    }
  }
  return data;
}

}  // namespace

std::unique_ptr<Board> Board::on_pty(Config config) {
  std::unique_ptr<Board> board(new Board());
  board->state_ = std::make_unique<State>(config);
  int master = -1, slave = -1;
  char name[256] = {};
  if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  // Raw mode turns off echo, line editing and newline translation, which would alter binary
  // frames.
  termios raw{};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave, TCSANOW, &raw);
  board->state_->io = master;
  board->state_->keep_open = slave;
  board->address_ = name;
  // Nothing can reset it: it waits in its loader.
  if (config.fault != Fault::silent) board->state_->chip.enter_loader();
  if (::pipe(board->state_->wake) != 0) throw std::runtime_error("pipe failed");
  board->thread_ = std::thread([b = board.get()] { b->serve(); });
  return board;
}

// The port is left at zero, so the system picks a free one and getsockname reads it back for the
// address. Boards running side by side thus do not collide.
std::unique_ptr<Board> Board::on_rfc2217(Config config) {
  std::unique_ptr<Board> board(new Board());
  board->state_ = std::make_unique<State>(config);
  board->state_->telnet = true;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("cannot listen on loopback");
  board->state_->listener = listener;
  board->address_ = "rfc2217://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  if (::pipe(board->state_->wake) != 0) throw std::runtime_error("pipe failed");
  board->thread_ = std::thread([b = board.get()] { b->serve(); });
  return board;
}

Board::~Board() {
  // Set before the wake byte, so the thread sees it when poll returns. The descriptors are closed
  // only after the join, as the thread may use them until then.
  state_->stopping = true;
  const char byte = 0;
  (void)!::write(state_->wake[1], &byte, 1);
  thread_.join();
  for (int fd : {state_->io, state_->keep_open, state_->listener, state_->wake[0], state_->wake[1]})
    if (fd >= 0) ::close(fd);
}

std::vector<std::uint8_t> Board::flash() const {
  const std::lock_guard lock(state_->mutex);
  return state_->chip.flash;
}

Counters Board::counters() const {
  const std::lock_guard lock(state_->mutex);
  return state_->chip.counters;
}

void Board::fill_flash(std::uint8_t value) {
  const std::lock_guard lock(state_->mutex);
  std::fill(state_->chip.flash.begin(), state_->chip.flash.end(), value);
}

// An address past the end is ignored and a write across the end is cut: 16 bytes at 0x3FFFF8 of a
// 4 MiB flash store 8.
void Board::write_flash(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
  const std::lock_guard lock(state_->mutex);
  auto& flash = state_->chip.flash;
  if (address < flash.size())
    std::copy_n(bytes.begin(), std::min(bytes.size(), flash.size() - address), flash.begin() + address);
}

void Board::serve() {
  State& s = *state_;
  std::vector<std::uint8_t> buffer(64 * 1024);
  while (!s.stopping) {
    // The longest wait when the chip has nothing scheduled; otherwise the wait ends at its next
    // event, and an overdue event gives 0.
    int timeout = 200;
    {
      const std::lock_guard lock(s.mutex);
      if (const auto next = s.chip.next_event())
        timeout = static_cast<int>(
            std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count()));
    }
    // One host at a time: while a client is connected the listener is not watched, and further
    // clients wait in its backlog.
    const int watched = s.io >= 0 ? s.io : s.listener;
    pollfd fds[2] = {{watched, POLLIN, 0}, {s.wake[0], POLLIN, 0}};
    ::poll(fds, 2, timeout);
    if (s.stopping) return;
    std::vector<std::uint8_t> out;
    bool keep = true;
    if (s.io < 0 && (fds[0].revents & POLLIN)) {
      s.io = ::accept4(s.listener, nullptr, nullptr, SOCK_CLOEXEC);
      // A command the last host left half sent must not swallow the new host's first bytes.
      s.telnet_state = State::Telnet::data;
      if (!s.held.empty()) write_all(s.io, std::exchange(s.held, {}), true, true);
      continue;
    }
    if (s.io >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::read(s.io, buffer.data(), buffer.size());
      if (n <= 0 && s.telnet) {
        ::close(s.io);  // the host hung up; the next one may connect
        s.io = -1;
        continue;
      }
      if (n > 0) {
        std::vector<std::uint8_t> reply;
        const auto bytes = s.telnet ? telnet_data(s, buffer.data(), static_cast<std::size_t>(n), reply)
                                    : std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n);
        if (!reply.empty()) write_all(s.io, reply, false, s.telnet);
        const std::lock_guard lock(s.mutex);
        keep = s.chip.receive(bytes.data(), bytes.size(), out);
        if (s.config.pace) {
          // The host's bytes take the time the line would need to carry them.
          const auto wire =
              std::chrono::nanoseconds(static_cast<long long>(n) * 10'000'000'000LL / s.chip.counters.baud);
          // At ten bits a byte, 1152 bytes at 115200 baud add 100 ms. Starting from the later of
          // the two times lets reads queue up behind each other without crediting idle time.
          s.paced_until = std::max(s.paced_until, Clock::now()) + wire;
        }
      }
    }
    bool usb_gone = false;
    {
      const std::lock_guard lock(s.mutex);
      s.chip.tick(Clock::now(), out);
      usb_gone = s.chip.take_usb_drop() && s.telnet;
    }
    if (usb_gone && s.io >= 0) {
      // The port leaves the bus as the chip resets; the host must find it again.
      ::close(s.io);
      s.io = -1;
    }
    if (s.config.usb_reenumerates && s.io < 0 && !out.empty()) {
      // Kept for the next host, as much as the chip's USB buffer would keep.
      s.held.insert(s.held.end(), out.begin(), out.end());
      // The oldest output is kept and what exceeds 64 KiB is lost.
      if (s.held.size() > 64 * 1024) s.held.resize(64 * 1024);
      continue;
    }
    if (!keep) {
      // The link goes away: the pty's master closes, or the connection drops.
      ::close(s.io);
      s.io = -1;
      if (!s.telnet) {
        ::close(s.keep_open);
        // Cleared so that the destructor does not close it again. Without the pty there is no way
        // for a host to return, so the thread ends.
        s.keep_open = -1;
        return;
      }
      continue;
    }
    if (s.config.pace) {
      std::chrono::nanoseconds busy{0};
      {
        const std::lock_guard lock(s.mutex);
        // Taken and zeroed together, so each delay is waited once; the sleep is outside the lock
        // to keep the accessors from blocking.
        busy = std::exchange(s.chip.busy, std::chrono::nanoseconds{0});
      }
      if (busy.count() > 0) std::this_thread::sleep_for(busy);
    }
    if (!out.empty() && s.io >= 0) write_all(s.io, out, s.telnet, s.telnet);
    // Delays the next read, not the answer just sent, until the line would be free.
    if (s.config.pace) std::this_thread::sleep_until(s.paced_until);
  }
}

}  // namespace velmora::sim
