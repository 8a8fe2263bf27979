// Fuzz target: the log library's line formatting with foreign text (user names, paths and host
// names end up in log lines). Input: a tag mode byte, the level (4 bytes), the tag up to a NUL,
// then the message. Each line is read back from the file and checked against its layout.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "eventlog/scrivlet.h"
#include "fuzz/fuzz_support.h"

namespace {

using tarnwell::fuzz::expect;

constexpr size_t kMessageLimit = 10239;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first line opens today's file; from then on each input starts on an empty file.
  static const bool opened = (tarnwell::fuzz::fuzz_home(), SysLog(nullptr, 0, "%s", "start") == 0);
  expect(opened, "the log file could not be opened");
  tarnwell::fuzz::InputReader in(data, size);
  const bool with_tag = (in.u8() & 1) != 0;
  const int level = static_cast<int>(in.u32());
  const std::string tag = in.text();
  const std::string message = in.text();  // a C string: up to the first NUL

  expect(clearlog() == 0, "clearlog");
  expect(SysLog(with_tag ? tag.c_str() : nullptr, level, "%s", message.c_str()) == 0, "SysLog");

  std::vector<char> line(message.size() + tag.size() + 128);
  unsigned read = 0;
  expect(readlogbuffer(0, static_cast<unsigned>(line.size()), line.data(), &read) == 0, "readlogbuffer");
  const std::string text(line.data(), read);
  const std::string head = std::string(with_tag ? "1 " : "0 ") + std::to_string(level) + " ";
  const std::string tail = (with_tag ? " " + tag + " " : std::string(" ")) +
                           message.substr(0, kMessageLimit) + "\r\n";
  if (text.size() != head.size() + 19 + tail.size()) {  // "YYYY-MM-DD HH:MM:SS"
    std::fprintf(stderr, "line read back: [%s]\n", text.c_str());
    expect(false, "line length");
  }
  expect(text.compare(0, head.size(), head) == 0, "line head");
  expect(text.compare(text.size() - tail.size(), tail.size(), tail) == 0, "line tail");
  return 0;
}
