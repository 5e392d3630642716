/*
 * Works out what a board prints after a reset into its firmware, from the flash contents, the
 * configuration and the reset reason. The boot is followed in stages: ROM banner, bootloader,
 * partition table, choice of app, app start. Each stage adds timed pieces to a script, and a stage
 * that cannot go on returns the script as it stands. Nothing is kept between calls, so a changed
 * flash shows at the next boot. One Log runs through the bootloader's and the app's lines to keep
 * their times rising.
 */
#include "sim_board/sim_boot.hpp"

#include <zlib.h>

#include <array>
#include <cstdarg>
#include <cstdio>

#include "sim_board/sim_loader.hpp"

namespace velmora::sim {
namespace {

using namespace std::chrono_literals;

// How each chip words its ROM lines and its panics.
struct ChipWords {
  std::string_view chip;
  std::string_view boot_mode;               // after the reset reason on its line
  bool saved_pc;                            // the newer ROMs print "Saved PC:" after a reset that is not a power-on
  std::array<std::string_view, 4> reasons;  // ResetReason's order
  std::string_view rom_rest;                // from the SPI lines to the hand-over
  std::string_view panic;                   // a panic at start, through "Rebooting..."
  std::string_view cores;
};

// The first entry also serves chip names that are not listed. The views point to string literals,
// so references into the table stay valid for the whole run.
constexpr std::array<ChipWords, 3> kWords = {{
    {"esp32",
     ",boot:0x13 (SPI_FAST_FLASH_BOOT)",
     false,
     {"0x1 (POWERON_RESET)", "0xc (SW_CPU_RESET)", "0x7 (TG0WDT_SYS_RESET)", "0xf (RTCWDT_BROWN_OUT_RESET)"},
     "configsip: 0, SPIWP:0xee\r\nclk_drv:0x00,q_drv:0x00,d_drv:0x00,cs0_drv:0x00,hd_drv:0x00,wp_drv:0x00\r\n"
     "mode:DIO, clock div:2\r\nload:0x3fff0030,len:7112\r\nload:0x40078000,len:15576\r\nload:0x40080400,len:4\r\n"
     "entry 0x4008064c\r\n",
     "Guru Meditation Error: Core  0 panic'ed (LoadProhibited). Exception was unhandled.\r\n\r\n"
     "Core  0 register dump:\r\nPC      : 0x400d15f3  PS      : 0x00060630  A0      : 0x800d2a44  A1      : "
     "0x3ffb5a50  \r\n\r\nBacktrace: 0x400d15f0:0x3ffb5a50 0x400d2a41:0x3ffb5a70\r\n\r\nRebooting...\r\n",
     "Multicore app"},
    {"esp32s3",
     ",boot:0x8 (SPI_FAST_FLASH_BOOT)",
     true,
     {"0x1 (POWERON)", "0xc (RTC_SW_CPU_RST)", "0x7 (TG0WDT_SYS_RST)", "0xf (BROWN_OUT_RST)"},
     "SPIWP:0xee\r\nmode:DIO, clock div:1\r\nload:0x3fce3810,len:0x178c\r\nload:0x403c9700,len:0x4\r\n"
     "load:0x403c9704,len:0xcbc\r\nload:0x403cc700,len:0x2d9c\r\nentry 0x403c9914\r\n",
     "Guru Meditation Error: Core  1 panic'ed (StoreProhibited). Exception was unhandled.\r\n\r\n"
     "Core  1 register dump:\r\nPC      : 0x42008a6e  PS      : 0x00060d30  A0      : 0x82009b2d  A1      : "
     "0x3fc9a4c0  \r\n\r\nBacktrace: 0x42008a6b:0x3fc9a4c0 0x42009b2a:0x3fc9a4e0\r\n\r\nRebooting...\r\n",
     "Multicore app"},
    {"esp32c3",
     ",boot:0xc (SPI_FAST_FLASH_BOOT)",
     true,
     {"0x1 (POWERON)", "0xc (RTC_SW_CPU_RST)", "0x7 (TG0WDT_SYS_RST)", "0xf (BROWN_OUT_RST)"},
     "SPIWP:0xee\r\nmode:DIO, clock div:1\r\nload:0x3fcd5820,len:0x1714\r\nload:0x403cc710,len:0x968\r\n"
     "load:0x403ce710,len:0x2f9c\r\nentry 0x403cc710\r\n",
     "Guru Meditation Error: Core  0 panic'ed (Load access fault). Exception was unhandled.\r\n\r\n"
     "Core  0 register dump:\r\nMEPC    : 0x4200a1c6  RA      : 0x4200a1c2  SP      : 0x3fc8f0f0  GP      : "
     "0x3fc8b000  \r\nMCAUSE  : 0x00000005  MTVAL   : 0x00000000  \r\n\r\nRebooting...\r\n",
     "Unicore app"},
}};

const ChipWords& words(const std::string& chip) {
  for (const ChipWords& w : kWords)
    if (w.chip == chip) return w;
  return kWords[0];
}

// Reads up to four bytes, lowest first: AA 50 gives 0x50AA. Bytes past the end of the flash count
// as zero, so a small flash or a wild offset from a partition entry fails the magic checks instead
// of reading out of range.
std::uint32_t le(const std::vector<std::uint8_t>& flash, std::size_t at, int width) {
  std::uint32_t v = 0;
  for (int i = 0; i < width && at + static_cast<std::size_t>(i) < flash.size(); ++i)
    v |= std::uint32_t{flash[at + static_cast<std::size_t>(i)]} << (8 * i);
  return v;
}

// Ends at a zero byte, the field's width or the end of the flash, so a name that fills its field
// needs no terminator.
std::string text_field(const std::vector<std::uint8_t>& flash, std::size_t at, std::size_t field) {
  std::string s;
  for (std::size_t i = 0; i < field && at + i < flash.size() && flash[at + i] != 0; ++i)
    s.push_back(static_cast<char>(flash[at + i]));
  return s;
}

// The result is cut at 255 characters. The attribute lets the compiler check the arguments against
// the pattern.
__attribute__((format(printf, 1, 2))) std::string format(const char* pattern, ...) {
  std::array<char, 256> line{};
  va_list args;
  va_start(args, pattern);
  std::vsnprintf(line.data(), line.size(), pattern, args);
  va_end(args);
  return line.data();
}

struct Partition {
  std::uint8_t type = 0, subtype = 0;
  std::uint32_t offset = 0, size = 0;
  std::string label;
};

std::vector<Partition> read_table(const std::vector<std::uint8_t>& flash) {
  std::vector<Partition> table;
  // The range has room for 96 entries of 32 bytes. The first one without the magic ends the table;
  // erased flash reads 0xFFFF there and gives an empty table.
  for (std::size_t at = 0x8000; at + 32 <= 0x8C00 && le(flash, at, 2) == 0x50AA; at += 32)
    table.push_back(
        {flash[at + 2], flash[at + 3], le(flash, at + 4, 4), le(flash, at + 8, 4), text_field(flash, at + 12, 16)});
  return table;
}

std::string usage(const Partition& p) {
  // Type 0 is an app; every other type is named by its subtype as if it were data.
  if (p.type == 0) return p.subtype == 0 ? "factory app" : p.subtype == 0x20 ? "test app" : "OTA app";
  switch (p.subtype) {
    case 0x00:
      return "OTA data";
    case 0x01:
      return "RF data";
    case 0x02:
      return "WiFi data";
    default:
      return "Unknown data";
  }
}

// The bootloader's rule: the valid OTA data copy with the larger sequence chooses
// ota_((seq - 1) mod slots); without one, the factory app, else ota_0. Then the others in order.
std::vector<const Partition*> apps_in_order(const std::vector<std::uint8_t>& flash,
                                            const std::vector<Partition>& table) {
  // The pointers refer to the caller's table, which must outlive the result and not be resized.
  // OTA slots are numbered by their place in the table, not by subtype.
  std::vector<const Partition*> ota, order;
  const Partition* factory = nullptr;
  const Partition* data = nullptr;
  for (const Partition& p : table) {
    // Subtypes 0x10 to 0x1F are OTA slots. A test app, 0x20, is listed in the boot log but never
    // becomes a candidate.
    if (p.type == 0 && p.subtype >= 0x10 && p.subtype < 0x20) ota.push_back(&p);
    if (p.type == 0 && p.subtype == 0) factory = &p;
    if (p.type == 1 && p.subtype == 0) data = &p;
  }
  // Zero stands for no valid copy, so a copy with sequence 0 is never chosen.
  std::uint32_t best = 0;
  for (std::uint32_t copy = 0; data && copy < 2; ++copy) {
    // The two copies lie one 4 KiB sector apart, so erasing one leaves the other intact.
    const std::size_t at = data->offset + copy * 0x1000;
    const std::uint32_t seq = le(flash, at, 4), state = le(flash, at + 24, 4);
    std::uint8_t seq_bytes[4];
    // The checksum covers the sequence number's four bytes alone. They are laid out lowest first
    // by hand, so the result does not depend on the byte order of the machine running the tests.
    for (int i = 0; i < 4; ++i) seq_bytes[i] = static_cast<std::uint8_t>(seq >> (8 * i));
    // An erased copy has the sequence 0xFFFFFFFF, which would otherwise win as the largest. States
    // 3 and 4 rule a copy out even when its checksum matches.
    const bool valid = seq != 0xFFFFFFFF && state != 3 && state != 4 &&
                       le(flash, at + 28, 4) == static_cast<std::uint32_t>(crc32(0xFFFFFFFF, seq_bytes, 4));
    if (valid && seq > best) best = seq;
  }
  // Sequences count from 1. With two slots, 3 gives (3 - 1) % 2 = 0, the first slot, and 4 gives
  // the second.
  if (best > 0 && !ota.empty()) order.push_back(ota[(best - 1) % ota.size()]);
  if (factory) order.push_back(factory);
  for (const Partition* p : ota) order.push_back(p);
  return order;
}

// Lines of the form "I (ms) tag: text", the milliseconds going up as the boot goes on.
class Log {
 public:
  explicit Log(int ms) : ms_(ms) {}
  std::string operator()(char level, std::string_view tag, const std::string& text) {
    // Added before printing, so a log started at 27 shows 32 on its first line. The time is only
    // text; real delays come from the script's pieces.
    ms_ += 5;
    return format("%c (%d) %.*s: %s\r\n", level, ms_, static_cast<int>(tag.size()), tag.data(), text.c_str());
  }

 private:
  int ms_;
};

// Takes the image's offset in the flash. The descriptor follows the 24-byte image header and the
// first 8-byte segment header, hence 0x20. The caller's log is passed by reference so the app's
// times carry on from the bootloader's.
std::string app_start(const ChipWords& w, const std::vector<std::uint8_t>& flash, std::uint32_t at, Log& log) {
  if (le(flash, at + 0x20, 4) != 0xABCD5432) return {};  // no descriptor: not an app of the framework's
  const std::size_t d = at + 0x20;
  const std::string version = text_field(flash, d + 0x10, 32), project = text_field(flash, d + 0x30, 32);
  const std::string idf = text_field(flash, d + 0x70, 32);
  // ESP-IDF 4 logs the app's information under "cpu_start", 5 under "app_init".
  const std::string_view tag = idf.starts_with("v4") ? "cpu_start" : "app_init";
  std::string text = log('I', "cpu_start", std::string(w.cores));
  text += log('I', "cpu_start", "Pro cpu start user code");
  text += log('I', "cpu_start", "cpu freq: 160000000 Hz");
  text += log('I', tag, "Application information:");
  text += log('I', tag, "Project name:     " + project);
  text += log('I', tag, "App version:      " + version);
  // The descriptor holds the time at 0x50 and the date at 0x60; the log prints the date first.
  text += log('I', tag, "Compile time:     " + text_field(flash, d + 0x60, 16) + " " + text_field(flash, d + 0x50, 16));
  text += log('I', tag, "ESP-IDF:          " + idf);
  text += log('I', "heap_init", "Initializing. RAM available for dynamic allocation:");
  text += log('I', "main_task", "Started on CPU0");
  text += log('I', "main_task", "Calling app_main()");
  return text;
}

}  // namespace

BootScript firmware_boot(const Config& config, const std::vector<std::uint8_t>& flash, ResetReason reason) {
  const ChipWords& w = words(config.chip);
  BootScript script;
  // The reason is used as an index, so its enumerators must keep the order of the reasons array.
  // Index 0 on the esp32s3 gives "rst:0x1 (POWERON),boot:0x8 (SPI_FAST_FLASH_BOOT)".
  std::string rom = chip_model(config.chip).rom_banner +
                    "rst:" + std::string(w.reasons[static_cast<std::size_t>(reason)]) + std::string(w.boot_mode) +
                    "\r\n";
  if (w.saved_pc && reason != ResetReason::poweron) rom += "Saved PC:0x420095ae\r\n";
  const std::uint32_t boot_at = bootloader_offset(config.chip);
  // 0xE9 is the first byte of an image. Erased flash fails here and prints "invalid header:
  // 0xffffffff".
  if (le(flash, boot_at, 1) != 0xE9) {
    // Nothing bootable: the ROM says so, again and again.
    script.pieces = {{rom, 0ms}, {format("invalid header: 0x%08x\r\n", le(flash, boot_at, 4)), 0ms}};
    // The banner is a piece of its own, so only the header line repeats.
    script.repeat_last = 100ms;
    return script;
  }
  script.pieces.push_back({rom + std::string(w.rom_rest), 0ms});
  Log log(27);
  // Byte 0x50 marks a bootloader that carries its own descriptor, with the version 8 bytes in.
  // Without it the flash names no version and a fixed one is printed.
  const std::string idf = le(flash, boot_at + 0x20, 1) == 0x50 ? text_field(flash, boot_at + 0x28, 32) : "v4.4.6";
  const std::string boot_tag = "boot." + config.chip;
  std::string boot = log('I', "boot", "ESP-IDF " + idf + " 2nd stage bootloader");
  boot += log('I', "boot", "compile time Dec 14 2026 10:00:00");
  boot += log('I', boot_tag, "SPI Speed      : 40MHz");
  boot += log('I', boot_tag, "SPI Mode       : DIO");
  boot += log('I', boot_tag, "SPI Flash Size : 4MB");
  const std::vector<Partition> table = read_table(flash);
  // Also taken when the flash is erased at 0x8000; the line then shows 0xffff. No reset is
  // scheduled, so the script ends with these errors.
  if (table.empty()) {
    boot += log('E', "flash_parts", format("partition 0 invalid magic number 0x%x", le(flash, 0x8000, 2)));
    boot += log('E', "boot", "Failed to verify partition table");
    boot += log('E', "boot", "load partition table error!");
    script.pieces.push_back({boot, 0ms});
    return script;
  }
  boot += log('I', "boot", "Partition Table:");
  boot += log('I', "boot", "## Label            Usage          Type ST Offset   Length");
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Partition& p = table[i];
    boot += log('I', "boot",
                format("%2zu %-16s %-16s %02x %02x %08x %08x", i, p.label.c_str(), usage(p).c_str(), p.type, p.subtype,
                       p.offset, p.size));
  }
  boot += log('I', "boot", "End of partition table");
  const Partition* app = nullptr;
  // A candidate without the image magic is logged and the next one tried, while one for another
  // chip ends the boot at once. The first that passes both checks is started.
  for (const Partition* p : apps_in_order(flash, table)) {
    if (le(flash, p->offset, 1) != 0xE9) {
      boot += log('E', "esp_image", format("image at 0x%x has invalid magic byte (nothing flashed here?)", p->offset));
      // Candidates with a nonzero subtype are OTA slots, so the difference runs from 0 to 15:
      // subtype 0x11 is slot 1.
      boot += log('E', "boot",
                  p->subtype == 0 ? std::string("Factory app partition is not bootable")
                                  : format("OTA app partition slot %d is not bootable", p->subtype - 0x10));
      continue;
    }
    // An esp32 image on an esp32c3 is reported as expected 5, found 0.
    const std::uint32_t id = le(flash, p->offset + 0x0C, 2), expected = image_chip_id(config.chip);
    if (id != expected) {
      // An image built for another chip: refused outright.
      boot += log('E', "boot_comm", format("mismatch chip ID, expected %u, found %u", expected, id));
      boot += log('E', "boot", format("Failed to verify app image @ 0x%x", p->offset));
      script.pieces.push_back({boot, 0ms});
      return script;
    }
    app = p;
    break;
  }
  // Reached when the table holds no factory or OTA partition, or when none of them starts with the
  // magic.
  if (!app) {
    boot += log('E', "boot", "No bootable app partitions in the partition table");
    script.pieces.push_back({boot, 0ms});
    return script;
  }
  // The first segment's length is the second word of its header, at 0x1C, and its data starts at
  // 0x20.
  boot += log('I', "esp_image",
              format("segment 0: paddr=%08x vaddr=3f400020 size=%05xh map", app->offset + 0x20,
                     le(flash, app->offset + 0x1C, 4)));
  boot += log('I', "boot", format("Loaded app from partition at offset 0x%x", app->offset));
  boot += log('I', "boot", "Disabling RNG early entropy source...");
  script.pieces.push_back({boot, 0ms});
  // The app starts a moment after the bootloader's last line.
  if (!config.app_silent) script.pieces.push_back({app_start(w, flash, app->offset, log), 20ms});
  // Applies even when the app is silent, but only once an app was found. The script ends by naming
  // the reason for the next reset, so with the same flash and configuration that boot comes to the
  // same end.
  switch (config.start_fault) {
    case StartFault::none:
      break;
    case StartFault::crash:
      script.pieces.push_back({std::string(w.panic), 10ms});
      script.then_reset = ResetReason::software;
      break;
    case StartFault::watchdog_loop:
      // Stuck at start until the watchdog resets it: nothing printed.
      script.pieces.push_back({"", 150ms});
      // The piece before it has no text and is there for its 150 ms alone.
      script.then_reset = ResetReason::watchdog;
      break;
    case StartFault::brownout_loop:
      // The radio starts and the supply sags.
      script.pieces.push_back({"\r\nBrownout detector was triggered\r\n\r\n", 30ms});
      script.then_reset = ResetReason::brownout;
      break;
  }
  return script;
}

}  // namespace velmora::sim
