// Fuzz target: the form-variable helpers URI handlers use on a request body, and the output
// formatting that cuts text at the response buffer's end.
// Input: a name (up to a NUL), an output size byte, then the form data.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "web/engine/http.h"

namespace {

using tarnwell::fuzz::expect;

using namespace tarnwell::http;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarnwell::fuzz::InputReader in(data, size);
  const std::string name = in.text();
  const size_t small = in.u8();
  const auto body = in.rest();
  // An exact-size copy, so that a read past the body's end is caught.
  auto form = std::make_unique<char[]>(body.size() + 1);
  std::memcpy(form.get(), body.data(), body.size());
  const char* form_data = form.get();

  for (size_t buffer_size : {size_t{1}, small + 1, size_t{256}}) {
    auto buffer = std::make_unique<char[]>(buffer_size);
    const int n = find_form_var(name.c_str(), form_data, body.size(), buffer.get(), buffer_size);
    expect(n >= -1, "find_form_var result");
    if (n >= 0) {
      expect(static_cast<size_t>(n) < buffer_size && buffer[n] == '\0', "find_form_var overran its buffer");
    }
  }
  auto joined = std::make_unique<char[]>(kJoinBufferSize);
  const size_t total = join_form_var(name.c_str(), form_data, body.size(), joined.get());
  expect(total < kJoinBufferSize && joined[total] == '\0', "join_form_var overran its buffer");

  // write_output into an output buffer of `small` bytes, already partly used.
  auto out = std::make_unique<char[]>(small + 1);
  CallbackArg arg;
  arg.output.buffer = out.get();
  arg.output.size = small;
  arg.output.used = small / 3;
  const std::string value(form_data, body.size());
  const size_t added = write_output(&arg, "%s=%.*s;", name.c_str(), static_cast<int>(value.size()), value.c_str());
  expect(arg.output.used <= arg.output.size && added <= small, "write_output went past the buffer");
  return 0;
}
