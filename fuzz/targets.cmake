# The fuzz targets are the fuzz/*_fuzz.cpp files: the libFuzzer build (fuzz/CMakeLists.txt),
# the corpus replay that the normal build registers as a test and scripts/fuzz-smoke all take
# them from there. Each has its seed corpus in fuzz/corpus/<name without _fuzz>.
file(GLOB VELMORA_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_fuzz.cpp)
set(VELMORA_FUZZ_TARGETS)
foreach(source IN LISTS VELMORA_FUZZ_SOURCES)
  get_filename_component(target ${source} NAME_WE)
  list(APPEND VELMORA_FUZZ_TARGETS ${target})
endforeach()
set(VELMORA_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
