#pragma once

// Whole files in tests: read, written, appended to. Each throws when the file
// cannot be opened or the bytes do not all go through, so that a test never
// goes on with an empty text that only looks like a file's.

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kmi::testing {

// The bytes of the file at `path`, as they are (no line ending changed).
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path + " for reading");
  std::string text{std::istreambuf_iterator<char>(in), {}};
  if (in.bad()) throw std::runtime_error("cannot read " + path);
  return text;
}

namespace files_detail {

inline void put(const std::string& path, std::string_view text, std::ios::openmode mode) {
  std::ofstream out(path, std::ios::binary | mode);
  if (!out) throw std::runtime_error("cannot open " + path + " for writing");
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace files_detail

// Makes the file at `path` hold `text` alone (created or truncated).
inline void write_file(const std::string& path, std::string_view text) {
  files_detail::put(path, text, std::ios::trunc);
}

// Adds `text` to the end of the file at `path` (created when missing).
inline void append_file(const std::string& path, std::string_view text) {
  files_detail::put(path, text, std::ios::app);
}

}  // namespace kmi::testing
