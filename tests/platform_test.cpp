// The platform layer on the system it was built for: readiness of a pipe and
// a file, the path and same-file tests, environment erasure, process memory
// protection and the core count.
#include <fcntl.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>

#include <aclapi.h>
#include <io.h>
#include <process.h>
#elif defined(__linux__)
#include <sys/prctl.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "child_process.h"
#include "frame/input_file.h"
#include "frame/page_buffer.h"
#include "frame/platform.h"
#include "test_files.h"

namespace {

namespace platform = frame::platform;

using testing_support::Pipe;
using testing_support::PrivateFlags;
using testing_support::TemporaryFolder;

testing_support::Bytes BytesOf(const std::string& text) { return {text.begin(), text.end()}; }

TEST(Platform, InputIsWaitedForOnAPipeUntilDataOrItsEnd) {
  Pipe pipe;
  EXPECT_FALSE(platform::WaitForInput(pipe.ReadEnd(), 0));
  EXPECT_FALSE(platform::WaitForInput(pipe.ReadEnd(), 20)) << "nothing comes in 20 ms";
  // The wait that ended empty may have left its read waiting (on Windows),
  // which takes the byte on its own thread: the next wait sees it come.
  ASSERT_EQ(::write(pipe.WriteEnd(), "x", 1), 1);
  EXPECT_TRUE(platform::WaitForInput(pipe.ReadEnd(), 10000));
  char byte = 0;
  ASSERT_EQ(platform::ReadHandle(pipe.ReadEnd(), &byte, 1).Count, 1u);
  EXPECT_FALSE(platform::WaitForInput(pipe.ReadEnd(), 0));
  // With no read waiting, a byte written is ready at once.
  ASSERT_EQ(::write(pipe.WriteEnd(), "y", 1), 1);
  EXPECT_TRUE(platform::WaitForInput(pipe.ReadEnd(), 0));
  ASSERT_EQ(platform::ReadHandle(pipe.ReadEnd(), &byte, 1).Count, 1u);
  EXPECT_EQ(byte, 'y');
  EXPECT_FALSE(platform::WaitForInput(pipe.ReadEnd(), 0));
  pipe.CloseWriteEnd();
  EXPECT_TRUE(platform::WaitForInput(pipe.ReadEnd(), 0)) << "an ended input does not wait";
}

TEST(Platform, AWaitForInputAlsoEndsOnItsSignal) {
  Pipe pipe;
  platform::WakeSignal wake;
  ASSERT_TRUE(wake.IsOpen());
  EXPECT_FALSE(wake.Wait(0));
  EXPECT_FALSE(platform::WaitForInput(pipe.ReadEnd(), 20, &wake)) << "neither comes in 20 ms";
  // Raised while the wait runs, and before it: either ends it, without input.
  std::thread raiser([&wake] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    wake.Raise();
  });
  EXPECT_FALSE(platform::WaitForInput(pipe.ReadEnd(), platform::WaitWithoutEnd, &wake));
  raiser.join();
  EXPECT_TRUE(wake.Wait(0)) << "it stays raised until lowered";
  EXPECT_FALSE(platform::WaitForInput(pipe.ReadEnd(), platform::WaitWithoutEnd, &wake));
  wake.Raise();
  wake.Lower();
  EXPECT_FALSE(wake.Wait(0)) << "one lowering takes every raise";
  wake.Lower();
  EXPECT_FALSE(wake.Wait(0));
  // Input ends the wait as well, and so does the input's end.
  ASSERT_EQ(::write(pipe.WriteEnd(), "x", 1), 1);
  EXPECT_TRUE(platform::WaitForInput(pipe.ReadEnd(), platform::WaitWithoutEnd, &wake));
  char byte = 0;
  ASSERT_EQ(platform::ReadHandle(pipe.ReadEnd(), &byte, 1).Count, 1u);
  pipe.CloseWriteEnd();
  EXPECT_TRUE(platform::WaitForInput(pipe.ReadEnd(), platform::WaitWithoutEnd, &wake));
}

TEST(Platform, InputThatComesDuringAWaitIsReadAsItCame) {
  Pipe pipe;
  platform::WakeSignal wake;
  std::thread writer([&pipe] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(::write(pipe.WriteEnd(), "abcdef", 6), 6);
  });
  EXPECT_TRUE(platform::WaitForInput(pipe.ReadEnd(), platform::WaitWithoutEnd, &wake));
  writer.join();
  // Taken in smaller reads than it came in, and none of it twice.
  char got[8] = {};
  EXPECT_EQ(platform::ReadHandle(pipe.ReadEnd(), got, 4).Count, 4u);
  EXPECT_TRUE(platform::WaitForInput(pipe.ReadEnd(), 0)) << "the rest is ready";
  EXPECT_EQ(platform::ReadHandle(pipe.ReadEnd(), got + 4, 4).Count, 2u);
  EXPECT_EQ(std::string(got), "abcdef");
  EXPECT_FALSE(platform::WaitForInput(pipe.ReadEnd(), 0));
  // A read after a wait that ended empty takes what comes next.
  EXPECT_FALSE(platform::WaitForInput(pipe.ReadEnd(), 10, &wake));
  ASSERT_EQ(::write(pipe.WriteEnd(), "g", 1), 1);
  const platform::SystemResult next = platform::ReadHandle(pipe.ReadEnd(), got, sizeof got);
  EXPECT_EQ(next.Count, 1u);
  EXPECT_EQ(got[0], 'g');
  pipe.CloseWriteEnd();
  EXPECT_TRUE(platform::WaitForInput(pipe.ReadEnd(), platform::WaitWithoutEnd, &wake));
  const platform::SystemResult end = platform::ReadHandle(pipe.ReadEnd(), got, sizeof got);
  EXPECT_EQ(end.Count, 0u);
  EXPECT_EQ(end.ErrorNumber, 0);
}

TEST(Platform, InputIsNeverWaitedForOnAFile) {
  const TemporaryFolder folder;
  const std::string file = folder.Write("file", BytesOf("some bytes"));
  const int fd = ::open(file.c_str(), O_RDONLY | PrivateFlags);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(platform::WaitForInput(fd, 0));
  char buffer[32];
  EXPECT_EQ(platform::ReadHandle(fd, buffer, sizeof buffer).Count, 10u);
  EXPECT_TRUE(platform::WaitForInput(fd, 0));
  ::close(fd);
}

TEST(Platform, OnlyARegularFileHasASizeBeforeItIsRead) {
  const TemporaryFolder folder;
  const std::string file = folder.Write("file", BytesOf("some bytes"));
  const int fd = ::open(file.c_str(), O_RDONLY | PrivateFlags);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(platform::ReadFileSize(fd), std::optional<std::uint64_t>(10));
  ::close(fd);
  const Pipe pipe;
  EXPECT_FALSE(platform::ReadFileSize(pipe.ReadEnd()).has_value());
}

// A file read whole holds at most so many bytes: more, from a regular file,
// a pipe or a device that never ends, is refused, and nothing is kept.
TEST(InputFile, AWholeFileIsRefusedPastItsMostBytes) {
  const TemporaryFolder folder;
  const testing_support::Bytes content = testing_support::RandomBytes(3u << 20, 4);
  const std::string file = folder.Write("file", content);
  const frame::InputFile whole = frame::ReadWholeFile(file, content.size());
  EXPECT_TRUE(whole.Problem.empty()) << whole.Problem;
  EXPECT_TRUE(whole.Whole);
  EXPECT_TRUE(whole.Bytes == content);
  const frame::InputFile longer = frame::ReadWholeFile(file, content.size() - 1);
  EXPECT_EQ(longer.Problem, file + ": more than 3,145,727 bytes, the most a file read whole may "
                                   "hold: an input that never ends?");
  EXPECT_TRUE(longer.Bytes.empty());
  // findkey's sample: the start, and no problem.
  const frame::InputFile start = frame::ReadInputFile(file, 1000);
  EXPECT_TRUE(start.Problem.empty());
  EXPECT_FALSE(start.Whole);
  EXPECT_TRUE(std::equal(start.Bytes.begin(), start.Bytes.end(), content.begin()));
  EXPECT_EQ(start.Bytes.size(), 1000u);
#ifndef _WIN32
  // Read in pieces, and joined, from a pipe; an endless device is refused.
  for (const std::size_t most : {content.size(), content.size() - 1}) {
    Pipe pipe;
    std::thread writer([&] {
      std::size_t at = 0;
      while (at < content.size()) {
        const ::ssize_t put = ::write(pipe.WriteEnd(), content.data() + at, content.size() - at);
        if (put <= 0) {
          break;
        }
        at += static_cast<std::size_t>(put);
      }
      pipe.CloseWriteEnd();
    });
    const frame::InputFile piped =
        frame::ReadWholeFile("/dev/fd/" + std::to_string(pipe.ReadEnd()), most);
    writer.join();
    EXPECT_EQ(piped.Problem.empty(), most == content.size()) << piped.Problem;
    EXPECT_TRUE(piped.Bytes == (most == content.size() ? content : testing_support::Bytes{}));
  }
  const frame::InputFile zeros = frame::ReadWholeFile("/dev/zero", 1u << 20);
  EXPECT_EQ(zeros.Problem, "/dev/zero: more than 1,048,576 bytes, the most a file read whole may "
                           "hold: an input that never ends?");
#endif
}

TEST(Platform, PathExistsForFilesAndFoldersOnly) {
  const TemporaryFolder folder;
  const std::string file = folder.Write("path", BytesOf("path"));
  EXPECT_TRUE(platform::PathExists(file.c_str()));
  EXPECT_TRUE(platform::PathExists(std::filesystem::temp_directory_path().string().c_str()));
  EXPECT_FALSE(platform::PathExists((file + ".none").c_str()));
  EXPECT_FALSE(platform::PathExists(""));
}

TEST(Platform, InputIsOutputOnlyForTheSameFileNotReadToItsEnd) {
  const TemporaryFolder folder;
  const std::string file = folder.Write("same", BytesOf("same file"));
  const std::string other = folder.Write("other", BytesOf("another file"));
  const int in = ::open(file.c_str(), O_RDONLY | PrivateFlags);
  const int out = ::open(file.c_str(), O_WRONLY | O_APPEND | PrivateFlags);
  const int elsewhere = ::open(other.c_str(), O_WRONLY | O_APPEND | PrivateFlags);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  ASSERT_GE(elsewhere, 0);
  EXPECT_TRUE(platform::InputIsOutput(in, out));
  EXPECT_FALSE(platform::InputIsOutput(in, elsewhere));
  ::lseek(in, 0, SEEK_END);
  EXPECT_FALSE(platform::InputIsOutput(in, out)) << "nothing left to read";
  const Pipe pipe;
  EXPECT_FALSE(platform::InputIsOutput(pipe.ReadEnd(), out));
  for (const int fd : {in, out, elsewhere}) {
    ::close(fd);
  }
}

TEST(Platform, OutputEmptiedInputOnlyForTheSameEmptyFileNotAppendedTo) {
  const TemporaryFolder folder;
  const std::string file = folder.Write("same", {});
  const std::string other = folder.Write("other", {});
  const int in = ::open(file.c_str(), O_RDONLY | PrivateFlags);
  const int out = ::open(file.c_str(), O_WRONLY | O_TRUNC | PrivateFlags);
  const int appending = ::open(file.c_str(), O_WRONLY | O_APPEND | PrivateFlags);
  const int elsewhere = ::open(other.c_str(), O_WRONLY | O_TRUNC | PrivateFlags);
  for (const int fd : {in, out, appending, elsewhere}) {
    ASSERT_GE(fd, 0);
  }
  EXPECT_TRUE(platform::OutputEmptiedInput(in, out));
#ifndef _WIN32
  EXPECT_FALSE(platform::OutputEmptiedInput(in, appending)) << "\">>\" empties nothing";
#endif
  EXPECT_FALSE(platform::OutputEmptiedInput(in, elsewhere));
  const Pipe pipe;
  EXPECT_FALSE(platform::OutputEmptiedInput(pipe.ReadEnd(), out));
  ASSERT_EQ(::write(out, "x", 1), 1);
  EXPECT_FALSE(platform::OutputEmptiedInput(in, out)) << "not empty";
  for (const int fd : {in, out, appending, elsewhere}) {
    ::close(fd);
  }
}

TEST(Platform, EraseEnvironmentLeavesNoValue) {
  const char* const name = "FILTER_PLATFORM_TEST_SECRET";
#ifdef _WIN32
  ASSERT_EQ(_putenv_s(name, "12345678"), 0);
#else
  ASSERT_EQ(::setenv(name, "12345678", 1), 0);
#endif
  const char* value = platform::ReadEnvironment(name);
  ASSERT_NE(value, nullptr);
  platform::EraseEnvironment(name);
  EXPECT_EQ(platform::ReadEnvironment(name), nullptr);
#ifdef _WIN32
  // Nor in the process's own block, which other processes can read.
  EXPECT_EQ(GetEnvironmentVariableA(name, nullptr, 0), 0u);
#endif
}

TEST(Platform, ProtectProcessMemoryLeavesTheProcessWorking) {
  platform::ProtectProcessMemory();
#ifdef _WIN32
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                      nullptr, &acl, nullptr, &descriptor) == ERROR_SUCCESS) {
    ACCESS_ALLOWED_ACE* entry = nullptr;
    ASSERT_NE(acl, nullptr);
    EXPECT_EQ(acl->AceCount, 1u);
    ASSERT_TRUE(GetAce(acl, 0, reinterpret_cast<void**>(&entry)));
    EXPECT_EQ(entry->Mask & PROCESS_VM_READ, 0u) << "the user may still read the memory";
    LocalFree(descriptor);
  }
  // A handle that could read this process's memory is refused, to this
  // very process too when it asks by its id.
  const HANDLE reader = OpenProcess(PROCESS_VM_READ, FALSE, GetCurrentProcessId());
  EXPECT_EQ(reader, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  if (reader != nullptr) {
    CloseHandle(reader);
  }
#elif defined(__linux__)
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
#endif
  // Threads and children still start.
  bool ran = false;
  std::thread([&] { ran = true; }).join();
  EXPECT_TRUE(ran);
  testing_support::ChildOptions options;
  options.Arguments = {"/k1"};
  options.Input = {1, 2, 3};
  EXPECT_EQ(testing_support::RunChild(testing_support::BytesubPath(), options).ExitStatus, 0);
}

TEST(Platform, DescribeErrorGivesTheSystemsText) {
  EXPECT_NE(platform::DescribeError(ENOSPC).find("space"), std::string::npos)
      << platform::DescribeError(ENOSPC);
  EXPECT_FALSE(platform::DescribeError(EBADF).empty());
}

#ifdef _WIN32
TEST(Platform, WindowsErrorsGiveTheReasonsLinuxGives) {
  const struct {
    unsigned long SystemError;
    const char* Reason;
  } rows[] = {
      {ERROR_DISK_FULL, "No space left on device"},
      {ERROR_HANDLE_DISK_FULL, "No space left on device"},
      {ERROR_FILE_NOT_FOUND, "No such file or directory"},
      {ERROR_PATH_NOT_FOUND, "No such file or directory"},
      {ERROR_ACCESS_DENIED, "Permission denied"},
      {ERROR_SHARING_VIOLATION, "Permission denied"},
      {ERROR_NOT_ENOUGH_MEMORY, "Cannot allocate memory"},
      {ERROR_INVALID_HANDLE, "Bad file descriptor"},
      {ERROR_WRITE_PROTECT, "Read-only file system"},
      {ERROR_CRC, "Input/output error"},
      {ERROR_BROKEN_PIPE, "Broken pipe"},
      {ERROR_DIRECTORY, "Not a directory"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(platform::DescribeError(platform::TranslateSystemError(row.SystemError)), row.Reason)
        << row.SystemError;
  }
  EXPECT_EQ(platform::TranslateSystemError(ERROR_SUCCESS), 0);
  EXPECT_EQ(platform::DescribeError(EISDIR), "Is a directory");
}

TEST(Platform, AFullDiskIsNamedSo) {
  // Wine shows its Linux root as drive Z:, and /dev/full with it.
  const int full = ::_open("Z:\\dev\\full", _O_WRONLY | _O_BINARY);
  if (full < 0) {
    GTEST_SKIP() << "no device that is always full: this runs under wine only";
  }
  const std::string bytes(100000, 'x');
  const platform::SystemResult put = platform::WriteHandle(full, bytes.data(), bytes.size());
  ::_close(full);
  EXPECT_EQ(put.Count, 0u);
  EXPECT_EQ(platform::DescribeError(put.ErrorNumber), "No space left on device");
}

TEST(Platform, TheCmdBlankIsExplained) {
  EXPECT_EQ(platform::AdviseOnBlank("BYTESUB_KEY", false),
            "; in cmd.exe, write set BYTESUB_KEY=1234 with no space before &&");
  EXPECT_EQ(platform::AdviseOnBlank("BITSHUF_THREADS", true),
            "; in cmd.exe, write set BITSHUF_THREADS=1234 with no space after =");
}
#else
TEST(Platform, TheShellKeepsNoBlankToExplain) {
  EXPECT_EQ(platform::AdviseOnBlank("BYTESUB_KEY", false), "");
  EXPECT_EQ(platform::TranslateSystemError(ENOSPC), ENOSPC);
}
#endif

TEST(Platform, CountAvailableCoresIsAtLeastOne) {
  const unsigned cores = platform::CountAvailableCores();
  EXPECT_GE(cores, 1u);
  EXPECT_LE(cores, std::max(1u, std::thread::hardware_concurrency()));
}

// Whatever the allocator would do with blocks of these sizes (glibc maps the
// larger ones 16 bytes past a page start), a stream buffer starts on a page
// boundary, zeroed, and keeps its room when moved.
TEST(Platform, StreamBuffersStartOnAPageBoundary) {
  constexpr std::uintptr_t PageSize = 4096;
  for (const std::size_t size : {std::size_t{1}, std::size_t{4096}, std::size_t{65536},
                                 std::size_t{128 * 1024 + 16}, std::size_t{2 << 20}}) {
    frame::PageBuffer buffer(size);
    ASSERT_EQ(buffer.size(), size);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % PageSize, 0u) << size;
    EXPECT_TRUE(
        std::all_of(buffer.data(), buffer.data() + size, [](std::uint8_t b) { return b == 0; }));
    buffer.data()[size - 1] = 7;
    std::uint8_t* const bytes = buffer.data();
    frame::PageBuffer moved = std::move(buffer);
    EXPECT_EQ(moved.data(), bytes);
    EXPECT_EQ(moved.Span().back(), 7);
  }
}

} // namespace
