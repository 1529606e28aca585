// The system calls the frame stands on. Everything that touches the
// operating system lives behind these few functions; one file per platform
// implements them (platform_posix.cpp, platform_windows.cpp), and
// platform_shared.cpp what stands on their requests alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace frame::platform {

// Descriptors of the standard streams; the frame never opens, moves or
// closes them.
inline constexpr int StandardInput = 0;
inline constexpr int StandardOutput = 1;
inline constexpr int StandardError = 2;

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

// Creates a file by name for writing raw bytes, or empties the one there;
// a new file gets the permissions the user's umask leaves.
OpenResult OpenWriteHandle(const char* path);

// Closes a handle that OpenReadHandle or OpenWriteHandle gave.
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
