// The standard-stream frame: what one request delivers, interrupted, short
// and not-ready requests, failures and their record and report, and the
// standard descriptors left open. The first tests hold on every platform;
// the rest stand on POSIX: interrupting signals, /proc, /dev/full and
// descriptors moved with dup2.
#include <unistd.h>
#ifndef _WIN32
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#endif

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
#include "frame/program_driver.h"
#include "frame/standard_streams.h"
#include "frame/worker_pool.h"
#include "test_files.h"

namespace {

using frame::FailureKind;
using frame::HandleDevice;
using frame::StreamContext;
using frame::StreamRecord;
using frame::StreamState;
using testing_support::Bytes;
using testing_support::IoCount;
using testing_support::Pipe;

Bytes Pattern(std::size_t size) {
  Bytes bytes(size);
  std::uint32_t state = 1;
  for (auto& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>(state >> 24u);
  }
  return bytes;
}

// A context with both records open on one descriptor, as a loop sees them.
class DescriptorContext {
public:
  explicit DescriptorContext(int fd) : Device(fd) {
    frame::OpenInput(Context, Device);
    frame::OpenOutput(Context, Device);
  }
  DescriptorContext(const DescriptorContext&) = delete;
  DescriptorContext& operator=(const DescriptorContext&) = delete;

  HandleDevice Device;
  StreamContext Context;
};

TEST(StreamFrame, ReadBlockDeliversWhatEachRequestDelivered) {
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
      EXPECT_EQ(::write(input.WriteEnd(), all.data() + written, static_cast<IoCount>(piece)),
                static_cast<ssize_t>(piece));
      written += piece;
      std::unique_lock<std::mutex> held(lock);
      // The limit only matters when ReadBlock wrongly waits for more; the
      // counts then show it.
      if (!stalled) {
        stalled =
            !taken.wait_for(held, std::chrono::seconds(10), [&] { return consumed == written; });
      }
    }
    input.CloseWriteEnd();
  });

  std::vector<std::size_t> counts;
  Bytes received;
  int decodeRuns = 0;
  frame::FilterLoops loops;
  loops.EncodeStream = [&](StreamContext& context, keys::KeyStream&, frame::WorkerPool&) {
    std::uint8_t buffer[Request];
    for (;;) {
      const std::size_t got = frame::ReadBlock(context.InStream, buffer, Request);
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
  loops.DecodeStream = [&](StreamContext&, keys::KeyStream&, frame::WorkerPool&) { ++decodeRuns; };
  StreamContext context;
  {
    HandleDevice in(input.ReadEnd());
    HandleDevice out(output.WriteEnd());
    keys::KeyStream keyStream{42};
    frame::WorkerPool pool(0);
    frame::RunFilter(*keys::MakeCommandTail(" /k42"), loops, context, in, out, keyStream, pool);
  }
  feeder.join();
  EXPECT_EQ(counts, expected);
  EXPECT_TRUE(received == all);
  EXPECT_EQ(decodeRuns, 0);
  EXPECT_EQ(context.Failure.Kind, FailureKind::None);
}

TEST(StreamFrame, CountOfZeroMakesNoRequest) {
  // A request on this descriptor would fail with EBADF and be recorded.
  DescriptorContext nowhere(-1);
  std::uint8_t buffer[4] = {};
  EXPECT_EQ(frame::WriteBlock(nowhere.Context.OutStream, buffer, 0), 0u);
  EXPECT_EQ(frame::ReadBlock(nowhere.Context.InStream, buffer, 0), 0u);
  EXPECT_EQ(nowhere.Context.Failure.Kind, FailureKind::None);
  EXPECT_EQ(frame::WriteBlock(nowhere.Context.OutStream, buffer, 1), 0u);
  EXPECT_EQ(nowhere.Context.Failure.Kind, FailureKind::Write);
  EXPECT_EQ(nowhere.Context.Failure.ErrorNumber, EBADF);
}

TEST(StreamFrame, FailureRecordKeepsTheSystemsFirstAndEveryFinding) {
  frame::FailureRecord failure;
  EXPECT_FALSE(failure.FailsRun());
  failure.Record({"warning: only said", false});
  EXPECT_FALSE(failure.FailsRun());
  failure.Record(FailureKind::Write, ENOSPC);
  failure.Record({"input ends early", true});
  failure.Record(FailureKind::Read, EIO);
  failure.Record(FailureKind::Memory);
  EXPECT_EQ(failure.Kind, FailureKind::Write);
  EXPECT_EQ(failure.ErrorNumber, ENOSPC);
  const std::vector<frame::InputFinding> both = {{"warning: only said", false},
                                                 {"input ends early", true}};
  EXPECT_EQ(failure.Findings, both);
  EXPECT_TRUE(failure.FailsRun());

  frame::FailureRecord finding;
  finding.Record({"warning: the output is not the plain stream", true});
  EXPECT_EQ(finding.Kind, FailureKind::None);
  EXPECT_TRUE(finding.FailsRun());
}

TEST(StreamFrame, RequestsOnAClosedRecordReachNoDevice) {
  Pipe pipe;
  ASSERT_EQ(::write(pipe.WriteEnd(), "x", 1), 1);
  HandleDevice in(pipe.ReadEnd());
  HandleDevice out(pipe.WriteEnd());
  frame::FailureRecord failure;
  StreamRecord closedIn{StreamState::Closed, &in, &failure};
  StreamRecord closedOut{StreamState::Closed, &out, &failure};
  std::uint8_t buffer[4] = {};
  EXPECT_EQ(frame::ReadBlock(closedIn, buffer, sizeof buffer), 0u);
  EXPECT_EQ(frame::WriteBlock(closedOut, buffer, sizeof buffer), 0u);
  frame::CloseStream(closedIn);
  EXPECT_EQ(closedIn.State, StreamState::Closed);
  EXPECT_EQ(failure.Kind, FailureKind::None);
  // A record never bound to a run refuses too, with nowhere to record it.
  StreamRecord unbound;
  EXPECT_EQ(frame::ReadBlock(unbound, buffer, sizeof buffer), 0u);
  EXPECT_EQ(frame::WriteBlock(unbound, buffer, sizeof buffer), 0u);
  frame::CloseStream(unbound);
  // Nothing reached the pipe: its one byte is still there, alone.
  EXPECT_EQ(::read(pipe.ReadEnd(), buffer, sizeof buffer), 1);

  StreamContext context;
  frame::OpenOutput(context, out);
  EXPECT_EQ(context.OutStream.Failure, &context.Failure);
  frame::CloseStream(context.OutStream);
  EXPECT_EQ(frame::WriteBlock(context.OutStream, buffer, sizeof buffer), 0u);
  // The run's other record was never opened.
  EXPECT_EQ(frame::ReadBlock(context.InStream, buffer, sizeof buffer), 0u);
  EXPECT_EQ(context.Failure.Kind, FailureKind::None);
}

#ifndef _WIN32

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

// Reads and writes until the input ends or a request fails.
void CopyStream(StreamContext& context, keys::KeyStream&, frame::WorkerPool&) {
  std::uint8_t buffer[keys::BlockSize];
  for (;;) {
    const std::size_t got = frame::ReadBlock(context.InStream, buffer, sizeof buffer);
    if (got == 0 || frame::WriteBlock(context.OutStream, buffer, got) != got) {
      return;
    }
  }
}

TEST(StreamFrame, RunFilterDispatchesOnDirectionAndLeavesDescriptorsOpen) {
  Pipe input;
  Pipe output;
  ASSERT_EQ(::write(input.WriteEnd(), "abc", 3), 3);
  input.CloseWriteEnd();
  struct stat inBefore = {};
  struct stat outBefore = {};
  ASSERT_EQ(::fstat(input.ReadEnd(), &inBefore), 0);
  ASSERT_EQ(::fstat(output.WriteEnd(), &outBefore), 0);

  const std::pair<const char*, const char*> runs[] = {{" /k7", "encode"}, {" /k7 /D", "decode"}};
  for (const auto& [text, expected] : runs) {
    SCOPED_TRACE(text);
    std::string ran;
    keys::KeyStream keyStream{7};
    frame::WorkerPool pool(2);
    StreamContext context;
    HandleDevice in(input.ReadEnd());
    HandleDevice out(output.WriteEnd());
    const keys::KeyStream* seenKeys = nullptr;
    const frame::WorkerPool* seenPool = nullptr;
    const StreamContext* seenContext = nullptr;
    bool recordsOpen = false;
    const auto note = [&](const char* name, StreamContext& running, keys::KeyStream& keys,
                          frame::WorkerPool& workers) {
      ran += name;
      seenKeys = &keys;
      seenPool = &workers;
      seenContext = &running;
      recordsOpen = running.InStream.State == StreamState::Open &&
                    running.OutStream.State == StreamState::Open &&
                    running.InStream.Device == &in && running.OutStream.Device == &out;
    };
    frame::FilterLoops loops;
    loops.EncodeStream = [&](StreamContext& running, keys::KeyStream& keys,
                             frame::WorkerPool& workers) {
      note("encode", running, keys, workers);
    };
    loops.DecodeStream = [&](StreamContext& running, keys::KeyStream& keys,
                             frame::WorkerPool& workers) {
      note("decode", running, keys, workers);
      std::uint8_t buffer[16];
      const std::size_t got = frame::ReadBlock(running.InStream, buffer, sizeof buffer);
      frame::WriteBlock(running.OutStream, buffer, got);
    };
    std::optional<keys::CommandTail> tail = keys::MakeCommandTail(text);
    keys::LowercaseTail(*tail);
    frame::RunFilter(*tail, loops, context, in, out, keyStream, pool);
    struct stat inAfter = {};
    struct stat outAfter = {};
    EXPECT_NE(::fcntl(input.ReadEnd(), F_GETFD), -1);
    EXPECT_NE(::fcntl(output.WriteEnd(), F_GETFD), -1);
    ASSERT_EQ(::fstat(input.ReadEnd(), &inAfter), 0);
    ASSERT_EQ(::fstat(output.WriteEnd(), &outAfter), 0);
    EXPECT_EQ(ran, expected);
    EXPECT_EQ(seenKeys, &keyStream);
    EXPECT_EQ(seenPool, &pool);
    EXPECT_EQ(seenContext, &context);
    EXPECT_TRUE(recordsOpen);
    EXPECT_EQ(inAfter.st_ino, inBefore.st_ino);
    EXPECT_EQ(outAfter.st_ino, outBefore.st_ino);
    EXPECT_EQ(context.InStream.State, StreamState::Closed);
    EXPECT_EQ(context.OutStream.State, StreamState::Closed);
    EXPECT_EQ(context.Failure.Kind, FailureKind::None);
  }
  output.CloseWriteEnd();
  char buffer[16] = {};
  EXPECT_EQ(::read(output.ReadEnd(), buffer, sizeof buffer), 3);
  EXPECT_EQ(std::string(buffer), "abc");
}

TEST(StreamFrame, RunProgramLeavesTheStandardDescriptorsOpen) {
  Pipe input;
  Pipe output;
  Pipe errors;
  ASSERT_EQ(::write(input.WriteEnd(), "some bytes", 10), 10);
  input.CloseWriteEnd();
  const frame::FilterProgram program{"testfilter", nullptr, nullptr, {CopyStream, CopyStream}};
  const char* const argv[] = {"testfilter", "/k1", nullptr};
  struct stat inBefore = {};
  struct stat outBefore = {};
  ASSERT_EQ(::fstat(input.ReadEnd(), &inBefore), 0);
  ASSERT_EQ(::fstat(output.WriteEnd(), &outBefore), 0);
  int status = -1;
  int inFlags = -1;
  int outFlags = -1;
  struct stat inAfter = {};
  struct stat outAfter = {};
  {
    RedirectedDescriptor in(0, input.ReadEnd());
    RedirectedDescriptor out(1, output.WriteEnd());
    RedirectedDescriptor err(2, errors.WriteEnd());
    status = frame::RunProgram(program, 2, argv);
    inFlags = ::fcntl(0, F_GETFD);
    outFlags = ::fcntl(1, F_GETFD);
    ::fstat(0, &inAfter);
    ::fstat(1, &outAfter);
  }
  EXPECT_EQ(status, frame::ExitSuccess);
  EXPECT_NE(inFlags, -1);
  EXPECT_NE(outFlags, -1);
  EXPECT_EQ(inAfter.st_ino, inBefore.st_ino);
  EXPECT_EQ(outAfter.st_ino, outBefore.st_ino);
  output.CloseWriteEnd();
  errors.CloseWriteEnd();
  char text[64] = {};
  EXPECT_EQ(::read(output.ReadEnd(), text, sizeof text), 10);
  EXPECT_EQ(std::string(text), "some bytes");
  EXPECT_EQ(::read(errors.ReadEnd(), text, sizeof text), 0);
}

TEST(StreamFrame, FailedRequestsRecordTheSystemsErrorNumber) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  {
    DescriptorContext out(full);
    const Bytes data = Pattern(frame::IoBlockSize);
    EXPECT_EQ(frame::WriteBlock(out.Context.OutStream, data.data(), data.size()), 0u);
    EXPECT_EQ(out.Context.Failure.Kind, FailureKind::Write);
    EXPECT_EQ(out.Context.Failure.ErrorNumber, ENOSPC);
  }
  ::close(full);

  const int directory = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  {
    DescriptorContext in(directory);
    std::uint8_t buffer[keys::BlockSize];
    EXPECT_EQ(frame::ReadBlock(in.Context.InStream, buffer, sizeof buffer), 0u);
    EXPECT_EQ(in.Context.Failure.Kind, FailureKind::Read);
    EXPECT_EQ(in.Context.Failure.ErrorNumber, EISDIR);
  }
  ::close(directory);
}

TEST(StreamFrame, FailedWriteEndsTheRunWithStatusOneAndOneLine) {
  Pipe input;
  Pipe errors;
  ASSERT_EQ(::write(input.WriteEnd(), "some bytes", 10), 10);
  input.CloseWriteEnd();
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  const frame::FilterProgram program{"testfilter", nullptr, nullptr, {CopyStream, CopyStream}};
  const char* const argv[] = {"testfilter", "/k1", nullptr};
  int status = -1;
  {
    RedirectedDescriptor in(0, input.ReadEnd());
    RedirectedDescriptor out(1, full);
    RedirectedDescriptor err(2, errors.WriteEnd());
    status = frame::RunProgram(program, 2, argv);
  }
  ::close(full);
  errors.CloseWriteEnd();
  char text[256] = {};
  const ssize_t got = ::read(errors.ReadEnd(), text, sizeof text - 1);
  EXPECT_EQ(status, frame::ExitFailure);
  EXPECT_EQ(std::string(text, got > 0 ? static_cast<std::size_t>(got) : 0u),
            "testfilter: write error: No space left on device\n");
}

TEST(StreamFrame, BothProgramsReportAFullDisk) {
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

TEST(StreamFrame, InterruptedReadIsMadeAgain) {
  const InterruptingSignal signal;
  const bool procShows = ProcShowsSyscalls();
  Pipe input;
  DescriptorContext context(input.ReadEnd());
  StreamRecord& in = context.Context.InStream;
  std::atomic<pid_t> readerId{0};
  std::atomic<bool> returned{false};
  std::size_t got = 0;
  std::uint8_t buffer[64] = {};
  std::thread reader([&] {
    readerId = static_cast<pid_t>(::syscall(SYS_gettid));
    got = frame::ReadBlock(in, buffer, sizeof buffer);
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
  EXPECT_EQ(::write(input.WriteEnd(), "late data", 9), 9);
  input.CloseWriteEnd();
  reader.join();
  EXPECT_EQ(got, 9u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer), 9), "late data");
  EXPECT_EQ(context.Context.Failure.Kind, FailureKind::None);
}

TEST(StreamFrame, ShortAndInterruptedWritesAreCompleted) {
  const InterruptingSignal signal;
  Pipe output;
  const Bytes data = Pattern(6 * 1024 * 1024 + 123);
  Bytes received;
  received.reserve(data.size());
  std::atomic<bool> writing{true};
  std::thread reader([&] {
    std::uint8_t buffer[4096];
    for (;;) {
      const ssize_t got = ::read(output.ReadEnd(), buffer, sizeof buffer);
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
  DescriptorContext context(output.WriteEnd());
  const std::size_t written =
      frame::WriteBlock(context.Context.OutStream, data.data(), data.size());
  writing = false;
  interrupter.join();
  output.CloseWriteEnd();
  reader.join();
  EXPECT_GT(SignalsCaught.load() - before, 0);
  EXPECT_EQ(written, data.size());
  EXPECT_EQ(context.Context.Failure.Kind, FailureKind::None);
  ASSERT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data);
}

TEST(StreamFrame, WaitForInputTellsWhetherAReadWouldWait) {
  Pipe pipe;
  DescriptorContext context(pipe.ReadEnd());
  StreamRecord& in = context.Context.InStream;
  EXPECT_FALSE(frame::WaitForInput(in, 0));
  EXPECT_FALSE(frame::WaitForInput(in, 5));
  ASSERT_EQ(::write(pipe.WriteEnd(), "x", 1), 1);
  EXPECT_TRUE(frame::WaitForInput(in, 0));
  std::uint8_t buffer[4] = {};
  EXPECT_EQ(frame::ReadBlock(in, buffer, sizeof buffer), 1u);
  EXPECT_FALSE(frame::WaitForInput(in, 0));
  pipe.CloseWriteEnd();
  EXPECT_TRUE(frame::WaitForInput(in, 0)); // the end is no wait
  EXPECT_EQ(frame::ReadBlock(in, buffer, sizeof buffer), 0u);
  EXPECT_EQ(context.Context.Failure.Kind, FailureKind::None);

  const int file = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  {
    DescriptorContext regular(file);
    EXPECT_TRUE(frame::WaitForInput(regular.Context.InStream, 0));
  }
  ::close(file);
}

// Sets O_NONBLOCK on the open file behind `fd`.
void MakeNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ASSERT_GE(flags, 0);
  ASSERT_EQ(::fcntl(fd, F_SETFL, flags | O_NONBLOCK), 0);
}

TEST(StreamFrame, NonBlockingStandardStreamsGiveEveryByte) {
  // A parent may leave the pipes non-blocking: reads of an empty pipe and
  // writes to a full one then answer EAGAIN, and the programs wait for them
  // instead of failing. The feed pauses and the reader starts late, so both
  // happen many times.
  ::signal(SIGPIPE, SIG_IGN);
  const Bytes plain = Pattern(3 * 1024 * 1024 + 77);
  for (const char* program : {"bitshuf", "bytesub"}) {
    for (const bool decode : {false, true}) {
      SCOPED_TRACE(std::string(program) + (decode ? " /d" : ""));
      const std::string path = testing_support::ProgramPath(program);
      testing_support::ChildOptions blocking;
      blocking.Arguments = {"/k5"};
      blocking.Input = plain;
      Bytes input = plain;
      if (decode) {
        input = testing_support::RunChild(path, blocking).Out;
        blocking.Arguments.push_back("/d");
        blocking.Input = input;
      }
      const testing_support::ChildResult expected = testing_support::RunChild(path, blocking);
      ASSERT_EQ(expected.ExitStatus, 0);

      Pipe in;
      Pipe out;
      MakeNonBlocking(in.ReadEnd());
      MakeNonBlocking(out.WriteEnd());
      std::thread feeder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        constexpr std::size_t Piece = 50000;
        for (std::size_t at = 0; at < input.size();) {
          const std::size_t piece = std::min(Piece, input.size() - at);
          const ssize_t put = ::write(in.WriteEnd(), input.data() + at, piece);
          if (put < 0) {
            if (errno == EINTR) {
              continue;
            }
            break; // the child went away
          }
          at += static_cast<std::size_t>(put);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        in.CloseWriteEnd();
      });
      Bytes received;
      std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::uint8_t buffer[16384];
        for (;;) {
          const ssize_t got = ::read(out.ReadEnd(), buffer, sizeof buffer);
          if (got <= 0) {
            if (got < 0 && errno == EINTR) {
              continue;
            }
            return;
          }
          received.insert(received.end(), buffer, buffer + got);
          std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
      });
      testing_support::ChildOptions options;
      options.Arguments = blocking.Arguments;
      options.StdinFd = in.ReadEnd();
      options.StdoutFd = out.WriteEnd();
      const testing_support::ChildResult result = testing_support::RunChild(path, options);
      in.CloseReadEnd();
      out.CloseWriteEnd();
      feeder.join();
      reader.join();
      EXPECT_EQ(result.ExitStatus, 0);
      EXPECT_EQ(result.Err, "");
      EXPECT_EQ(received.size(), expected.Out.size());
      EXPECT_TRUE(received == expected.Out);
    }
  }
}

#endif

} // namespace
