// velmora-flash: the same flashing as the desktop app, from a terminal or a script.

#include <unistd.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdint>
#include <expected>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "build_info.hpp"
#include "commands/commands.hpp"
#include "commands/flash_task.hpp"
#include "output.hpp"
#include "platform/interrupt.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "records/engines.hpp"
#include "serial/port_check.hpp"

namespace velmora::cli {
namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

struct Options {
  bool json = false;
  std::string bundle;
  std::vector<std::string> ports;
  std::string product;
  bool factory_restore = false;
  std::optional<std::string> flasher;       // nothing: app-config.json's choice
  std::optional<std::uint32_t> boot_check;  // seconds; nothing: app-config.json's choice
  bool no_skip = false;                     // write every image, whatever the board holds
};

Mode mode_for(const Options& options) {
  if (options.json) return Mode::Json;
#ifdef _WIN32
  // The live lines move the cursor with escape sequences, which a console follows only once
  // asked to; one that will not gets plain lines.
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD console_mode = 0;
  if (!GetConsoleMode(out, &console_mode)) return Mode::Plain;
  return SetConsoleMode(out, console_mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) ? Mode::Terminal : Mode::Plain;
#else
  return isatty(STDOUT_FILENO) ? Mode::Terminal : Mode::Plain;
#endif
}

template <typename T, typename Print>
int report(const Options& options, const std::expected<T, FlashError>& result, Print print) {
  const Mode mode = mode_for(options);
  if (!result) {
    print_error(std::cout, std::cerr, mode, result.error());
    return kFailed;
  }
  print(std::cout, mode, *result);
  return 0;
}

// Forwards one run's events to the board, tagged with the run's index.
class BoardSink final : public EventSink {
 public:
  BoardSink(FlashBoard& board, std::size_t run) : board_(board), run_(run) {}
  void emit(const FlashEvent& event) override { board_.event(run_, event); }

 private:
  FlashBoard& board_;
  std::size_t run_;
};

// Said before a flash begins, on standard error (standard output may be records): a board an
// earlier flash left half-written may be among those about to be flashed, or still lie aside.
void say_unfinished() {
  for (const UnfinishedFlash& left : list_unfinished_flashes())
    std::cerr << "velmora-flash: an earlier flash of " << text::replace_hidden(left.port, "?")
              << " was interrupted after it began to write; that board needs flashing again\n";
}

int flash(const Options& options) {
  say_unfinished();
  const Mode mode = mode_for(options);
  InterruptGuard interrupt;
  FlashBoard board(std::cout, std::cerr, mode, options.ports);
  const ResourceRoots roots = default_resource_roots();
  std::vector<char> ok(options.ports.size(), 0);  // one byte each: written from several threads
  std::vector<std::thread> runs;
  for (std::size_t i = 0; i < options.ports.size(); ++i) {
    auto run = [&, i] {
      BoardSink sink(board, i);
      FlashRequest request{options.ports[i], options.product, options.bundle, options.factory_restore};
      request.flasher = options.flasher;
      request.bootCheckSeconds = options.boot_check;
      if (options.no_skip) request.skipUnchanged = false;
      // A production line flashes all day: the images of every flash that succeeded would fill
      // the temporary folder. A failed flash keeps them, to see what was unpacked.
      request.removeWorkFolderOnSuccess = true;
      return run_flash_until(roots, sink, request, interrupt.interrupted());
    };
    auto done = [&, i](const std::expected<FlashOutcome, FlashError>& result) {
      if (result)
        board.finished(i, *result);
      else
        board.failed(i, result.error());
      ok[i] = result.has_value();
    };
    runs.push_back(start_flash_task(std::move(run), std::move(done)));
  }
  for (auto& run : runs)
    if (run.joinable()) run.join();
  board.summary();
  std::cout.flush();
  if (const int signo = interrupt.signal_number()) return 128 + signo;
  for (char run_ok : ok)
    if (!run_ok) return kFailed;
  return 0;
}

// Reads every named board at once, each on a flash task of its own; prints each board as its
// read ends.
int info(const Options& options) {
  const Mode mode = mode_for(options);
  InterruptGuard interrupt;
  BoardPrinter printer(std::cout, std::cerr, mode);
  std::vector<char> ok(options.ports.size(), 0);  // one byte each: written from several threads
  std::vector<std::thread> runs;
  for (std::size_t i = 0; i < options.ports.size(); ++i) {
    const std::string& port = options.ports[i];
    auto run = [&port, &interrupt] {
      NullEventSink quiet;  // the record says it all; the connect's lines would only interleave
      return read_board(quiet, port, interrupt.interrupted());
    };
    auto done = [&, i](const std::expected<BoardInfo, FlashError>& result) {
      printer.print(options.ports[i], result);
      ok[i] = result.has_value();
    };
    runs.push_back(start_flash_task(std::move(run), std::move(done)));
  }
  for (auto& run : runs)
    if (run.joinable()) run.join();
  std::cout.flush();
  if (const int signo = interrupt.signal_number()) return 128 + signo;
  for (char run_ok : ok)
    if (!run_ok) return kFailed;
  return 0;
}

// The same port named twice would run two tools on one port. Ports are compared as devices, so
// /dev/serial/by-id links and a second node of the same device count as the port they name;
// Windows' port names ignore case.
std::optional<std::string> repeated_port(const std::vector<std::string>& ports) {
  std::set<std::string> seen;
  for (const auto& port : ports)
    if (!seen.insert(port_identity(port)).second) return port;
  return std::nullopt;
}

// The port a flash without --port takes: the one USB serial port present, or why there is none
// to take.
std::expected<std::string, std::string> only_usb_port() {
  const auto ports = list_serial_devices();
  if (!ports)
    return std::unexpected("no --port given, and the serial ports cannot be listed: " + ports.error().message);
  std::vector<std::string> usb;
  for (const SerialDeviceInfo& port : *ports)
    if (port.portType == "usb") usb.push_back(port.name);
  if (usb.size() == 1) return usb.front();
  if (usb.empty())
    return std::unexpected("no --port given, and no USB serial port is present: connect the board or name its port");
  std::string names;
  for (const auto& name : usb) names += (names.empty() ? "" : ", ") + name;
  return std::unexpected("no --port given, and several USB serial ports are present (" + names +
                         "): name the board's with --port");
}

std::vector<std::string> flasher_names() {
  std::vector<std::string> names;
  for (std::string_view name : engine_choices()) names.emplace_back(name);
  return names;
}

const std::set<std::string> kCommands = {"ports", "products", "inspect", "flash", "info"};

// The first word that is not an option must name a command; CLI11 alone would not say which
// word it did not know.
std::optional<std::string> unknown_command(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word.starts_with("-")) continue;
    if (!kCommands.contains(word)) return word;
    return std::nullopt;
  }
  return std::nullopt;
}

void add_json_flag(CLI::App& command, Options& options) {
  command.add_flag("--json", options.json, "One JSON record per line, as the app's page receives them");
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away (`| head`) must not kill us mid-flash: writes then fail, printing
  // stops, the runs finish, and the exit status says the output was lost.
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif
  Options options;
  CLI::App app{"Flash firmware bundles onto Velmora boards over USB serial ports.", "velmora-flash"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "velmora-flash " VELMORA_VERSION, "Print the version and exit");
  add_json_flag(app, options);
  app.footer(
      "Examples:\n"
      "  velmora-flash ports\n"
      "  velmora-flash inspect firmware.zip\n"
#ifdef _WIN32
      "  velmora-flash flash firmware.zip --port COM3 --port COM4\n"
      "  velmora-flash --json flash firmware.zip --port COM5 --factory-restore\n"
      "  velmora-flash info --port COM3\n"
#else
      "  velmora-flash flash firmware.zip --port /dev/ttyUSB0 --port /dev/ttyUSB1\n"
      "  velmora-flash --json flash firmware.zip --port /dev/ttyACM0 --factory-restore\n"
      "  velmora-flash info --port /dev/ttyUSB0\n"
#endif
      "\nA flash's work folder is removed once it has succeeded and kept after a failure.\n"
      "\nExit status: 0 when everything succeeded, 1 when a command or any flash failed, 2 for a usage error.");

  auto* ports = app.add_subcommand("ports", "List the serial ports present");
  auto* products = app.add_subcommand("products", "List the product catalogue");
  auto* inspect = app.add_subcommand("inspect", "Show which product a firmware bundle is for");
  inspect->add_option("BUNDLE", options.bundle, "Firmware bundle (.zip)")->required();
  auto* flash_cmd = app.add_subcommand("flash", "Flash a bundle onto one or more boards, in parallel");
  flash_cmd->footer(
      "Each flash unpacks the bundle into a work folder of its own under the temporary folder.\n"
      "The folder is removed once that flash has succeeded, and kept after a failure, to see\n"
      "what was unpacked.");
  flash_cmd->add_option("BUNDLE", options.bundle, "Firmware bundle (.zip)")->required();
  flash_cmd
      ->add_option("--port", options.ports,
                   "Serial port of a board (repeat for several boards); without it, the one USB serial port "
                   "present. Also rfc2217://host:port (a network serial server) or socket://host:port")
      ->allow_extra_args(false);
  flash_cmd->add_option("--product", options.product,
                        "Refuse a bundle made for another product (default: accept the bundle's own)");
  flash_cmd->add_flag("--factory-restore", options.factory_restore, "Erase the whole flash before writing");
  flash_cmd
      ->add_option("--flasher", options.flasher,
                   "Which flasher: " + engine_choices_help() + "; app-config.json's \"flasher\" unless given")
      ->check(CLI::IsMember(flasher_names()));
  flash_cmd
      ->add_option("--boot-check", options.boot_check,
                   "Seconds to listen for the new firmware's start after the flash, 0 for not at all; "
                   "app-config.json's \"bootCheckSeconds\" (5) unless given")
      ->check(CLI::NonNegativeNumber);
  auto* info_cmd = app.add_subcommand("info", "Show what one or more boards hold, read in parallel");
  info_cmd->footer(
      "The chip, its flash, whether it is locked, the partition table, the slot that runs, the\n"
      "installed app and bootloader, read by the built-in flasher; the board is then reset back\n"
      "into its firmware where the link can.");
  info_cmd
      ->add_option("--port", options.ports,
                   "Serial port of a board (repeat for several boards); without it, the one USB serial port "
                   "present. Also rfc2217://host:port or socket://host:port")
      ->allow_extra_args(false);
  flash_cmd->add_flag("--no-skip", options.no_skip,
                      "Write every image whole, also those the board holds already (the built-in flasher "
                      "otherwise writes only what changed); app-config.json's \"skipUnchanged\" unless given");
  for (auto* command : {ports, products, inspect, flash_cmd, info_cmd}) add_json_flag(*command, options);

  if (const auto word = unknown_command(argc, argv)) {
    std::cerr << "velmora-flash: unknown command \"" << *word << "\"\n\n" << app.help();
    return kUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    std::cerr << "\n" << app.help();
    return kUsage;
  }

  if (*flash_cmd || *info_cmd) {
    CLI::App* command = *flash_cmd ? flash_cmd : info_cmd;
    if (options.ports.empty()) {
      auto port = only_usb_port();
      if (!port) {
        std::cerr << "velmora-flash: " << port.error() << "\n\n" << command->help();
        return kUsage;
      }
      // Said on standard error: standard output may be records.
      std::cerr << "velmora-flash: no --port given; using " << *port << ", the one USB serial port present\n";
      options.ports.push_back(*port);
    }
    if (const auto port = repeated_port(options.ports)) {
      std::cerr << "velmora-flash: the port " << *port << " is given more than once\n\n" << command->help();
      return kUsage;
    }
  }
  int status = 0;
  if (*ports) {
    status = report(options, list_serial_devices(), print_ports);
    // A known adapter plugged in without a port is the likeliest reason a board is missing.
    if (status == 0)
      print_portless(std::cout, mode_for(options), find_portless_adapters().value_or(std::vector<PortlessAdapter>{}));
  } else if (*products) {
    status = report(options, list_products(default_resource_roots()), print_products);
  } else if (*inspect) {
    status = report(options, inspect_firmware_bundle(options.bundle), print_bundle);
  } else if (*info_cmd) {
    status = info(options);
  } else {
    status = flash(options);
  }
  // Output that could not be written (a full disk, a reader gone) is a failure too.
  std::cout.flush();
  if (!std::cout && status == 0) status = kFailed;
  return status;
}

}  // namespace velmora::cli

int main(int argc, char** argv) {
#ifdef _WIN32
  // Records go out as UTF-8 with bare line feeds, the same bytes as elsewhere; a console shows
  // them as UTF-8.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  SetConsoleOutputCP(CP_UTF8);
#endif
  std::vector<std::string> arguments = velmora::program_arguments(argc, argv);
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  return velmora::cli::main(static_cast<int>(arguments.size()), pointers.data());
}
