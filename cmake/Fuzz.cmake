# Fuzzing: with -DVIRELS_FUZZ=ON and clang (scripts/fuzz.sh configures such a build), every layer
# adds libFuzzer targets beside what they exercise, and everything is built with AddressSanitizer and
# UndefinedBehaviorSanitizer, any finding fatal. The build folder's fuzzers.tsv lists each fuzzer (its
# name, program, seed folder and the libFuzzer arguments of CI's short run); the script reads it.
option(VIRELS_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
if(VIRELS_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "The fuzzers need clang's libFuzzer: configure with -DCMAKE_CXX_COMPILER=clang++-14 "
                        "-DCMAKE_C_COMPILER=clang-14 (scripts/fuzz.sh does).")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  file(WRITE "${CMAKE_BINARY_DIR}/fuzzers.tsv" "")
  add_custom_target(fuzzers)
endif()

# virels_fuzzer(<name> SOURCES <file>... LIBRARIES <target>... SEEDS <folder> CI_ARGS <argument>...)
# builds fuzz/<name>_fuzz in the build folder and lists it.
function(virels_fuzzer name)
  cmake_parse_arguments(FUZZ "" "SEEDS" "SOURCES;LIBRARIES;CI_ARGS" ${ARGN})
  add_executable(${name}_fuzz ${FUZZ_SOURCES})
  target_link_libraries(${name}_fuzz PRIVATE ${FUZZ_LIBRARIES})
  # What every fuzzer may share (reading the input as a command line, the check that stops a run).
  target_include_directories(${name}_fuzz PRIVATE "${PROJECT_SOURCE_DIR}/ostrel-native/fuzz")
  target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name}_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz")
  add_dependencies(fuzzers ${name}_fuzz)
  list(JOIN FUZZ_CI_ARGS " " ci_args)
  file(APPEND "${CMAKE_BINARY_DIR}/fuzzers.tsv"
       "${name}\t${CMAKE_BINARY_DIR}/fuzz/${name}_fuzz\t${FUZZ_SEEDS}\t${ci_args}\n")
endfunction()
