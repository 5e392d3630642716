# Included by tests/bundle: one replay executable per fuzz target, run on its seed corpus.
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)
foreach(target IN LISTS VELMORA_FUZZ_TARGETS)
  add_executable(${target}_replay ${VELMORA_FUZZ_DIR}/${target}.cpp ${VELMORA_FUZZ_DIR}/replay_main.cpp)
  target_link_libraries(${target}_replay PRIVATE velmora_core velmora_warnings)
  string(REPLACE "_fuzz" "" corpus ${target})
  add_test(NAME ${target}_corpus_replay COMMAND ${target}_replay ${VELMORA_FUZZ_DIR}/corpus/${corpus})
  set_tests_properties(${target}_corpus_replay PROPERTIES LABELS unit TIMEOUT 60)
endforeach()
