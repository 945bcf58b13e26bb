# Build helpers shared by every folder.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/QzInstall.cmake)

# Test programs share one precompiled header (qz_test); GCC falls back to the
# plain header, with a warning, where a program's flags do not fit it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  option(QZ_TEST_PCH "Test programs share one precompiled header of GoogleTest and common standard headers" ON)
else()
  option(QZ_TEST_PCH "Test programs share one precompiled header of GoogleTest and common standard headers" OFF)
endif()

# Libraries compile as unity builds: a few larger sources in place of many
# small ones that each parse the same headers. A library whose sources cannot
# share one translation unit says NO_UNITY in its qz_library call, and why.
# QZ_UNITY_BATCH_SIZE 0 puts each library in one translation unit, which
# shows every such clash whatever the batches (the check build does so).
option(QZ_UNITY_BUILD "Compile the libraries as unity builds" ON)
# Each GoogleTest case as a CTest test of its own (listed by running the
# program once after it links). CI runs whole programs and turns it off;
# programs that run a process per case always list theirs.
option(QZ_TEST_CASES "Register every test case with CTest" ON)
set(QZ_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity translation unit (0: the whole library)")

find_program(QZ_CCACHE ccache)
find_program(QZ_ENV env)
if(QZ_CCACHE AND QZ_ENV)
  # ccache caches compilations that use a precompiled header only when told
  # to accept its defines and time macros.
  set(CMAKE_C_COMPILER_LAUNCHER ${QZ_ENV} CCACHE_SLOPPINESS=pch_defines,time_macros ${QZ_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QZ_ENV} CCACHE_SLOPPINESS=pch_defines,time_macros ${QZ_CCACHE})
elseif(QZ_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${QZ_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QZ_CCACHE})
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter -fno-omit-frame-pointer)
if(QZ_WERROR)
  add_compile_options(-Werror)
endif()
if(QZ_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QZ_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread)
  add_link_options(-fsanitize=thread)
elseif(NOT QZ_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QZ_SANITIZE must be empty, address or thread")
endif()
# Real fuzzing needs coverage in the libraries too, not only in the targets.
if(QZ_LIBFUZZER AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-fsanitize=fuzzer-no-link)
elseif(QZ_LIBFUZZER)
  message(FATAL_ERROR "QZ_LIBFUZZER needs clang (CC=clang CXX=clang++)")
endif()

get_filename_component(QZ_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
set_property(GLOBAL PROPERTY QZ_TSAN_TARGETS "")
set_property(GLOBAL PROPERTY QZ_TEST_TARGETS "")
set_property(GLOBAL PROPERTY QZ_SDK_LIBS "")
set_property(GLOBAL PROPERTY QZ_LIBRARIES "")

# qz_add_subdirectories(<dir>...): adds every direct child of <dir> that has a
# CMakeLists.txt, in name order.
function(qz_add_subdirectories)
  foreach(top ${ARGN})
    file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS RELATIVE ${QZ_SOURCE_ROOT} ${QZ_SOURCE_ROOT}/${top}/*)
    list(SORT children)
    foreach(child ${children})
      if(EXISTS ${QZ_SOURCE_ROOT}/${child}/CMakeLists.txt)
        add_subdirectory(${QZ_SOURCE_ROOT}/${child} ${CMAKE_BINARY_DIR}/${child})
      endif()
    endforeach()
  endforeach()
endfunction()

# qz_add_nested_subdirectories(): for a folder split into one library per
# sub-folder; adds every folder below the current one that carries a
# CMakeLists.txt (tests/ folders are added by their library), so new
# sub-folders need no edit of the parent.
function(qz_add_nested_subdirectories)
  file(GLOB_RECURSE lists RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
    CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(list_file ${lists})
    get_filename_component(dir ${list_file} DIRECTORY)
    if(NOT dir MATCHES "(^|/)tests(/|$)")
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# qz_library(<name> SOURCES ... [PUBLIC_INCLUDE dir...] [PUBLIC libs...] [PRIVATE libs...] [SDK] [NO_UNITY])
# One static, position-independent library per folder. Public headers live in
# <folder>/include/<name>/ and are included as "<name>/header.h". Its sources
# are compiled as a unity build (QZ_UNITY_BUILD), so names in anonymous
# namespaces and static functions must differ across the library's sources.
function(qz_library name)
  cmake_parse_arguments(A "SDK;NO_UNITY" "" "SOURCES;PUBLIC;PRIVATE;PUBLIC_INCLUDE" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  set_target_properties(${name} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(QZ_UNITY_BUILD AND NOT A_NO_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QZ_UNITY_BATCH_SIZE})
  endif()
  if(A_PUBLIC_INCLUDE)
    target_include_directories(${name} PUBLIC ${A_PUBLIC_INCLUDE})
  elseif(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_PUBLIC} PRIVATE ${A_PRIVATE})
  if(A_SDK)
    set_property(GLOBAL APPEND PROPERTY QZ_SDK_LIBS ${name})
  endif()
  # For the layer check (qz_write_layer_links).
  file(RELATIVE_PATH folder ${QZ_SOURCE_ROOT} ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(TARGET ${name} PROPERTY QZ_FOLDER ${folder})
  set_property(GLOBAL APPEND PROPERTY QZ_LIBRARIES ${name})
endfunction()

# qz_test(<name> SOURCES ... [LIBS ...] [LABELS label] [TSAN] [NO_GTEST_MAIN] [TIMEOUT s]
#         [PROCESS_PER_CASE])
# A GoogleTest executable; every test case becomes a CTest test with the label
# given (default: unit). TSAN also builds and runs it in the ThreadSanitizer run.
#
# Each program is also a CTest test of its own that runs all its cases in one
# process (configuration "program", so a plain `ctest` leaves it out); its
# per-case tests then carry the label "case". CI runs `ctest -C program -LE
# case`: one sanitizer start-up per program instead of one per case, and the
# cases are counted from the program's JSON report (scripts/gtest_counts.py).
# PROCESS_PER_CASE keeps a program whose cases need a fresh process each
# (process-wide state set once) on one process per case in CI too.
function(qz_test name)
  cmake_parse_arguments(A "TSAN;NO_GTEST_MAIN;PROCESS_PER_CASE" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT BUILD_TESTING)
    return()
  endif()
  # The ThreadSanitizer build carries only the concurrency tests.
  if(QZ_SANITIZE STREQUAL "thread" AND NOT A_TSAN)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  if(A_NO_GTEST_MAIN)
    target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock Threads::Threads)
  else()
    target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  endif()
  # One label per test executable (unit, peer, e2e): CMake's test discovery
  # cannot carry list-valued properties. The ThreadSanitizer build holds only
  # TSAN executables, so it needs no label of its own.
  set(label unit)
  if(A_LABELS)
    list(GET A_LABELS 0 label)
  endif()
  if(A_TSAN)
    set_property(GLOBAL APPEND PROPERTY QZ_TSAN_TARGETS ${name})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # Tests find their fixtures through QZ_SOURCE_DIR.
  target_compile_definitions(${name} PRIVATE QZ_SOURCE_DIR="${QZ_SOURCE_ROOT}")
  qz_test_sanitizer_options(${name})
  qz_link_test_program(${name})
  # GoogleTest's headers are parsed once per build, not once per test source
  # (qz_make_test_pch).
  set_property(GLOBAL APPEND PROPERTY QZ_TEST_TARGETS ${name})
  if(QZ_TEST_CASES OR A_PROCESS_PER_CASE)
    gtest_discover_tests(${name}
      TEST_PREFIX "${name}."
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${label} TIMEOUT ${A_TIMEOUT} ENVIRONMENT "TZ=UTC0")
  endif()
  if(NOT A_PROCESS_PER_CASE)
    qz_add_program_test(${name} ${label} ${A_TIMEOUT})
  endif()
endfunction()

# The test sources themselves go without UndefinedBehaviorSanitizer: its checks
# cost a test source about a third of its compile time, which is most of the
# sanitizer build, while the kit's own sources, which the tests drive, keep
# them. AddressSanitizer stays on the test sources too, for the kit's code
# that lives in headers.
function(qz_test_sanitizer_options name)
  if(QZ_SANITIZE STREQUAL "address")
    target_compile_options(${name} PRIVATE -fno-sanitize=undefined)
  endif()
endfunction()

# Under AddressSanitizer a test program links as a fixed-address executable:
# as a position-independent one it carries about a million run-time
# relocations of its instrumented data (a third of its size, applied at every
# start), which cost the link and the disk more than anything else in it.
# ThreadSanitizer keeps the position-independent layout it expects.
function(qz_link_test_program name)
  if(QZ_SANITIZE STREQUAL "address")
    target_link_options(${name} PRIVATE -no-pie)
  endif()
endfunction()

# The whole program as one test (see qz_test). Its cases run in sequence, so
# its timeout is the time of a slow case several times over; a hang still ends
# there and the output's last "[ RUN      ]" line names the case.
function(qz_add_program_test name label case_timeout)
  math(EXPR timeout "${case_timeout} * 4")
  if(timeout LESS 1800)
    set(timeout 1800)
  endif()
  add_test(NAME ${name} CONFIGURATIONS program
    COMMAND ${name} --gtest_also_run_disabled_tests
            --gtest_output=json:${CMAKE_BINARY_DIR}/gtest-results/${name}.json)
  # Slow programs start first (CI has no timing history): peer tests before
  # the quick unit programs, so a long one does not run alone at the end.
  set(cost 1)
  if(NOT label STREQUAL "unit")
    set(cost 10)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${label};program" TIMEOUT ${timeout}
    ENVIRONMENT "TZ=UTC0" COST ${cost})
  # After discovery has added the per-case tests (the list ${name}_TESTS),
  # mark them so that CI leaves them out.
  set(mark ${CMAKE_CURRENT_BINARY_DIR}/${name}_case_label.cmake)
  file(WRITE ${mark} "if(NOT \"\${${name}_TESTS}\" STREQUAL \"\")\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${label};case\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${mark})
endfunction()

# qz_fuzz(<name> SOURCES ... [LIBS ...] [CORPUS dir])
# A fuzz target defines LLVMFuzzerTestOneInput. Its corpus is always replayed
# as a CTest case (label fuzz-replay) through a small driver, so the normal
# sanitizer build catches regressions; QZ_LIBFUZZER with clang also builds the
# real fuzzer.
function(qz_fuzz name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT BUILD_TESTING OR QZ_SANITIZE STREQUAL "thread")
    return()
  endif()
  if(NOT A_CORPUS)
    set(A_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
  endif()
  # The replay driver is compiled once and linked into every replay program.
  if(NOT TARGET qz_fuzz_replay_main)
    add_library(qz_fuzz_replay_main OBJECT ${QZ_SOURCE_ROOT}/fuzz/replay_main.cpp)
  endif()
  add_executable(${name}_replay ${A_SOURCES})
  target_link_libraries(${name}_replay PRIVATE qz_fuzz_replay_main ${A_LIBS})
  qz_link_test_program(${name}_replay)
  add_test(NAME fuzz.${name} COMMAND ${name}_replay ${A_CORPUS})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz-replay TIMEOUT 300)
  if(QZ_LIBFUZZER AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(${name} ${A_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${A_LIBS})
  endif()
endfunction()

# qz_bench(<name> SOURCES ... [LIBS ...]): a Google Benchmark program; never a test.
function(qz_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${A_SOURCES})
  # bench/bench_util.h: helpers the benchmarks share.
  target_include_directories(${name} PRIVATE ${QZ_SOURCE_ROOT}/bench)
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# The shared library qzopensdk: every library declared with SDK, whole, behind
# hidden visibility; only what is marked for export (and listed in
# sdk/qzopensdk/exports.map) is visible.
function(qz_make_sdk_shared)
  get_property(libs GLOBAL PROPERTY QZ_SDK_LIBS)
  add_library(qzopensdk SHARED ${QZ_SOURCE_ROOT}/sdk/qzopensdk/qzopensdk.cpp)
  set_target_properties(qzopensdk PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${QZ_SOURCE_ROOT}/sdk/qzopensdk/exports.map)
  target_link_options(qzopensdk PRIVATE
    -Wl,--version-script=${QZ_SOURCE_ROOT}/sdk/qzopensdk/exports.map -Wl,--no-undefined)
  # Every SDK library goes in whole, once. The plain link after it brings what
  # they depend on; an SDK library that another one links (the foundation)
  # is then already complete, so nothing comes twice.
  set(whole "")
  foreach(lib ${libs})
    list(APPEND whole "$<TARGET_FILE:${lib}>")
    get_target_property(inc ${lib} INTERFACE_INCLUDE_DIRECTORIES)
    if(inc)
      target_include_directories(qzopensdk PUBLIC "$<BUILD_INTERFACE:${inc}>")
    endif()
  endforeach()
  target_link_options(qzopensdk PRIVATE "LINKER:--whole-archive" ${whole} "LINKER:--no-whole-archive")
  target_link_libraries(qzopensdk PRIVATE ${libs} Threads::Threads)
endfunction()

# Writes <build>/qz_layers.txt, one line per qz_library: "target|folder|links",
# the links being the libraries of ours that it links directly. The test
# "layers" checks them against the map of folder groups, libraries and layers
# in docs/ARCHITECTURE.md (scripts/check_layers.py).
function(qz_write_layer_links)
  get_property(libs GLOBAL PROPERTY QZ_LIBRARIES)
  set(text "")
  foreach(lib ${libs})
    get_target_property(folder ${lib} QZ_FOLDER)
    get_target_property(all ${lib} LINK_LIBRARIES)
    set(ours "")
    foreach(item ${all})
      if(item IN_LIST libs)
        list(APPEND ours ${item})
      endif()
    endforeach()
    list(JOIN ours " " ours)
    string(APPEND text "${lib}|${folder}|${ours}\n")
  endforeach()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/qz_layers.txt CONTENT "${text}" @ONLY)
  if(BUILD_TESTING AND NOT QZ_SANITIZE STREQUAL "thread")
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    add_test(NAME layers COMMAND ${Python3_EXECUTABLE} ${QZ_SOURCE_ROOT}/scripts/check_layers.py
             ${CMAKE_BINARY_DIR}/qz_layers.txt)
    set_tests_properties(layers PROPERTIES LABELS unit TIMEOUT 60)
    # No code of the shipped library writes to the program's standard streams.
    get_property(sdk_libs GLOBAL PROPERTY QZ_SDK_LIBS)
    set(sdk_folders "")
    foreach(lib ${sdk_libs})
      get_target_property(folder ${lib} QZ_FOLDER)
      list(APPEND sdk_folders ${folder})
    endforeach()
    list(REMOVE_DUPLICATES sdk_folders)
    add_test(NAME quiet_check COMMAND ${Python3_EXECUTABLE} ${QZ_SOURCE_ROOT}/scripts/check_quiet.py
             ${QZ_SOURCE_ROOT} ${sdk_folders})
    add_test(NAME quiet_check_finds COMMAND ${Python3_EXECUTABLE} ${QZ_SOURCE_ROOT}/scripts/check_quiet.py
             ${QZ_SOURCE_ROOT} tests/quiet)
    set_tests_properties(quiet_check PROPERTIES LABELS unit TIMEOUT 60)
    set_tests_properties(quiet_check_finds PROPERTIES LABELS unit TIMEOUT 60
                         PASS_REGULAR_EXPRESSION "quiet: 1 files, 6 direct writes")
    # The check itself, against small trees that each hold one fault.
    add_test(NAME layers_checker COMMAND ${Python3_EXECUTABLE} ${QZ_SOURCE_ROOT}/scripts/tests/check_layers_test.py)
    set_tests_properties(layers_checker PROPERTIES LABELS unit TIMEOUT 120)
  endif()
endfunction()

# The precompiled header that every qz_test program reuses: GoogleTest and
# the standard headers most tests include. Its owner is a test
# program in all but name (an executable linking GoogleTest, with the tests'
# definitions, made in the top directory), so its flags are the tests' flags,
# which reusing a precompiled header needs.
function(qz_make_test_pch)
  get_property(tests GLOBAL PROPERTY QZ_TEST_TARGETS)
  if(NOT QZ_TEST_PCH OR NOT tests)
    return()
  endif()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/CMakeFiles/qz_test_pch_main.cpp
       CONTENT "// Owner of the tests' precompiled header.\nint main() { return 0; }\n")
  add_executable(qz_test_pch ${CMAKE_BINARY_DIR}/CMakeFiles/qz_test_pch_main.cpp)
  target_link_libraries(qz_test_pch PRIVATE GTest::gtest GTest::gmock Threads::Threads)
  target_compile_definitions(qz_test_pch PRIVATE QZ_SOURCE_DIR="${QZ_SOURCE_ROOT}")
  qz_test_sanitizer_options(qz_test_pch)
  # Kept small: GCC reads the whole header image for every source, so each
  # header in it must pay for itself (GoogleMock, which no test includes,
  # and the rarer standard headers cost more to load than to parse).
  target_precompile_headers(qz_test_pch PRIVATE
    <gtest/gtest.h> <string> <vector> <memory> <thread> <atomic> <mutex>)
  foreach(test ${tests})
    target_precompile_headers(${test} REUSE_FROM qz_test_pch)
  endforeach()
endfunction()

function(qz_finalize)
  qz_make_test_pch()
  qz_make_sdk_shared()
  qz_install_sdk()
  qz_write_layer_links()
  get_property(targets GLOBAL PROPERTY QZ_TSAN_TARGETS)
  if(targets)
    add_custom_target(tsan-tests DEPENDS ${targets})
  else()
    add_custom_target(tsan-tests)
  endif()
endfunction()
