// The standard-stream frame on real descriptors: what one request delivers,
// interrupted and short requests, failures and their report, and the
// standard descriptors left open.
#ifdef _WIN32
#include <gtest/gtest.h>

// Every test here stands on POSIX: interrupting signals, /proc, /dev/full,
// descriptors moved with dup2. On Windows the frame's requests are covered by
// the program tests (known answers, fault table) through the platform layer.
TEST(StreamFrame, SkippedOnWindows) {
  GTEST_SKIP() << "needs POSIX signals, /proc, /dev/full and dup2 on the standard descriptors";
}
#else
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "stream_frame.h"

namespace {

using filter::FailureKind;
using filter::StreamError;
using filter::StreamRecord;
using filter::StreamState;
using testing_support::Bytes;

struct Pipe {
  int Read = -1;
  int Write = -1;

  Pipe() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    Read = fds[0];
    Write = fds[1];
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (Read >= 0) {
      ::close(Read);
      Read = -1;
    }
  }
  void CloseWrite() {
    if (Write >= 0) {
      ::close(Write);
      Write = -1;
    }
  }
};

// Puts `fd` in place of a standard descriptor for the life of the object.
class RedirectedDescriptor {
public:
  RedirectedDescriptor(int target, int fd) : Target(target) {
    std::fflush(nullptr);
    Saved = ::dup(target);
    EXPECT_GE(Saved, 0);
    EXPECT_EQ(::dup2(fd, target), target);
  }
  ~RedirectedDescriptor() {
    std::fflush(nullptr);
    ::dup2(Saved, Target);
    ::close(Saved);
  }
  RedirectedDescriptor(const RedirectedDescriptor&) = delete;
  RedirectedDescriptor& operator=(const RedirectedDescriptor&) = delete;

private:
  int Target;
  int Saved = -1;
};

// A handler that only counts, installed without SA_RESTART so that a
// blocked read or write returns early.
std::atomic<int> SignalsCaught{0};
void CountSignal(int) { SignalsCaught.fetch_add(1); }

class InterruptingSignal {
public:
  InterruptingSignal() {
    struct sigaction action = {};
    action.sa_handler = CountSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    EXPECT_EQ(::sigaction(SIGUSR1, &action, &Previous), 0);
  }
  ~InterruptingSignal() { ::sigaction(SIGUSR1, &Previous, nullptr); }
  InterruptingSignal(const InterruptingSignal&) = delete;
  InterruptingSignal& operator=(const InterruptingSignal&) = delete;

private:
  struct sigaction Previous = {};
};

Bytes Pattern(std::size_t size) {
  Bytes bytes(size);
  std::uint32_t state = 1;
  for (auto& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>(state >> 24u);
  }
  return bytes;
}

StreamRecord OpenRecord(int fd) { return {fd, StreamState::Open, 1}; }

class StreamFrame : public testing::Test {
protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    StreamError = {};
    filter::InStream = {};
    filter::OutStream = {};
  }
};

TEST_F(StreamFrame, ReadBlockDeliversWhatEachRequestDelivered) {
  // The feeder writes each piece only once the loop has taken everything
  // before it, so each request meets exactly what is in the pipe. Pieces of
  // up to PIPE_BUF bytes reach the pipe whole.
  const std::vector<std::size_t> pieces = {1, 511, 512, 513, 999, 1000, 3000, 7, 4096};
  constexpr std::size_t Request = 1000;
  const std::vector<std::size_t> expected = {1,    511, 512,  513,  999,  1000, 1000, 1000,
                                             1000, 7,   1000, 1000, 1000, 1000, 96};
  Pipe input;
  Pipe output;
  std::mutex lock;
  std::condition_variable taken;
  std::size_t consumed = 0;
  std::size_t total = 0;
  for (const std::size_t piece : pieces) {
    total += piece;
  }
  const Bytes all = Pattern(total);

  std::thread feeder([&] {
    std::size_t written = 0;
    bool stalled = false;
    for (const std::size_t piece : pieces) {
      EXPECT_EQ(::write(input.Write, all.data() + written, piece), static_cast<ssize_t>(piece));
      written += piece;
      std::unique_lock<std::mutex> held(lock);
      // The limit only matters when ReadBlock wrongly waits for more; the
      // counts then show it.
      if (!stalled) {
        stalled =
            !taken.wait_for(held, std::chrono::seconds(10), [&] { return consumed == written; });
      }
    }
    input.CloseWrite();
  });

  std::vector<std::size_t> counts;
  Bytes received;
  int decodeRuns = 0;
  filter::FilterLoops loops;
  loops.EncodeStream = [&](filter::KeyStream&) {
    std::uint8_t buffer[Request];
    for (;;) {
      const std::size_t got = filter::ReadBlock(filter::InStream, buffer, Request);
      if (got == 0) {
        return;
      }
      counts.push_back(got);
      received.insert(received.end(), buffer, buffer + got);
      std::lock_guard<std::mutex> held(lock);
      consumed += got;
      taken.notify_one();
    }
  };
  loops.DecodeStream = [&](filter::KeyStream&) { ++decodeRuns; };
  {
    RedirectedDescriptor in(0, input.Read);
    RedirectedDescriptor out(1, output.Write);
    filter::KeyStream keyStream{42};
    filter::RunFilter(*filter::MakeCommandTail(" /k42"), loops, keyStream);
  }
  feeder.join();
  EXPECT_EQ(counts, expected);
  EXPECT_TRUE(received == all);
  EXPECT_EQ(decodeRuns, 0);
  EXPECT_EQ(StreamError.Kind, FailureKind::None);
}

TEST_F(StreamFrame, RunFilterDispatchesOnDirectionAndLeavesDescriptorsOpen) {
  Pipe input;
  Pipe output;
  ASSERT_EQ(::write(input.Write, "abc", 3), 3);
  input.CloseWrite();
  struct stat inBefore = {};
  struct stat outBefore = {};
  ASSERT_EQ(::fstat(input.Read, &inBefore), 0);
  ASSERT_EQ(::fstat(output.Write, &outBefore), 0);

  const std::pair<const char*, const char*> runs[] = {{" /k7", "encode"}, {" /k7 /D", "decode"}};
  for (const auto& [text, expected] : runs) {
    SCOPED_TRACE(text);
    std::string ran;
    filter::KeyStream keyStream{7};
    filter::KeyStream* seen = nullptr;
    filter::FilterLoops loops;
    loops.EncodeStream = [&](filter::KeyStream& stream) {
      ran += "encode";
      seen = &stream;
    };
    loops.DecodeStream = [&](filter::KeyStream& stream) {
      ran += "decode";
      seen = &stream;
      std::uint8_t buffer[16];
      const std::size_t got = filter::ReadBlock(filter::InStream, buffer, sizeof buffer);
      filter::WriteBlock(filter::OutStream, buffer, got);
    };
    std::optional<filter::CommandTail> tail = filter::MakeCommandTail(text);
    filter::LowercaseTail(*tail);
    int inFlags = -1;
    int outFlags = -1;
    struct stat inAfter = {};
    struct stat outAfter = {};
    {
      RedirectedDescriptor in(0, input.Read);
      RedirectedDescriptor out(1, output.Write);
      filter::RunFilter(*tail, loops, keyStream);
      inFlags = ::fcntl(0, F_GETFD);
      outFlags = ::fcntl(1, F_GETFD);
      ::fstat(0, &inAfter);
      ::fstat(1, &outAfter);
    }
    EXPECT_EQ(ran, expected);
    EXPECT_EQ(seen, &keyStream);
    EXPECT_NE(inFlags, -1);
    EXPECT_NE(outFlags, -1);
    EXPECT_EQ(inAfter.st_ino, inBefore.st_ino);
    EXPECT_EQ(outAfter.st_ino, outBefore.st_ino);
    EXPECT_EQ(filter::InStream.State, StreamState::Closed);
    EXPECT_EQ(filter::OutStream.State, StreamState::Closed);
    EXPECT_EQ(StreamError.Kind, FailureKind::None);
  }
  output.CloseWrite();
  char buffer[16] = {};
  EXPECT_EQ(::read(output.Read, buffer, sizeof buffer), 3);
  EXPECT_EQ(std::string(buffer), "abc");
}

TEST_F(StreamFrame, CountOfZeroMakesNoRequest) {
  // A request on this descriptor would fail with EBADF and be recorded.
  StreamRecord nowhere = OpenRecord(-1);
  std::uint8_t buffer[4] = {};
  EXPECT_EQ(filter::WriteBlock(nowhere, buffer, 0), 0u);
  EXPECT_EQ(filter::ReadBlock(nowhere, buffer, 0), 0u);
  EXPECT_EQ(StreamError.Kind, FailureKind::None);
  EXPECT_EQ(filter::WriteBlock(nowhere, buffer, 1), 0u);
  EXPECT_EQ(StreamError.Kind, FailureKind::Write);
  EXPECT_EQ(StreamError.ErrorNumber, EBADF);
}

TEST_F(StreamFrame, FailedRequestsRecordTheSystemsErrorNumber) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  StreamRecord out = OpenRecord(full);
  const Bytes data = Pattern(filter::IoBlockSize);
  EXPECT_EQ(filter::WriteBlock(out, data.data(), data.size()), 0u);
  EXPECT_EQ(StreamError.Kind, FailureKind::Write);
  EXPECT_EQ(StreamError.ErrorNumber, ENOSPC);
  ::close(full);

  StreamError = {};
  const int directory = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  StreamRecord in = OpenRecord(directory);
  std::uint8_t buffer[filter::BlockSize];
  EXPECT_EQ(filter::ReadBlock(in, buffer, sizeof buffer), 0u);
  EXPECT_EQ(StreamError.Kind, FailureKind::Read);
  EXPECT_EQ(StreamError.ErrorNumber, EISDIR);
  ::close(directory);
}

TEST_F(StreamFrame, FailedWriteEndsTheRunWithStatusOneAndOneLine) {
  Pipe input;
  Pipe errors;
  ASSERT_EQ(::write(input.Write, "some bytes", 10), 10);
  input.CloseWrite();
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  filter::FilterLoops loops;
  loops.EncodeStream = [](filter::KeyStream&) {
    std::uint8_t buffer[filter::BlockSize];
    for (;;) {
      const std::size_t got = filter::ReadBlock(filter::InStream, buffer, sizeof buffer);
      if (got == 0 || filter::WriteBlock(filter::OutStream, buffer, got) != got) {
        return;
      }
    }
  };
  loops.DecodeStream = loops.EncodeStream;
  const filter::FilterProgram program{"testfilter", nullptr, loops};
  const char* const argv[] = {"testfilter", "/k1", nullptr};
  int status = -1;
  {
    RedirectedDescriptor in(0, input.Read);
    RedirectedDescriptor out(1, full);
    RedirectedDescriptor err(2, errors.Write);
    status = filter::RunProgram(program, 2, argv);
  }
  ::close(full);
  errors.CloseWrite();
  char text[256] = {};
  const ssize_t got = ::read(errors.Read, text, sizeof text - 1);
  EXPECT_EQ(status, filter::ExitFailure);
  EXPECT_EQ(std::string(text, got > 0 ? static_cast<std::size_t>(got) : 0u),
            "testfilter: write error: No space left on device\n");
}

TEST_F(StreamFrame, BothProgramsReportAFullDisk) {
  for (const char* program : {"bitshuf", "bytesub"}) {
    for (const bool decode : {false, true}) {
      const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      ASSERT_GE(full, 0);
      testing_support::ChildOptions options;
      options.StdoutFd = full;
      options.Arguments = {"/k5"};
      if (decode) {
        options.Arguments.push_back("/d");
        // Enciphered first, so that deciphering has bytes to write.
        testing_support::ChildOptions encode;
        encode.Arguments = {"/k5"};
        encode.Input = Pattern(100);
        options.Input =
            testing_support::RunChild(testing_support::ProgramPath(program), encode).Out;
      } else {
        options.Input = Pattern(100);
      }
      const auto result = testing_support::RunChild(testing_support::ProgramPath(program), options);
      ::close(full);
      EXPECT_EQ(result.ExitStatus, 1) << program << (decode ? " /d" : "");
      EXPECT_EQ(result.Err, std::string(program) + ": write error: No space left on device\n");
    }
  }
}

// Whether /proc shows which system call a thread of this process is in.
bool ProcShowsSyscalls() {
  return std::ifstream("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/syscall")
      .good();
}

// True when `thread` sits in the system call `number`.
bool InSyscall(pid_t thread, long number) {
  std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/syscall");
  long current = -1;
  return file >> current && current == number;
}

// Waits for `condition`, giving up after a limit that only a hang reaches.
template <typename Condition> bool WaitUntil(Condition condition) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST_F(StreamFrame, InterruptedReadIsMadeAgain) {
  const InterruptingSignal signal;
  const bool procShows = ProcShowsSyscalls();
  Pipe input;
  StreamRecord in = OpenRecord(input.Read);
  std::atomic<pid_t> readerId{0};
  std::atomic<bool> returned{false};
  std::size_t got = 0;
  std::uint8_t buffer[64] = {};
  std::thread reader([&] {
    readerId = static_cast<pid_t>(::syscall(SYS_gettid));
    got = filter::ReadBlock(in, buffer, sizeof buffer);
    returned = true;
  });
  // Back in read, or returned (which fails the test).
  const auto settled = [&] {
    if (!procShows) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return true;
    }
    return returned.load() || (readerId.load() != 0 && InSyscall(readerId, SYS_read));
  };
  for (int round = 0; round < 3 && !returned.load(); ++round) {
    EXPECT_TRUE(WaitUntil(settled));
    const int before = SignalsCaught.load();
    EXPECT_EQ(::pthread_kill(reader.native_handle(), SIGUSR1), 0);
    EXPECT_TRUE(WaitUntil([&] { return SignalsCaught.load() != before || returned.load(); }));
  }
  EXPECT_TRUE(WaitUntil(settled));
  EXPECT_FALSE(returned.load()) << "ReadBlock returned on a signal";
  EXPECT_EQ(::write(input.Write, "late data", 9), 9);
  input.CloseWrite();
  reader.join();
  EXPECT_EQ(got, 9u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer), 9), "late data");
  EXPECT_EQ(StreamError.Kind, FailureKind::None);
}

TEST_F(StreamFrame, ShortAndInterruptedWritesAreCompleted) {
  const InterruptingSignal signal;
  Pipe output;
  const Bytes data = Pattern(6 * 1024 * 1024 + 123);
  Bytes received;
  received.reserve(data.size());
  std::atomic<bool> writing{true};
  std::thread reader([&] {
    std::uint8_t buffer[4096];
    for (;;) {
      const ssize_t got = ::read(output.Read, buffer, sizeof buffer);
      if (got <= 0) {
        if (got < 0 && errno == EINTR) {
          continue;
        }
        return;
      }
      received.insert(received.end(), buffer, buffer + got);
      // Slow enough that the writer waits on a full pipe most of the time.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  const pthread_t writer = ::pthread_self();
  const int before = SignalsCaught.load();
  std::thread interrupter([&] {
    // Uneven gaps: a signal soon after another meets the writer's next
    // request before it has moved a byte (EINTR), a later one meets it part
    // way through (a short write).
    const int gaps[] = {400, 20, 60, 150, 5};
    for (std::size_t i = 0; writing.load(); ++i) {
      ::pthread_kill(writer, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(gaps[i % std::size(gaps)]));
    }
  });
  StreamRecord out = OpenRecord(output.Write);
  const std::size_t written = filter::WriteBlock(out, data.data(), data.size());
  writing = false;
  interrupter.join();
  output.CloseWrite();
  reader.join();
  EXPECT_GT(SignalsCaught.load() - before, 0);
  EXPECT_EQ(written, data.size());
  EXPECT_EQ(StreamError.Kind, FailureKind::None);
  ASSERT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data);
}

TEST_F(StreamFrame, RecordFailureKeepsTheFirst) {
  filter::RecordFailure(FailureKind::Write, ENOSPC);
  filter::RecordFailure(FailureKind::Read, EIO);
  filter::RecordFailure(FailureKind::NotOpen);
  EXPECT_EQ(StreamError.Kind, FailureKind::Write);
  EXPECT_EQ(StreamError.ErrorNumber, ENOSPC);
}

TEST_F(StreamFrame, RequestsOnAClosedRecordRecordNotOpen) {
  Pipe pipe;
  ASSERT_EQ(::write(pipe.Write, "x", 1), 1);
  StreamRecord closedIn{pipe.Read, StreamState::Closed, 1};
  StreamRecord closedOut{pipe.Write, StreamState::Closed, 1};
  std::uint8_t buffer[4] = {};
  EXPECT_EQ(filter::ReadBlock(closedIn, buffer, sizeof buffer), 0u);
  EXPECT_EQ(StreamError.Kind, FailureKind::NotOpen);
  StreamError = {};
  EXPECT_EQ(filter::WriteBlock(closedOut, buffer, sizeof buffer), 0u);
  EXPECT_EQ(StreamError.Kind, FailureKind::NotOpen);
  StreamError = {};
  filter::CloseStream(closedIn);
  EXPECT_EQ(StreamError.Kind, FailureKind::NotOpen);
  EXPECT_EQ(closedIn.State, StreamState::Closed);
  // Nothing reached the pipe: its one byte is still there, alone.
  EXPECT_EQ(::read(pipe.Read, buffer, sizeof buffer), 1);

  StreamError = {};
  StreamRecord record;
  filter::OpenOutput(record);
  filter::CloseStream(record);
  EXPECT_EQ(StreamError.Kind, FailureKind::None);
  filter::CloseStream(record);
  EXPECT_EQ(StreamError.Kind, FailureKind::NotOpen);
}

} // namespace
#endif
