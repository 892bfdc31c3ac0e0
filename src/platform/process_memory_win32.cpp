#include "platform/process_memory.hpp"

#include <windows.h>
#include <psapi.h>

namespace kmi {

// Windows keeps each process's peak working set; a server's children are
// not added (its job object could say, at the cost of its own bookkeeping).
std::optional<uint64_t> peak_memory_bytes(int pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return std::nullopt;
  PROCESS_MEMORY_COUNTERS counters{};
  // The kernel32 entry, so that no further library is imported.
  const BOOL ok = ::K32GetProcessMemoryInfo(process, &counters, sizeof counters);
  DWORD code = 0;
  const bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  ::CloseHandle(process);
  if (!ok || !running) return std::nullopt;
  return static_cast<uint64_t>(counters.PeakWorkingSetSize);
}

}  // namespace kmi
