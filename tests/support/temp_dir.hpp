#pragma once

// A fresh directory under the system's temporary directory, removed with
// everything in it when the owner lets go.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/os.hpp"

namespace kmi::testing {

class TempDir {
 public:
  TempDir() {
    std::string path;
    const std::string prefix = (std::filesystem::temp_directory_path() / "kmi-test-").string();
    if (!make_unique_directory(prefix, path).ok()) std::abort();
    path_ = path;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace kmi::testing
