# The program's sources, one per line and sorted, shared by the Linux build
# (CMakeLists.txt) and the Windows build (cmake/windows.cmake): the portable
# modules, then each system's half of the platform layer. Adding a module is
# one line here.

set(KMI_CORE_SOURCES
  src/batch_helper.cpp
  src/chronicle.cpp
  src/cli.cpp
  src/console.cpp
  src/debug_list.cpp
  src/detection.cpp
  src/display_text.cpp
  src/edit_distance.cpp
  src/engine.cpp
  src/exfil_shapes.cpp
  src/http_codec.cpp
  src/http_forward_rules.cpp
  src/http_forwarder.cpp
  src/http_record.cpp
  src/inspector.cpp
  src/json_strings.cpp
  src/mitm_proxy.cpp
  src/mock_answer.cpp
  src/mock_server.cpp
  src/platform/clock.cpp
  src/platform/line_io.cpp
  src/platform/uuid.cpp
  src/protocol.cpp
  src/proxy_request.cpp
  src/record.cpp
  src/record_scanner.cpp
  src/redact.cpp
  src/ring_buffer.cpp
  src/rug_pull.cpp
  src/secret_scan.cpp
  src/self_test.cpp
  src/status.cpp
  src/text_normalize.cpp
  src/threat_scan.cpp
  src/trace_line_reader.cpp
  src/upstream_url.cpp
  src/utf8.cpp
  src/view.cpp
)

set(KMI_PLATFORM_POSIX_SOURCES
  src/platform/child_process_posix.cpp
  src/platform/handle_posix.cpp
  src/platform/listener_posix.cpp
  src/platform/loopback_acceptor_posix.cpp
  src/platform/os_posix.cpp
  src/platform/sha256_posix.cpp
  src/platform/stream_posix.cpp
  src/platform/terminal_posix.cpp
  src/platform/tls_client_posix.cpp
  src/platform/trace_file_posix.cpp
  src/platform/uuid_posix.cpp
)

set(KMI_PLATFORM_WIN32_SOURCES
  src/platform/child_process_win32.cpp
  src/platform/handle_win32.cpp
  src/platform/listener_win32.cpp
  src/platform/loopback_acceptor_win32.cpp
  src/platform/os_win32.cpp
  src/platform/sha256_win32.cpp
  src/platform/stream_win32.cpp
  src/platform/terminal_win32.cpp
  src/platform/tls_client_win32.cpp
  src/platform/trace_file_win32.cpp
  src/platform/uuid_win32.cpp
  src/platform/windows/wide_text.cpp
)
