# The fuzz targets, shared by the libFuzzer build (fuzz/CMakeLists.txt) and the corpus replay
# that the normal build registers as a test.
set(VELMORA_FUZZ_TARGETS manifest_fuzz address_fuzz zip_fuzz)
set(VELMORA_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
