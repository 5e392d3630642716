# A windowed program (no console), with its icon, version and manifest as resources, and the
# WebView2 loader beside it, loaded at run time.
enable_language(RC)
add_executable(velmora-updater WIN32 main.cpp run_app.cpp app.rc)
set_source_files_properties(app.rc PROPERTIES
  OBJECT_DEPENDS "${PROJECT_SOURCE_DIR}/updater/icons/icon.ico;${CMAKE_CURRENT_SOURCE_DIR}/app.manifest")
target_include_directories(velmora-updater PRIVATE ${PROJECT_SOURCE_DIR}/updater/icons)
add_custom_command(TARGET velmora-updater POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${VELMORA_WEBVIEW2_SDK}/x64/WebView2Loader.dll
          $<TARGET_FILE_DIR:velmora-updater>/WebView2Loader.dll
  VERBATIM)
