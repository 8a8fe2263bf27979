// The folder, volume and inbox commands of tarn over the typed calls of the client library.
#include "client/tarn_dirs.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>

#include "client/dir_calls.h"
#include "client/tarn_common.h"
#include "client/utf16.h"

namespace tarnwell::client {

// Appended to the tarn help text after the file commands.
const char kDirCommandsUsage[] =
    "  ls DS [PATH] [-a]       list a folder (PATH may end in a pattern such as *.txt; -a shows . and ..);\n"
    "                          ls DS LinkIncome/USER lists the files USER linked to you\n"
    "  mkdir DS PATH           create a folder\n"
    "  rmdir DS PATH           remove an empty folder\n"
    "  rm DS PATH [-n]         delete a file (-n only says whether it could be deleted)\n"
    "  df DS                   size and free space of the datastore, or of your quota\n"
    "  send DS PATH USER       copy a file or folder into USER's income folder\n"
    "  link DS PATH USER       link a file into USER's LinkIncome folder\n";

namespace {

// The Unix epoch in 100-nanosecond FILETIME ticks counted from 1601; subtracting it and dividing
// by 10000000 gives Unix seconds.
constexpr uint64_t kFiletimeUnixEpoch = 116444736000000000ULL;

// One mounted datastore: the connection, and the handle that run_dir_command got from mount.
struct Session {
  Client& c;
  uint64_t datastore = 0;
};

// "2026-12-12 17:21", local time, as ls -l --time-style=long-iso.
std::string filetime_text(uint64_t filetime) {
  // Times before 1970, 0 among them, print as 16 spaces, the width of "YYYY-MM-DD HH:MM", so the
  // columns stay aligned.
  if (filetime < kFiletimeUnixEpoch) return "                ";
  const auto seconds = static_cast<time_t>((filetime - kFiletimeUnixEpoch) / 10000000);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
  return text;
}

// d (folder) or -, then r (read-only), h (hidden), s (system), a (archive), or - for each.
std::string attribute_text(uint32_t attributes) {
  // Example: 0x11 gives "dr---" and 0x20 gives "----a".
  std::string text = (attributes & 0x10) != 0 ? "d" : "-";
  const std::pair<uint32_t, char> bits[] = {{0x1, 'r'}, {0x2, 'h'}, {0x4, 's'}, {0x20, 'a'}};
  for (const auto& [bit, letter] : bits) text.push_back((attributes & bit) != 0 ? letter : '-');
  return text;
}

int list(Session& s, const std::vector<std::string>& args) {
  // The first argument other than -a replaces the root default; a second one is a usage error.
  bool all = false;
  std::string path = "\\";
  for (const std::string& arg : args) {
    if (arg == "-a") {
      all = true;
    } else if (path == "\\") {
      path = arg;
    } else {
      return 2;
    }
  }
  // A last component with a wildcard is the pattern; otherwise the path is the folder.
  std::u16string folder = remote_path(path);
  std::u16string pattern = u"*";
  const size_t cut = folder.find_last_of(u'\\');
  if (folder.find_first_of(u"*?", cut) != std::u16string::npos) {
    pattern = folder.substr(cut + 1);
    folder.resize(cut + 1);
  } else if (folder.back() != u'\\') {
    folder.push_back(u'\\');
  }
  auto listed = list_directory(s.c, s.datastore, folder, pattern);
  if (!listed.ok()) return fail("ls " + path, listed);
  for (const DirEntry& entry : listed.value) {
    if (!all && (entry.name == u"." || entry.name == u"..")) continue;
    std::printf("%s %14" PRIu64 " %s %s%s\n", attribute_text(entry.attributes).c_str(), entry.size,
                filetime_text(entry.last_write_time).c_str(), utf16_to_utf8(entry.name).c_str(),
                entry.is_directory() ? "/" : "");
  }
  // A full reply may mean more entries exist; the warning goes to standard error so standard
  // output holds only the listing.
  if (listed.value.size() == kMaxListEntries) {
    std::fprintf(stderr, "tarn: ls %s: only the first %" PRIu32 " entries fit one reply\n", path.c_str(),
                 kMaxListEntries);
  }
  return 0;
}

int make_folder(Session& s, const std::vector<std::string>& args) {
  auto result = create_directory(s.c, s.datastore, remote_path(args[0]));
  if (!result.ok()) return fail("mkdir " + args[0], result);
  return 0;
}

int remove_folder(Session& s, const std::vector<std::string>& args) {
  auto result = remove_directory(s.c, s.datastore, remote_path(args[0]));
  if (!result.ok()) return fail("rmdir " + args[0], result);
  return 0;
}

int remove_file(Session& s, const std::vector<std::string>& args) {
  // A second argument is allowed only as -n, which asks the server whether the delete would
  // succeed without deleting.
  const bool check_only = args.size() == 2;
  if (check_only && args[1] != "-n") return 2;
  auto result = delete_file(s.c, s.datastore, remote_path(args[0]), 0, check_only);
  if (!result.ok()) return fail("rm " + args[0], result);
  if (check_only) std::printf("%s could be deleted\n", args[0].c_str());
  return 0;
}

int free_space(Session& s, const std::vector<std::string>&) {
  auto result = volume_info(s.c, s.datastore);
  if (!result.ok()) return fail("df", result);
  const VolumeFigures& v = result.value;
  // The figures come in allocation units; unit_bytes gives the bytes of one unit.
  const uint64_t unit = v.unit_bytes();
  const uint64_t total = v.total_units * unit;
  // min keeps used from wrapping below zero when free_units exceeds total_units.
  const uint64_t used = (v.total_units - std::min(v.total_units, v.free_units)) * unit;
  const uint64_t available = v.available_units * unit;
  // Rounded up: 250 of 1000 gives (25000 + 999) / 1000 = 25, and 1 of 1000 shows 1%.
  const unsigned percent = total == 0 ? 0 : static_cast<unsigned>((used * 100 + total - 1) / total);
  std::printf("%-6s %8s %8s %8s %4s\n", "Mode", "Size", "Used", "Avail", "Use%");
  std::printf("%-6s %8s %8s %8s %3u%%%s\n", v.quota_mode ? "quota" : "disk", human_size(total).c_str(),
              human_size(used).c_str(), human_size(available).c_str(), percent, v.read_only ? " read-only" : "");
  return 0;
}

int send(Session& s, const std::vector<std::string>& args) {
  auto result = copy_to_inbox(s.c, s.datastore, remote_path(args[0]), utf8_to_utf16(args[1]));
  if (!result.ok()) return fail("send " + args[0] + " to " + args[1], result);
  return 0;
}

int link(Session& s, const std::vector<std::string>& args) {
  auto result = link_to_inbox(s.c, s.datastore, remote_path(args[0]), utf8_to_utf16(args[1]));
  if (!result.ok()) return fail("link " + args[0] + " to " + args[1], result);
  return 0;
}

// min_args and max_args count the arguments after the datastore name.
struct Command {
  size_t min_args;
  size_t max_args;
  std::function<int(Session&, const std::vector<std::string>&)> run;
};

const std::map<std::string, Command>& commands() {
  static const std::map<std::string, Command> table = {
      {"ls", {0, 2, list}},          {"mkdir", {1, 1, make_folder}}, {"rmdir", {1, 1, remove_folder}},
      {"rm", {1, 2, remove_file}},   {"df", {0, 0, free_space}},     {"send", {2, 2, send}},
      {"link", {2, 2, link}},
  };
  return table;
}

}  // namespace

// Divides by 1024 while the value is at least 1024, up to E; one decimal below 10, none otherwise.
// Example: 1536 gives 1.5K, 20480 gives 20K, 1023 gives 1023.
std::string human_size(uint64_t bytes) {
  static const char kUnits[] = "BKMGTPE";
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // sizeof kUnits - 1 counts the 7 letters without the terminating null, so unit stops at 6, the
  // letter E.
  while (value >= 1024 && unit + 1 < sizeof kUnits - 1) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%" PRIu64, bytes);
  } else if (value < 10) {
    std::snprintf(text, sizeof text, "%.1f%c", value, kUnits[unit]);
  } else {
    std::snprintf(text, sizeof text, "%.0f%c", value, kUnits[unit]);
  }
  return text;
}

// Checks only that the name is in the table; argument counts are checked in run_dir_command.
bool is_dir_command(const std::string& command) { return commands().contains(command); }

int run_dir_command(Client& connection, const std::string& command, const std::vector<std::string>& args) {
  // Callers check is_dir_command first; at() throws for any other name.
  const Command& cmd = commands().at(command);
  // The first argument names the datastore.
  if (args.size() < cmd.min_args + 1 || args.size() > cmd.max_args + 1) return 2;
  // Each command mounts its datastore first; a failed mount ends with status 1 before the command
  // runs.
  auto mounted = connection.mount(utf8_to_utf16(args[0]));
  if (!mounted.ok()) return fail("mount " + args[0], mounted);
  Session session{connection, mounted.value};
  const int status = cmd.run(session, {args.begin() + 1, args.end()});
  // A flush error, such as a closed pipe or a full disk, turns a success into status 1, so output
  // lost in the buffer is not reported as written.
  if (status == 0 && std::fflush(stdout) != 0) return fail(command, "cannot write standard output");
  return status;
}

}  // namespace tarnwell::client
