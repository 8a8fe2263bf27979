// SSI pages: copying a page while carrying out its include, if/elif/else/endif, call and exec
// directives.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "web/engine/spawn.h"
#include "web/engine/ssi_tag.h"
#include "web/engine/static_files.h"

namespace tarnwell::http {

namespace {

// The page itself and up to five levels of includes below it.
constexpr size_t kLevels = 6;
// A tag buffer holds 512 bytes; a tag that reaches 511 characters is plain text after all.
constexpr size_t kTagSize = 512;
constexpr size_t kTagLimit = kTagSize - 1;
// A character is read only while this much response space is free, so that a tag that turns
// out to be text, or an unknown directive copied back, always fits.
constexpr size_t kRoomReserve = kTagSize + 8;
// The decoded command of an exec directive.
constexpr size_t kCommandSize = 512;

constexpr char kTagPrefix[] = "<!--#";
constexpr size_t kTagPrefixLength = 5;

enum class Mode { kCopy, kTag };

// One open if/elif/else chain. Chains nest: an inner chain inside a skipped branch is skipped
// whole, and its endif gives back the outer branch's state.
struct Condition {
  bool outer_skip;
  bool taken;  // a branch of this chain has been taken (or the chain lies in a skipped branch)
};

struct Level {
  FilePtr file;
  Mode mode = Mode::kCopy;
  bool skip = false;
  char tag[kTagSize];
  size_t tag_length = 0;
  std::vector<Condition> conditions;
};

std::string_view trim_trailing_blanks(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

std::string_view skip_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' ||
                           text.front() == '\n')) {
    text.remove_prefix(1);
  }
  return text;
}

// Splits "name rest" at the first blank.
void split_call(std::string_view args, std::string_view& name, std::string_view& input) {
  size_t blank = args.find_first_of(" \t\r\n");
  name = args.substr(0, blank);
  input = blank == std::string_view::npos ? std::string_view() : skip_blanks(args.substr(blank));
}

class SsiSource final : public LocalSource {
 public:
  explicit SsiSource(FilePtr page) {
    // Never reallocated: a directive runs with a reference to its level while an include adds
    // the next one.
    levels_.reserve(kLevels);
    levels_.emplace_back().file = std::move(page);
  }

  void run(Connection& c) override {
    if (c.response.head > 0) c.response.compact();
    if (calling_) {
      run_call(c);
      if (calling_) return;
    }
    if (command_) {
      copy_command(c);
      if (command_) return;
    }
    while (!calling_ && !command_ && !c.source_done && c.response.free_space() >= kRoomReserve) {
      Level& level = levels_.back();
      int ch = getc_unlocked(level.file.get());
      if (ch == EOF) {
        end_level(c);
        continue;
      }
      step(c, level, static_cast<char>(ch));
    }
  }

  bool ready(const Connection& c) const override {
    size_t room = c.response.free_space() + c.response.head;
    if (command_) return false;  // the round wakes for the command's pipe
    if (calling_) return room > 0 && (!call_idle_ || c.context->now != last_call_);
    return room >= kRoomReserve;
  }

  int watch_fd(const Connection& c, short* events) const override {
    if (!command_ || c.response.free_space() + c.response.head == 0) return -1;
    *events = POLLIN;
    return command_.get();
  }

  void close(Connection& c, bool closed) override {
    if (calling_ && closed) {
      CallbackArg arg;
      arg.connection = &c;
      arg.state = call_state_;
      arg.user_data = call_.user_data;
      arg.flags = CONNECTION_CLOSED;
      call_.function(&arg);
    }
    calling_ = false;
    command_.reset();
    levels_.clear();
  }

 private:
  static void put(Connection& c, const char* text, size_t size) {
    size = std::min(size, c.response.free_space());
    std::memcpy(c.response.end(), text, size);
    c.response.tail += size;
  }

  void step(Connection& c, Level& level, char ch) {
    if (level.mode == Mode::kCopy) {
      if (ch == '<') {
        level.mode = Mode::kTag;
        level.tag[0] = ch;
        level.tag_length = 1;
      } else if (!level.skip) {
        put(c, &ch, 1);
      }
      return;
    }
    if (ch == '>' && level.tag_length > kTagPrefixLength + 1 && level.tag[level.tag_length - 1] == '-' &&
        level.tag[level.tag_length - 2] == '-') {
      level.mode = Mode::kCopy;
      run_directive(c, level);
      level.tag_length = 0;
      return;
    }
    level.tag[level.tag_length++] = ch;
    if (level.tag_length <= kTagPrefixLength && std::memcmp(level.tag, kTagPrefix, level.tag_length) != 0) {
      // Not a directive: the text goes out as it was. A "<" that broke the prefix may itself
      // start one.
      bool restart = ch == '<';
      size_t text = restart ? level.tag_length - 1 : level.tag_length;
      if (!level.skip) put(c, level.tag, text);
      level.tag_length = 0;
      level.mode = Mode::kCopy;
      if (restart) {
        level.mode = Mode::kTag;
        level.tag[0] = '<';
        level.tag_length = 1;
      }
    } else if (level.tag_length >= kTagLimit) {
      if (!level.skip) put(c, level.tag, level.tag_length);
      level.tag_length = 0;
      level.mode = Mode::kCopy;
    }
  }

  void end_level(Connection& c) {
    Level& level = levels_.back();
    if (level.mode == Mode::kTag && !level.skip) put(c, level.tag, level.tag_length);
    level.tag_length = 0;
    level.mode = Mode::kCopy;
    // The page itself stays until the source closes; the response is complete.
    if (levels_.size() == 1) {
      c.source_done = true;
      return;
    }
    levels_.pop_back();
  }

  void run_directive(Connection& c, Level& level) {
    std::string_view tag(level.tag, level.tag_length);
    const SsiTag parsed = parse_ssi_tag(tag);
    switch (parsed.directive) {
      case SsiDirective::kInclude:
        if (!level.skip) include(c, tag, parsed.args);
        break;
      case SsiDirective::kIf: {
        bool outer = level.skip;
        level.conditions.push_back(Condition{outer, outer});
        level.skip = outer || !condition(c, parsed.args);
        level.conditions.back().taken = !level.skip || outer;
        break;
      }
      case SsiDirective::kElif:
        if (level.conditions.empty()) {
          level.skip = level.skip ? !condition(c, parsed.args) : true;
        } else if (level.conditions.back().taken) {
          level.skip = true;
        } else {
          level.skip = !condition(c, parsed.args);
          level.conditions.back().taken = !level.skip;
        }
        break;
      case SsiDirective::kElse:
        if (level.conditions.empty()) {
          level.skip = !level.skip;
        } else {
          level.skip = level.conditions.back().taken;
          level.conditions.back().taken = true;
        }
        break;
      case SsiDirective::kEndif:
        if (level.conditions.empty()) {
          level.skip = false;
        } else {
          level.skip = level.conditions.back().outer_skip;
          level.conditions.pop_back();
        }
        break;
      case SsiDirective::kCall:
        if (!level.skip) start_call(c, parsed.args);
        break;
      case SsiDirective::kExec:
        if (!level.skip) exec(c, parsed.args);
        break;
      case SsiDirective::kUnknown:
        if (!level.skip) {
          put(c, tag.data(), tag.size());
          put(c, ">", 1);
        }
        break;
    }
  }

  const SsiFunctionEntry* find_function(const HttpContext& context, std::string_view name) const {
    for (const SsiFunctionEntry& entry : context.ssi_functions) {
      if (entry.name == name) return &entry;
    }
    return nullptr;
  }

  // Calls a condition function; an unknown name is false.
  bool condition(Connection& c, std::string_view args) {
    std::string_view name, input;
    split_call(args, name, input);
    const SsiFunctionEntry* entry = find_function(*c.context, name);
    if (!entry) return false;
    std::string input_copy(input);
    CallbackArg arg;
    arg.connection = &c;
    arg.user_data = entry->user_data;
    arg.input.data = input_copy.c_str();
    arg.input.length = input_copy.size();
    arg.output.buffer = c.response.end();
    arg.output.size = 0;  // a condition writes nothing
    entry->function(&arg);
    return (arg.flags & SSI_TRUE) != 0;
  }

  void start_call(Connection& c, std::string_view args) {
    std::string_view name, input;
    split_call(args, name, input);
    const SsiFunctionEntry* entry = find_function(*c.context, name);
    if (!entry) {
      engine_log(*c.context, &c, 2, "ssi: #call: unknown function [%.*s]", static_cast<int>(name.size()),
                 name.data());
      return;
    }
    call_ = *entry;
    call_input_.assign(input);
    call_state_ = nullptr;
    call_idle_ = false;
    calling_ = true;
    run_call(c);
  }

  // Calls the pending function with the free response space; it is done once it sets
  // OUTPUT_DONE, and until then the page waits (its text is kept, not dropped).
  void run_call(Connection& c) {
    if (call_idle_ && c.context->now == last_call_) return;
    if (c.response.free_space() == 0) return;
    CallbackArg arg;
    arg.connection = &c;
    arg.state = call_state_;
    arg.user_data = call_.user_data;
    arg.input.data = call_input_.c_str();
    arg.input.length = call_input_.size();
    arg.output.buffer = c.response.end();
    arg.output.size = c.response.free_space();
    call_.function(&arg);
    call_state_ = arg.state;
    size_t used = std::min(arg.output.used, arg.output.size);
    c.response.tail += used;
    last_call_ = c.context->now;
    if (arg.flags & OUTPUT_DONE) {
      calling_ = false;
      call_state_ = nullptr;
    } else {
      // A function that wrote nothing is asked again on the next tick, not in a busy loop.
      call_idle_ = used == 0;
    }
  }

  void include(Connection& c, std::string_view tag, std::string_view args) {
    HttpContext& context = *c.context;
    if (levels_.size() >= kLevels) {
      engine_log(context, &c, 2, "ssi: #include: maximum nested level reached");
      return;
    }
    std::string_view root = context.option(kRoot) ? context.option(kRoot) : "";
    while (!root.empty() && root.back() == '/') root.remove_suffix(1);
    std::optional<SsiInclude> parsed = parse_ssi_include(args);
    if (!parsed) {
      engine_log(context, &c, 2, "ssi: bad #include: [%.*s]", static_cast<int>(tag.size()), tag.data());
      return;
    }
    std::string path;
    if (parsed->base == SsiIncludeBase::kPageFolder) {
      path.assign(root);
      path.append(c.uri, 0, c.uri.rfind('/') + 1);
    } else if (parsed->base == SsiIncludeBase::kRoot) {
      path.assign(root);
      path += '/';
    }
    path += parsed->name;
    // A cut path could open another file than the one named; a NUL would cut it too.
    if (path.size() > kMaxPath || path.find('\0') != std::string::npos) {
      engine_log(context, &c, 2, "ssi: bad #include: [%.*s]", static_cast<int>(tag.size()), tag.data());
      return;
    }
    // O_NONBLOCK: a FIFO must not stall the engine in open().
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    FilePtr file(fd ? ::fdopen(fd.get(), "r") : nullptr);
    if (!file) {
      engine_log(context, &c, 2, "ssi: fopen(%s): %s", path.c_str(), std::strerror(errno));
      return;
    }
    fd.release();
    levels_.emplace_back().file = std::move(file);
  }

  void exec(Connection& c, std::string_view args) {
    HttpContext& context = *c.context;
    std::string arg_text(args);
    std::string command;
    switch (parse_ssi_exec(args, &command)) {
      case SsiExecParse::kOk:
        break;
      case SsiExecParse::kBadSyntax:
        engine_log(context, &c, 2, "ssi: bad exec(%s)", arg_text.c_str());
        return;
      case SsiExecParse::kBadCommand:
        engine_log(context, &c, 2, "ssi: cannot url_decode: exec(%s)", arg_text.c_str());
        return;
    }
    if (!context.ssi_exec) {
      engine_log(context, &c, 2, "ssi: exec(%s): commands are turned off", command.c_str());
      return;
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      engine_log(context, &c, 2, "ssi: popen(%s)", command.c_str());
      return;
    }
    UniqueFd read_end(pipe_fds[0]);
    UniqueFd write_end(pipe_fds[1]);
    SpawnRequest request;
    request.argv = {"/bin/sh", "-c", command};
    for (char** e = environ; e && *e; ++e) request.env.emplace_back(*e);
    request.stdout_fd = write_end.get();
    pid_t pid = spawn_child(request);
    if (pid < 0) {
      engine_log(context, &c, 2, "ssi: popen(%s)", command.c_str());
      return;
    }
    context.children.add_process(pid);
    ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
    command_ = std::move(read_end);
  }

  void copy_command(Connection& c) {
    size_t room = c.response.free_space();
    if (room == 0) return;
    ssize_t n = ::read(command_.get(), c.response.end(), room);
    if (n > 0) {
      c.response.tail += static_cast<size_t>(n);
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      command_.reset();
    }
  }

  std::vector<Level> levels_;
  // A call directive in progress.
  bool calling_ = false;
  SsiFunctionEntry call_{};
  std::string call_input_;
  void* call_state_ = nullptr;
  bool call_idle_ = false;
  time_t last_call_ = 0;
  // An exec directive's output, while it runs.
  UniqueFd command_;
};

}  // namespace

SsiTag parse_ssi_tag(std::string_view tag) {
  // The text between "<!--#" and the closing "--", without the blanks before the dashes.
  std::string_view text = trim_trailing_blanks(tag.substr(kTagPrefixLength, tag.size() - kTagPrefixLength - 2));
  auto word = [&text](std::string_view name, bool needs_blank) {
    if (text.substr(0, name.size()) != name) return false;
    if (needs_blank) return text.size() > name.size() && (text[name.size()] == ' ' || text[name.size()] == '\t');
    return text.size() == name.size();
  };
  static constexpr struct {
    std::string_view name;
    bool needs_blank;
    SsiDirective directive;
  } kWords[] = {{"include", true, SsiDirective::kInclude}, {"if", true, SsiDirective::kIf},
                {"elif", true, SsiDirective::kElif},       {"else", false, SsiDirective::kElse},
                {"endif", false, SsiDirective::kEndif},    {"call", true, SsiDirective::kCall},
                {"exec", true, SsiDirective::kExec}};
  for (const auto& w : kWords) {
    if (word(w.name, w.needs_blank)) return {w.directive, skip_blanks(text.substr(w.name.size()))};
  }
  return {};
}

std::optional<SsiInclude> parse_ssi_include(std::string_view args) {
  SsiInclude out;
  std::string_view value;
  if (args.substr(0, 6) == "file=\"") {
    out.base = SsiIncludeBase::kPageFolder;
    value = args.substr(6);
  } else if (args.substr(0, 9) == "virtual=\"") {
    out.base = SsiIncludeBase::kRoot;
    value = args.substr(9);
  } else if (args.substr(0, 1) == "\"") {
    value = args.substr(1);
  } else {
    return std::nullopt;
  }
  size_t quote = value.find('"');
  if (quote == std::string_view::npos) return std::nullopt;
  out.name.assign(quote + 1, '\0');
  out.name.resize(url_decode(value.data(), quote, out.name.data(), out.name.size()));
  return out;
}

SsiExecParse parse_ssi_exec(std::string_view args, std::string* command) {
  size_t quote = args.size() > 1 ? args.find('"', 1) : std::string_view::npos;
  if (args.empty() || args[0] != '"' || quote == std::string_view::npos) return SsiExecParse::kBadSyntax;
  command->assign(quote, '\0');
  command->resize(url_decode(args.data() + 1, quote - 1, command->data(), command->size()));
  // A command cut to fit its buffer would run something other than what the page says.
  if (command->empty() || command->size() >= kCommandSize || command->find('\0') != std::string::npos) {
    return SsiExecParse::kBadCommand;
  }
  return SsiExecParse::kOk;
}

void start_ssi(HttpContext& context, Connection& c, int fd) {
  UniqueFd file_fd(fd);
  c.response.clear();
  response_printf(c, "HTTP/1.1 200 OK\r\nDate: %s\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n",
                  current_http_date(context));
  c.status = 200;
  if (c.method == kHead) {
    c.source_done = true;
    return;
  }
  FilePtr page(::fdopen(file_fd.get(), "r"));
  if (!page) return send_error(c, 500, "Cannot allocate SSI descriptor");
  file_fd.release();
  try {
    c.source = std::make_unique<SsiSource>(std::move(page));
  } catch (const std::bad_alloc&) {
    send_error(c, 500, "Cannot allocate SSI descriptor");
  }
}

}  // namespace tarnwell::http
