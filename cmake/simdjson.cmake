# simdjson from its amalgamated sources (one simdjson.h, one simdjson.cpp),
# pinned by third_party/simdjson-npm/package-lock.json and installed there by
# `npm ci` (scripts/setup-windows-deps). Debian ships simdjson only as a built
# Linux library, so a MinGW build compiles these sources; a Linux build can use
# the same ones to keep one version on both systems.
#
# Defines the static library target `kmi_simdjson` when the sources are there.

set(KMI_SIMDJSON_DIR
  ${PROJECT_SOURCE_DIR}/third_party/simdjson-npm/node_modules/@nozbe/simdjson/src)

if(EXISTS ${KMI_SIMDJSON_DIR}/simdjson.cpp AND NOT TARGET kmi_simdjson)
  add_library(kmi_simdjson STATIC ${KMI_SIMDJSON_DIR}/simdjson.cpp)
  # Included as a system header: its own warnings are not ours to fix.
  target_include_directories(kmi_simdjson SYSTEM PUBLIC ${KMI_SIMDJSON_DIR})
endif()
