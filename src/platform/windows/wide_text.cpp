/*
 * Each conversion calls the system twice, first to measure and then to fill a string of exactly
 * that size; explicit lengths keep embedded NULs and leave no terminator counted.
 */
#include "platform/windows/wide_text.hpp"

#include <windows.h>

#include <climits>

namespace kmi {

std::string utf8_from_wide(std::wstring_view wide) {
  // Empty, oversized and unconvertible input all give an empty string.
  if (wide.empty() || wide.size() > INT_MAX) return std::string();
  const int length = static_cast<int>(wide.size());
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string text(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, text.data(), size, nullptr, nullptr);
  return text;
}

bool wide_from_utf8(std::string_view text, std::wstring& wide) {
  wide.clear();
  // The system call fails on a length of zero, which would make valid empty text look like invalid
  // UTF-8.
  if (text.empty()) return true;
  if (text.size() > INT_MAX) return false;
  const int length = static_cast<int>(text.size());
  // MB_ERR_INVALID_CHARS: fail on invalid UTF-8 rather than substituting.
  const int size =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (size <= 0) return false;
  wide.resize(static_cast<size_t>(size));
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(), size);
  return true;
}

}  // namespace kmi
