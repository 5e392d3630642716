# The chip maker's flashing library, built from its unchanged sources in third_party/ as a static
# C library. Its own CMake file is not used: it wants a port chosen among its own, and ours (the
# serial line, RFC 2217 and TCP links) lives in updater/src/flash.
set(_esf ${PROJECT_SOURCE_DIR}/third_party/esp-serial-flasher-2.0.0)
add_library(esp_serial_flasher STATIC
  ${_esf}/src/md5_hash.c
  ${_esf}/src/esp_loader.c
  ${_esf}/src/esp_targets.c
  ${_esf}/src/protocol_serial.c
  ${_esf}/src/protocol_uart.c
  ${_esf}/src/protocol_spi.c
  ${_esf}/src/protocol_sdio.c
  ${_esf}/src/slip.c
  ${_esf}/src/stubs/esp_stubs_table.c
  ${_esf}/src/stubs/esp_stub_esp8266.c
  ${_esf}/src/stubs/esp_stub_esp32.c
  ${_esf}/src/stubs/esp_stub_esp32s2.c
  ${_esf}/src/stubs/esp_stub_esp32c3.c
  ${_esf}/src/stubs/esp_stub_esp32s3.c
  ${_esf}/src/stubs/esp_stub_esp32c2.c
  ${_esf}/src/stubs/esp_stub_esp32c5.c
  ${_esf}/src/stubs/esp_stub_esp32h2.c
  ${_esf}/src/stubs/esp_stub_esp32c6.c
  ${_esf}/src/stubs/esp_stub_esp32p4.c
  ${_esf}/src/stubs/esp_stub_esp32p4rev1.c
  ${_esf}/src/stubs/esp_stub_esp32c61.c)
set_target_properties(esp_serial_flasher PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF
  POSITION_INDEPENDENT_CODE ON)
# SYSTEM: our warnings apply to our code, not to the vendored headers it includes.
target_include_directories(esp_serial_flasher SYSTEM PUBLIC ${_esf}/include)
target_include_directories(esp_serial_flasher PRIVATE ${_esf}/private_include)
if(VELMORA_SANITIZE MATCHES "undefined")
  # The library writes register bits as (1 << 31) on int; GCC defines signed left shifts as on
  # two's complement, so the shift check would stop every flash on code we keep unchanged.
  target_compile_options(esp_serial_flasher PRIVATE -fno-sanitize=shift)
endif()
# The MD5 routines and the stub table are declared only in private headers; the engine's MD5
# check and the simulated board use them, through this target alone.
add_library(esp_serial_flasher_internals INTERFACE)
target_include_directories(esp_serial_flasher_internals SYSTEM INTERFACE ${_esf}/private_include)
target_link_libraries(esp_serial_flasher_internals INTERFACE esp_serial_flasher)
# Warnings and errors reach our log (retries, protocol errors, MD5 mismatches); the rest we
# say ourselves. Three tries per block; the reset timing is ours, so its options stay unused.
target_compile_definitions(esp_serial_flasher PUBLIC
  SERIAL_FLASHER_LOG_LEVEL=2
  SERIAL_FLASHER_WRITE_BLOCK_RETRIES=3
  SERIAL_FLASHER_RESET_HOLD_TIME_MS=100
  SERIAL_FLASHER_BOOT_HOLD_TIME_MS=50
  SERIAL_FLASHER_RESET_INVERT=false
  SERIAL_FLASHER_BOOT_INVERT=false)
unset(_esf)
