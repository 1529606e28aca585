// The parts of the platform layer that stand on its own requests alone, the
// same on every platform.
#include "platform.h"

namespace frame::platform {

SystemResult WriteAll(int handle, std::string_view text) {
  SystemResult done;
  while (done.Count < text.size()) {
    const SystemResult put =
        WriteHandle(handle, text.data() + done.Count, text.size() - done.Count);
    done.ErrorNumber = put.ErrorNumber;
    if (put.ErrorNumber != 0 || put.Count == 0) {
      break;
    }
    done.Count += put.Count;
  }
  return done;
}

void WriteDiagnostic(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  WriteAll(StandardError, text); // nowhere left to complain to when it fails
}

} // namespace frame::platform
