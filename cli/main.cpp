// velmora-flash: the same flashing as the desktop app, from a terminal or a script.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "commands/commands.hpp"
#include "output.hpp"
#include "platform/interrupt.hpp"
#include "records/errors.hpp"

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
};

Mode mode_for(const Options& options) {
  if (options.json) return Mode::Json;
  return isatty(STDOUT_FILENO) ? Mode::Terminal : Mode::Plain;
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

int flash(const Options& options) {
  const Mode mode = mode_for(options);
  InterruptGuard interrupt;
  FlashBoard board(std::cout, std::cerr, mode, options.ports);
  const ResourceRoots roots = default_resource_roots();
  std::vector<char> ok(options.ports.size(), 0);  // one byte each: written from several threads
  std::vector<std::thread> runs;
  for (std::size_t i = 0; i < options.ports.size(); ++i) {
    runs.emplace_back([&, i] {
      BoardSink sink(board, i);
      const FlashRequest request{options.ports[i], options.product, options.bundle, options.factory_restore};
      try {
        auto result = run_flash(roots, sink, request);
        if (result)
          board.finished(i, *result);
        else
          board.failed(i, result.error());
        ok[i] = result.has_value();
      } catch (const std::exception& e) {
        board.failed(i, errors::flash_task_failed(e.what()));
      }
    });
  }
  for (auto& run : runs) run.join();
  board.summary();
  if (const int signo = interrupt.signal_number()) return 128 + signo;
  for (char run_ok : ok)
    if (!run_ok) return kFailed;
  return 0;
}

void add_json_flag(CLI::App& command, Options& options) {
  command.add_flag("--json", options.json, "One JSON record per line, as the app's page receives them");
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app{"Flash firmware bundles onto Velmora boards over USB serial ports.", "velmora-flash"};
  app.require_subcommand(1);
  add_json_flag(app, options);
  app.footer(
      "Examples:\n"
      "  velmora-flash ports\n"
      "  velmora-flash inspect firmware.zip\n"
      "  velmora-flash flash firmware.zip --port /dev/ttyUSB0 --port /dev/ttyUSB1\n"
      "  velmora-flash --json flash firmware.zip --port /dev/ttyACM0 --factory-restore\n"
      "\nExit status: 0 when everything succeeded, 1 when a command or any flash failed, 2 for a usage error.");

  auto* ports = app.add_subcommand("ports", "List the serial ports present");
  auto* products = app.add_subcommand("products", "List the product catalogue");
  auto* inspect = app.add_subcommand("inspect", "Show which product a firmware bundle is for");
  inspect->add_option("BUNDLE", options.bundle, "Firmware bundle (.zip)")->required();
  auto* flash_cmd = app.add_subcommand("flash", "Flash a bundle onto one or more boards, in parallel");
  flash_cmd->add_option("BUNDLE", options.bundle, "Firmware bundle (.zip)")->required();
  flash_cmd->add_option("--port", options.ports, "Serial port of a board (repeat for several boards)")
      ->required()
      ->allow_extra_args(false);
  flash_cmd->add_option("--product", options.product,
                        "Refuse a bundle made for another product (default: accept the bundle's own)");
  flash_cmd->add_flag("--factory-restore", options.factory_restore, "Erase the whole flash before writing");
  for (auto* command : {ports, products, inspect, flash_cmd}) add_json_flag(*command, options);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    std::cerr << "\n" << app.help();
    return kUsage;
  }

  if (*ports) return report(options, list_serial_devices(), print_ports);
  if (*products) return report(options, list_products(default_resource_roots()), print_products);
  if (*inspect) return report(options, inspect_firmware_bundle(options.bundle), print_bundle);
  return flash(options);
}

}  // namespace velmora::cli

int main(int argc, char** argv) { return velmora::cli::main(argc, argv); }
