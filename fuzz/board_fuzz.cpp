// Any bytes as what a board holds: the table, the two OTA copies, an app slot's head and a
// bootloader's. Nothing crashes, the running slot is one of the table's, and every text shown is
// printable ASCII.
#include <cstddef>
#include <cstdint>
#include <span>

#include "board/board_info.hpp"
#include "board/layout.hpp"

namespace {

void printable(const std::string& text) {
  for (const char c : text)
    if (c < 0x20 || c > 0x7E) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const std::span<const std::uint8_t> bytes(data, size);
  const auto part = [&](std::size_t at, std::size_t n) {
    return at >= size ? std::span<const std::uint8_t>() : bytes.subspan(at, std::min(n, size - at));
  };
  BoardInfo board;
  board.chip = "ESP32";
  board.partitions = parse_partition_table(part(0, kPartitionTableSize));
  if (board.partitions) {
    for (const Partition& p : *board.partitions) printable(p.label);
    const Partition* slot = running_slot(*board.partitions, part(kPartitionTableSize, kOtaCopySize),
                                         part(kPartitionTableSize + kOtaCopySize, kOtaCopySize));
    if (slot != nullptr &&
        (slot < board.partitions->data() || slot >= board.partitions->data() + board.partitions->size()))
      __builtin_trap();
    if (slot != nullptr) board.running = slot->label;
  }
  board.app = read_app_slot(part(kPartitionTableSize + 2 * kOtaCopySize, kAppHeadSize));
  if (board.app.app) {
    const AppDescription& a = *board.app.app;
    for (const std::string* text : {&a.project, &a.version, &a.date, &a.time, &a.idf}) printable(*text);
  }
  board.bootloader = read_bootloader(part(0, kBootloaderHeadSize));
  (void)dump_json(to_json(board));
  for (const std::string& line : board_text(board)) (void)line;
  (void)installed_line(board, board.app);
  return 0;
}
