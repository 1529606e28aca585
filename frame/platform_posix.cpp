// The platform layer on any POSIX system; Linux-only calls stand under a
// guard, with a portable fallback beside them.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "platform.h"

namespace frame::platform {

namespace {

// A descriptor that a parent left non-blocking answers EAGAIN when it is not
// ready; waiting for it keeps the one-request semantics of a blocking one.
bool WaitReady(int handle, short events) {
  pollfd entry{handle, events, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, -1);
    if (ready >= 0) {
      return true;
    }
    if (errno != EINTR) {
      return false;
    }
  }
}

bool IsNotReady(int errorNumber) { return errorNumber == EAGAIN || errorNumber == EWOULDBLOCK; }

} // namespace

int OpenClosedStandardHandles() {
  for (const int handle : {StandardInput, StandardOutput, StandardError}) {
    if (::fcntl(handle, F_GETFD) >= 0 || errno != EBADF) {
      continue;
    }
    // The lower ones are open by now: the lowest free number is this one.
    const int opened = ::open("/dev/null", (handle == StandardInput ? O_WRONLY : O_RDONLY));
    if (opened < 0) {
      return errno;
    }
    if (opened != handle) {
      ::dup2(opened, handle);
      ::close(opened);
    }
  }
  return 0;
}

namespace {

struct ThreadWork {
  const std::function<int()>& Work;
  int Result;
};

extern "C" void* RunThreadWork(void* argument) {
  auto& job = *static_cast<ThreadWork*>(argument);
  job.Result = job.Work();
  return nullptr;
}

} // namespace

int RunOnThreadWithStack(std::size_t stackSize, const std::function<int()>& work) {
  rlimit stack{};
  if (::getrlimit(RLIMIT_STACK, &stack) != 0 || stack.rlim_cur == RLIM_INFINITY ||
      stack.rlim_cur >= stackSize) {
    return work();
  }
  ThreadWork job{work, 0};
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) {
    return work();
  }
  pthread_t thread;
  const bool started = ::pthread_attr_setstacksize(&attributes, stackSize) == 0 &&
                       ::pthread_create(&thread, &attributes, RunThreadWork, &job) == 0;
  ::pthread_attr_destroy(&attributes);
  if (!started) {
    return work();
  }
  ::pthread_join(thread, nullptr);
  return job.Result;
}

#ifdef __linux__
namespace {

// The room asked for each standard pipe: 1 MiB, four times the largest
// request, or less where the system lets an ordinary user set less
// (/proc/sys/fs/pipe-max-size; 1 MiB by default).
int ChoosePipeSize() {
  constexpr long Wanted = long{1} << 20;
  long allowed = Wanted;
  const int file = ::open("/proc/sys/fs/pipe-max-size", O_RDONLY | O_CLOEXEC);
  if (file >= 0) {
    char text[32] = {};
    const ssize_t got = ::read(file, text, sizeof text - 1);
    ::close(file);
    const long value = got > 0 ? std::strtol(text, nullptr, 10) : 0;
    if (value > 0) {
      allowed = value;
    }
  }
  return static_cast<int>(std::min(Wanted, allowed));
}

} // namespace
#endif

void PrepareStandardStreams() {
#ifdef __linux__
  const int pipeSize = ChoosePipeSize();
  for (const int handle : {StandardInput, StandardOutput}) {
    struct stat status {};
    // A pipe that has more room already (another program of the pipeline
    // gave it more) keeps it.
    if (::fstat(handle, &status) == 0 && S_ISFIFO(status.st_mode) &&
        ::fcntl(handle, F_GETPIPE_SZ) < pipeSize) {
      ::fcntl(handle, F_SETPIPE_SZ, pipeSize);
    }
  }
#endif
}

SystemResult ReadHandle(int handle, void* buffer, std::size_t count) {
  for (;;) {
    const ssize_t got = ::read(handle, buffer, count);
    if (got >= 0) {
      return {static_cast<std::size_t>(got), 0};
    }
    const int errorNumber = errno;
    if (errorNumber == EINTR) {
      continue;
    }
    if (IsNotReady(errorNumber) && WaitReady(handle, POLLIN)) {
      continue;
    }
    return {0, errorNumber};
  }
}

SystemResult WriteHandle(int handle, const void* buffer, std::size_t count) {
  for (;;) {
    const ssize_t put = ::write(handle, buffer, count);
    if (put >= 0) {
      return {static_cast<std::size_t>(put), 0};
    }
    const int errorNumber = errno;
    if (errorNumber == EINTR) {
      continue;
    }
    if (IsNotReady(errorNumber) && WaitReady(handle, POLLOUT)) {
      continue;
    }
    return {0, errorNumber};
  }
}

namespace {

// Polls the entries, again after a signal, for the time left.
int PollEntries(pollfd* entries, nfds_t count, int milliseconds) {
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    int left = milliseconds;
    if (milliseconds > 0) {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - started);
      left = static_cast<int>(std::max<long long>(milliseconds - waited.count(), 0));
    }
    const int ready = ::poll(entries, count, left);
    if (ready >= 0 || errno != EINTR) {
      return ready;
    }
  }
}

#ifndef __linux__
void SetCloseOnExecAndNonBlocking(int handle) {
  ::fcntl(handle, F_SETFD, ::fcntl(handle, F_GETFD) | FD_CLOEXEC);
  ::fcntl(handle, F_SETFL, ::fcntl(handle, F_GETFL) | O_NONBLOCK);
}
#endif

} // namespace

// Ends[0] is read, Ends[1] written: one eventfd on Linux, a pipe elsewhere.
// Both are non-blocking: a raised signal stays raised when the pipe is full,
// and lowering one that is not raised finds nothing to read.
WakeSignal::WakeSignal() {
#ifdef __linux__
  const int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (event >= 0) {
    Ends[0] = event;
    Ends[1] = event;
  }
#else
  int ends[2];
  if (::pipe(ends) == 0) {
    SetCloseOnExecAndNonBlocking(ends[0]);
    SetCloseOnExecAndNonBlocking(ends[1]);
    Ends[0] = ends[0];
    Ends[1] = ends[1];
  }
#endif
}

WakeSignal::~WakeSignal() {
  if (!IsOpen()) {
    return;
  }
  ::close(static_cast<int>(Ends[0]));
  if (Ends[1] != Ends[0]) {
    ::close(static_cast<int>(Ends[1]));
  }
}

bool WakeSignal::IsOpen() const { return Ends[0] >= 0; }

void WakeSignal::Raise() {
  const std::uint64_t one = 1; // an eventfd takes 8 bytes; a pipe, the first
  while (::write(static_cast<int>(Ends[1]), &one, Ends[0] == Ends[1] ? sizeof one : 1) < 0 &&
         errno == EINTR) {
  }
}

void WakeSignal::Lower() {
  std::uint64_t drained[8];
  for (;;) {
    const ssize_t got = ::read(static_cast<int>(Ends[0]), drained, sizeof drained);
    if (got > 0 ? Ends[0] == Ends[1] : got == 0 || errno != EINTR) {
      return; // an eventfd's one read takes its whole count; a pipe is read empty (EAGAIN)
    }
  }
}

bool WakeSignal::Wait(int milliseconds) const {
  pollfd entry{static_cast<int>(Ends[0]), POLLIN, 0};
  return PollEntries(&entry, 1, milliseconds) > 0;
}

bool WaitForInput(int handle, int milliseconds, const WakeSignal* wake) {
  pollfd entries[2] = {{handle, POLLIN, 0}, {-1, POLLIN, 0}};
  if (wake != nullptr) {
    entries[1].fd = static_cast<int>(wake->WaitHandle());
  }
  const int ready = PollEntries(entries, wake != nullptr ? 2 : 1, milliseconds);
  if (ready < 0) {
    return true; // the system cannot tell
  }
  return entries[0].revents != 0;
}

std::string DescribeError(int errorNumber) {
  char text[256] = {};
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  // The GNU variant may return a static string instead of filling `text`.
  return strerror_r(errorNumber, text, sizeof text);
#else
  if (strerror_r(errorNumber, text, sizeof text) != 0) {
    return "error " + std::to_string(errorNumber);
  }
  return text;
#endif
}

std::string ReadCommandTail(int argc, const char* const* argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    tail.push_back(' ');
    tail.append(argv[i]);
  }
  return tail;
}

bool IsTerminal(int handle) { return ::isatty(handle) == 1; }

std::string DescribeEndOfTypedInput() { return "Ctrl-D at the start of a line"; }

std::string NameManual(std::string_view program) { return "man " + std::string(program); }

std::string AdviseOnBlank(std::string_view, bool) {
  return {}; // a POSIX shell keeps no blank that the user did not quote
}

int TranslateSystemError(unsigned long systemError) { return static_cast<int>(systemError); }

OpenResult OpenReadHandle(const char* path) {
  for (;;) {
    const int handle = ::open(path, O_RDONLY | O_CLOEXEC);
    if (handle >= 0) {
      return {handle, 0};
    }
    if (errno != EINTR) {
      return {-1, errno};
    }
  }
}

void CloseHandle(int handle) { ::close(handle); }

bool PathExists(const char* path) {
  struct stat status {};
  return ::stat(path, &status) == 0;
}

namespace {

// The input's state when both handles are the same regular file.
std::optional<struct stat> StatSharedFile(int input, int output) {
  struct stat in {};
  struct stat out {};
  if (::fstat(input, &in) != 0 || ::fstat(output, &out) != 0) {
    return std::nullopt;
  }
  if (!S_ISREG(in.st_mode) || in.st_dev != out.st_dev || in.st_ino != out.st_ino) {
    return std::nullopt;
  }
  return in;
}

} // namespace

bool InputIsOutput(int input, int output) {
  const std::optional<struct stat> in = StatSharedFile(input, output);
  if (!in) {
    return false;
  }
  const off_t offset = ::lseek(input, 0, SEEK_CUR);
  return offset >= 0 && offset < in->st_size;
}

bool OutputEmptiedInput(int input, int output) {
  const std::optional<struct stat> in = StatSharedFile(input, output);
  if (!in || in->st_size != 0) {
    return false;
  }
  // ">>" empties nothing.
  const int flags = ::fcntl(output, F_GETFL);
  return flags >= 0 && (flags & O_APPEND) == 0;
}

const char* ReadEnvironment(const char* name) { return std::getenv(name); }

void EraseEnvironment(const char* name) {
  if (char* value = std::getenv(name)) {
    // The block that /proc shows is the one getenv points into.
    volatile char* at = value;
    while (*at != '\0') {
      *at++ = '\0';
    }
  }
  ::unsetenv(name);
}

void ProtectProcessMemory() {
#ifdef __linux__
  // Also keeps ptrace and /proc/PID/mem of the user's other processes out.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
}

void PrepareThreads() {
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  constexpr std::size_t WorkerStackSize = std::size_t{256} * 1024;
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) == 0) {
    if (::pthread_attr_setstacksize(&attributes, WorkerStackSize) == 0) {
      ::pthread_setattr_default_np(&attributes);
    }
    ::pthread_attr_destroy(&attributes);
  }
#endif
}

// A mapping of its own rather than the allocator's: glibc maps large blocks
// itself, but 16 bytes past a page boundary, and read() into a buffer 8 to
// 16 bytes past a page start copies at a third of its speed at any other
// offset (2.0 against 7.1 GB/s measured).
void* AllocatePages(std::size_t size) {
  void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return pages == MAP_FAILED ? nullptr : pages;
}

void FreePages(void* pages, std::size_t size) { ::munmap(pages, size); }

unsigned CountAvailableCores() {
#ifdef __linux__
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) {
      return static_cast<unsigned>(count);
    }
  }
#endif
  const unsigned count = std::thread::hardware_concurrency();
  return count > 0 ? count : 1u;
}

bool SignalsBrokenPipe() { return true; }

namespace {

// A signal handler reaches only what stands in static storage: the text it
// writes and the file it removes, each published after its bytes.
char InterruptText[256];
std::atomic<std::size_t> InterruptLength{0};
char RemovedPath[4096];
std::atomic<bool> RemovesPath{false};

constexpr int EndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void CleanUpAndEnd(int signalNumber) {
  const std::size_t length = InterruptLength.load();
  if (signalNumber == SIGINT && length > 0) {
    [[maybe_unused]] const ssize_t written = ::write(StandardError, InterruptText, length);
  }
  if (RemovesPath.load()) {
    ::unlink(RemovedPath);
  }
  ::signal(signalNumber, SIG_DFL);
  ::raise(signalNumber);
}

// Handles each ending signal that has something to clean up, and leaves
// the rest as they were at the start; one that the parent ignored (nohup,
// a background job) stays ignored.
void UpdateSignalHandlers() {
  static bool ignored[std::size(EndingSignals)];
  static bool looked = false;
  for (std::size_t i = 0; i < std::size(EndingSignals); ++i) {
    if (!looked) {
      struct sigaction before {};
      ::sigaction(EndingSignals[i], nullptr, &before);
      ignored[i] = before.sa_handler == SIG_IGN;
    }
    if (ignored[i]) {
      continue;
    }
    const bool handled =
        RemovesPath.load() || (EndingSignals[i] == SIGINT && InterruptLength.load() > 0);
    struct sigaction action {};
    action.sa_handler = handled ? CleanUpAndEnd : SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(EndingSignals[i], &action, nullptr);
  }
  looked = true;
}

} // namespace

void ClearLineOnInterrupt(std::string_view clearing) {
  InterruptLength.store(0);
  const std::size_t length = std::min(clearing.size(), sizeof InterruptText);
  std::memcpy(InterruptText, clearing.data(), length);
  InterruptLength.store(length);
  UpdateSignalHandlers();
}

int ReadPermissions(int handle) {
  struct stat status {};
  if (::fstat(handle, &status) != 0 || !S_ISREG(status.st_mode)) {
    return -1;
  }
  return static_cast<int>(status.st_mode & 0777);
}

std::optional<std::uint64_t> ReadFileSize(int handle) {
  struct stat status {};
  if (::fstat(handle, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(status.st_size);
}

namespace {

// Whether the file at `path`, followed, is the one on standard output.
bool IsStandardOutput(const char* path) {
  struct stat named {};
  struct stat output {};
  return ::stat(path, &named) == 0 && ::fstat(StandardOutput, &output) == 0 &&
         named.st_dev == output.st_dev && named.st_ino == output.st_ino;
}

} // namespace

ReplacingFile::ReplacingFile(std::string target, int permissions)
    : Target(std::move(target)), Permissions(permissions) {
  struct stat at {};
  const bool exists = ::lstat(Target.c_str(), &at) == 0;
  if ((exists && S_ISDIR(at.st_mode)) || (!Target.empty() && Target.back() == '/')) {
    Error = EISDIR; // known before a byte is written
    return;
  }
  if ((exists && !S_ISREG(at.st_mode) && !S_ISDIR(at.st_mode) && !S_ISLNK(at.st_mode)) ||
      (exists && S_ISLNK(at.st_mode) && IsStandardOutput(Target.c_str()))) {
    Direct = true;
    for (;;) {
      FileHandle = ::open(Target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
      if (FileHandle >= 0 || errno != EINTR) {
        break;
      }
    }
    Error = FileHandle >= 0 ? 0 : errno;
    return;
  }
  // The new file's name: hidden, and the name's own, so that one left by a
  // crash shows whose it was.
  const std::size_t slash = Target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : Target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? Target : Target.substr(slash + 1);
  std::string pattern =
      (slash == std::string::npos ? std::string() : folder) + "." + base.substr(0, 64) + ".XXXXXX";
  if (pattern.size() >= sizeof RemovedPath) {
    Error = ENAMETOOLONG;
    return;
  }
  if (Permissions < 0) {
    const mode_t mask = ::umask(0); // no other thread runs while a file is made
    ::umask(mask);
    Permissions = static_cast<int>(0666 & ~mask);
  }
  // O_EXCL, and only its creator may open it.
  FileHandle = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (FileHandle < 0) {
    Error = errno;
    return;
  }
  NewPath = pattern;
  std::memcpy(RemovedPath, NewPath.c_str(), NewPath.size() + 1);
  RemovesPath.store(true);
  UpdateSignalHandlers();
}

ReplacingFile::~ReplacingFile() { Discard(); }

void ReplacingFile::Discard() {
  if (FileHandle >= 0) {
    ::close(FileHandle);
    FileHandle = -1;
  }
  if (!NewPath.empty()) {
    ::unlink(NewPath.c_str());
    NewPath.clear();
    RemovesPath.store(false);
    UpdateSignalHandlers();
  }
}

int ReplacingFile::Commit() {
  if (Error != 0) {
    return Error;
  }
  if (Direct) {
    const int closed = ::close(FileHandle);
    FileHandle = -1;
    return closed == 0 || errno == EINTR ? 0 : errno;
  }
  int errorNumber = 0;
  if (::fchmod(FileHandle, static_cast<mode_t>(Permissions)) != 0 || ::fsync(FileHandle) != 0) {
    errorNumber = errno;
  }
  if (::close(FileHandle) != 0 && errno != EINTR && errorNumber == 0) {
    errorNumber = errno;
  }
  FileHandle = -1;
  if (errorNumber == 0 && ::rename(NewPath.c_str(), Target.c_str()) != 0) {
    errorNumber = errno;
  }
  if (errorNumber != 0) {
    Discard();
    return errorNumber;
  }
  NewPath.clear();
  RemovesPath.store(false);
  UpdateSignalHandlers();
  // The rename itself on the disk too, where the folder can be synced.
  const std::size_t slash = Target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : Target.substr(0, slash + 1);
  const int folderHandle = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderHandle >= 0) {
    ::fsync(folderHandle);
    ::close(folderHandle);
  }
  return 0;
}

} // namespace frame::platform
