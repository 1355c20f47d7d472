#include <nuv/platform/rtl/Debug.h>

#include <cerrno>
#include <string>
#include <unistd.h>

namespace nuv {

void OutputDebugStringA(const char* text) {
  // One write per text, so lines of concurrent callers do not mix.
  std::string line = text ? text : "";
  line += '\n';
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace nuv
