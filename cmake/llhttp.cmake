# llhttp, the HTTP/1.1 parser of the forwarding proxy, built from the C
# sources Debian ships in node-llhttp (scripts/setup-deps), as a small static
# library. The Windows build compiles the same sources with MinGW.

set(KMI_LLHTTP_DIR "/usr/share/llhttp" CACHE PATH "Where llhttp's C sources are (api.c, http.c, llhttp.c)")
set(KMI_LLHTTP_INCLUDE_DIR "/usr/share/include/llhttp" CACHE PATH "Where llhttp.h is")
if(NOT EXISTS "${KMI_LLHTTP_DIR}/llhttp.c" OR NOT EXISTS "${KMI_LLHTTP_INCLUDE_DIR}/llhttp.h")
  message(FATAL_ERROR "llhttp sources missing in ${KMI_LLHTTP_DIR}: run scripts/setup-deps (package node-llhttp)")
endif()

enable_language(C)
add_library(kmi_llhttp STATIC
  ${KMI_LLHTTP_DIR}/api.c
  ${KMI_LLHTTP_DIR}/http.c
  ${KMI_LLHTTP_DIR}/llhttp.c)
target_include_directories(kmi_llhttp SYSTEM PUBLIC ${KMI_LLHTTP_INCLUDE_DIR})
# Generated code: our warnings are not its business.
target_compile_options(kmi_llhttp PRIVATE -w)
