// The parts of the platform layer that stand on its own requests alone, the
// same on every platform.
#include "platform.h"

namespace filter::platform {

void WriteDiagnostic(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  const char* next = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const SystemResult put = WriteHandle(StandardError, next, left);
    if (put.ErrorNumber != 0 || put.Count == 0) {
      return; // nowhere left to complain to
    }
    next += put.Count;
    left -= put.Count;
  }
}

} // namespace filter::platform
