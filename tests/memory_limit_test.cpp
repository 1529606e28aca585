// Both programs, both directions, under a limit on their address space
// (`ulimit -v`): wherever one thread runs, every thread count runs, with
// fewer workers or smaller batches, and gives the same bytes with status 0.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "known_answers.h"
#include "stream_reference.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FILTER_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FILTER_UNDER_SANITIZER 1
#endif
#endif

namespace {

#if defined(_WIN32)
const char* const SkipReason = "Windows has no limit on a process's address space like ulimit -v";
#elif defined(FILTER_UNDER_SANITIZER)
const char* const SkipReason = "the sanitizers reserve terabytes of shadow address space: no "
                               "limit that ulimit -v sets lets the programs start";
#else
const char* const SkipReason = nullptr;
#endif

using testing_support::Bytes;
using testing_support::ChildOptions;
using testing_support::ChildResult;

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

struct Subject {
  std::string Program;
  bool Decode;
};

std::string NameOf(const Subject& subject) {
  return subject.Program + (subject.Decode ? "_decode" : "_encode");
}

void PrintTo(const Subject& subject, std::ostream* out) { *out << NameOf(subject); }

constexpr std::uint32_t Key = 2024;

struct Job {
  Bytes Input;
  Bytes Output;
};

// Longer than a batch of every thread count, so that every batch in flight
// is used.
Job JobOf(const Subject& subject) {
  const bool isBytesub = subject.Program == "bytesub";
  const Bytes plain = testing_support::RandomBytes(3 * MiB / 2, 31);
  if (!subject.Decode) {
    return {plain, testing_support::ExpectStream(isBytesub, false, plain, Key).Output};
  }
  const Bytes cipher = testing_support::ExpectStream(isBytesub, false, plain, Key).Output;
  return {cipher, plain};
}

// The run under `limit` bytes of address space; `threads` empty: the default.
ChildResult RunLimited(const Subject& subject, const Job& job, std::size_t limit,
                       const std::string& threads) {
  ChildOptions options;
  options.Arguments = {"/k" + std::to_string(Key)};
  if (subject.Decode) {
    options.Arguments.emplace_back("/d");
  }
  // The environment counts towards the limit too: the same for anyone.
  options.InheritEnvironment = false;
  if (!threads.empty()) {
    const std::string variable =
        subject.Program == "bitshuf" ? "BITSHUF_THREADS" : "BYTESUB_THREADS";
    options.SetEnvironment = {{variable, threads}};
  }
  options.Input = job.Input;
  options.AddressSpaceLimit = limit;
  return testing_support::RunChild(testing_support::ProgramPath(subject.Program), options);
}

bool RunsWhole(const ChildResult& result, const Job& job) {
  return result.ExitStatus == 0 && result.Err.empty() && result.Out == job.Output;
}

class MemoryLimit : public ::testing::TestWithParam<Subject> {};

TEST_P(MemoryLimit, EveryThreadCountRunsWhereOneThreadRuns) {
  if (SkipReason != nullptr) {
    GTEST_SKIP() << SkipReason;
  }
  const Subject& subject = GetParam();
  const Job job = JobOf(subject);
  // The smallest limit, to 16 KiB, at which one thread runs.
  std::size_t fails = 1 * MiB;
  std::size_t runs = 256 * MiB;
  ASSERT_TRUE(RunsWhole(RunLimited(subject, job, runs, "1"), job));
  while (runs - fails > 16 * KiB) {
    const std::size_t middle = (fails + runs) / 2 / (16 * KiB) * (16 * KiB);
    (RunsWhole(RunLimited(subject, job, middle, "1"), job) ? runs : fails) = middle;
  }
  std::cout << NameOf(subject) << ": one thread runs from " << runs / KiB << " KiB\n";
  ::testing::Test::RecordProperty("OneThreadKiB", std::to_string(runs / KiB));

  for (const std::size_t limit :
       {runs, runs + 100 * KiB, runs + 1 * MiB, runs + 6 * MiB, std::size_t{200} * MiB}) {
    for (const std::string threads : {"1", "", "1024"}) {
      SCOPED_TRACE("a limit of " + std::to_string(limit / KiB) + " KiB, " +
                   (threads.empty() ? "the default" : threads) + " threads");
      const ChildResult result = RunLimited(subject, job, limit, threads);
      EXPECT_EQ(result.ExitStatus, 0);
      EXPECT_EQ(result.Err, "");
      EXPECT_TRUE(result.Out == job.Output);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, MemoryLimit,
                         ::testing::Values(Subject{"bitshuf", false}, Subject{"bitshuf", true},
                                           Subject{"bytesub", false}, Subject{"bytesub", true}),
                         [](const ::testing::TestParamInfo<Subject>& subject) {
                           return NameOf(subject.param);
                         });

} // namespace
