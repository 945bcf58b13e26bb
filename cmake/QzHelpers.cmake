# Build helpers shared by every folder.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/QzInstall.cmake)

find_program(QZ_CCACHE ccache)
if(QZ_CCACHE)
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

# qz_library(<name> SOURCES ... [PUBLIC_INCLUDE dir...] [PUBLIC libs...] [PRIVATE libs...])
# One static, position-independent library per folder. Public headers live in
# <folder>/include/<name>/ and are included as "<name>/header.h".
function(qz_library name)
  cmake_parse_arguments(A "SDK" "" "SOURCES;PUBLIC;PRIVATE;PUBLIC_INCLUDE" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  set_target_properties(${name} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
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

# qz_test(<name> SOURCES ... [LIBS ...] [LABELS label] [TSAN] [NO_GTEST_MAIN] [TIMEOUT s])
# A GoogleTest executable; every test case becomes a CTest test with the label
# given (default: unit). TSAN also builds and runs it in the ThreadSanitizer run.
function(qz_test name)
  cmake_parse_arguments(A "TSAN;NO_GTEST_MAIN" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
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
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${label} TIMEOUT ${A_TIMEOUT} ENVIRONMENT "TZ=UTC0")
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
  add_executable(${name}_replay ${A_SOURCES} ${QZ_SOURCE_ROOT}/fuzz/replay_main.cpp)
  target_link_libraries(${name}_replay PRIVATE ${A_LIBS})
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
# "layers" checks them against the README's map of libraries and layers
# (scripts/check_layers.py).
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
  endif()
endfunction()

function(qz_finalize)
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
