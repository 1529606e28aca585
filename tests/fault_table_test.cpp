// Both programs, run as built, under faults and hostile input: every failure
// ends with the right status and one line on standard error, what was
// written stays, and no input crashes or hangs them. One table; each row is
// run for every program and direction it applies to.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>

#include <io.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "known_answers.h"
#include "test_files.h"

namespace {

using testing_support::Bytes;
using testing_support::ChildOptions;
using testing_support::ChildResult;
using testing_support::Descriptor;
using testing_support::IoCount;
using testing_support::Pipe;
using testing_support::PrivateFlags;
using testing_support::ProgramPath;
using testing_support::RandomBytes;
using testing_support::ReadFile;
using testing_support::RunChild;
using testing_support::TemporaryFolder;

enum class Way { Encode, Decode, RoundTrip }; // RoundTrip: encode | decode

struct Subject {
  std::string Program;
  Way Direction = Way::Encode;
};

const char* const TestKey = "/k4711";

std::vector<std::string> ArgumentsOf(const Subject& subject) {
  std::vector<std::string> arguments{TestKey};
  if (subject.Direction == Way::Decode) {
    arguments.emplace_back("/d");
  }
  return arguments;
}

Bytes Encipher(const std::string& program, const Bytes& plain) {
  ChildOptions options;
  options.Arguments = {TestKey};
  options.Input = plain;
  const ChildResult result = RunChild(ProgramPath(program), options);
  EXPECT_EQ(result.ExitStatus, 0) << result.Err;
  return result.Out;
}

// What the subject reads, made from `plain`, and what it should write.
Bytes InputOf(const Subject& subject, const Bytes& plain) {
  return subject.Direction == Way::Decode ? Encipher(subject.Program, plain) : plain;
}

Bytes OutputOf(const Subject& subject, const Bytes& plain) {
  return subject.Direction == Way::Decode ? plain : Encipher(subject.Program, plain);
}

// A failure is one line, "program: what failed: why", and nothing else: a
// sanitizer's report or a second message would break it. Warnings about the
// input ("program: warning: ...") may stand before it.
void ExpectOneMessage(const ChildResult& result, const std::string& program,
                      const std::string& what) {
  EXPECT_EQ(result.Signal, 0);
  std::string failures;
  std::size_t start = 0;
  while (start < result.Err.size()) {
    const std::size_t end = result.Err.find('\n', start);
    const std::string line =
        result.Err.substr(start, end == std::string::npos ? end : end - start + 1);
    if (line.rfind(program + ": warning: ", 0) != 0) {
      failures += line;
    }
    start = end == std::string::npos ? result.Err.size() : end + 1;
  }
  EXPECT_EQ(std::count(failures.begin(), failures.end(), '\n'), 1) << result.Err;
  EXPECT_EQ(failures.rfind(program + ": ", 0), 0u) << result.Err;
  EXPECT_NE(failures.find(what), std::string::npos) << result.Err;
  EXPECT_TRUE(!failures.empty() && failures.back() == '\n');
}

// The rows of the table.

void CheckEmptyInput(const Subject& subject) {
  ChildOptions options;
  options.Arguments = ArgumentsOf(subject);
  const ChildResult result = RunChild(ProgramPath(subject.Program), options);
  EXPECT_EQ(result.ExitStatus, 0);
  EXPECT_TRUE(result.Out.empty());
  EXPECT_EQ(result.Err, "");
}

void CheckOutputToFullDevice(const Subject& subject) {
#ifdef _WIN32
  // Windows has no device that is always full; wine shows Linux's as Z:.
  const Descriptor full(::_open("Z:\\dev\\full", _O_WRONLY | _O_BINARY | _O_NOINHERIT));
  if (full.Fd < 0) {
    GTEST_SKIP() << "Windows has no device that is always full (/dev/full): wine only";
  }
#else
  const Descriptor full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
#endif
  ChildOptions options;
  options.Arguments = ArgumentsOf(subject);
  options.Input = InputOf(subject, RandomBytes(5000, 1));
  options.StdoutFd = full.Fd;
  const ChildResult result = RunChild(ProgramPath(subject.Program), options);
  EXPECT_EQ(result.ExitStatus, 1);
  ExpectOneMessage(result, subject.Program, "write error: No space left on device");
}

void CheckInputIsDirectory(const Subject& subject) {
#ifdef _WIN32
  static_cast<void>(subject);
  GTEST_SKIP() << "a folder cannot be opened as a descriptor on Windows";
#else
  const Descriptor folder(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ChildOptions options;
  options.Arguments = ArgumentsOf(subject);
  options.StdinFd = folder.Fd;
  const ChildResult result = RunChild(ProgramPath(subject.Program), options);
  EXPECT_EQ(result.ExitStatus, 1);
  EXPECT_TRUE(result.Out.empty());
  ExpectOneMessage(result, subject.Program, "read error: Is a directory");
#endif
}

void CheckOutputClosed(const Subject& subject) {
  ChildOptions options;
  options.Arguments = ArgumentsOf(subject);
  options.Input = InputOf(subject, RandomBytes(5000, 2));
  options.CloseStdout = true;
  const ChildResult result = RunChild(ProgramPath(subject.Program), options);
  EXPECT_EQ(result.ExitStatus, 1);
  ExpectOneMessage(result, subject.Program, "write error");
}

void CheckAppendedOutput(const Subject& subject) {
  const Bytes old{'o', 'l', 'd', '\n'};
  const TemporaryFolder folder;
  const std::string file = folder.Write("output", old);
  const Descriptor appending(::open(file.c_str(), O_WRONLY | O_APPEND | PrivateFlags));
#ifdef _WIN32
  // The system handle that the child inherits knows nothing of the C
  // runtime's O_APPEND: it starts where the descriptor stands, which is the
  // end after cmd.exe's ">>", as here.
  ::lseek(appending.Fd, 0, SEEK_END);
#endif
  const Bytes plain = RandomBytes(3000, 3);
  ChildOptions options;
  options.Arguments = ArgumentsOf(subject);
  options.Input = InputOf(subject, plain);
  options.StdoutFd = appending.Fd;
  const ChildResult result = RunChild(ProgramPath(subject.Program), options);
  EXPECT_EQ(result.ExitStatus, 0) << result.Err;
  EXPECT_EQ(result.Err, "");
  Bytes expected = old;
  const Bytes output = OutputOf(subject, plain);
  expected.insert(expected.end(), output.begin(), output.end());
  EXPECT_EQ(ReadFile(file), expected);
}

void CheckReaderLeavesEarly(const Subject& subject) {
  ChildOptions options;
  options.Arguments = ArgumentsOf(subject);
  // Far more than the pipes hold, so the program is still writing when the
  // reader goes.
  options.Input = InputOf(subject, RandomBytes(std::size_t{4} << 20u, 4));
  options.ReadLimit = 1;
  const ChildResult result = RunChild(ProgramPath(subject.Program), options);
#ifdef _WIN32
  // No signal: the frame ends the run at the failed write, quietly, with
  // the status a POSIX shell shows for SIGPIPE.
  EXPECT_EQ(result.ExitStatus, 141) << result.Err;
  EXPECT_EQ(result.Err, "");
#else
  if (result.Signal != 0) {
    EXPECT_EQ(result.Signal, SIGPIPE);
  } else {
    EXPECT_EQ(result.ExitStatus, 1);
    ExpectOneMessage(result, subject.Program, "write error");
  }
#endif
  EXPECT_LT(result.Elapsed, std::chrono::seconds(120)) << "did not end when its reader left";
}

void CheckPiecesWithPauses(const Subject& subject) {
  const Bytes plain = RandomBytes(16000, 5);
  const Bytes input = InputOf(subject, plain);
  const TemporaryFolder folder;
  const std::string file = folder.Write("input", input);
  const Descriptor stored(::open(file.c_str(), O_RDONLY | PrivateFlags));
  ChildOptions fromFile;
  fromFile.Arguments = ArgumentsOf(subject);
  fromFile.StdinFd = stored.Fd;
  const ChildResult whole = RunChild(ProgramPath(subject.Program), fromFile);

  ChildOptions piecewise;
  piecewise.Arguments = ArgumentsOf(subject);
  piecewise.Input = input;
  piecewise.PieceMin = 1;
  piecewise.PieceMax = 700;
  piecewise.Pause = std::chrono::microseconds(500);
  const ChildResult pieces = RunChild(ProgramPath(subject.Program), piecewise);

  EXPECT_EQ(whole.ExitStatus, 0) << whole.Err;
  EXPECT_EQ(pieces.ExitStatus, 0) << pieces.Err;
  EXPECT_EQ(pieces.Err, "");
  EXPECT_EQ(pieces.Out, whole.Out);
  EXPECT_EQ(whole.Out, OutputOf(subject, plain));
}

ChildResult Decipher(const Bytes& cipher) {
  ChildOptions options;
  options.Arguments = {TestKey, "/d"};
  options.Input = cipher;
  return RunChild(ProgramPath("bitshuf"), options);
}

void CheckCutInsideBlock(const Subject&) {
  const Bytes plain = RandomBytes(3000, 6);
  const Bytes cipher = Encipher("bitshuf", plain);
  constexpr std::ptrdiff_t ThreeBlocks = std::ptrdiff_t{3} * 512;
  ASSERT_GT(cipher.size(), std::size_t{ThreeBlocks});
  const Bytes wholeBlocks(cipher.begin(), cipher.begin() + ThreeBlocks);
  Bytes cut = wholeBlocks;
  cut.insert(cut.end(), cipher.begin() + ThreeBlocks, cipher.begin() + ThreeBlocks + 100);

  const ChildResult expected = Decipher(wholeBlocks);
  EXPECT_EQ(expected.ExitStatus, 0) << expected.Err;
  ASSERT_FALSE(expected.Out.empty());
  EXPECT_TRUE(std::equal(expected.Out.begin(), expected.Out.end(), plain.begin()));

  const ChildResult result = Decipher(cut);
  EXPECT_EQ(result.ExitStatus, 1);
  EXPECT_EQ(result.Out, expected.Out);
  ExpectOneMessage(result, "bitshuf", "input ends inside a 512-byte block");
}

void CheckUndecipherableBlock(const Subject&) {
  const Bytes plain = RandomBytes(1500, 7);
  const Bytes cipher = Encipher("bitshuf", plain);
  ASSERT_GE(cipher.size(), 3u * 512);
  const Bytes first(cipher.begin(), cipher.begin() + 512);
  const Bytes firstTwo(cipher.begin(), cipher.begin() + 1024);
  // 512 zero bytes stay zero under any key: no byte ends the scan. The
  // second block is overwritten so; every other block is kept.
  Bytes input = cipher;
  std::fill_n(input.begin() + 512, 512, 0x00);

  const ChildResult result = Decipher(input);
  EXPECT_EQ(result.ExitStatus, 1);
  const Bytes before = Decipher(first).Out;
  const std::size_t lost = Decipher(firstTwo).Out.size() - before.size();
  Bytes expected = before;
  expected.insert(expected.end(), plain.begin() + static_cast<std::ptrdiff_t>(before.size() + lost),
                  plain.end());
  EXPECT_EQ(result.Out, expected);
  ExpectOneMessage(result, "bitshuf", "block 2 holds no balance byte: its data is lost");

  const ChildResult alone = Decipher(Bytes(512, 0x00));
  EXPECT_EQ(alone.ExitStatus, 1);
  EXPECT_TRUE(alone.Out.empty());
  ExpectOneMessage(alone, "bitshuf", "block 1 holds no balance byte: its data is lost");
}

// A failed write is said even when the input is damaged too: each failure
// its line, the system's first, whichever the run met first. The input,
// in its first 64 KiB, is all there at the start: from a file, or from a
// pipe whose writer has finished.
void CheckDamagedInputToFullDevice(const Subject&) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no device that is always full (/dev/full)";
#else
  const Bytes cipher = Encipher("bitshuf", RandomBytes(20000, 11));
  ASSERT_GT(cipher.size(), 20u * 512);
  Bytes cut(cipher.begin(), cipher.begin() + 10 * 512 + 100);
  Bytes zeroed = cipher;
  std::fill_n(zeroed.begin() + 3 * 512, 512, 0x00);
  const std::string full = "bitshuf: write error: No space left on device\n";
  struct Damage {
    const char* Name;
    Bytes Input;
    std::string Err;
  };
  const Damage damages[] = {
      {"cut inside a block", cut, full + "bitshuf: input ends inside a 512-byte block\n"},
      {"a zero block", zeroed, full + "bitshuf: block 4 holds no balance byte: its data is lost\n"},
  };
  const TemporaryFolder folder;
  const Descriptor fullDevice(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  for (const Damage& damage : damages) {
    const std::string file = folder.Write("damaged", damage.Input);
    for (const bool fromFile : {true, false}) {
      for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(std::string(damage.Name) + (fromFile ? ", from a file" : ", from a pipe") +
                     ", " + threads + " threads");
        const Descriptor stored(::open(file.c_str(), O_RDONLY | PrivateFlags));
        Pipe pipe;
        ChildOptions options;
        options.Arguments = {TestKey, "/d"};
        options.SetEnvironment = {{"BITSHUF_THREADS", threads}};
        options.StdoutFd = fullDevice.Fd;
        if (fromFile) {
          options.StdinFd = stored.Fd;
        } else {
          ASSERT_EQ(::write(pipe.WriteEnd(), damage.Input.data(), damage.Input.size()),
                    static_cast<ssize_t>(damage.Input.size()));
          pipe.CloseWriteEnd();
          options.StdinFd = pipe.ReadEnd();
        }
        const ChildResult result = RunChild(ProgramPath("bitshuf"), options);
        EXPECT_EQ(result.ExitStatus, 1);
        EXPECT_EQ(result.Err, damage.Err);
      }
    }
  }
#endif
}

void CheckRandomInput(const Subject& subject) {
  std::mt19937 random(8);
  for (int run = 0; run < 40; ++run) {
    const std::size_t length = random() % 4097;
    ChildOptions options;
    options.Arguments = {"/k" + std::to_string(static_cast<std::int32_t>(random())), "/d"};
    options.Input = RandomBytes(length, static_cast<std::uint32_t>(random()));
    const ChildResult result = RunChild(ProgramPath(subject.Program), options);
    SCOPED_TRACE(options.Arguments[0] + " on " + std::to_string(length) + " bytes");
    EXPECT_EQ(result.Signal, 0);
    if (subject.Program == "bytesub") {
      EXPECT_EQ(result.ExitStatus, 0);
      EXPECT_EQ(result.Out.size(), length);
    } else if (length == 0) {
      EXPECT_EQ(result.ExitStatus, 0);
      EXPECT_EQ(result.Err, "");
    } else {
      // Random blocks are practically never ones the encoder writes: the
      // output is known not to be a plain stream.
      EXPECT_EQ(result.ExitStatus, 1);
      EXPECT_LE(result.Out.size(), length);
      if (length >= 512) {
        EXPECT_EQ(result.Err.rfind("bitshuf: warning: block 1 is not one that bitshuf writes", 0),
                  0u)
            << result.Err;
      }
      if (length % 512 != 0) {
        ExpectOneMessage(result, subject.Program, "input ends inside a 512-byte block");
      }
    }
  }
}

void CheckLongCommandLine(const Subject& subject) {
  const Bytes plain = RandomBytes(1000, 9);
  const TemporaryFolder folder;
  const std::string file = folder.Write("input", InputOf(subject, plain));
  // The tail is each argument behind one blank: " /k4711", the filler and,
  // deciphering, " /d".
  const std::size_t filler = (subject.Direction == Way::Decode ? 124 : 127) - 8;
  for (const std::size_t tailLength : {std::size_t{127}, std::size_t{128}}) {
    SCOPED_TRACE("a tail of " + std::to_string(tailLength) + " characters");
    const Descriptor stored(::open(file.c_str(), O_RDONLY | PrivateFlags));
    ChildOptions options = {};
    options.Arguments = ArgumentsOf(subject);
    options.Arguments.insert(options.Arguments.begin() + 1,
                             std::string(filler + tailLength - 127, 'x'));
    options.StdinFd = stored.Fd;
    const ChildResult result = RunChild(ProgramPath(subject.Program), options);
    if (tailLength == 127) {
      EXPECT_EQ(result.ExitStatus, 0) << result.Err;
      EXPECT_EQ(result.Out, OutputOf(subject, plain));
    } else {
      EXPECT_EQ(result.ExitStatus, 2);
      EXPECT_TRUE(result.Out.empty());
      ExpectOneMessage(result, subject.Program, "command line");
      // The child shared this descriptor's offset: it read nothing.
      EXPECT_EQ(::lseek(stored.Fd, 0, SEEK_CUR), 0);
    }
  }
}

// The stream of the large case is made and checked a piece at a time, so
// that this process stays small: a forked child starts as a copy of it, and
// its peak memory counts that copy.
std::uint8_t StreamByte(std::uint64_t position) {
  std::uint64_t word = position / 8 + 0x9E3779B97F4A7C15u;
  word = (word ^ (word >> 30u)) * 0xBF58476D1CE4E5B9u;
  word = (word ^ (word >> 27u)) * 0x94D049BB133111EBu;
  word ^= word >> 31u;
  return static_cast<std::uint8_t>(word >> (8u * (position % 8)));
}

struct PipelineResult {
  ChildResult Encoder;
  ChildResult Decoder;
  std::uint64_t BytesBack = 0;
  bool Exact = true;
};

// A fixed worker count for the memory comparison, so that the 1 MiB stream
// already keeps every worker and every batch in flight busy, as the 200 MiB
// one does: the buffers and the workers' stacks are a fixed cost, and only
// growth with the input counts here.
const std::vector<std::pair<std::string, std::string>> FixedThreads = {{"BITSHUF_THREADS", "4"},
                                                                       {"BYTESUB_THREADS", "4"}};

// feed | program | program /d | check, all through pipes.
PipelineResult RunPipeline(const std::string& program, std::uint64_t size) {
#ifndef _WIN32
  ::signal(SIGPIPE, SIG_IGN);
#endif
  Pipe source;
  Pipe middle;
  Pipe sink;
  PipelineResult result;
  constexpr std::size_t Piece = 65536;

  std::thread feeder([&] {
    std::vector<std::uint8_t> buffer(Piece);
    for (std::uint64_t at = 0; at < size;) {
      const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(Piece, size - at));
      for (std::size_t i = 0; i < count; ++i) {
        buffer[i] = StreamByte(at + i);
      }
      std::size_t put = 0;
      while (put < count) {
        const ssize_t n =
            ::write(source.WriteEnd(), buffer.data() + put, static_cast<IoCount>(count - put));
        if (n < 0 && errno == EINTR) {
          continue;
        }
        if (n <= 0) {
          source.CloseWriteEnd();
          return; // the encoder is gone; its status tells why
        }
        put += static_cast<std::size_t>(n);
      }
      at += count;
    }
    source.CloseWriteEnd();
  });
  std::thread checker([&] {
    std::vector<std::uint8_t> buffer(Piece);
    for (;;) {
      const ssize_t n = ::read(sink.ReadEnd(), buffer.data(), static_cast<IoCount>(buffer.size()));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      for (ssize_t i = 0; i < n; ++i) {
        result.Exact =
            result.Exact && buffer[static_cast<std::size_t>(i)] ==
                                StreamByte(result.BytesBack + static_cast<std::uint64_t>(i));
      }
      result.BytesBack += static_cast<std::uint64_t>(n);
    }
    sink.CloseReadEnd();
  });
  // Each side closes its ends only when its child has ended, so that the next
  // one sees the end of its input then and not before.
  std::thread encoder([&] {
    ChildOptions options;
    options.Arguments = {TestKey};
    options.SetEnvironment = FixedThreads;
    options.StdinFd = source.ReadEnd();
    options.StdoutFd = middle.WriteEnd();
    result.Encoder = RunChild(ProgramPath(program), options);
    source.CloseReadEnd();
    middle.CloseWriteEnd();
  });
  std::thread decoder([&] {
    ChildOptions options;
    options.Arguments = {TestKey, "/d"};
    options.SetEnvironment = FixedThreads;
    options.StdinFd = middle.ReadEnd();
    options.StdoutFd = sink.WriteEnd();
    result.Decoder = RunChild(ProgramPath(program), options);
    middle.CloseReadEnd();
    sink.CloseWriteEnd();
  });
  for (std::thread* thread : {&feeder, &checker, &encoder, &decoder}) {
    thread->join();
  }
  return result;
}

// This test process's own peak memory, for the record.
long SelfPeakMemoryKiB() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS memory{};
  GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory);
  return static_cast<long>(memory.PeakWorkingSetSize / 1024);
#else
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  return self.ru_maxrss;
#endif
}

void CheckLargeStream(const Subject& subject) {
  constexpr std::uint64_t MiB = 1u << 20u;
  const PipelineResult small = RunPipeline(subject.Program, 1 * MiB);
  const PipelineResult large = RunPipeline(subject.Program, 200 * MiB);
  for (const PipelineResult* run : {&small, &large}) {
    EXPECT_EQ(run->Encoder.ExitStatus, 0) << run->Encoder.Err;
    EXPECT_EQ(run->Decoder.ExitStatus, 0) << run->Decoder.Err;
    EXPECT_TRUE(run->Exact);
  }
  EXPECT_EQ(small.BytesBack, 1 * MiB);
  EXPECT_EQ(large.BytesBack, 200 * MiB);

  std::cout << subject.Program << " peak memory (KiB), 1 MiB / 200 MiB stream: encoder "
            << small.Encoder.PeakMemoryKiB << " / " << large.Encoder.PeakMemoryKiB << ", decoder "
            << small.Decoder.PeakMemoryKiB << " / " << large.Decoder.PeakMemoryKiB
            << " (this test process: " << SelfPeakMemoryKiB() << ")\n";
  ::testing::Test::RecordProperty("EncoderPeakKiB", std::to_string(large.Encoder.PeakMemoryKiB));
  ::testing::Test::RecordProperty("DecoderPeakKiB", std::to_string(large.Decoder.PeakMemoryKiB));
  constexpr long BoundKiB = 64L * 1024;
  // The input grew by 199 MiB; the figure may move by allocator noise only.
  const auto slackOf = [](long smallKiB) { return std::max(4L * 1024, smallKiB / 4); };
  EXPECT_LT(large.Encoder.PeakMemoryKiB, BoundKiB);
  EXPECT_LT(large.Decoder.PeakMemoryKiB, BoundKiB);
  EXPECT_LE(large.Encoder.PeakMemoryKiB,
            small.Encoder.PeakMemoryKiB + slackOf(small.Encoder.PeakMemoryKiB));
  EXPECT_LE(large.Decoder.PeakMemoryKiB,
            small.Decoder.PeakMemoryKiB + slackOf(small.Decoder.PeakMemoryKiB));
}

struct FaultRow {
  const char* Name;
  std::vector<std::string> Programs;
  std::vector<Way> Ways;
  void (*Check)(const Subject&);
};

const std::vector<std::string> BothPrograms{"bitshuf", "bytesub"};
const std::vector<Way> BothWays{Way::Encode, Way::Decode};

const std::vector<FaultRow>& FaultRows() {
  static const std::vector<FaultRow> rows{
      {"EmptyInput", BothPrograms, BothWays, CheckEmptyInput},
      {"OutputToFullDevice", BothPrograms, BothWays, CheckOutputToFullDevice},
      {"InputIsDirectory", BothPrograms, BothWays, CheckInputIsDirectory},
      {"OutputClosed", BothPrograms, BothWays, CheckOutputClosed},
      {"OutputAppendedToFile", BothPrograms, BothWays, CheckAppendedOutput},
      {"ReaderLeavesEarly", BothPrograms, BothWays, CheckReaderLeavesEarly},
      {"PiecesWithPauses", BothPrograms, BothWays, CheckPiecesWithPauses},
      {"CutInsideBlock", {"bitshuf"}, {Way::Decode}, CheckCutInsideBlock},
      {"UndecipherableBlock", {"bitshuf"}, {Way::Decode}, CheckUndecipherableBlock},
      {"DamagedInputToFullDevice", {"bitshuf"}, {Way::Decode}, CheckDamagedInputToFullDevice},
      {"RandomInputRandomKeys", BothPrograms, {Way::Decode}, CheckRandomInput},
      {"LongCommandLine", BothPrograms, BothWays, CheckLongCommandLine},
      {"LargeStream", BothPrograms, {Way::RoundTrip}, CheckLargeStream},
  };
  return rows;
}

struct FaultCase {
  const FaultRow* Row;
  Subject Target;
};

std::vector<FaultCase> AllCases() {
  std::vector<FaultCase> cases;
  for (const FaultRow& row : FaultRows()) {
    for (const std::string& program : row.Programs) {
      for (const Way way : row.Ways) {
        cases.push_back({&row, {program, way}});
      }
    }
  }
  return cases;
}

std::string NameOf(const FaultCase& each) {
  const Way way = each.Target.Direction;
  return std::string(each.Row->Name) + "_" + each.Target.Program + "_" +
         (way == Way::Encode   ? "encode"
          : way == Way::Decode ? "decode"
                               : "round_trip");
}

// Keeps the parameter's printout, which CTest shows in each test's name,
// short.
void PrintTo(const FaultCase& each, std::ostream* out) { *out << NameOf(each); }

class FaultTable : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultTable, Holds) { GetParam().Row->Check(GetParam().Target); }

INSTANTIATE_TEST_SUITE_P(Rows, FaultTable, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<FaultCase>& each) {
                           return NameOf(each.param);
                         });

} // namespace
