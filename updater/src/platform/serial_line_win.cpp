// The serial line on Windows: a COM port through CreateFileW and the communications calls.
#include <windows.h>

#include <algorithm>
#include <utility>

#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "platform/serial_line.hpp"

namespace velmora {
namespace {

std::unexpected<int> last_error() { return std::unexpected(win32_error(GetLastError())); }

// The \\.\ form reaches COM10 and above; a name given in that form is taken as it is.
std::wstring device_name(const std::string& port) {
  const std::wstring wide = wide_from_utf8(port);
  return wide.starts_with(L"\\\\.\\") ? wide : L"\\\\.\\" + wide;
}

}  // namespace

// The port as Windows keeps it; the calls below hand each request to it.
struct SerialLine::System {
  System(HANDLE handle, bool modem_lines) : handle_(handle), modem_lines_(modem_lines) {}
  ~System() { CloseHandle(handle_); }
  System(const System&) = delete;
  System& operator=(const System&) = delete;

  // Takes what has come at once; when nothing has, waits for one byte (a read of one byte ends
  // as soon as it comes on every system, where Wine's "return on any byte" timeouts do not),
  // then takes what came with it.
  std::expected<std::size_t, int> read(std::uint8_t* out, std::size_t size, std::chrono::milliseconds timeout) {
    if (size == 0) return 0;
    auto waiting = queued();
    if (!waiting) return std::unexpected(waiting.error());
    std::size_t got = 0;
    if (*waiting == 0) {
      const auto ms = static_cast<DWORD>(timeout.count() < 1 ? 1 : timeout.count());
      auto one = read_with(out, 1, ms);
      if (!one || *one == 0) return one;
      got = 1;
      waiting = queued();
      if (!waiting) return std::unexpected(waiting.error());
    }
    const std::size_t more = std::min<std::size_t>(*waiting, size - got);
    if (more == 0) return got;
    auto rest = read_with(out + got, more, immediately);
    if (!rest) return rest;
    return got + *rest;
  }

  std::expected<void, int> write(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      DWORD written = 0;
      if (!WriteFile(handle_, data, static_cast<DWORD>(size), &written, nullptr)) return last_error();
      if (written == 0) return std::unexpected(win32_error(ERROR_TIMEOUT));
      data += written;
      size -= written;
    }
    return {};
  }

  std::expected<void, int> set_baud(std::uint32_t baud) {
    DCB line{};
    line.DCBlength = sizeof line;
    if (!GetCommState(handle_, &line)) return last_error();
    line.BaudRate = baud;
    if (!SetCommState(handle_, &line)) return last_error();
    return {};
  }

  std::expected<void, int> set_dtr(bool on) {
    if (!modem_lines_) return {};
    if (!EscapeCommFunction(handle_, on ? SETDTR : CLRDTR)) return last_error();
    dtr_ = on;
    return {};
  }
  // The CDC-ACM driver tells the device about a line change only when DTR changes, so DTR is
  // set again, to what it was, after every RTS change.
  std::expected<void, int> set_rts(bool on) {
    if (!modem_lines_) return {};
    if (!EscapeCommFunction(handle_, on ? SETRTS : CLRRTS)) return last_error();
    return set_dtr(dtr_);
  }
  // There is no call that changes both lines at once.
  std::expected<void, int> set_lines(bool dtr, bool rts) {
    if (auto set = set_dtr(dtr); !set) return set;
    return set_rts(rts);
  }

  bool lines_together() const { return false; }
  bool can_reset() const { return modem_lines_; }
  void discard_input() { PurgeComm(handle_, PURGE_RXCLEAR); }

 private:
  static constexpr DWORD immediately = 0;

  // Bytes received and not yet read.
  std::expected<std::size_t, int> queued() {
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(handle_, &errors, &status)) return last_error();
    return status.cbInQue;
  }

  // One ReadFile that returns once `size` bytes have come or `ms` have passed; `immediately`
  // takes only what is there.
  std::expected<std::size_t, int> read_with(std::uint8_t* out, std::size_t size, DWORD ms) {
    if (ms != timeout_ms_) {
      COMMTIMEOUTS timeouts{};
      if (ms == immediately) {
        timeouts.ReadIntervalTimeout = MAXDWORD;
      } else {
        timeouts.ReadTotalTimeoutConstant = ms;
      }
      timeouts.WriteTotalTimeoutConstant = 10000;  // a line that drains nothing for this long is stuck
      if (!SetCommTimeouts(handle_, &timeouts)) return last_error();
      timeout_ms_ = ms;
    }
    DWORD got = 0;
    if (!ReadFile(handle_, out, static_cast<DWORD>(size), &got, nullptr)) return last_error();
    return got;
  }

  HANDLE handle_;
  bool modem_lines_;
  DWORD timeout_ms_ = MAXDWORD;  // none set yet
  bool dtr_ = false;
};

SerialLine::SerialLine(std::unique_ptr<System> system) : system_(std::move(system)) {}
SerialLine::SerialLine(SerialLine&&) noexcept = default;
SerialLine& SerialLine::operator=(SerialLine&&) noexcept = default;
SerialLine::~SerialLine() = default;

std::expected<std::size_t, int> SerialLine::read(std::uint8_t* out, std::size_t size,
                                                 std::chrono::milliseconds timeout) {
  return system_->read(out, size, timeout);
}
std::expected<void, int> SerialLine::write(const std::uint8_t* data, std::size_t size) {
  return system_->write(data, size);
}
std::expected<void, int> SerialLine::set_baud(std::uint32_t baud) { return system_->set_baud(baud); }
std::expected<void, int> SerialLine::set_dtr(bool on) { return system_->set_dtr(on); }
std::expected<void, int> SerialLine::set_rts(bool on) { return system_->set_rts(on); }
std::expected<void, int> SerialLine::set_lines(bool dtr, bool rts) { return system_->set_lines(dtr, rts); }
bool SerialLine::lines_together() const { return system_->lines_together(); }
bool SerialLine::can_reset() const { return system_->can_reset(); }
void SerialLine::discard_input() { system_->discard_input(); }

// A COM port is opened exclusively: "access denied" means another program holds it.
PortOpenFault port_open_fault(int error_number) {
  if (!is_win32_error(error_number)) return PortOpenFault::other;
  switch (static_cast<DWORD>(error_number & ~win32_error_bit)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_UNIT:
    case ERROR_DEV_NOT_EXIST:
      return PortOpenFault::missing;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return PortOpenFault::busy;
    default:
      return PortOpenFault::other;
  }
}

std::expected<SerialLine, int> open_serial_line(const std::string& port, std::uint32_t baud) {
  HANDLE handle =
      CreateFileW(device_name(port).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_error();
  // A port without modem lines (Wine's mapping of a pseudo-terminal, some virtual ports) cannot
  // report their state; nothing can reset a board through it.
  DWORD modem_status = 0;
  SerialLine line(std::make_unique<SerialLine::System>(handle, GetCommModemStatus(handle, &modem_status) != 0));
  // Raw 8N1 without flow control, and both lines released from the start: Windows asserts them
  // on open, which on the usual wiring holds the board in reset.
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(handle, &dcb)) return last_error();
  dcb.BaudRate = baud;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  if (!SetCommState(handle, &dcb)) return last_error();
  if (auto released = line.set_lines(false, false); !released) return std::unexpected(released.error());
  return line;
}

}  // namespace velmora
