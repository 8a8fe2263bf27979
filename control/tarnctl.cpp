// tarnctl: the administrator's command line over the control interface of a running tarnwelld:
// datastores, group links, connected clients and IP filter rules, as tables or JSON.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "control/control_client.h"
#include "platform/home.h"
#include "platform/text.h"
#include "store/rostery.h"

namespace {

using namespace tarnwell;
using control::ControlClient;

// Printed for --help and -h, and after every usage error.
constexpr char kUsage[] =
    "Usage: tarnctl [--json] <command>\n"
    "Commands:\n"
    "  datastore list\n"
    "  datastore show <datastore>\n"
    "  datastore add --name NAME --path FOLDER [--dedicated] [--read-only] [--check-users]\n"
    "                [--check-filters] [--disabled]\n"
    "  datastore edit <datastore> [--name NAME] [--path FOLDER] [--dedicated=on|off]\n"
    "                [--read-only=on|off] [--check-users=on|off] [--check-filters=on|off]\n"
    "  datastore enable|disable|delete <datastore>\n"
    "  datastore link <datastore> <group> [--level full|read-only]\n"
    "  client list\n"
    "  client remove <client>\n"
    "  filter list [--datastore <datastore>]\n"
    "  filter add <ipv4> [--datastore <datastore>] [--level full|read-only] [--host NAME]\n"
    "  filter edit <filter> [--datastore <datastore>] [--address ipv4] [--level full|read-only]\n"
    "  filter delete <filter> [--datastore <datastore>]\n"
    "A <datastore> is its handle or its name; <client> and <filter> are handles from a listing.\n"
    "Without --datastore, filter commands work on the server-wide rules.\n"
    "The file server is reached at TARNWELL_CONTROL_SOCKET, else <home>/run/tarnwellsvc.\n";

// Options that take a value; any other --option is a switch ("on" unless given as --x=off).
const char* const kValued[] = {"--name", "--path", "--datastore", "--level", "--host",
                               "--address"};
// --json is a switch like the others, so --json=off is accepted and keeps table output.
const char* const kSwitches[] = {"--dedicated", "--read-only", "--check-users", "--check-filters",
                                 "--disabled", "--json"};

// words holds positional arguments in order; options maps each option to its value, and a repeated
// option keeps its last value.
struct Arguments {
  std::vector<std::string> words;
  std::map<std::string, std::string> options;
  bool has(const std::string& name) const { return options.count(name) != 0; }
  std::string get(const std::string& name) const {
    auto it = options.find(name);
    return it == options.end() ? std::string() : it->second;
  }
};

struct UsageError {
  std::string message;
};
struct Failure {
  std::string message;
};

// Example: "--level read-only" takes the next argument as its value, "--dedicated=off" stores
// "off", and a bare "--dedicated" stores "on". A valued option's next argument is taken as it
// stands, even if it starts with "--".
Arguments parse(int argc, char** argv) {
  Arguments args;
  for (int i = 1; i < argc; ++i) {
    std::string token = argv[i];
    // Anything not starting with "--" is a word, including "-x" forms; -h is handled in main
    // before parsing.
    if (token.rfind("--", 0) != 0) {
      args.words.push_back(token);
      continue;
    }
    std::string name = token, value;
    bool has_value = false;
    if (auto eq = token.find('='); eq != std::string::npos) {
      name = token.substr(0, eq);
      value = token.substr(eq + 1);
      has_value = true;
    }
    bool valued = std::find(std::begin(kValued), std::end(kValued), name) != std::end(kValued);
    bool is_switch =
        std::find(std::begin(kSwitches), std::end(kSwitches), name) != std::end(kSwitches);
    // An option listed in neither table is rejected even when it carries =value.
    if (!valued && !is_switch) throw UsageError{"unknown option " + name};
    if (valued && !has_value) {
      if (i + 1 >= argc) throw UsageError{name + " needs a value"};
      value = argv[++i];
    }
    // A switch given with =value keeps it unchecked here; switch_value validates it when it is
    // used.
    if (is_switch && !has_value) value = "on";
    args.options[name] = value;
  }
  return args;
}

// An absent option yields an empty string and so throws; callers check has() first.
bool switch_value(const Arguments& args, const std::string& name) {
  std::string v = args.get(name);
  if (v == "on" || v == "yes" || v == "1" || v == "true") return true;
  if (v == "off" || v == "no" || v == "0" || v == "false") return false;
  throw UsageError{name + " takes on or off"};
}

std::string describe(int32_t result) {
  if (result == control::kCtlServerUnavailable)
    return "the file server is not reachable at " + platform::control_socket_path().string();
  if (result == control::kCtlCallFailed) return "the file server refused the call";
  // -1 from the server is read as a missing element; other unknown codes are shown as numbers.
  if (result == -1) return "no such element (it may have been removed meanwhile)";
  return "result " + std::to_string(result);
}

// Any non-zero result becomes a Failure, which main prints and exits with 1.
void check(int32_t result, const std::string& what) {
  if (result != 0) throw Failure{what + " failed: " + describe(result)};
}

// Stops at the first NUL or at units, whichever comes first. Text that does not convert is shown
// as "?".
std::string utf8(const char16_t* text, size_t units) {
  size_t length = 0;
  while (length < units && text[length] != 0) ++length;
  std::string out;
  if (!platform::utf16_to_utf8({text, length}, &out)) return "?";
  return out;
}

// The converted text must be shorter than units so that at least one terminator remains; with 256
// units that is at most 255 UTF-16 code units. The whole field is zeroed first, so no old
// characters survive past the new end.
void set_utf16(char16_t* field, size_t units, const std::string& text, const char* what) {
  std::u16string converted;
  if (!platform::utf8_to_utf16(text, &converted)) throw UsageError{std::string(what) + " is not UTF-8"};
  if (converted.size() >= units) throw UsageError{std::string(what) + " is too long"};
  std::fill(field, field + units, u'\0');
  std::copy(converted.begin(), converted.end(), field);
}

// The value is already in network order and goes straight into in_addr.
std::string ipv4(uint32_t network_order) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr address{network_order};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// Only what inet_pton accepts for AF_INET passes, i.e. dotted-quad text; the result stays in
// network order.
uint32_t parse_ipv4(const std::string& text) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) throw UsageError{"not an IPv4 address: " + text};
  return address.s_addr;
}

// Levels without a name, such as ones another tool has set, are shown as their number.
std::string level_name(int level) {
  switch (level) {
    case 0: return "full";
    case 2: return "read-only";
    case 3: return "none";
    default: return std::to_string(level);
  }
}

// Only 0 and 2 can be set; 3 can be listed but not given.
uint8_t parse_level(const std::string& text) {
  if (text == "full" || text == "0") return 0;
  if (text == "read-only" || text == "readonly" || text == "2") return 2;
  throw UsageError{"--level takes full or read-only"};
}

// Digits only, so a sign or a blank is refused; a number too big for int64_t, such as
// "99999999999999999999", makes stoll throw, which is also reported as a usage error.
int64_t parse_handle(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    throw UsageError{"not a handle: " + text};
  try {
    return std::stoll(text);
  } catch (...) {
    throw UsageError{"not a handle: " + text};
  }
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// A result set printed as an aligned table or as a JSON array of objects.
class Table {
 public:
  // number marks text that is already a JSON literal, to be written without quotes.
  struct Cell {
    std::string text;
    bool number = false;
  };
  explicit Table(std::vector<std::string> columns) : columns_(std::move(columns)) {}
  void add(std::vector<Cell> row) { rows_.push_back(std::move(row)); }

  // In JSON each row becomes an object keyed by the column names in column order. Example: two
  // columns, one row → "[\n  {\"handle\": 3, \"name\": \"a\"}\n]\n". No rows → "[]\n".
  void print(bool json) const {
    if (json) {
      std::string out = "[";
      for (size_t r = 0; r < rows_.size(); ++r) {
        out += r == 0 ? "\n  {" : ",\n  {";
        for (size_t c = 0; c < columns_.size(); ++c) {
          if (c != 0) out += ", ";
          out += json_string(columns_[c]) + ": ";
          out += rows_[r][c].number ? rows_[r][c].text : json_string(rows_[r][c].text);
        }
        out += "}";
      }
      out += rows_.empty() ? "]\n" : "\n]\n";
      std::fputs(out.c_str(), stdout);
      return;
    }
    // Each column is as wide as its header or its widest cell, whichever is longer.
    std::vector<size_t> widths;
    for (const auto& c : columns_) widths.push_back(c.size());
    for (const auto& row : rows_)
      for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].text.size());
    auto line = [&](const std::vector<std::string>& cells) {
      std::string out;
      for (size_t c = 0; c < cells.size(); ++c) {
        out += cells[c];
        // Two spaces of gap after each column but the last, so lines carry no trailing blanks.
        // Example: widths 6 and 4, cell "id" → "id" plus 6 spaces.
        if (c + 1 < cells.size()) out += std::string(widths[c] - cells[c].size() + 2, ' ');
      }
      std::puts(out.c_str());
    };
    std::vector<std::string> header;
    for (const auto& c : columns_) {
      std::string upper = c;
      // toupper takes an unsigned char, so bytes above 0x7f are passed safely as non-negative
      // values.
      for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      header.push_back(upper);
    }
    line(header);
    for (const auto& row : rows_) {
      std::vector<std::string> cells;
      for (const auto& cell : row) cells.push_back(cell.text);
      line(cells);
    }
  }

 private:
  std::vector<std::string> columns_;
  std::vector<std::vector<Cell>> rows_;
};

// num, unum and boolean make unquoted JSON cells; text makes a quoted one.
Table::Cell num(int64_t v) { return {std::to_string(v), true}; }
Table::Cell unum(uint64_t v) { return {std::to_string(v), true}; }
Table::Cell boolean(bool v) { return {v ? "true" : "false", true}; }
Table::Cell text(std::string v) { return {std::move(v), false}; }

class Tool {
 public:
  Tool(ControlClient& client, const Arguments& args) : client_(client), args_(args) {}

  // Plural nouns are accepted and the verb defaults to list, so "tarnctl filters" runs "filter
  // list".
  int run() {
    const auto& w = args_.words;
    if (w.empty()) throw UsageError{"no command"};
    std::string noun = w[0];
    if (noun == "datastores") noun = "datastore";
    if (noun == "clients") noun = "client";
    if (noun == "filters") noun = "filter";
    std::string verb = w.size() > 1 ? w[1] : "list";
    if (noun == "datastore") return datastore(verb);
    if (noun == "client") return client(verb);
    if (noun == "filter") return filter(verb);
    throw UsageError{"unknown command " + w[0]};
  }

 private:
  bool json() const { return args_.has("--json"); }

  // Throws a usage error naming what is missing when there is no word at position i.
  const std::string& word(size_t i, const char* what) const {
    if (args_.words.size() <= i) throw UsageError{std::string("missing ") + what};
    return args_.words[i];
  }

  // count is the number of words the command allows; the first extra word is named in the error.
  void expect_words(size_t count) const {
    if (args_.words.size() > count) throw UsageError{"unexpected " + args_.words[count]};
  }

  // Walks an enumeration as the web pages do: from 0 until next is 0.
  std::vector<int64_t> walk(const std::function<int32_t(int64_t, int64_t*)>& next,
                            const char* what) {
    // Starts from handle 0 and asks for the one after each handle in turn until 0 comes back. A -1
    // on the first call is still reported as a failure, since no element was listed yet.
    std::vector<int64_t> handles;
    int64_t handle = 0;
    for (;;) {
      int64_t following = 0;
      int32_t result = next(handle, &following);
      // A listed element removed during the walk ends it, as it would on the web pages.
      if (result == -1 && handle != 0) break;
      check(result, std::string("listing ") + what);
      if (following == 0) break;
      handles.push_back(following);
      handle = following;
    }
    return handles;
  }

  std::vector<int64_t> datastore_handles() {
    return walk([&](int64_t h, int64_t* n) { return client_.CtlNextDatastore(h, n); },
                "datastores");
  }

  // The record travels as raw bytes with its size; any failure throws through check.
  DatastoreRecord get_datastore(int64_t handle) {
    DatastoreRecord record{};
    check(client_.CtlGetDatastore(handle, reinterpret_cast<uint8_t*>(&record), sizeof record),
          "reading datastore " + std::to_string(handle));
    return record;
  }

  // A handle, or the name of a listed datastore (case-insensitive).
  int64_t resolve_datastore(const std::string& reference) {
    // An all-digit reference is always taken as a handle, so a datastore named only with digits
    // cannot be found by name.
    if (!reference.empty() && reference.find_first_not_of("0123456789") == std::string::npos)
      return parse_handle(reference);
    std::u16string wanted;
    if (!platform::utf8_to_utf16(reference, &wanted)) throw UsageError{"name is not UTF-8"};
    for (int64_t handle : datastore_handles()) {
      DatastoreRecord record{};
      // A datastore that cannot be read is skipped rather than ending the search.
      if (client_.CtlGetDatastore(handle, reinterpret_cast<uint8_t*>(&record), sizeof record) != 0)
        continue;
      size_t length = 0;
      while (length < 256 && record.name[length] != 0) ++length;
      if (platform::iequals(std::u16string_view(record.name, length), wanted)) return handle;
    }
    throw Failure{"no datastore named " + reference};
  }

  // Cell order must match datastore_table: bit 1 of options gives read_only, bits 1 and 2 of
  // check_flags give check_users and check_filters.
  std::vector<Table::Cell> datastore_row(int64_t handle, const DatastoreRecord& r) {
    return {num(handle),
            num(r.id),
            text(utf8(r.name, 256)),
            text(utf8(r.path, 256)),
            boolean(r.enabled != 0),
            boolean(r.dedicated != 0),
            boolean((r.options & 1) != 0),
            boolean((r.check_flags & 1) != 0),
            boolean((r.check_flags & 2) != 0)};
  }

  Table datastore_table() {
    return Table({"handle", "id", "name", "path", "enabled", "dedicated", "read_only",
                  "check_users", "check_filters"});
  }

  // Only options given on the command line change the record. Each switch sets or clears its own
  // bit and leaves the other bits of the field as they were.
  void apply_datastore_options(DatastoreRecord* r) {
    if (args_.has("--name")) set_utf16(r->name, 256, args_.get("--name"), "--name");
    if (args_.has("--path")) set_utf16(r->path, 256, args_.get("--path"), "--path");
    if (args_.has("--dedicated")) r->dedicated = switch_value(args_, "--dedicated") ? 1 : 0;
    auto bit = [&](const char* name, int32_t* field, int32_t mask) {
      if (!args_.has(name)) return;
      *field = switch_value(args_, name) ? (*field | mask) : (*field & ~mask);
    };
    bit("--read-only", &r->options, 1);
    bit("--check-users", &r->check_flags, 1);
    bit("--check-filters", &r->check_flags, 2);
  }

  int datastore(const std::string& verb) {
    if (verb == "list") {
      // "datastore list" takes no further words.
      expect_words(2);
      Table table = datastore_table();
      for (int64_t handle : datastore_handles()) {
        DatastoreRecord record{};
        // Deleted between the listing and the read: left out.
        if (client_.CtlGetDatastore(handle, reinterpret_cast<uint8_t*>(&record), sizeof record) == 0)
          table.add(datastore_row(handle, record));
      }
      table.print(json());
      return 0;
    }
    if (verb == "show") {
      expect_words(3);
      int64_t handle = resolve_datastore(word(2, "datastore"));
      Table table = datastore_table();
      table.add(datastore_row(handle, get_datastore(handle)));
      table.print(json());
      return 0;
    }
    if (verb == "add") {
      expect_words(2);
      if (!args_.has("--name") || !args_.has("--path"))
        throw UsageError{"datastore add needs --name and --path"};
      DatastoreRecord record{};
      record.id = -1;
      // Enabled unless --disabled is given as on; "--disabled=off" leaves it enabled.
      record.enabled = args_.has("--disabled") && switch_value(args_, "--disabled") ? 0 : 1;
      apply_datastore_options(&record);
      int64_t handle = 0;
      check(client_.CtlAddDatastore(&handle, reinterpret_cast<uint8_t*>(&record), sizeof record),
            "adding the datastore");
      Table table = datastore_table();
      // Read back after the add so the table shows what the server stored under the new handle.
      table.add(datastore_row(handle, get_datastore(handle)));
      table.print(json());
      return 0;
    }
    if (verb == "edit") {
      expect_words(3);
      int64_t handle = resolve_datastore(word(2, "datastore"));
      // Read, change, write: fields not named on the command line keep their stored values.
      DatastoreRecord record = get_datastore(handle);
      apply_datastore_options(&record);
      check(client_.CtlSetDatastore(handle, reinterpret_cast<uint8_t*>(&record), sizeof record),
            "changing the datastore");
      Table table = datastore_table();
      table.add(datastore_row(handle, get_datastore(handle)));
      table.print(json());
      return 0;
    }
    if (verb == "enable" || verb == "disable") {
      expect_words(3);
      int64_t handle = resolve_datastore(word(2, "datastore"));
      check(client_.CtlEnableDatastore(handle, verb == "enable" ? 1 : 0), verb + " datastore");
      return 0;
    }
    if (verb == "delete") {
      expect_words(3);
      int64_t handle = resolve_datastore(word(2, "datastore"));
      check(client_.CtlDeleteDatastore(handle), "deleting the datastore");
      return 0;
    }
    if (verb == "link") {
      expect_words(4);
      int64_t handle = resolve_datastore(word(2, "datastore"));
      const std::string& group = word(3, "group");
      // Without --level the link is made at level 0, full.
      uint8_t level = args_.has("--level") ? parse_level(args_.get("--level")) : 0;
      check(client_.CtlLinkDatastoreGroup(handle, 0, level, group.c_str()),
            "linking group " + group);
      return 0;
    }
    throw UsageError{"unknown datastore command " + verb};
  }

  int client(const std::string& verb) {
    if (verb == "list") {
      expect_words(2);
      Table table({"handle", "address", "host_name", "user", "traffic"});
      for (int64_t handle :
           walk([&](int64_t h, int64_t* n) { return client_.CtlNextClient(h, n); }, "clients")) {
        AddressRecord r{};
        // A client that disconnected between the walk and the read is left out.
        if (client_.CtlGetClient(handle, reinterpret_cast<uint8_t*>(&r), sizeof r) != 0) continue;
        // host_name need not be terminated, so its length is bounded by the array size.
        std::string host(r.host_name, strnlen(r.host_name, sizeof r.host_name));
        table.add({num(handle), text(ipv4(r.address)), text(host), text(utf8(r.user_name, 256)),
                   unum(r.traffic)});
      }
      table.print(json());
      return 0;
    }
    if (verb == "remove") {
      expect_words(3);
      check(client_.CtlRemoveClient(parse_handle(word(2, "client"))), "removing the client");
      return 0;
    }
    throw UsageError{"unknown client command " + verb};
  }

  // 0 selects the server-wide rules. It is resolved before the verb is checked, so a bad
  // --datastore fails even for an unknown verb.
  int64_t filter_owner() {
    return args_.has("--datastore") ? resolve_datastore(args_.get("--datastore")) : 0;
  }

  int filter(const std::string& verb) {
    int64_t owner = filter_owner();
    if (verb == "list") {
      expect_words(2);
      Table table({"handle", "id", "address", "host_name", "level"});
      for (int64_t handle : walk(
               [&](int64_t h, int64_t* n) { return client_.CtlNextFilter(owner, h, n); },
               "filter rules")) {
        AddressRecord r{};
        if (client_.CtlGetFilter(owner, handle, reinterpret_cast<uint8_t*>(&r), sizeof r) != 0)
          continue;
        std::string host(r.host_name, strnlen(r.host_name, sizeof r.host_name));
        table.add({num(handle), num(r.id), text(ipv4(r.address)), text(host),
                   text(level_name(r.level))});
      }
      table.print(json());
      return 0;
    }
    if (verb == "add") {
      expect_words(3);
      AddressRecord r{};
      r.id = -1;
      r.address = parse_ipv4(word(2, "address"));
      r.level = args_.has("--level") ? parse_level(args_.get("--level")) : 0;
      if (args_.has("--host")) {
        std::string host = args_.get("--host");
        // One byte is kept back so the copied name stays terminated in the zeroed field.
        if (host.size() >= sizeof r.host_name) throw UsageError{"--host is too long"};
        std::memcpy(r.host_name, host.data(), host.size());
        r.name_state = 1;
      }
      check(client_.CtlAddFilter(owner, reinterpret_cast<uint8_t*>(&r), sizeof r),
            "adding the filter rule");
      return 0;
    }
    if (verb == "edit") {
      expect_words(3);
      int64_t handle = parse_handle(word(2, "filter"));
      AddressRecord r{};
      check(client_.CtlGetFilter(owner, handle, reinterpret_cast<uint8_t*>(&r), sizeof r),
            "reading the filter rule");
      if (args_.has("--address")) {
        r.address = parse_ipv4(args_.get("--address"));
        r.name_state = 0;  // the old host name no longer fits the address
        std::memset(r.host_name, 0, sizeof r.host_name);
      }
      if (args_.has("--level")) r.level = parse_level(args_.get("--level"));
      // Read, change, write as for datastores: a level-only edit keeps the address and host name.
      check(client_.CtlSetFilter(owner, handle, reinterpret_cast<uint8_t*>(&r), sizeof r),
            "changing the filter rule");
      return 0;
    }
    if (verb == "delete") {
      expect_words(3);
      check(client_.CtlDeleteFilter(owner, parse_handle(word(2, "filter"))),
            "deleting the filter rule");
      return 0;
    }
    throw UsageError{"unknown filter command " + verb};
  }

  ControlClient& client_;
  const Arguments& args_;
};

}  // namespace

// --help and -h are looked for before parsing, so they work even beside arguments that would not
// parse. Exit codes: 0 success, 2 usage error, 1 any other failure.
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  try {
    Arguments args = parse(argc, argv);
    ControlClient client(control::ControlBinding::process());
    return Tool(client, args).run();
  } catch (const UsageError& e) {
    std::fprintf(stderr, "tarnctl: %s\n\n%s", e.message.c_str(), kUsage);
    return 2;
  } catch (const Failure& e) {
    std::fprintf(stderr, "tarnctl: %s\n", e.message.c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarnctl: %s\n", e.what());
    return 1;
  }
}
