#include "flash/builtin/failures.hpp"

#include "platform/os_error.hpp"
#include "platform/serial_line.hpp"
#include "platform/tcp_stream.hpp"
#include "records/errors.hpp"
#include "serial/link.hpp"

namespace velmora {
namespace {

std::string board(std::string_view port, std::string_view chip) {
  return chip.empty() ? "The board on " + std::string(port) : "The " + std::string(chip) + " on " + std::string(port);
}

FlashError connect_failure(const EngineFault& fault, std::string_view port) {
  const std::string p(port);
  switch (fault.boot) {
    case BootLog::wrong_mode:
      return errors::boot_mode("The board on " + p +
                               " started its firmware, not its loader. Hold the BOOT button while connecting USB.");
    case BootLog::download_mode:
      return errors::connect_failed("The board on " + p +
                                    " waits in its loader but does not answer: the line from the computer to the "
                                    "board seems broken. Try another USB cable.");
    case BootLog::nothing:
      break;
  }
  if (fault.error == ESP_LOADER_ERROR_INVALID_RESPONSE)
    return errors::unstable_connection(board(port, "") +
                                       " sent answers that arrived damaged. Try another USB cable or port.");
  return errors::connect_failed("Nothing answered on " + p +
                                ". Check that this is the board's port and that its USB cable carries data (some "
                                "cables only charge), then hold the BOOT button while reconnecting USB.");
}

// A link that broke: what the board holds now, and what to do.
FlashError link_lost(const EngineFault& fault, std::string_view port) {
  const auto address = parse_link_address(port);
  const bool network = address && address->kind != LinkKind::serial;
  std::string help = "The link to " + std::string(port) + " broke (" + os_error_words(*fault.link_error) + "). ";
  if (fault.erased)
    help += "The board was erased and will not start until it is flashed again: reconnect it and press Flash Device.";
  else
    help += network ? "Nothing was written. Check the network serial server and try again."
                    : "Nothing was written. Try another USB cable or port.";
  return network ? errors::connection_lost(std::move(help)) : errors::unstable_connection(std::move(help));
}

}  // namespace

FlashError engine_failure(const EngineFault& fault, std::string_view port, std::string_view chip) {
  if (fault.link_error) return link_lost(fault, port);
  if (fault.step == EngineStep::connect) return connect_failure(fault, port);
  switch (fault.error) {
    case ESP_LOADER_ERROR_TIMEOUT:
      return errors::unstable_connection(board(port, chip) + " stopped answering. Try another USB cable or port.");
    case ESP_LOADER_ERROR_INVALID_RESPONSE:
      return errors::unstable_connection(board(port, chip) +
                                         " sent answers that arrived damaged. Try another USB cable or port.");
    case ESP_LOADER_ERROR_INVALID_MD5:
      return errors::verify_failed();
    default:
      return errors::flash_failed(board(port, chip) + " refused a command of the flash (error " +
                                  std::to_string(static_cast<int>(fault.error)) + ").");
  }
}

FlashError port_open_failure(int error_number, const LinkAddress& address) {
  const std::string& port = address.text;
  if (address.kind != LinkKind::serial && error_number == host_not_found_error())
    return errors::connect_failed("Cannot open " + port + ": cannot find host " + address.port + ".");
  switch (port_open_fault(error_number)) {
    case PortOpenFault::missing:
      return errors::port_disconnected(port);
    case PortOpenFault::no_access:
      return errors::port_access_denied(port);
    case PortOpenFault::busy:
      return errors::permission_denied();
    case PortOpenFault::other:
      break;
  }
  return errors::connect_failed("Cannot open " + port + ": " + os_error_words(error_number) + ".");
}

FlashError unknown_chip_failure(std::string_view bundle_chip, std::string_view port) {
  return errors::chip_mismatch("The bundle is for " + std::string(bundle_chip) + "; the board on " + std::string(port) +
                               " is a chip the built-in flasher does not know. Nothing was written. Choose the "
                               "bundle made for this board.");
}

FlashError chip_mismatch_failure(std::string_view bundle_chip, std::string_view port, std::string_view board_chip) {
  return errors::chip_mismatch("The bundle is for " + std::string(bundle_chip) + "; the board on " + std::string(port) +
                               " is an " + std::string(board_chip) + ". Nothing was written. Choose the bundle made " +
                               "for the " + std::string(board_chip) + ".");
}

}  // namespace velmora
