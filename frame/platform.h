// The system calls the frame stands on. Everything that touches the
// operating system lives behind these few functions; one file per platform
// implements them (platform_posix.cpp, platform_windows.cpp), and
// platform_shared.cpp what stands on their requests alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace frame::platform {

// Descriptors of the standard streams; the frame never opens, moves or
// closes them.
inline constexpr int StandardInput = 0;
inline constexpr int StandardOutput = 1;
inline constexpr int StandardError = 2;

// Opens each standard descriptor that is closed on the null device, so that
// no descriptor the program opens later takes its number (a wake signal
// read as input, a file written as the output). Each is opened against the
// direction of its use, input for writing, output and error for reading:
// a read of a closed input and a write to a closed output still fail, as
// they would have. The first thing every program does; 0, or the system's
// error number when the null device cannot be opened.
int OpenClosedStandardHandles();

// The stack of the thread that a program's run works on: the main thread's
// shares its room with the arguments and the environment, and a limit such
// as "ulimit -s 16" leaves too little of it.
inline constexpr std::size_t RunStackSize = std::size_t{1} << 20;

// Runs `work` on a thread of its own with a stack of `stackSize` bytes and
// waits for it: its result. Where this thread's stack may grow to that size
// anyway, `work` runs here: a thread's stack would take room that a limit on
// the address space may need for the buffers, and more room must never fail
// a run that less lets through. Where the system refuses the thread (a
// limit on threads), `work` runs here too.
int RunOnThreadWithStack(std::size_t stackSize, const std::function<int()>& work);

// Where the standard descriptors are pipes on Linux, gives each room for
// more bytes, so that fewer wake-ups pass between the programs of a
// pipeline; what the system refuses is left as it is. Binary mode, where
// the system has a text mode, needs no call: the platform file sets it
// before main, so that no request is ever made in text mode.
void PrepareStandardStreams();

struct SystemResult {
  std::size_t Count = 0; // bytes transferred
  int ErrorNumber = 0;   // 0 on success, else the system's error number
};

// One read request. An interrupted request is made again, and so is one on
// a descriptor left non-blocking, once it is ready.
SystemResult ReadHandle(int handle, void* buffer, std::size_t count);

// One write request, made again in the same two cases as ReadHandle. A
// pipe whose reader has gone fails with EPIPE, whatever code the system
// gives it.
SystemResult WriteHandle(int handle, const void* buffer, std::size_t count);

// Writes all of `text`, with as many requests as the handle takes; Count is
// what was written, short of the whole only after a failure (a request that
// moved nothing and gave no error number ends it too).
SystemResult WriteAll(int handle, std::string_view text);

// Whether the system ends a process by a signal (SIGPIPE) when it writes to
// a pipe whose reader has gone, before the write returns. Where it does, a
// write sees EPIPE only when the signal is ignored.
bool SignalsBrokenPipe();

// A flag that any thread raises and that a wait for input also ends on: an
// eventfd (a pipe on other POSIX systems) or an event on Windows. Raise and
// Lower are single requests; the owner keeps them from racing each other.
class WakeSignal {
public:
  // A signal the system refuses to make is not open; nothing waits on it.
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  bool IsOpen() const;
  void Raise();
  void Lower();
  // Waits up to `milliseconds` (WaitWithoutEnd: as long as it takes) for
  // the signal; true when it is raised.
  bool Wait(int milliseconds) const;

  // What a wait includes: the descriptor read on POSIX, the event on Windows.
  std::intptr_t WaitHandle() const { return Ends[0]; }

private:
  // The system's handles: on POSIX the descriptors read and written (one
  // eventfd on Linux), on Windows the event alone.
  std::intptr_t Ends[2] = {-1, -1};
};

inline constexpr int WaitWithoutEnd = -1;

// Waits up to `milliseconds` (0: not at all; WaitWithoutEnd: until input
// comes) for input on the handle, or until `wake`, when given, is raised;
// true when a read would not wait: data is ready or the input has ended. A
// regular file never waits; when the system cannot tell, the answer is true.
// A wait may start the read itself (on Windows, where a pipe cannot be
// waited on otherwise): read a handle that was waited on through ReadHandle
// alone, from one thread at a time.
bool WaitForInput(int handle, int milliseconds, const WakeSignal* wake = nullptr);

// Writes one line to standard error, in a single request where it can;
// nothing is reported when it fails.
void WriteDiagnostic(std::string_view line);

// The system's text for an error number, e.g. "No space left on device".
std::string DescribeError(int errorNumber);

// The command tail as the system hands it: on POSIX each argument after the
// program name, preceded by one blank; on Windows the raw command line after
// the program name.
std::string ReadCommandTail(int argc, const char* const* argv);

// Whether the handle is a terminal (a console on Windows), where a person
// types and reads. On Windows the NUL device and serial ports, which the
// runtime's isatty also counts, are not.
bool IsTerminal(int handle);

// How a person ends input typed at the terminal: "Ctrl-D at the start of a
// line" on POSIX, "Ctrl-Z, then Enter, at the start of a line" on Windows.
std::string DescribeEndOfTypedInput();

// Where a program's manual is, as its users look for it there: "man
// bitshuf", or the page beside the program in the Windows package.
std::string NameManual(std::string_view program);

// What to add to the refusal of a variable's value that a blank at its
// start (`atStart`) or end alone spoils: how the system's command shell
// keeps one there unseen. Empty where there is nothing to add.
std::string AdviseOnBlank(std::string_view variable, bool atStart);

// The error number that POSIX systems give for the system's own error code
// of a failed request (on POSIX the same number); 0 for a code that has
// none.
int TranslateSystemError(unsigned long systemError);

struct OpenResult {
  int Handle = -1;     // valid when ErrorNumber is 0
  int ErrorNumber = 0; // else the system's error number
};

// Opens a file by name for reading, as raw bytes.
OpenResult OpenReadHandle(const char* path);

// The permission bits of the regular file open on the handle (0644, say),
// or -1 for anything else and where the system has none to copy.
int ReadPermissions(int handle);

// The size in bytes of the regular file open on the handle, or nothing for
// anything else (a pipe, a device, a terminal), whose size is known only
// once it has been read.
std::optional<std::uint64_t> ReadFileSize(int handle);

// A named file written whole or not at all. The bytes go to a new file,
// created for this alone in the name's folder; Commit puts it in the name's
// place, as one rename, once every byte is on the disk. Until then the
// name stays as it was (or absent): a failure, Discard, the destructor, an
// interrupt or a termination signal (SIGINT, SIGTERM, SIGHUP, as each
// leaves the process) remove the new file again. Whatever stands at the
// name, a symbolic link too, is replaced, never written through; only what
// cannot be replaced is written directly: a device or a pipe at the name,
// or the program's own standard output (/dev/stdout). One at a time.
class ReplacingFile {
public:
  // `permissions`: the new file's permission bits, or -1 for those the
  // umask leaves a new file.
  ReplacingFile(std::string target, int permissions);
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  // 0 when the file is open for writing, else the system's error number.
  int ErrorNumber() const { return Error; }
  int Handle() const { return FileHandle; }
  // Whether the bytes go straight to the name (a device, a pipe), so that
  // a failure may leave some of them written there.
  bool WritesDirectly() const { return Direct; }
  // Puts the file in the name's place: 0, or the error number, the name
  // then as it was.
  int Commit();
  void Discard();

private:
  std::string Target;
  std::string NewPath; // empty once the new file is gone or in place
  int FileHandle = -1;
  int Error = 0;
  // Windows gives the new file its folder's permissions instead.
  [[maybe_unused]] int Permissions = -1;
  bool Direct = false;
};

// Closes a handle that OpenReadHandle gave.
void CloseHandle(int handle);

// Whether `path` names an existing file or folder. It is looked up, never
// opened.
bool PathExists(const char* path);

// Whether both handles are the same regular file and the input has not been
// read to its end: copying one into the other would then never end.
bool InputIsOutput(int input, int output);

// Whether both handles are the same regular file, it is empty, and the
// output does not append to it: the shell's ">" emptied the input before
// the program started ("prog < f > f"). Where the system cannot tell an
// appending output, an empty shared file counts.
bool OutputEmptiedInput(int input, int output);

// The value of an environment variable, or nullptr when it is not set.
const char* ReadEnvironment(const char* name);

// Overwrites the variable's value in the environment block, then removes it,
// so that the value is not left readable for the rest of the run.
void EraseEnvironment(const char* name);

// Keeps core files and the user's other processes out of this process's
// memory, where the system allows it; called before any key is read.
void ProtectProcessMemory();

// Gives the threads that the process starts small stacks, where the system
// allows it: the workers need little, and under a limit on the address
// space the buffers then still find room.
void PrepareThreads();

// Room for `size` bytes (more than 0) that starts on a page boundary, a
// mapping of its own, zeroed: a read into it or a write from it copies at
// the system's full speed whatever the allocator would have done, and
// giving it back returns all its room, for the smaller set of buffers that
// a run under a limit tries next. nullptr when the system refuses.
void* AllocatePages(std::size_t size);

// Gives back room that AllocatePages gave, with the same size.
void FreePages(void* pages, std::size_t size);

// While a line stands drawn in place on standard error (a progress line): an
// interrupt (Ctrl-C) first writes `clearing` there, then ends the process
// as the interrupt would have. The text is copied (at most 255 bytes);
// empty: the interrupt ends the process as usual again.
void ClearLineOnInterrupt(std::string_view clearing);

// The processors this process may run on (at least 1).
unsigned CountAvailableCores();

} // namespace frame::platform
