# The Windows x86-64 build, cross-compiled with MinGW-w64 (see
# mingw-w64-x86_64.cmake and the `windows` preset) and run under wine.
#
# Debian has no MinGW builds of our libraries, so this build takes them from
# where scripts/setup-windows-deps puts them: header-only nlohmann, Asio and
# fmt through a folder of links (never the host's /usr/include), simdjson
# from its pinned amalgamated sources, GoogleTest built for MinGW. SHA-256 and
# random bytes come from the system (BCrypt), not OpenSSL or libuuid.
#
# The platform layer's process and stream halves are not written for Windows
# yet, so the library holds the modules that build today and the test binary
# their unit tests; the program itself follows once they are.

enable_language(RC)

set(KMI_WINDOWS_DEPS "${PROJECT_SOURCE_DIR}/build/windows-deps"
  CACHE PATH "Where scripts/setup-windows-deps puts the Windows build's dependencies")
if(NOT EXISTS "${KMI_WINDOWS_DEPS}/include/nlohmann")
  message(FATAL_ERROR "Windows dependencies missing in ${KMI_WINDOWS_DEPS}: run scripts/setup-windows-deps")
endif()

find_package(Threads REQUIRED)
include(${PROJECT_SOURCE_DIR}/cmake/simdjson.cmake)

add_compile_options(-Wall -Wextra -Wpedantic)

# Header-only dependencies and the system libraries every part may use.
add_library(kmi_windows_base INTERFACE)
target_include_directories(kmi_windows_base SYSTEM INTERFACE ${KMI_WINDOWS_DEPS}/include)
target_compile_definitions(kmi_windows_base INTERFACE
  _WIN32_WINNT=0x0A00            # Windows 10: the calls we use, and Asio's choice of them
  WIN32_LEAN_AND_MEAN NOMINMAX   # keep windows.h from defining min, max and a lot of noise
  FMT_HEADER_ONLY
  ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(kmi_windows_base INTERFACE Threads::Threads bcrypt ws2_32 mswsock)

set(KMI_WINDOWS_CORE_SOURCES
  src/cli.cpp
  src/console.cpp
  src/debug_list.cpp
  src/platform/clock.cpp
  src/platform/os_win32.cpp
  src/platform/sha256_win32.cpp
  src/platform/terminal_win32.cpp
  src/platform/uuid_win32.cpp
  src/platform/windows/wide_text.cpp
  src/protocol.cpp
  src/ring_buffer.cpp
  src/threat_scan.cpp
  src/utf8.cpp
)
list(TRANSFORM KMI_WINDOWS_CORE_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/)

add_library(kmi_core STATIC ${KMI_WINDOWS_CORE_SOURCES})
target_include_directories(kmi_core PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(kmi_core PUBLIC kmi_windows_base)
if(TARGET kmi_simdjson)
  target_link_libraries(kmi_core PUBLIC kmi_simdjson)
endif()

# The application manifest (UTF-8 code page, Windows 10 and 11), linked into
# every .exe we build so that tests see what the program sees.
set(KMI_WINDOWS_RESOURCES ${PROJECT_SOURCE_DIR}/src/platform/windows/kelmarion_mcp_inspector.rc)

option(KMI_BUILD_TESTS "Build the test binary" ON)
if(KMI_BUILD_TESTS)
  enable_testing()
  include(${PROJECT_SOURCE_DIR}/cmake/windows_tests.cmake)
endif()

# The modules that compile for Windows but cannot link yet, because they need
# the process and stream halves of the platform layer: built only on request
# (`cmake --build --preset windows --target kmi_windows_pending`), so that the
# port can see where it stands.
add_library(kmi_windows_pending OBJECT EXCLUDE_FROM_ALL
  ${PROJECT_SOURCE_DIR}/src/inspector.cpp
  ${PROJECT_SOURCE_DIR}/src/main.cpp
  ${PROJECT_SOURCE_DIR}/src/mitm_proxy.cpp
  ${PROJECT_SOURCE_DIR}/src/mock_server.cpp
  ${PROJECT_SOURCE_DIR}/src/platform/fd.cpp
)
target_link_libraries(kmi_windows_pending PRIVATE kmi_core)
