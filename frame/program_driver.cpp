#include "program_driver.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <new>
#include <string>

#include "lib/keys/keys.h"
#include "platform.h"

#ifndef FILTER_VERSION
#define FILTER_VERSION "unknown"
#endif

namespace frame {

std::optional<unsigned> ParseThreadCount(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  unsigned count = 0;
  for (const char digit : text) {
    if (digit < '0' || digit > '9') {
      return std::nullopt;
    }
    // Held just above the limit, so that no count of digits overflows.
    count = std::min(count * 10u + static_cast<unsigned>(digit - '0'), MaxThreadCount + 1u);
  }
  if (count < 1 || count > MaxThreadCount) {
    return std::nullopt;
  }
  return count;
}

namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool HoldsSwitch(std::string_view argument, char letter) {
  for (std::size_t i = 0; i + 1 < argument.size(); ++i) {
    const char next = argument[i + 1];
    if (argument[i] == '/' && (next == letter || next == letter - 'a' + 'A')) {
      return true;
    }
  }
  return false;
}

// "-d", "-k42", "--help": a switch as other tools write them.
bool LooksLikeDashSwitch(std::string_view argument) {
  const std::size_t dashes = argument.rfind("--", 0) == 0 ? 2 : argument.rfind('-', 0) == 0 ? 1 : 0;
  return dashes > 0 && argument.size() > dashes && IsLetter(argument[dashes]);
}

std::string FoldCase(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return folded;
}

bool IsKeyText(std::string_view text) {
  return text.find_first_not_of("-0123456789") == std::string_view::npos;
}

} // namespace

std::optional<std::string> DescribeForeignSwitch(std::string_view argument, int position) {
  const std::string folded = FoldCase(argument);
  const std::string_view word = folded;
  // "--key=1234" and PowerShell's "-Key 1234" alike; "-k" alone, with key
  // digits, or with "=" and key digits.
  const std::string_view shortKey = word.rfind("-k", 0) == 0 ? word.substr(2) : "";
  const bool key = word.rfind("--key", 0) == 0 || word.rfind("-key", 0) == 0 ||
                   (word.rfind("-k", 0) == 0 &&
                    IsKeyText(shortKey.rfind('=', 0) == 0 ? shortKey.substr(1) : shortKey));
  const bool decipher = word == "-d" || word == "--decipher" || word == "-decipher";
  if (!key && !decipher) {
    return std::nullopt;
  }
  return "argument " + std::to_string(position) + " is a switch of other tools: " +
         (decipher ? "to decipher, use /d" : "to set the key, use /k and the key (/k<number>)");
}

bool AsksForVersion(int argc, const char* const* argv) {
  for (int position = 1; position < argc; ++position) {
    const std::string_view argument = argv[position];
    if (argument == "--version" || argument == "-V") {
      return true;
    }
  }
  return false;
}

std::string DescribeVersion(const FilterProgram& program) {
  return std::string(program.Name) + " " + FILTER_VERSION + "\n";
}

bool RefusesTerminalOutput(keys::Direction direction, bool outputIsTerminal) {
  return direction == keys::Direction::Encode && outputIsTerminal;
}

std::string DescribeTypedInput() {
  return "reading standard input from the terminal: end it with " +
         platform::DescribeEndOfTypedInput();
}

bool MayNameFile(std::string_view argument) {
  if (argument.empty()) {
    return false;
  }
  const bool onlyKeyDigits = argument.find_first_not_of("-0123456789") == std::string_view::npos;
  return !onlyKeyDigits && !LooksLikeDashSwitch(argument);
}

std::optional<std::string> DescribeMistakenArgument(std::string_view programName,
                                                    std::string_view argument, int position,
                                                    bool namesFile) {
  const std::string where = "warning: argument " + std::to_string(position);
  if (LooksLikeDashSwitch(argument)) {
    return where + " is not a switch: the switches are /k<number> and /d (see '" +
           platform::NameManual(programName) + "')";
  }
  if (!namesFile) {
    return std::nullopt;
  }
  std::string text =
      where + " names a file, but file names are not read: the input is " + "standard input";
  if (HoldsSwitch(argument, 'd')) {
    text += ", and the \"/d\" in the name selected deciphering";
  }
  if (HoldsSwitch(argument, 'k')) {
    text += ", and the \"/k\" in the name selected the key";
  }
  return text;
}

bool AsksForUsage(std::string_view tail, int argc, const char* const* argv) {
  if (tail.find("/?") != std::string_view::npos) {
    return true;
  }
  for (int position = 1; position < argc; ++position) {
    const std::string_view argument = argv[position];
    if (argument == "--help" || argument == "-h") {
      return true;
    }
  }
  return false;
}

bool ShowsUsage(bool asksForUsage, bool inputIsTerminal) { return asksForUsage && inputIsTerminal; }

std::string DescribeUsage(const FilterProgram& program) {
  const std::string name = program.Name;
  const std::string plain = "letter.txt";
  const std::string enciphered = "letter" + std::string(program.Suffix);
  std::string text = "Usage: " + name + " [/k<number>] [/d] < input > output\n\n";
  text += "Enciphers standard input to standard output in the " + name +
          " format, or deciphers\nit with /d. " + program.FormatSummary + "\n\n";
  text += "  /k<number>  the key, a whole number from -2147483647 to 2147483647\n";
  text += "  /d          decipher\n\n";
  text += "Without /k the key comes from the variable " + std::string(program.KeyVariable) +
          ", which keeps it out of\nthe process list, else it is " +
          std::to_string(keys::DefaultKey) + ". " + program.ThreadVariable +
          " sets the number of worker\nthreads (1 to " + std::to_string(MaxThreadCount) +
          "; by default one per core).\n\n";
  text += "Example:\n  " + name + " /k1234 < " + plain + " > " + enciphered + "\n  " + name +
          " /k1234 /d < " + enciphered + " > " + plain + "\n\n";
  text += "The manual: " + platform::NameManual(name) + "\n";
  return text;
}

void RunFilter(const keys::CommandTail& tail, const FilterLoops& loops, StreamContext& context,
               StreamDevice& input, StreamDevice& output, keys::KeyStream& keyStream,
               WorkerPool& pool) {
  OpenInput(context, input);
  OpenOutput(context, output);
  if (keys::TestDirection(tail) == keys::Direction::Decode) {
    loops.DecodeStream(context, keyStream, pool);
  } else {
    loops.EncodeStream(context, keyStream, pool);
  }
  CloseStream(context.OutStream);
  CloseStream(context.InStream);
}

void ReportFailure(std::string_view programName, std::string_view what, std::string_view why) {
  std::string line(programName);
  line.append(": ").append(what);
  if (!why.empty()) {
    line.append(": ").append(why);
  }
  platform::WriteDiagnostic(line);
}

void ReportWarning(std::string_view programName, std::string_view text) {
  std::string line(programName);
  line.append(": ").append(text);
  platform::WriteDiagnostic(line);
}

bool EndsOnBrokenPipe(int errorNumber) {
  return errorNumber == EPIPE && !platform::SignalsBrokenPipe();
}

int WriteAnswer(std::string_view programName, std::string_view text, int failedStatus) {
  const platform::SystemResult put = platform::WriteAll(platform::StandardOutput, text);
  if (put.Count == text.size()) {
    return ExitSuccess;
  }
  if (EndsOnBrokenPipe(put.ErrorNumber)) {
    return ExitBrokenPipe;
  }
  ReportFailure(programName, "write error",
                put.ErrorNumber != 0 ? platform::DescribeError(put.ErrorNumber)
                                     : std::string("nothing was written"));
  return failedStatus;
}

namespace {

// The system's reason for a failed read or write; a write that moved
// nothing without an error number has none of its own.
std::string DescribeSystemFailure(const FailureRecord& failure) {
  return failure.ErrorNumber != 0 ? platform::DescribeError(failure.ErrorNumber)
                                  : std::string("nothing was written");
}

// For a variable's refused value that the blanks at its ends alone spoil
// (`accepts` takes it without them): which end, and how the shell kept the
// blank. Empty otherwise.
std::string DescribeBlank(const char* variable, std::string_view value,
                          const std::function<bool(std::string_view)>& accepts) {
  constexpr std::string_view Blanks = " \t";
  const std::size_t first = value.find_first_not_of(Blanks);
  if (first == std::string_view::npos) {
    return {};
  }
  const std::size_t last = value.find_last_not_of(Blanks);
  const bool atStart = first > 0;
  const bool atEnd = last + 1 < value.size();
  if ((!atStart && !atEnd) || !accepts(value.substr(first, last + 1 - first))) {
    return {};
  }
  const char* const where = atStart && atEnd ? ": it starts and ends with a blank"
                            : atStart        ? ": it starts with a blank"
                                             : ": it ends with a blank";
  return where + platform::AdviseOnBlank(variable, atStart && !atEnd);
}

// Reports the run's failures, one line each, the system's first, and gives
// the exit status.
int FinishRun(std::string_view programName, const FailureRecord& failure) {
  switch (failure.Kind) {
  case FailureKind::None:
    break;
  case FailureKind::Read:
    ReportFailure(programName, "read error", DescribeSystemFailure(failure));
    break;
  case FailureKind::Write:
    if (EndsOnBrokenPipe(failure.ErrorNumber)) {
      return ExitBrokenPipe; // nobody reads any more: nothing to say
    }
    ReportFailure(programName, "write error", DescribeSystemFailure(failure));
    break;
  case FailureKind::Memory:
    ReportFailure(programName, OutOfMemory);
    break;
  }
  for (const InputFinding& finding : failure.Findings) {
    ReportFailure(programName, finding.Text);
  }
  return failure.FailsRun() ? ExitFailure : ExitSuccess;
}

// The worker count from the program's variable, by default the processors
// available; nothing when the variable is set but malformed.
std::optional<unsigned> ChooseThreadCount(const FilterProgram& program) {
  unsigned count = platform::CountAvailableCores();
  if (program.ThreadVariable != nullptr) {
    if (const char* value = platform::ReadEnvironment(program.ThreadVariable)) {
      const std::optional<unsigned> parsed = ParseThreadCount(value);
      if (!parsed) {
        return std::nullopt;
      }
      count = *parsed;
    }
  }
  return std::min(count, MaxThreadCount);
}

} // namespace

KeyVariableReading ReadKeyVariable(std::string_view programName, const char* variable) {
  const KeyVariableReading reading = TakeKeyVariable(variable);
  if (reading.Refused) {
    ReportRefusedKey(programName, variable, reading);
  }
  return reading;
}

void ReportRefusedKey(std::string_view programName, const char* variable,
                      const KeyVariableReading& reading) {
  ReportFailure(programName, variable, reading.Refusal);
}

KeyVariableReading TakeKeyVariable(const char* variable) {
  KeyVariableReading reading;
  const char* value = platform::ReadEnvironment(variable);
  if (value == nullptr) {
    return reading;
  }
  // A value that is set but malformed is refused: a mistyped secret must
  // not turn into another key. Judged before the value is wiped.
  const std::optional<std::uint32_t> key = keys::ConvertKeyRun(value);
  const std::string blank =
      key ? std::string() : DescribeBlank(variable, value, [](std::string_view rest) {
        return keys::ConvertKeyRun(rest).has_value();
      });
  platform::EraseEnvironment(variable);
  reading.Set = true;
  if (!key) {
    reading.Refused = true;
    reading.Refusal = "not a well-formed key" + blank;
    return reading;
  }
  reading.Key = *key;
  return reading;
}

void ChooseKernels() {
  const char* value = platform::ReadEnvironment("FILTER_PORTABLE_KERNELS");
  if (value != nullptr && !std::string_view(value).empty() && std::string_view(value) != "0") {
    keys::UsePortableKernels();
  }
}

int RunMain(std::string_view programName, const std::function<int()>& run) {
  if (const int errorNumber = platform::OpenClosedStandardHandles(); errorNumber != 0) {
    ReportFailure(programName, "cannot open the null device in place of a closed standard stream",
                  platform::DescribeError(errorNumber));
    return ExitFailure;
  }
  // Before any key is in memory: no core file or other process reads it.
  platform::ProtectProcessMemory();
  ChooseKernels();
  return platform::RunOnThreadWithStack(platform::RunStackSize, run);
}

namespace {

int RunFilterProgram(const FilterProgram& program, int argc, const char* const* argv) {
  std::optional<keys::CommandTail> tail =
      keys::MakeCommandTail(platform::ReadCommandTail(argc, argv));
  if (!tail) {
    ReportFailure(program.Name, "command line refused",
                  "the switches are longer than 127 characters");
    return ExitCommandLine;
  }
  // Before anything is read: a person at the terminal who asks is answered.
  const bool inputIsTerminal = platform::IsTerminal(platform::StandardInput);
  if (ShowsUsage(AsksForUsage(tail->Text(), argc, argv), inputIsTerminal)) {
    return WriteAnswer(program.Name, DescribeUsage(program), ExitFailure);
  }
  if (ShowsUsage(AsksForVersion(argc, argv), inputIsTerminal)) {
    return WriteAnswer(program.Name, DescribeVersion(program), ExitFailure);
  }
  for (int position = 1; position < argc; ++position) {
    if (const std::optional<std::string> refusal =
            DescribeForeignSwitch(argv[position], position)) {
      ReportFailure(program.Name, "command line refused", *refusal);
      return ExitCommandLine;
    }
  }
  for (int position = 1; position < argc; ++position) {
    const std::string_view argument = argv[position];
    const bool namesFile = MayNameFile(argument) && platform::PathExists(argv[position]);
    if (const std::optional<std::string> warning =
            DescribeMistakenArgument(program.Name, argument, position, namesFile)) {
      ReportWarning(program.Name, *warning);
    }
  }
  keys::LowercaseTail(*tail);
  if (RefusesTerminalOutput(keys::TestDirection(*tail),
                            platform::IsTerminal(platform::StandardOutput))) {
    ReportFailure(program.Name, "enciphered bytes are not written to a terminal",
                  "redirect the output to a file or a pipe (" + std::string(program.Name) +
                      " < letter.txt > letter" + program.Suffix + ")");
    return ExitCommandLine;
  }
  keys::KeyStream keyStream;
  keys::ParseKey(*tail, keyStream, keys::DefaultKey, keys::FallbackKey);
  if (!HasKeySwitch(*tail) && program.KeyVariable != nullptr) {
    const KeyVariableReading reading = ReadKeyVariable(program.Name, program.KeyVariable);
    if (reading.Refused) {
      return ExitCommandLine;
    }
    if (reading.Set) {
      keyStream.KeySeed = reading.Key;
    }
  }
  const std::optional<unsigned> threadCount = ChooseThreadCount(program);
  if (!threadCount) {
    const char* const value = platform::ReadEnvironment(program.ThreadVariable);
    ReportFailure(program.Name, program.ThreadVariable,
                  "not a whole number from 1 to " + std::to_string(MaxThreadCount) +
                      DescribeBlank(program.ThreadVariable, value != nullptr ? value : "",
                                    [](std::string_view rest) {
                                      return ParseThreadCount(rest).has_value();
                                    }));
    return ExitCommandLine;
  }
  // As cat does: copying a file onto its own end would never stop.
  if (platform::InputIsOutput(platform::StandardInput, platform::StandardOutput)) {
    ReportFailure(program.Name, "input file is output file");
    return ExitFailure;
  }
  // "prog < f > f": the file's bytes are gone already, and writing would
  // only put a silent empty result in their place.
  if (platform::OutputEmptiedInput(platform::StandardInput, platform::StandardOutput)) {
    ReportFailure(program.Name, "input file is output file",
                  "the shell emptied it before " + std::string(program.Name) + " started");
    return ExitFailure;
  }
  // Input that is not redirected waits for typing: say so, and how it ends.
  if (inputIsTerminal && platform::IsTerminal(platform::StandardError)) {
    ReportWarning(program.Name, DescribeTypedInput());
  }
  StreamContext context;
  const std::string_view name = program.Name;
  context.Warn = [name](std::string_view text) { ReportWarning(name, text); };
  platform::PrepareStandardStreams();
  HandleDevice input(platform::StandardInput);
  HandleDevice output(platform::StandardOutput);
  // One thread works inline on the stream thread; more start that many
  // workers, and the stream thread only reads, cuts and writes. They start
  // once the loop's buffers are had, so that under a memory limit the
  // buffers come first and the threads take what is left.
  platform::PrepareThreads();
  try {
    WorkerPool pool(*threadCount > 1 ? *threadCount : 0, false);
    RunFilter(*tail, program.Loops, context, input, output, keyStream, pool);
  } catch (const std::bad_alloc&) {
    context.Failure.Record(FailureKind::Memory);
  }
  return FinishRun(program.Name, context.Failure);
}

} // namespace

int RunProgram(const FilterProgram& program, int argc, const char* const* argv) {
  return RunMain(program.Name, [&] { return RunFilterProgram(program, argc, argv); });
}

} // namespace frame
