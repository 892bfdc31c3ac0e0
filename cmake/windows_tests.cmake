# The unit tests that run on Windows: the portable modules' own tests and the
# Windows-specific ones, in one binary run under wine by CTest's emulator.
# Included from windows.cmake.

find_package(GTest REQUIRED CONFIG)
include(GoogleTest)

set(KMI_WINDOWS_TEST_SOURCES
  tests/cli_test.cpp
  tests/clock_test.cpp
  tests/debug_list_test.cpp
  tests/protocol_test.cpp
  tests/ring_buffer_test.cpp
  tests/slot_lock_test.cpp
  tests/threat_scan_test.cpp
  tests/uuid_test.cpp
  tests/windows/platform_win32_test.cpp
  tests/windows/process_stream_win32_test.cpp
)
list(TRANSFORM KMI_WINDOWS_TEST_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/)

add_executable(kmi_windows_tests ${KMI_WINDOWS_TEST_SOURCES} ${KMI_WINDOWS_RESOURCES})
target_include_directories(kmi_windows_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(kmi_windows_tests PRIVATE kmi_core GTest::gtest GTest::gmock GTest::gtest_main)
target_compile_definitions(kmi_windows_tests PRIVATE
  KMI_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
  KMI_SCRIPTED_CHILD_PATH="$<TARGET_FILE:kmi_scripted_child>"
  KMI_PROGRAM_PATH="$<TARGET_FILE:kelmarion_mcp_inspector>")
add_dependencies(kmi_windows_tests kmi_scripted_child kelmarion_mcp_inspector)

# Listed when ctest runs rather than at build time, so that building needs no
# wine; the listing itself runs the .exe under the emulator.
gtest_discover_tests(kmi_windows_tests
  DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
