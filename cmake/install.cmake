# What `cmake --install` puts under the prefix, and the Debian package made from it (cpack).
#
#   bin/velmora-updater, bin/velmora-flash
#   share/velmora-updater/app-config.json, share/velmora-updater/tools/  (for a bundled tool)
#   share/applications/<id>.desktop, share/metainfo/<id>.metainfo.xml
#   share/icons/hicolor/<size>/apps/<id>.png and scalable/apps/<id>.svg
#   share/man/man1/velmora-flash.1.gz, share/bash-completion/completions/velmora-flash
#
# The programs find their data as ../share/velmora-updater from their own folder, so the
# folders are fixed here rather than taken from GNUInstallDirs.

set(VELMORA_LICENSE "LicenseRef-proprietary" CACHE STRING
  "SPDX licence expression of the application, written into its metadata")
set(VELMORA_SCREENSHOT_BASE "https://velmora.example/updater/docs" CACHE STRING
  "Web address where the repository's docs/ folder is published; the metadata's screenshots point into it")
set(VELMORA_MAINTAINER "Velmora Updater team <updater@velmora.example>" CACHE STRING
  "Maintainer of the Debian package")

set(velmora_packaging ${PROJECT_SOURCE_DIR}/updater/packaging/linux)
set(velmora_generated ${PROJECT_BINARY_DIR}/packaging)
set(velmora_data share/velmora-updater)

install(TARGETS velmora-flash RUNTIME DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/updater/resources/app-config.json DESTINATION ${velmora_data})
install(DIRECTORY DESTINATION ${velmora_data}/tools)

# The manual page, compressed as Debian ships them; -n keeps the archive free of time stamps.
find_program(VELMORA_GZIP gzip REQUIRED)
configure_file(${velmora_packaging}/velmora-flash.1.in ${velmora_generated}/velmora-flash.1 @ONLY)
add_custom_command(
  OUTPUT ${velmora_generated}/velmora-flash.1.gz
  COMMAND ${VELMORA_GZIP} -9 -n -c ${velmora_generated}/velmora-flash.1 > ${velmora_generated}/velmora-flash.1.gz
  DEPENDS ${velmora_generated}/velmora-flash.1
  VERBATIM)
add_custom_target(velmora_manual ALL DEPENDS ${velmora_generated}/velmora-flash.1.gz)
install(FILES ${velmora_generated}/velmora-flash.1.gz DESTINATION share/man/man1)
install(FILES ${velmora_packaging}/velmora-flash.bash-completion
  DESTINATION share/bash-completion/completions RENAME velmora-flash)

if(TARGET velmora-updater)
  install(TARGETS velmora-updater RUNTIME DESTINATION bin)
  install(FILES ${velmora_packaging}/${VELMORA_APP_ID}.desktop DESTINATION share/applications)
  configure_file(${velmora_packaging}/${VELMORA_APP_ID}.metainfo.xml.in
    ${velmora_generated}/${VELMORA_APP_ID}.metainfo.xml @ONLY)
  install(FILES ${velmora_generated}/${VELMORA_APP_ID}.metainfo.xml DESTINATION share/metainfo)

  # Icons from the one vector source: its group "icon" rendered at each size, and the source
  # itself with its view box moved onto that group for the scalable icon.
  set(artwork ${PROJECT_SOURCE_DIR}/web/artwork/velmora.svg)
  find_program(VELMORA_RSVG_CONVERT rsvg-convert REQUIRED)
  set(icon_files)
  foreach(size IN ITEMS 16 24 32 48 64 128 256 512)
    set(png ${velmora_generated}/icons/${size}x${size}/${VELMORA_APP_ID}.png)
    add_custom_command(
      OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${velmora_generated}/icons/${size}x${size}
      COMMAND ${VELMORA_RSVG_CONVERT} -i icon -w ${size} -h ${size} -o ${png} ${artwork}
      DEPENDS ${artwork}
      COMMENT "Rendering the ${size}x${size} icon"
      VERBATIM)
    list(APPEND icon_files ${png})
    install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/apps)
  endforeach()
  add_custom_target(velmora_icons ALL DEPENDS ${icon_files})

  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${artwork})
  file(READ ${artwork} svg)
  if(NOT svg MATCHES "<g id=\"icon\" transform=\"translate\\(([0-9.]+) ([0-9.]+)\\)\"")
    message(FATAL_ERROR "${artwork}: the group \"icon\" must be placed by translate(x y)")
  endif()
  set(icon_view "width=\"64\" height=\"64\" viewBox=\"${CMAKE_MATCH_1} ${CMAKE_MATCH_2} 64 64\"")
  string(REGEX REPLACE "width=\"[0-9.]+\" height=\"[0-9.]+\" viewBox=\"[^\"]*\"" "${icon_view}" icon_svg "${svg}")
  if(icon_svg STREQUAL svg)
    message(FATAL_ERROR "${artwork}: no width, height and viewBox on the root element")
  endif()
  file(CONFIGURE OUTPUT ${velmora_generated}/icons/scalable/${VELMORA_APP_ID}.svg CONTENT "${icon_svg}" @ONLY)
  install(FILES ${velmora_generated}/icons/scalable/${VELMORA_APP_ID}.svg DESTINATION share/icons/hicolor/scalable/apps)
endif()

# The licence and notice of the third-party code built into the programs (the chip maker's
# flashing library and its stubs).
install(FILES ${PROJECT_SOURCE_DIR}/third_party/esp-serial-flasher-2.0.0/LICENSE
              ${PROJECT_SOURCE_DIR}/third_party/esp-serial-flasher-2.0.0/NOTICE.txt
        DESTINATION share/doc/velmora-updater/esp-serial-flasher)

# The Debian package: cpack in the build folder writes velmora-updater_<version>_<arch>.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora-updater)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Velmora)
set(CPACK_PACKAGE_CONTACT ${VELMORA_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Flash firmware onto Velmora boards over USB")
set(CPACK_PACKAGE_DESCRIPTION
  "Velmora Updater puts new firmware on Velmora boards connected by a USB cable. Pick the \
board's serial port and a firmware bundle, press Flash Device and follow the progress; when a \
step fails it says what went wrong and what to do. velmora-flash does the same from a \
terminal, for several boards at once. It flashes with nothing else installed; where esptool is \
installed (for example with pipx install esptool), it uses that instead.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VELMORA_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The built-in flasher needs nothing more. esptool, used where it is installed, is a Python
# program installed per user with pipx (Debian's own Python refuses pip install --user outside a
# virtual environment), so pipx is only suggested.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "pipx")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
