// The Windows halves of the platform layer's processes, pipes, streams and
// record files, against the real system: children started with CreateProcessW
// (the scripted child built for Windows), anonymous pipes, files.

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/child_process.hpp"
#include "platform/handle.hpp"
#include "platform/os.hpp"
#include "platform/stream.hpp"
#include "platform/trace_file.hpp"
#include "platform/windows/wide_text.hpp"

namespace kmi {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kChild = KMI_SCRIPTED_CHILD_PATH;

std::string sid_text(PSID sid) {
  char* text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return "?";
  std::string copy(text);
  LocalFree(text);
  return copy;
}

struct ChildRun {
  std::string out;
  std::optional<ChildProcess::ExitStatus> exit;
};

ChildRun run_child(const std::vector<std::string>& args, std::string_view input = {}) {
  ChildProcess child;
  const Status started = ChildProcess::start(kChild, args, child);
  EXPECT_TRUE(started.ok()) << started.message();
  ChildRun run;
  if (!started.ok()) return run;
  {
    UniqueHandle in = child.take_stdin();
    EXPECT_TRUE(write_all(in.get(), input).ok());
  }
  UniqueHandle out = child.take_stdout();
  EXPECT_TRUE(read_to_end(out.get(), run.out, Clock::now() + std::chrono::seconds(60)));
  run.exit = child.wait();
  return run;
}

TEST(Win32ProcessTest, ArgumentsArriveExactlyAsGiven) {
  // The scripted child writes each out= argument as it received it, so the
  // output shows how the C runtime split our quoted command line.
  const std::vector<std::string> texts = {
      "plain", "two words", "", "tab\there", "a \"quoted\" word", "back\\slash",
      "trailing\\", "trailing two\\\\", "\\\"", "ends in space ", "caf\xC3\xA9 \xE2\x9C\x93",
  };
  std::vector<std::string> args;
  std::string expected;
  for (const std::string& text : texts) {
    args.push_back("out=" + text + "|");
    expected += text + "|";
  }
  const ChildRun run = run_child(args);
  EXPECT_EQ(run.out, expected);
  ASSERT_TRUE(run.exit);
  EXPECT_EQ(run.exit->code, 0);
}

TEST(Win32ProcessTest, InputAndOutputPassAsBinary) {
  constexpr char kBytes[] = "line one\nline two\r\n\x1A\x00 end";
  const std::string bytes(kBytes, sizeof kBytes - 1);  // with the NUL inside
  const ChildRun run = run_child({"echo"}, bytes);
  EXPECT_EQ(run.out, bytes);
}

TEST(Win32ProcessTest, ExitCodeAndKill) {
  const ChildRun exited = run_child({"exit=7"});
  ASSERT_TRUE(exited.exit);
  EXPECT_EQ(exited.exit->code, 7);

  ChildProcess child;
  ASSERT_TRUE(ChildProcess::start(kChild, {"echo"}, child).ok());
  EXPECT_GT(child.pid(), 0);
  EXPECT_FALSE(child.try_wait());  // waits for its input, which stays open
  child.kill();
  const auto killed = child.wait();
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->code, 1);
  EXPECT_EQ(child.pid(), -1);
}

TEST(Win32ProcessTest, MissingProgramsAndBadPaths) {
  struct Case {
    std::string program;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"kmi-no-such-program-here", ErrorKind::kNotFound},
      {"C:\\kmi\\no\\such\\program.exe", ErrorKind::kOs},
      {"", ErrorKind::kInvalidInput},
      {"C:\\kmi\\dir\\", ErrorKind::kInvalidInput},
      {"with\"quote", ErrorKind::kInvalidInput},
  };
  for (const Case& c : cases) {
    ChildProcess child;
    const Status status = ChildProcess::start(c.program, {}, child);
    EXPECT_EQ(status.kind(), c.kind) << c.program << ": " << status.message();
    EXPECT_EQ(child.pid(), -1);
  }
}

TEST(Win32ProcessTest, BareNameFoundThroughPathWithoutItsExtension) {
  // cmd.exe is in the system folder, which is on PATH; "cmd" finds it
  // through PATHEXT. "/c exit 3" ends it with status 3.
  ChildProcess child;
  const Status status = ChildProcess::start("cmd", {"/c", "exit", "3"}, child);
  ASSERT_TRUE(status.ok()) << status.message();
  const auto exit = child.wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 3);
}

// The program started with standard handles of our choosing: a pipe we
// read, no handle at all, or a handle value that names nothing.
enum class Stream { kPipe, kNone, kStale };

struct ProgramRun {
  DWORD status = 0;
  std::string out;
  std::string err;
};

ProgramRun run_program_with(const std::wstring& args, Stream in, Stream out, Stream err) {
  ProgramRun run;
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE ends[3][2] = {};  // read and write end of each piped stream
  const Stream kinds[3] = {in, out, err};
  HANDLE given[3] = {};
  for (int i = 0; i < 3; ++i) {
    if (kinds[i] == Stream::kNone) given[i] = nullptr;
    if (kinds[i] == Stream::kStale) given[i] = reinterpret_cast<HANDLE>(0x7ffc);
    if (kinds[i] != Stream::kPipe) continue;
    EXPECT_TRUE(CreatePipe(&ends[i][0], &ends[i][1], &inheritable, 0));
    // The program gets the read end of its input, the write ends of its output.
    given[i] = i == 0 ? ends[i][0] : ends[i][1];
    SetHandleInformation(i == 0 ? ends[i][1] : ends[i][0], HANDLE_FLAG_INHERIT, 0);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = given[0];
  startup.hStdOutput = given[1];
  startup.hStdError = given[2];
  std::wstring program;
  wide_from_utf8(KMI_PROGRAM_PATH, program);
  std::wstring command = L"\"" + program + L"\" " + args;
  PROCESS_INFORMATION process{};
  const bool started = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0,
                                      nullptr, nullptr, &startup, &process);
  EXPECT_TRUE(started) << GetLastError();
  for (int i = 0; i < 3; ++i) {  // our copies of the program's ends
    if (kinds[i] == Stream::kPipe) CloseHandle(i == 0 ? ends[i][0] : ends[i][1]);
  }
  if (kinds[0] == Stream::kPipe) CloseHandle(ends[0][1]);  // its input ends at once
  if (started) {
    for (int i = 1; i < 3; ++i) {
      if (kinds[i] != Stream::kPipe) continue;
      EXPECT_TRUE(read_to_end(ends[i][0], i == 1 ? run.out : run.err,
                              Clock::now() + std::chrono::seconds(120)));
    }
    if (WaitForSingleObject(process.hProcess, 120000) != WAIT_OBJECT_0) {
      TerminateProcess(process.hProcess, 99);  // a hang guard only
      ADD_FAILURE() << "the program did not end";
    }
    GetExitCodeProcess(process.hProcess, &run.status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  for (int i = 1; i < 3; ++i) {
    if (kinds[i] == Stream::kPipe) CloseHandle(ends[i][0]);
  }
  return run;
}

// A standard stream that the program was started without is the NUL device
// to it: writes into it succeed and go nowhere, reads find it empty.
TEST(Win32ProcessTest, MissingStandardStreamsAtStartUp) {
  struct Case {
    const char* name;
    const wchar_t* args;
    Stream in, out, err;
  };
  const Case cases[] = {
      {"no standard output", L"test", Stream::kPipe, Stream::kNone, Stream::kPipe},
      {"a standard output that names nothing", L"test", Stream::kPipe, Stream::kStale,
       Stream::kPipe},
      {"no standard input, output or error", L"test", Stream::kNone, Stream::kNone, Stream::kNone},
      {"no standard input: the mock sees an empty input", L"mock", Stream::kNone, Stream::kPipe,
       Stream::kPipe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = run_program_with(c.args, c.in, c.out, c.err);
    EXPECT_EQ(run.status, 0u) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
}

TEST(Win32StreamTest, EndOfInputAndLostReader) {
  Pipe pipe;
  ASSERT_TRUE(open_pipe(pipe).ok());
  ASSERT_TRUE(write_all(pipe.write_end.get(), "abc", "\n").ok());
  pipe.write_end.reset();
  char buffer[16];
  size_t count = 0;
  ASSERT_TRUE(read_some(pipe.read_end.get(), buffer, sizeof buffer, count).ok());
  EXPECT_EQ(std::string(buffer, count), "abc\n");
  ASSERT_TRUE(read_some(pipe.read_end.get(), buffer, sizeof buffer, count).ok());
  EXPECT_EQ(count, 0u);  // the writer is gone: the end, not an error

  Pipe lost;
  ASSERT_TRUE(open_pipe(lost).ok());
  lost.read_end.reset();
  const Status status = write_all(lost.write_end.get(), "x");
  EXPECT_EQ(status.kind(), ErrorKind::kOs);
  // 232 or 109 on Windows; wine may say 233 (ERROR_PIPE_NOT_CONNECTED).
  EXPECT_TRUE(status.os_code() == ERROR_NO_DATA || status.os_code() == ERROR_BROKEN_PIPE ||
              status.os_code() == ERROR_PIPE_NOT_CONNECTED)
      << status.message();
}

TEST(Win32StreamTest, DeadlinesPassWithoutHanging) {
  Pipe pipe;
  ASSERT_TRUE(open_pipe(pipe).ok());
  std::string out;
  EXPECT_EQ(read_some_until(pipe.read_end.get(), out,
                            Clock::now() + std::chrono::milliseconds(50)),
            ReadResult::kTimedOut);
  // Nobody reads: the pipe fills, and the write gives up at its deadline.
  const std::string big(8 << 20, 'x');
  const Status status = write_all_until(pipe.write_end.get(), big,
                                        Clock::now() + std::chrono::milliseconds(200));
  EXPECT_EQ(status.kind(), ErrorKind::kTimedOut) << status.message();
  EXPECT_EQ(read_some_until(pipe.read_end.get(), out, Clock::now() + std::chrono::seconds(5)),
            ReadResult::kData);
  pipe.write_end.reset();
  out.clear();
  EXPECT_TRUE(read_to_end(pipe.read_end.get(), out, Clock::now() + std::chrono::seconds(30)));
}

TEST(Win32StreamTest, ReadOrStop) {
  Pipe data, stop;
  ASSERT_TRUE(open_pipe(data).ok());
  ASSERT_TRUE(open_pipe(stop).ok());
  char buffer[16];
  size_t count = 0;
  ASSERT_TRUE(write_all(data.write_end.get(), "hi").ok());
  EXPECT_EQ(read_some_or_stop(data.read_end.get(), stop.read_end.get(), buffer, sizeof buffer, count),
            ReadResult::kData);
  EXPECT_EQ(std::string(buffer, count), "hi");
  // Another thread ends the wait by closing the stop pipe's writer.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.write_end.reset();
  });
  EXPECT_EQ(read_some_or_stop(data.read_end.get(), stop.read_end.get(), buffer, sizeof buffer, count),
            ReadResult::kStopped);
  stopper.join();
  data.write_end.reset();
  EXPECT_EQ(read_some_or_stop(data.read_end.get(), kInvalidHandle, buffer, sizeof buffer, count),
            ReadResult::kEnd);
}

TEST(Win32TraceFileTest, OpenAppendsAndReadsBack) {
  std::string dir;
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  ASSERT_TRUE(make_unique_directory(std::string(temp) + "kmi-trace-", dir).ok());
  const std::string path = dir + "\\record.jsonl";
  std::string expected;  // a second run appends to the first
  for (const std::string text : {"first run, longer than the second\n", "second\n"}) {
    expected += text;
    std::unique_ptr<TraceOutput> output;
    ASSERT_TRUE(TraceOutput::open(path, output).ok());
    ASSERT_TRUE(output->append(text.substr(0, 3)).ok());
    ASSERT_TRUE(output->append(text.substr(3)).ok());
    std::unique_ptr<TraceInput> input;  // read while still open for writing
    ASSERT_TRUE(TraceInput::open(path, input).ok());
    std::string back;
    size_t count = 0;
    ASSERT_TRUE(input->read(back, 4096, count).ok());
    EXPECT_EQ(back, expected);
    ASSERT_TRUE(input->read(back, 4096, count).ok());
    EXPECT_EQ(count, 0u);
  }
  std::unique_ptr<TraceInput> missing;
  const Status status = TraceInput::open(dir + "\\missing", missing);
  EXPECT_EQ(status.message().rfind(dir + "\\missing: ", 0), 0u) << status.message();
  DeleteFileA(path.c_str());
  RemoveDirectoryA(dir.c_str());
}

// The current user's security identifier, as text.
std::string current_user() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  std::vector<unsigned char> user(1024);
  DWORD size = 0;
  const bool got = GetTokenInformation(token, TokenUser, user.data(), 1024, &size);
  CloseHandle(token);
  return got ? sid_text(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid) : "";
}

// Whom the file's access list admits: the "<sid>" of each entry that allows
// reading, and whether the list is protected from what its folder passes
// down.
struct Access {
  bool has_list = false;  // a null list admits anyone
  bool protected_list = false;
  std::vector<std::string> readers;
};

Access access_of(const std::string& path) {
  Access access;
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &list, nullptr, &descriptor) != ERROR_SUCCESS) {
    access.readers.push_back("unreadable");
    return access;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  access.has_list = list != nullptr;
  access.protected_list = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* entry = nullptr;
    if (!GetAce(list, i, reinterpret_cast<void**>(&entry))) break;
    if (entry->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && (entry->Mask & FILE_READ_DATA)) {
      access.readers.push_back(sid_text(&entry->SidStart));
    }
  }
  LocalFree(descriptor);
  return access;
}

// A record admits its owner alone, whether it is new or was there with the
// folder's list. On Windows its list is exactly that and protected; wine
// keeps no lists on a Linux file system but maps them to mode bits and reads
// a list back from those, adding SYSTEM, so there only "nobody else" can be
// seen.
TEST(Win32TraceFileTest, RecordAdmitsItsOwnerAlone) {
  std::string dir;
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  ASSERT_TRUE(make_unique_directory(std::string(temp) + "kmi-acl-", dir).ok());
  const std::string user = current_user();
  const bool under_wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version");
  const auto owner_alone = [&](const std::string& path) {
    const Access access = access_of(path);
    bool user_reads = false;
    for (const std::string& reader : access.readers) {
      if (reader == user) {
        user_reads = true;
      } else if (!(under_wine && reader == "S-1-5-18")) {
        return false;
      }
    }
    return access.has_list && user_reads && (under_wine || access.protected_list);
  };
  const std::string made = dir + "\\made.jsonl";
  const std::string existing = dir + "\\existing.jsonl";
  ASSERT_TRUE(create_new_file(existing, "old contents\n").ok());
  SECURITY_DESCRIPTOR open_to_all;  // a null list: anyone may do anything
  InitializeSecurityDescriptor(&open_to_all, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&open_to_all, TRUE, nullptr, FALSE);
  ASSERT_TRUE(SetFileSecurityA(existing.c_str(), DACL_SECURITY_INFORMATION, &open_to_all));
  ASSERT_FALSE(owner_alone(existing));
  for (const std::string& path : {made, existing}) {
    std::unique_ptr<TraceOutput> output;
    const Status created = TraceOutput::open(path, output);
    ASSERT_TRUE(created.ok()) << created.message();
    EXPECT_TRUE(owner_alone(path)) << path;
  }
  std::unique_ptr<TraceOutput> device;  // a device has no list of ours to set
  EXPECT_TRUE(TraceOutput::open("NUL", device).ok());
  DeleteFileA(made.c_str());
  DeleteFileA(existing.c_str());
  RemoveDirectoryA(dir.c_str());
}

TEST(Win32TraceFileTest, SmallFilesAreReadWholeAndNeverOverwritten) {
  std::string dir;
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  ASSERT_TRUE(make_unique_directory(std::string(temp) + "kmi-small-", dir).ok());
  const std::string path = dir + "\\pin.json";
  std::string text;
  bool exists = true;
  ASSERT_TRUE(read_small_file(path, 100, text, exists).ok());
  EXPECT_FALSE(exists);
  ASSERT_TRUE(read_small_file(dir + "\\no folder\\pin.json", 100, text, exists).ok());
  EXPECT_FALSE(exists);

  ASSERT_TRUE(create_new_file(path, "{\"a\":1}\n").ok());
  const Status again = create_new_file(path, "other");
  EXPECT_EQ(again.message().rfind(path + ": ", 0), 0u) << again.message();
  ASSERT_TRUE(read_small_file(path, 100, text, exists).ok());
  EXPECT_TRUE(exists);
  EXPECT_EQ(text, "{\"a\":1}\n");
  const Status too_large = read_small_file(path, 4, text, exists);
  EXPECT_EQ(too_large.message(), path + ": larger than 4 bytes");
  DeleteFileA(path.c_str());
  RemoveDirectoryA(dir.c_str());
}

TEST(Win32OsTest, ProgramDisplayName) {
  struct Case {
    const char* path;
    const char* name;
  };
  const Case cases[] = {
      {"C:\\tools\\kelmarion_mcp_inspector.exe", "kelmarion_mcp_inspector"},
      {"C:/tools/tool.EXE", "tool"},
      {"tool.Exe", "tool"},
      {"dir\\tool.exe.bak", "tool.exe.bak"},
      {"./tool", "tool"},
      {".exe", ".exe"},
  };
  for (const Case& c : cases) EXPECT_EQ(program_display_name(c.path), c.name) << c.path;
}

}  // namespace
}  // namespace kmi
