// The simulated board as a program of its own, for tests that flash it from another process
// (velmora-flash.exe under Wine). Prints the board's address on the first line of its output,
// serves until SIGTERM or SIGINT, then writes the flash contents to the dump file and the
// board's counters to standard output.
//
//   sim_board_server pty|rfc2217 --dump <file> [--link <path>] [--chip <name>]
//                    [--flash-size <bytes>] [--fault <name>] [--start-fault <name>]
//                    [--app-silent yes|no] [--usb-reenumerates yes|no]
//
// --link makes a symbolic link to the pseudo-terminal at a fixed path.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include "sim_board/sim_board.hpp"

namespace {

using velmora::sim::Fault;

int usage() {
  std::fputs(
      "usage: sim_board_server pty|rfc2217 --dump <file> [--link <path>] [--chip <name>] "
      "[--flash-size <bytes>] [--fault <name>] [--start-fault <name>] [--app-silent yes|no] "
      "[--usb-reenumerates yes|no]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view transport = argv[1];
  if (transport != "pty" && transport != "rfc2217") return usage();
  const std::map<std::string_view, Fault> faults = {
      {"none", Fault::none},
      {"silent", Fault::silent},
      {"wrong_boot_mode", Fault::wrong_boot_mode},
      {"corrupt_frames", Fault::corrupt_frames},
      {"md5_mismatch", Fault::md5_mismatch},
      {"drop_halfway", Fault::drop_halfway},
      {"erase_hangs", Fault::erase_hangs},
      {"md5_hangs", Fault::md5_hangs},
  };
  const std::map<std::string_view, velmora::sim::StartFault> start_faults = {
      {"none", velmora::sim::StartFault::none},
      {"crash", velmora::sim::StartFault::crash},
      {"watchdog_loop", velmora::sim::StartFault::watchdog_loop},
      {"brownout_loop", velmora::sim::StartFault::brownout_loop},
  };
  velmora::sim::Config config;
  std::string dump, link;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    const std::string value = argv[i + 1];
    if (option == "--dump") {
      dump = value;
    } else if (option == "--link") {
      link = value;
    } else if (option == "--chip") {
      config.chip = value;
    } else if (option == "--flash-size") {
      config.flash_size = static_cast<std::uint32_t>(std::stoul(value, nullptr, 0));
    } else if (option == "--fault" && faults.contains(value)) {
      config.fault = faults.at(value);
    } else if (option == "--start-fault" && start_faults.contains(value)) {
      config.start_fault = start_faults.at(value);
    } else if (option == "--app-silent" && (value == "yes" || value == "no")) {
      config.app_silent = value == "yes";
    } else if (option == "--usb-reenumerates" && (value == "yes" || value == "no")) {
      config.usb_reenumerates = value == "yes";
    } else {
      return usage();
    }
  }
  if (dump.empty() || (argc % 2) != 0) return usage();

  // Blocked before the board's thread starts, so that only sigwait below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  try {
    auto board = transport == "pty" ? velmora::sim::Board::on_pty(config) : velmora::sim::Board::on_rfc2217(config);
    if (!link.empty()) {
      ::unlink(link.c_str());
      if (::symlink(board->path().c_str(), link.c_str()) != 0) throw std::runtime_error("cannot link " + link);
    }
    std::printf("%s\n", board->path().c_str());
    std::fflush(stdout);

    int signal_number = 0;
    sigwait(&stop, &signal_number);

    const auto flash = board->flash();
    std::ofstream(dump, std::ios::binary)
        .write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
    const auto c = board->counters();
    std::printf(
        "boots_into_loader %d\nboots_into_firmware %d\nstub_starts %d\nbaud %u\nerases %d\nblocks %d\nself_resets %d\n",
        c.boots_into_loader, c.boots_into_firmware, c.stub_starts, c.baud, c.erases, c.blocks, c.self_resets);
    if (!link.empty()) ::unlink(link.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sim_board_server: %s\n", e.what());
    return 1;
  }
  return 0;
}
