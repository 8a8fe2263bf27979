// The file commands of tarn over the typed calls of the client library.
#include "client/tarn_files.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>

#include "client/file_calls.h"
#include "client/tarn_common.h"
#include "client/utf16.h"

namespace tarnwell::client {

// Each entry is indented by two spaces and ends in a newline, so the help text can print the block
// unchanged.
const char kFileCommandsUsage[] =
    "  get DS REMOTE [LOCAL]   copy a file from datastore DS (LOCAL \"-\" is standard output)\n"
    "  put DS LOCAL REMOTE     copy a file to datastore DS (replacing it)\n"
    "  cat DS REMOTE           print a file\n"
    "  stat DS REMOTE          attributes, times, size and encryption of a file or folder\n"
    "  mv DS FROM TO [-f]      rename; TO is taken from the datastore root (-f replaces)\n"
    "  truncate DS REMOTE SIZE set the size of a file\n"
    "  encrypt DS PATH         mark a file (header in front) or a folder (marker) encrypted\n"
    "  decrypt DS PATH         take the marking away\n"
    "  encstate DS PATH        whether a file or folder is marked encrypted\n";

namespace {

// One MiB: the most download asks read_file for at a time, and the size of put's read buffer.
constexpr uint32_t kChunk = 1 << 20;
// Files from this size on show a progress bar when standard error is a terminal.
constexpr uint64_t kProgressFrom = 8ull << 20;

// Draws a one-line progress bar on standard error; whether it draws at all is fixed when it is
// built, and later calls only redraw it.
class Progress {
 public:
  Progress(const std::string& name, uint64_t total)
      : name_(name), total_(total), shown_(total >= kProgressFrom && isatty(STDERR_FILENO)) {}
  // Ends the bar's line so later output starts on a fresh one; as a local it also runs on the
  // early error returns of download and put.
  ~Progress() {
    if (shown_) std::fputc('\n', stderr);
  }
  // Redraws only when the whole percent changes. Example: total 10 MiB and done 3 MiB give 30
  // percent, 12 of the 40 cells filled, and 3 MiB shown (done shifted right by 20).
  void update(uint64_t done) {
    if (!shown_ || total_ == 0) return;
    const int percent = static_cast<int>(done * 100 / total_);
    if (percent == last_) return;
    last_ = percent;
    const int filled = percent * 40 / 100;
    // The \r returns to the start of the line so each draw overwrites the last; %-24.24s pads or
    // cuts the name to exactly 24 columns.
    std::fprintf(stderr, "\r%-24.24s [%-40s] %3d%% %" PRIu64 " MiB", name_.c_str(),
                 std::string(static_cast<size_t>(filled), '#').c_str(), percent, done >> 20);
    std::fflush(stderr);
  }

 private:
  std::string name_;
  uint64_t total_;
  bool shown_;
  int last_ = -1;
};

struct Session {
  Client& c;
  uint64_t datastore = 0;
};

// An open remote file, closed when it goes.
class RemoteFile {
 public:
  RemoteFile(Session& s, uint64_t handle) : s_(s), handle_(handle) {}
  // Closes the handle on every return path; the close status is discarded, so a failed close never
  // changes the exit status.
  ~RemoteFile() { (void)close_file(s_.c, s_.datastore, handle_); }
  RemoteFile(const RemoteFile&) = delete;
  RemoteFile& operator=(const RemoteFile&) = delete;
  uint64_t handle() const { return handle_; }

 private:
  Session& s_;
  uint64_t handle_;
};

// Streams a remote file to out in kChunk pieces at a growing offset, stopping on the end status or
// an empty read; the caller owns and closes out. Returns 0, or fail's status on the first error.
int download(Session& s, const std::string& remote, FILE* out, const std::string& label) {
  auto opened = open_file(s.c, s.datastore, remote_path(remote), kOpenExisting, 0, kGenericRead);
  if (!opened.ok()) return fail("open " + remote, opened);
  RemoteFile file(s, opened.value);
  auto info = query_info(s.c, s.datastore, file.handle());
  if (!info.ok()) return fail("stat " + remote, info);
  // The queried size only drives the bar; the loop ends on the server's answer, not when this size
  // is reached.
  Progress progress(label, info.value.size);
  uint64_t offset = 0;
  for (;;) {
    auto chunk = read_file(s.c, s.datastore, file.handle(), offset, kChunk);
    if (chunk.status == 38) break;  // the end
    if (!chunk.ok()) return fail("read " + remote, chunk);
    // A successful empty read also ends the loop, so the offset never stalls on it.
    if (chunk.value.empty()) break;
    if (std::fwrite(chunk.value.data(), 1, chunk.value.size(), out) != chunk.value.size()) {
      return fail("write " + label, "local write failed");
    }
    offset += chunk.value.size();
    progress.update(offset);
  }
  return 0;
}

int get(Session& s, const std::vector<std::string>& args) {
  const std::string& remote = args[0];
  std::string local = args.size() > 1 ? args[1] : remote.substr(remote.find_last_of("/\\") + 1);
  if (local == "-") return download(s, remote, stdout, remote);
  if (local.empty()) return fail("get", "no local file name");
  // The e in the mode asks glibc to open the descriptor close-on-exec.
  FILE* out = std::fopen(local.c_str(), "wbe");
  if (out == nullptr) return fail("create " + local, "cannot open for writing");
  int status = download(s, remote, out, local);
  // fclose flushes buffered data and can fail; that is reported only when the download itself
  // succeeded, so the first error stays the one shown.
  if (std::fclose(out) != 0 && status == 0) status = fail("write " + local, "close failed");
  return status;
}

// Creates or replaces the remote file and copies the local one into it chunk by chunk; the seek to
// the end only measures the size for the progress bar.
int put(Session& s, const std::vector<std::string>& args) {
  const std::string& local = args[0];
  std::ifstream in(local, std::ios::binary);
  if (!in) return fail("open " + local, "cannot open for reading");
  in.seekg(0, std::ios::end);
  const auto total = static_cast<uint64_t>(in.tellg());
  in.seekg(0);
  auto opened = open_file(s.c, s.datastore, remote_path(args[1]), kCreateAlways);
  if (!opened.ok()) return fail("create " + args[1], opened);
  RemoteFile file(s, opened.value);
  Progress progress(local, total);
  std::vector<uint8_t> buffer(kChunk);
  uint64_t offset = 0;
  while (in) {
    in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
    // The last read is usually short and sets failbit, but gcount still holds its bytes, so they
    // are written before while (in) ends the loop.
    const auto got = static_cast<size_t>(in.gcount());
    if (got == 0) break;
    auto written = write_file(s.c, s.datastore, file.handle(), offset, {buffer.data(), got});
    if (!written.ok()) return fail("write " + args[1], written);
    offset += got;
    progress.update(offset);
  }
  return 0;
}

// Values below the offset would wrap on subtraction and print as -; otherwise the difference
// divided by 10,000,000 is handed to gmtime_r as seconds. Example: a value equal to the offset
// prints 1970-01-01 00:00:00 UTC.
std::string filetime_text(uint64_t filetime) {
  if (filetime < 116444736000000000ULL) return "-";
  const time_t seconds = static_cast<time_t>((filetime - 116444736000000000ULL) / 10000000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

// Prints one line per property; encryption is queried by path for a folder and by handle for a
// file, and if that query fails the line just reads no.
int stat(Session& s, const std::vector<std::string>& args) {
  auto opened = open_file(s.c, s.datastore, remote_path(args[0]), kOpenExisting, 0, kGenericRead);
  if (!opened.ok()) return fail("open " + args[0], opened);
  RemoteFile file(s, opened.value);
  auto info = query_info(s.c, s.datastore, file.handle());
  if (!info.ok()) return fail("stat " + args[0], info);
  const FileStat& st = info.value;
  auto encryption = st.is_directory() ? query_folder_encryption(s.c, s.datastore, remote_path(args[0]))
                                      : query_file_encryption(s.c, s.datastore, file.handle());
  std::printf("type: %s\nsize: %" PRIu64 "\nattributes: 0x%08" PRIx32 "\ncreated: %s\naccessed: %s\nwritten: %s\n"
              "encrypted: %s\n",
              st.is_directory() ? "folder" : "file", st.size, st.attributes, filetime_text(st.creation_time).c_str(),
              filetime_text(st.last_access_time).c_str(), filetime_text(st.last_write_time).c_str(),
              encryption.ok() && encryption.value.encrypted ? "yes" : "no");
  return 0;
}

int move(Session& s, const std::vector<std::string>& args) {
  // A third argument is accepted only as -f; anything else returns the bad-arguments status 2
  // before any call is made.
  const bool replace = args.size() == 3;
  if (replace && args[2] != "-f") return 2;
  auto opened = open_file(s.c, s.datastore, remote_path(args[0]), kOpenExisting, 0, kGenericRead);
  if (!opened.ok()) return fail("open " + args[0], opened);
  RemoteFile file(s, opened.value);
  // The target keeps "/" as it is: the server takes it for an invalid name, as Windows does.
  std::u16string target = utf8_to_utf16(args[1]);
  // Adds a leading backslash so the name counts from the datastore root: new.txt becomes \new.txt,
  // \x\y stays as it is, an empty TO becomes a lone \.
  if (target.empty() || target.front() != u'\\') target.insert(target.begin(), u'\\');
  auto renamed = rename_file(s.c, s.datastore, file.handle(), target, replace);
  if (!renamed.ok()) return fail("rename " + args[0], renamed);
  return 0;
}

int truncate(Session& s, const std::vector<std::string>& args) {
  char* end = nullptr;
  // Base 0 takes decimal, 0x hex and leading-0 octal; a suffix such as 1M leaves end on the M, and
  // the command returns 2.
  const unsigned long long size = std::strtoull(args[1].c_str(), &end, 0);
  if (end == args[1].c_str() || *end != '\0') return 2;
  auto opened = open_file(s.c, s.datastore, remote_path(args[0]), kOpenExisting);
  if (!opened.ok()) return fail("open " + args[0], opened);
  RemoteFile file(s, opened.value);
  auto result = set_size(s.c, s.datastore, file.handle(), size);
  if (!result.ok()) return fail("truncate " + args[0], result);
  return 0;
}

// encrypt, decrypt and encstate: folders by path, files by an open handle.
int marking(Session& s, const std::string& command, const std::vector<std::string>& args) {
  const std::u16string path = remote_path(args[0]);
  auto opened = open_file(s.c, s.datastore, path, kOpenExisting, 0, kGenericRead);
  if (!opened.ok()) return fail("open " + args[0], opened);
  RemoteFile file(s, opened.value);
  auto info = query_info(s.c, s.datastore, file.handle());
  if (!info.ok()) return fail("stat " + args[0], info);
  // File or folder is decided by the queried attributes, not by the shape of the path.
  const bool folder = info.value.is_directory();
  if (command == "encstate") {
    auto state = folder ? query_folder_encryption(s.c, s.datastore, path)
                        : query_file_encryption(s.c, s.datastore, file.handle());
    // A folder without marker answers "file not found": it is simply not marked.
    if (!state.ok() && !(folder && state.error.empty() && state.status == 2)) return fail("encstate " + args[0], state);
    std::printf("%s\n", state.ok() && state.value.encrypted ? "encrypted" : "not encrypted");
    return 0;
  }
  const bool enable = command == "encrypt";
  const std::array<uint8_t, 16> tag{};  // the key tag is the encrypting client's business
  auto result = folder ? set_folder_encryption(s.c, s.datastore, path, enable, tag)
                       : set_file_encryption(s.c, s.datastore, file.handle(), enable, tag);
  if (!result.ok()) return fail(command + " " + args[0], result);
  return 0;
}

// min_args and max_args count the arguments after the datastore name; run_file_command adds one
// for it.
struct Command {
  size_t min_args;
  size_t max_args;
  std::function<int(Session&, const std::vector<std::string>&)> run;
};

// Built once on first use; the lambdas fix the command name for marking and give cat a download to
// standard output labelled by the remote name.
const std::map<std::string, Command>& commands() {
  static const std::map<std::string, Command> table = {
      {"get", {1, 2, get}},
      {"put", {2, 2, put}},
      {"cat", {1, 1, [](Session& s, const std::vector<std::string>& a) { return download(s, a[0], stdout, a[0]); }}},
      {"stat", {1, 1, stat}},
      {"mv", {2, 3, move}},
      {"truncate", {2, 2, truncate}},
      {"encrypt", {1, 1, [](Session& s, const std::vector<std::string>& a) { return marking(s, "encrypt", a); }}},
      {"decrypt", {1, 1, [](Session& s, const std::vector<std::string>& a) { return marking(s, "decrypt", a); }}},
      {"encstate", {1, 1, [](Session& s, const std::vector<std::string>& a) { return marking(s, "encstate", a); }}},
  };
  return table;
}

}  // namespace

bool is_file_command(const std::string& command) { return commands().contains(command); }

int run_file_command(Client& connection, const std::string& command, const std::vector<std::string>& args) {
  // at() throws std::out_of_range for a name missing from the table, so callers ask
  // is_file_command first.
  const Command& cmd = commands().at(command);
  // The first argument names the datastore.
  if (args.size() < cmd.min_args + 1 || args.size() > cmd.max_args + 1) return 2;
  auto mounted = connection.mount(utf8_to_utf16(args[0]));
  if (!mounted.ok()) return fail("mount " + args[0], mounted);
  Session session{connection, mounted.value};
  // The datastore name is dropped, so each command reads its own arguments from index 0.
  const int status = cmd.run(session, {args.begin() + 1, args.end()});
  // After a success standard output is flushed, and a failed flush turns into an error, since cat,
  // get - and stat print there.
  if (status == 0 && std::fflush(stdout) != 0) return fail(command, "cannot write standard output");
  return status;
}

}  // namespace tarnwell::client
