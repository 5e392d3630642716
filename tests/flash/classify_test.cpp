/*
 * Checks the failure records a user sees when flashing goes wrong, from two sources. Transcripts
 * of the flashing tool go through classify_failure, and the FlashError that comes back is compared
 * by code in one table and as a whole in the next. Failures to start, wait for or read the tool
 * never reach the classifier: the errors helpers build those records directly. The tests share no
 * state, so their order does not matter.
 */
#include "flash/tool/classify.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "records/errors.hpp"

namespace velmora::testing {
namespace {

// Compares the code alone, so message wording can change without touching this table. A row
// holding phrases of several rules pins which rule comes first: "timed out", "checksum" and
// "access is denied" together give permission_denied, although that phrase stands last. Moving a
// rule in the classifier can therefore break a row whose own phrase did not change.
TEST(Classifier, TheFirstRuleWithAPhraseInTheOutputWins) {
  struct Case {
    const char* transcript;
    const char* code;
  };
  // An empty transcript and a fatal error with no known phrase both end as flash_failed, so there
  // is a record even when no rule matches. The upper-case and mixed-case rows show that matching
  // ignores case.
  const Case cases[] = {
      {"", "flash_failed"},
      {"Connecting....\nA fatal error occurred: something else\n", "flash_failed"},
      {"could not open port: [Errno 13] Permission denied: '/dev/ttyUSB0'\n", "permission_denied"},
      {"Access is denied.\n", "permission_denied"},
      {"A fatal error occurred: Failed to connect to the chip: No serial data received.\n", "connect_failed"},
      {"FAILED TO CONNECT\n", "connect_failed"},
      {"Timed out waiting for packet header\n", "connect_failed"},
      {"Wrong Boot Mode detected (0x13)\n", "boot_mode"},
      {"Invalid head of packet (0x65)\n", "unstable_connection"},
      {"checksums differ\n", "unstable_connection"},
      {"Checksum mismatch\n", "unstable_connection"},
      // Tie-breaks: rule order, not position in the output.
      {"timed out\nchecksum\naccess is denied\n", "permission_denied"},
      {"invalid head of packet\ntimed out\n", "connect_failed"},
      {"checksum\nwrong boot mode\n", "boot_mode"},
      // The line break stands between the words.
      {"timed\nout\n", "flash_failed"},
      // esptool 5's words for a broken link, and a serial exception of either version.
      {"A fatal error occurred: Unable to verify flash chip connection (No more data to read from the serial "
       "port. This can have many causes).\n",
       "unstable_connection"},
      {"Packet content transfer stopped (received 8 bytes)\n", "unstable_connection"},
      {"Serial data stream stopped: Possible serial noise or corruption.\n", "unstable_connection"},
      {"Lost connection, retrying...\nA serial exception error occurred: Broken pipe\n", "unstable_connection"},
      {"A fatal error occurred: This chip is ESP32, not ESP32-S3. Wrong chip argument?\n", "chip_mismatch"},
      {"A fatal error occurred: This chip is ESP32-C3 not ESP32. Wrong --chip argument?\n", "chip_mismatch"},
      {"this chip is esp32 not esp32s3\n", "chip_mismatch"},
      {"Warning: this chip is in secure download mode\n", "flash_failed"},  // names no two chips
      {"A fatal error occurred: MD5 of file does not match data in flash!\n", "verify_failed"},
      {"The written flash region is empty\n", "verify_failed"},
      // The rows added for esptool 5 never take what an older row decides.
      {"Failed to connect to ESP32-S3: This chip is ESP32, not ESP32-S3. Wrong chip argument?\n", "connect_failed"},
      {"Lost connection\nMD5 of file does not match data in flash\n", "unstable_connection"},
      {"Wrong chip argument?\n[Errno 13] Permission denied\n", "permission_denied"},
      {"MD5 of file does not match data in flash\nTimed out waiting for packet header\n", "connect_failed"},
      // Full Unicode lower-casing: the Kelvin sign lower-cases to "k".
      {"CHEC\xE2\x84\xAA"
       "SUM\n",
       "unstable_connection"},
  };
  // One check serves the whole table, so the transcript is printed to tell which row failed.
  // EXPECT lets the remaining rows still run.
  for (const auto& c : cases) EXPECT_EQ(classify_failure(c.transcript).code, c.code) << c.transcript;
}

// The two chip_mismatch rows differ in their remedy. When the output names both chips, the first
// is taken as the board's and the second as the bundle's; with just "Wrong --chip argument?" there
// are no names to quote and a general remedy is used.
TEST(Classifier, EachRecordCarriesItsMessageAndRemedy) {
  // The texts are compared in full, so rewording a message or remedy means changing it here as
  // well.
  const std::pair<const char*, FlashError> cases[] = {
      {"permission denied",
       {"permission_denied", "Permission denied when accessing the serial device.",
        "Close other apps that might be using the port and try again."}},
      {"failed to connect",
       {"connect_failed", "We couldn't connect to the device.", "Try holding the BOOT button and reconnecting USB."}},
      {"wrong boot mode",
       {"boot_mode", "Device is in the wrong boot mode.", "Hold the BOOT button while connecting USB."}},
      {"invalid head of packet",
       {"unstable_connection", "Unstable USB connection detected.", "Try another USB cable or port."}},
      {"A fatal error occurred: This chip is ESP32, not ESP32-S3. Wrong chip argument?",
       {"chip_mismatch", "This firmware is for a different chip.",
        "The bundle is for ESP32-S3; the board is an ESP32."}},
      {"Wrong --chip argument?",
       {"chip_mismatch", "This firmware is for a different chip.",
        "Use the firmware bundle made for this board's chip."}},
      {"md5 of file does not match data in flash",
       {"verify_failed", "The firmware did not verify after writing.",
        "Flash again; if it fails again, the board's flash may be faulty."}},
      {"", {"flash_failed", "Flash failed.", "Check the log details and try again."}},
  };
  for (const auto& [transcript, record] : cases) EXPECT_EQ(classify_failure(transcript), record) << transcript;
}

// The errno value becomes the system's text plus its number, as with ENOENT, which is 2. The
// wording comes from the platform's C library, so these expected strings depend on it.
TEST(ProcessRecords, CarryTheSystemErrorText) {
  EXPECT_EQ(errors::flash_spawn_failed(ENOENT), (FlashError{"flash_spawn_failed", "Unable to start flashing tool.",
                                                            "No such file or directory (os error 2)"}));
  EXPECT_EQ(errors::flash_wait_failed(ECHILD), (FlashError{"flash_wait_failed", "Flashing tool exited unexpectedly.",
                                                           "No child processes (os error 10)"}));
  // No errno is passed here, so the detail is absent (nullopt) rather than an empty string.
  EXPECT_EQ(errors::flash_pipe_failed(),
            (FlashError{"flash_pipe_failed", "Unable to read flashing tool output.", std::nullopt}));
}

}  // namespace
}  // namespace velmora::testing
