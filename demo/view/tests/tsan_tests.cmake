find_package(Qt6 REQUIRED COMPONENTS Test)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
qz_test(record_list_test
  SOURCES devices_list_test_main.cpp record_list_test.cpp ${QZ_SOURCE_ROOT}/demo/widgets/tsan_qt_suppressions.cpp
  LIBS demo_view demo_widgets demo_ctrl openapisim qz_testsupport_demo qz_testsupport_demo_log Qt6::Test
       OpenSSL::Crypto ZLIB::ZLIB
  NO_GTEST_MAIN
  TSAN
  LABELS peer)
set_target_properties(record_list_test PROPERTIES AUTOMOC ON DISABLE_PRECOMPILE_HEADERS ON)
target_compile_definitions(record_list_test PRIVATE QZ_DEMO_RUN_DIR="${CMAKE_BINARY_DIR}/bin")
