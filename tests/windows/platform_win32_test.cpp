// The Windows halves of the platform layer: system error texts, SHA-256 and
// random bytes from BCrypt, environment values and the console check through
// the wide calls, UTF-8 text on a console, and the application manifest's
// UTF-8 code page.

#include <windows.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os.hpp"
#include "platform/stream.hpp"
#include "platform/sha256.hpp"
#include "platform/terminal.hpp"
#include "platform/windows/wide_text.hpp"

namespace kmi {
namespace {

std::string hex(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

TEST(Win32PlatformTest, Sha256KnownDigests) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // Crosses many blocks; FIPS 180-2's long test vector.
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(sha256(c.input)), c.digest) << c.input.size();
}

TEST(Win32PlatformTest, Sha256FromManyThreads) {
  // One provider serves every thread, each with its own hash object.
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&results, t] {
      for (int i = 0; i < 200; ++i) results[t] = hex(sha256("abc"));
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& result : results)
    EXPECT_EQ(result, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Win32PlatformTest, OsErrorTextIsOneLineWithTheWindowsCode) {
  const struct {
    DWORD code;
    const char* suffix;
  } cases[] = {
      {ERROR_FILE_NOT_FOUND, " (os error 2)"},
      {ERROR_BROKEN_PIPE, " (os error 109)"},
      {ERROR_NO_DATA, " (os error 232)"},
      {0x2FFFFFFF, " (os error 805306367)"},  // no such code: still a text
  };
  for (const auto& c : cases) {
    const std::string text = os_error_text(static_cast<int>(c.code));
    ASSERT_GT(text.size(), std::string(c.suffix).size()) << text;
    EXPECT_EQ(text.substr(text.size() - std::string(c.suffix).size()), c.suffix) << text;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NE(text[0], ' ') << text;
  }
}

TEST(Win32PlatformTest, EnvironmentValuesAsUtf8) {
  const struct {
    std::optional<std::wstring> value;  // nothing: unset
    std::optional<std::string> expected;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {L"", std::string()},  // set but empty is not unset
      {L"1", std::string("1")},
      {L"\u00B5s \u4E2D", std::string("\xC2\xB5s \xE4\xB8\xAD")},
      {std::wstring(1000, L'x'), std::string(1000, 'x')},  // longer than the first try
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"KMI_WIN32_TEST", c.value ? c.value->c_str() : nullptr));
    EXPECT_EQ(environment_variable("KMI_WIN32_TEST"), c.expected);
  }
  SetEnvironmentVariableW(L"KMI_WIN32_TEST", nullptr);
}

TEST(Win32PlatformTest, StdoutRedirectedIsNoTerminal) {
  // NUL is a character device (so _isatty says yes) but no console; a pipe
  // is neither.
  const HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(nul, INVALID_HANDLE_VALUE);
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  for (const HANDLE output : {nul, write_end}) {
    SetStdHandle(STD_OUTPUT_HANDLE, output);
    const bool is_terminal = stdout_is_terminal();
    SetStdHandle(STD_OUTPUT_HANDLE, saved);
    EXPECT_FALSE(is_terminal);
  }
  CloseHandle(nul);
  CloseHandle(read_end);
  CloseHandle(write_end);
}

TEST(Win32PlatformTest, ConsoleShowsUtf8WhateverItsCodePage) {
  // A console of our own, its output page set to one that would show UTF-8
  // bytes as two or three wrong characters each; the text written to
  // standard output must land in its screen as the characters meant.
  FreeConsole();  // leave whatever console we were started with
  if (!AllocConsole()) {
    GTEST_SKIP() << "no console could be made here (error " << GetLastError() << ")";
  }
  const HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                    nullptr);
  DWORD mode = 0;
  if (screen == INVALID_HANDLE_VALUE || !GetConsoleMode(screen, &mode)) {
    if (screen != INVALID_HANDLE_VALUE) CloseHandle(screen);
    FreeConsole();
    // wine without a terminal makes a console whose handles refuse every
    // call; SelfTestE2eTest.OnATerminalTheTextArrivesAsUtf8 gives it one.
    GTEST_SKIP() << "the console made here does not work (wine with no terminal)";
  }
  SetConsoleOutputCP(437);
  SetConsoleCursorPosition(screen, COORD{0, 0});
  SetStdHandle(STD_OUTPUT_HANDLE, screen);
  const Status written = write_stdout("caf\xC3\xA9 \xE2\x9C\x93.");
  SetStdHandle(STD_OUTPUT_HANDLE, saved);
  EXPECT_TRUE(written.ok()) << written.message();
  const std::wstring expected = L"caf\u00E9 \u2713.";
  std::wstring shown(expected.size(), L'?');
  DWORD count = 0;
  EXPECT_TRUE(ReadConsoleOutputCharacterW(screen, shown.data(), static_cast<DWORD>(shown.size()),
                                          COORD{0, 0}, &count));
  shown.resize(count);
  EXPECT_EQ(utf8_from_wide(shown), utf8_from_wide(expected));
  CloseHandle(screen);
  FreeConsole();
}

TEST(Win32PlatformTest, WideTextRoundTripAndInvalidUtf8) {
  const std::string samples[] = {"", "plain", "\xC2\xB5", "\xF0\x9F\x98\x80 emoji",
                                 std::string("a\0b", 3)};
  for (const std::string& sample : samples) {
    std::wstring wide;
    ASSERT_TRUE(wide_from_utf8(sample, wide)) << sample;
    EXPECT_EQ(utf8_from_wide(wide), sample);
  }
  for (const std::string invalid : {"\xFF", "\xC2", "\xED\xA0\x80"}) {  // the last a surrogate
    std::wstring wide = L"left over";
    EXPECT_FALSE(wide_from_utf8(invalid, wide));
    EXPECT_TRUE(wide.empty());
  }
}

TEST(Win32PlatformTest, ManifestGivesUtf8CodePage) {
  // The manifest linked into every .exe asks for UTF-8 as the active code
  // page, so that the narrow argv and the "A" calls carry UTF-8 (Windows 10
  // 1903 and later, and wine, honour it). Without it this would be the
  // user's ANSI code page, 1252 under wine.
  EXPECT_EQ(GetACP(), static_cast<UINT>(CP_UTF8));
}

}  // namespace
}  // namespace kmi
