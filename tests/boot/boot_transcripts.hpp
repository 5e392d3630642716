#pragma once
// What the ESP32, the ESP32-S3 and the ESP32-C3 print after a reset into their firmware, built
// piece by piece: the ROM's banner and reset line, the second-stage bootloader, the application's
// start lines, a panic. Wording as the chips print it.

#include <string>

namespace velmora::testing {

struct ChipWords {
  std::string name;
  std::string banner;
  std::string boot_mode;  // what follows the reset reason on its line
  bool saved_pc;          // the newer ROMs print "Saved PC:" after a reset that is not a power-on
  std::string poweron, software, watchdog, brownout;  // reset reasons "0x1 (POWERON_RESET)"
  std::string rom_rest;                               // from the SPI lines to "entry 0x..."
  std::string panic;                                  // a panic at start, through "Rebooting..."
  std::string cores;                                  // "Multicore app" or "Unicore app"
};

inline const ChipWords& esp32() {
  static const ChipWords words{
      "esp32",
      "ets Jun  8 2016 00:22:57\r\n\r\n",
      ",boot:0x13 (SPI_FAST_FLASH_BOOT)",
      false,
      "0x1 (POWERON_RESET)",
      "0xc (SW_CPU_RESET)",
      "0x7 (TG0WDT_SYS_RESET)",
      "0xf (RTCWDT_BROWN_OUT_RESET)",
      "configsip: 0, SPIWP:0xee\r\nclk_drv:0x00,q_drv:0x00,d_drv:0x00,cs0_drv:0x00,hd_drv:0x00,wp_drv:0x00\r\n"
      "mode:DIO, clock div:2\r\nload:0x3fff0030,len:7112\r\nload:0x40078000,len:15576\r\nload:0x40080400,len:4\r\n"
      "entry 0x4008064c\r\n",
      "Guru Meditation Error: Core  0 panic'ed (LoadProhibited). Exception was unhandled.\r\n\r\n"
      "Core  0 register dump:\r\nPC      : 0x400d15f3  PS      : 0x00060630  A0      : 0x800d2a44  A1      : "
      "0x3ffb5a50  \r\n\r\nBacktrace: 0x400d15f0:0x3ffb5a50 0x400d2a41:0x3ffb5a70\r\n\r\n"
      "ELF file SHA256: 7d3e5a1c09b1f2e4\r\n\r\nRebooting...\r\n",
      "Multicore app"};
  return words;
}

inline const ChipWords& esp32s3() {
  static const ChipWords words{
      "esp32s3",
      "ESP-ROM:esp32s3-20210327\r\nBuild:Mar 27 2021\r\n",
      ",boot:0x8 (SPI_FAST_FLASH_BOOT)",
      true,
      "0x1 (POWERON)",
      "0xc (RTC_SW_CPU_RST)",
      "0x7 (TG0WDT_SYS_RST)",
      "0xf (BROWN_OUT_RST)",
      "SPIWP:0xee\r\nmode:DIO, clock div:1\r\nload:0x3fce3810,len:0x178c\r\nload:0x403c9700,len:0x4\r\n"
      "load:0x403c9704,len:0xcbc\r\nload:0x403cc700,len:0x2d9c\r\nentry 0x403c9914\r\n",
      "Guru Meditation Error: Core  1 panic'ed (StoreProhibited). Exception was unhandled.\r\n\r\n"
      "Core  1 register dump:\r\nPC      : 0x42008a6e  PS      : 0x00060d30  A0      : 0x82009b2d  A1      : "
      "0x3fc9a4c0  \r\n\r\nBacktrace: 0x42008a6b:0x3fc9a4c0 0x42009b2a:0x3fc9a4e0\r\n\r\nRebooting...\r\n",
      "Multicore app"};
  return words;
}

inline const ChipWords& esp32c3() {
  static const ChipWords words{
      "esp32c3",
      "ESP-ROM:esp32c3-api1-20210207\r\nBuild:Feb  7 2021\r\n",
      ",boot:0xc (SPI_FAST_FLASH_BOOT)",
      true,
      "0x1 (POWERON)",
      "0xc (RTC_SW_CPU_RST)",
      "0x10 (RTCWDT_RTC_RST)",
      "0xf (BROWN_OUT_RST)",
      "SPIWP:0xee\r\nmode:DIO, clock div:1\r\nload:0x3fcd5820,len:0x1714\r\nload:0x403cc710,len:0x968\r\n"
      "load:0x403ce710,len:0x2f9c\r\nentry 0x403cc710\r\n",
      "Guru Meditation Error: Core  0 panic'ed (Load access fault). Exception was unhandled.\r\n\r\n"
      "Core  0 register dump:\r\nMEPC    : 0x4200a1c6  RA      : 0x4200a1c2  SP      : 0x3fc8f0f0  GP      : "
      "0x3fc8b000  \r\nMCAUSE  : 0x00000005  MTVAL   : 0x00000000  \r\n\r\nRebooting...\r\n",
      "Unicore app"};
  return words;
}

// The ROM's lines after a reset whose reason is `reason`, through its hand-over.
inline std::string rom(const ChipWords& chip, const std::string& reason) {
  std::string text = chip.banner + "rst:" + reason + chip.boot_mode + "\r\n";
  if (chip.saved_pc && reason != chip.poweron) text += "Saved PC:0x420095ae\r\n";
  return text + chip.rom_rest;
}

inline std::string bootloader() {
  return "I (31) boot: ESP-IDF v5.1.2 2nd stage bootloader\r\n"
         "I (31) boot: compile time Dec 14 2026 10:00:00\r\n"
         "I (44) boot.esp32: SPI Speed      : 40MHz\r\n"
         "I (62) boot: Partition Table:\r\n"
         "I (65) boot: ## Label            Usage          Type ST Offset   Length\r\n"
         "I (69) boot:  0 nvs              WiFi data        01 02 00009000 00006000\r\n"
         "I (76) boot:  1 phy_init         RF data          01 01 0000f000 00001000\r\n"
         "I (84) boot:  2 factory          factory app      00 00 00010000 00100000\r\n"
         "I (91) boot: End of partition table\r\n"
         "I (95) esp_image: segment 0: paddr=00010020 vaddr=3f400020 size=0a3c4h ( 41924) map\r\n"
         "I (172) boot: Loaded app from partition at offset 0x10000\r\n"
         "I (180) boot: Disabling RNG early entropy source...\r\n";
}

// The application's start lines: ESP-IDF 5 logs its information under "app_init", 4 under
// "cpu_start".
inline std::string app(const ChipWords& chip, const std::string& version, const std::string& tag = "app_init") {
  return "I (196) cpu_start: " + chip.cores + "\r\nI (205) cpu_start: Pro cpu start user code\r\n" + "I (206) " + tag +
         ": Application information:\r\n" +  //
         "I (209) " + tag + ": Project name:     hello_world\r\n" + "I (214) " + tag +
         ": App version:      " + version + "\r\n" + "I (219) " + tag + ": Compile time:     Dec 14 2026 10:00:00\r\n" +
         "I (231) " + tag + ": ESP-IDF:          v5.1.2\r\n" +
         "I (300) heap_init: Initializing. RAM available for dynamic allocation:\r\n"
         "I (320) main_task: Calling app_main()\r\n";
}

}  // namespace velmora::testing
