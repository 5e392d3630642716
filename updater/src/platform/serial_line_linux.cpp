// The serial line on Linux: a tty through termios. The speeds past 230400 are Linux's own
// constants, so this is the Linux source, not a POSIX one.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/serial_line.hpp"
#include "platform/wait_posix.hpp"

namespace velmora {
namespace {

// termios takes B constants, not plain numbers, so a speed must match a row exactly: 115200 gives
// B115200, while 250000 gives EINVAL.
std::expected<speed_t, int> speed_of(std::uint32_t baud) {
  struct Pair {
    std::uint32_t baud;
    speed_t speed;
  };
  static constexpr Pair kSpeeds[] = {{9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
                                     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
                                     {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
                                     {1500000, B1500000}, {2000000, B2000000}, {3000000, B3000000}};
  for (const Pair& p : kSpeeds)
    if (p.baud == baud) return p.speed;
  return std::unexpected(EINVAL);
}

// One TIOCMSET: the lines in `mask` take the values in `bits` together.
std::expected<void, int> change_lines(int fd, bool modem_lines, int mask, int bits) {
  // Without modem lines a change succeeds and does nothing, so callers need no case of their own
  // for a pseudo-terminal.
  if (!modem_lines) return {};
  int status = 0;
  if (::ioctl(fd, TIOCMGET, &status) != 0) return std::unexpected(errno);
  // Lines outside the mask keep their state: with DTR on, set_rts(true) clears and sets only the
  // RTS bit, and DTR stays on.
  status = (status & ~mask) | bits;
  if (::ioctl(fd, TIOCMSET, &status) != 0) return std::unexpected(errno);
  return {};
}

// Raw 8N1 without flow control. HUPCL off: closing the port must not drop the lines, which
// would reset the board out of its loader.
std::expected<void, int> configure(int fd, std::uint32_t baud) {
  auto speed = speed_of(baud);
  if (!speed) return std::unexpected(speed.error());
  termios line{};
  if (::tcgetattr(fd, &line) != 0) return std::unexpected(errno);
  ::cfmakeraw(&line);
  // CSIZE covers the whole character-size field, so it is cleared before CS8 is put in.
  line.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
  // CLOCAL ignores the carrier signal, which a board need not drive; CREAD turns the receiver on.
  line.c_cflag |= CS8 | CLOCAL | CREAD;
  line.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // With both at 0 a read returns at once with what is there; the waiting is done by
  // wait_readable() in read().
  line.c_cc[VMIN] = 0;
  line.c_cc[VTIME] = 0;
  ::cfsetispeed(&line, *speed);
  ::cfsetospeed(&line, *speed);
  if (::tcsetattr(fd, TCSANOW, &line) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace

// Owns the descriptor: it is closed once, when the SerialLine holding this goes away, which is why
// copying is barred.
struct SerialLine::System {
  System(int descriptor, bool lines) : fd(descriptor), modem_lines(lines) {}
  ~System() { ::close(fd); }
  System(const System&) = delete;
  System& operator=(const System&) = delete;
  int fd;
  bool modem_lines;
};

SerialLine::SerialLine(std::unique_ptr<System> system) : system_(std::move(system)) {}
// Moving leaves the source with a null system_, so it may then only be assigned to or destroyed.
// These members are defaulted here, where System is complete, because unique_ptr must be able to
// delete it.
SerialLine::SerialLine(SerialLine&&) noexcept = default;
SerialLine& SerialLine::operator=(SerialLine&&) noexcept = default;
SerialLine::~SerialLine() = default;

std::expected<std::size_t, int> SerialLine::read(std::uint8_t* out, std::size_t size,
                                                 std::chrono::milliseconds timeout) {
  const auto ready = detail::wait_readable(system_->fd, timeout);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) return 0;
  const ssize_t n = ::read(system_->fd, out, size);
  if (n > 0) return static_cast<std::size_t>(n);
  // Bytes that are gone by now, or a signal, count as nothing received, the same as a timeout, so
  // the caller can simply read again.
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
  // Readable yet nothing to read: the device hung up.
  return std::unexpected(n == 0 ? EIO : errno);
}

// The descriptor is non-blocking, so a full buffer shows as EAGAIN and poll() does the waiting. On
// failure some bytes may already have gone out; their number is not reported.
std::expected<void, int> SerialLine::write(const std::uint8_t* data, std::size_t size) {
  const int fd = system_->fd;
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n >= 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::unexpected(errno);
    // The output buffer is full: a line that drains nothing for this long is stuck.
    pollfd p{fd, POLLOUT, 0};
    // The 10 seconds apply to each wait, not the whole write: progress, or a signal during the
    // wait, starts them afresh.
    const int ready = ::poll(&p, 1, 10000);
    if (ready == 0) return std::unexpected(ETIMEDOUT);
    if (ready < 0 && errno != EINTR) return std::unexpected(errno);
  }
  return {};
}

// Starts from the port's present settings, so only the speed changes and what configure() set
// stays. An unlisted speed fails before the port is touched.
std::expected<void, int> SerialLine::set_baud(std::uint32_t baud) {
  auto speed = speed_of(baud);
  if (!speed) return std::unexpected(speed.error());
  termios line{};
  if (::tcgetattr(system_->fd, &line) != 0) return std::unexpected(errno);
  ::cfsetispeed(&line, *speed);
  ::cfsetospeed(&line, *speed);
  // TCSANOW applies the speed at once, without waiting for bytes still queued for output.
  if (::tcsetattr(system_->fd, TCSANOW, &line) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> SerialLine::set_dtr(bool on) {
  return change_lines(system_->fd, system_->modem_lines, TIOCM_DTR, on ? TIOCM_DTR : 0);
}
std::expected<void, int> SerialLine::set_rts(bool on) {
  return change_lines(system_->fd, system_->modem_lines, TIOCM_RTS, on ? TIOCM_RTS : 0);
}
// With both lines in the mask, one TIOCMSET carries the pair, so no state with only one of them
// changed is requested in between.
std::expected<void, int> SerialLine::set_lines(bool dtr, bool rts) {
  return change_lines(system_->fd, system_->modem_lines, TIOCM_DTR | TIOCM_RTS,
                      (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0));
}

bool SerialLine::lines_together() const { return true; }
bool SerialLine::can_reset() const { return system_->modem_lines; }
// Only the input queue is dropped; output still waiting to be sent is kept.
void SerialLine::discard_input() { ::tcflush(system_->fd, TCIFLUSH); }

// Unlike on Windows, a refusal for lack of rights has its own error numbers here, so no_access and
// busy can be told apart.
PortOpenFault port_open_fault(int error_number) {
  switch (error_number) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTDIR:
      return PortOpenFault::missing;
    case EACCES:
    case EPERM:
      return PortOpenFault::no_access;
    case EBUSY:
      return PortOpenFault::busy;
    default:
      return PortOpenFault::other;
  }
}

std::expected<SerialLine, int> open_serial_line(const std::string& port, std::uint32_t baud) {
  // O_NONBLOCK keeps open() from waiting for a carrier and stays set for later reads and writes;
  // O_NOCTTY keeps the port from becoming the process's controlling terminal.
  const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  // No System owns the descriptor yet, so this path closes it by hand; from the SerialLine below
  // onwards, an early return closes it through the destructor.
  if (auto ok = configure(fd, baud); !ok) {
    ::close(fd);
    return std::unexpected(ok.error());
  }
  // A pseudo-terminal has no modem lines: it answers TIOCMGET with an error.
  int status = 0;
  const bool modem_lines = ::ioctl(fd, TIOCMGET, &status) == 0;
  SerialLine line(std::make_unique<SerialLine::System>(fd, modem_lines));
  // On a pseudo-terminal this succeeds without a call, so such a port still opens.
  if (auto released = line.set_lines(false, false); !released) return std::unexpected(released.error());
  return line;
}

}  // namespace velmora
