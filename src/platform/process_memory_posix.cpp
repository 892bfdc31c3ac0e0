/*
 * Adds up peak resident memory over a process tree read from /proc. The root's own peak is read
 * first, and without it there is no result. One parent-to-child table is then built and walked
 * down from the root, so a process started after that is not counted.
 */
#include "platform/process_memory.hpp"

#include <dirent.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace kmi {
namespace {

// VmHWM of /proc/<pid>/status in bytes.
std::optional<uint64_t> own_peak(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) != 0) continue;
    try {
      // stoull skips the leading blanks and stops at the unit: 1234 kB gives 1263616 bytes.
      return std::stoull(line.substr(6)) * 1024;  // "VmHWM:   1234 kB"
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The parent of each running process, from /proc/<pid>/stat.
std::multimap<int, int> children_by_parent() {
  std::multimap<int, int> children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + name + "/stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    // "pid (comm) state ppid ...": the command name may hold anything, so
    // the fields are read after its last parenthesis.
    const size_t close = text.rfind(')');
    if (close == std::string::npos || close + 4 >= text.size()) continue;
    // In "7 (a) b) S 12" close is 7, the state letter is at 9 and the space found is at 10, so the
    // parent is 12.
    const size_t ppid_at = text.find(' ', close + 3);
    if (ppid_at == std::string::npos) continue;
    try {
      children.emplace(std::stoi(text.substr(ppid_at + 1)), std::stoi(name));
    } catch (...) {
    }
  }
  ::closedir(proc);
  return children;
}

}  // namespace

std::optional<uint64_t> peak_memory_bytes(int pid) {
  const std::optional<uint64_t> own = own_peak(pid);
  if (!own) return std::nullopt;
  uint64_t total = *own;
  const std::multimap<int, int> children = children_by_parent();
  std::vector<int> todo = {pid};
  while (!todo.empty()) {
    const int parent = todo.back();
    todo.pop_back();
    const auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      // A descendant that has exited since the table was built adds 0 instead of failing the whole
      // sum.
      total += own_peak(it->second).value_or(0);
      todo.push_back(it->second);
    }
  }
  return total;
}

}  // namespace kmi
