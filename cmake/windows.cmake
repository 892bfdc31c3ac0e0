# The Windows x86-64 build, cross-compiled with MinGW-w64 (see
# mingw-w64-x86_64.cmake and the `windows` preset) and run under wine.
#
# Debian has no MinGW builds of our libraries, so this build takes them from
# where scripts/setup-windows-deps puts them: header-only nlohmann, Asio and
# fmt through a folder of links (never the host's /usr/include), simdjson
# from its pinned amalgamated sources, GoogleTest built for MinGW. SHA-256 and
# random bytes come from the system (BCrypt), not OpenSSL or libuuid.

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
target_link_libraries(kmi_windows_base INTERFACE Threads::Threads advapi32 bcrypt ws2_32 mswsock)

include(${PROJECT_SOURCE_DIR}/cmake/sources.cmake)
set(KMI_WINDOWS_CORE_SOURCES ${KMI_CORE_SOURCES} ${KMI_PLATFORM_WIN32_SOURCES})
list(TRANSFORM KMI_WINDOWS_CORE_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/)

include(${PROJECT_SOURCE_DIR}/cmake/llhttp.cmake)
add_library(kmi_core STATIC ${KMI_WINDOWS_CORE_SOURCES})
target_include_directories(kmi_core PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(kmi_core PUBLIC kmi_windows_base)
target_link_libraries(kmi_core PRIVATE kmi_llhttp)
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

# The program, with the application manifest (UTF-8 code page).
add_executable(kelmarion_mcp_inspector ${PROJECT_SOURCE_DIR}/src/commands/main.cpp ${KMI_WINDOWS_RESOURCES})
target_link_libraries(kelmarion_mcp_inspector PRIVATE kmi_core)

# The scripted stand-in MCP server, built for Windows: a Windows process under
# wine cannot start a Linux child with working pipes, so `inspect` is tested
# under wine with this child.
# With the program's manifest, so that its arguments arrive as UTF-8 too.
add_executable(kmi_scripted_child ${PROJECT_SOURCE_DIR}/tests/helpers/scripted_child.cpp
  ${KMI_WINDOWS_RESOURCES})
