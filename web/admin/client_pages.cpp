// The clients of a datastore: HTML rows, the data list the datastore page refreshes, and the
// removal of a client row.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "control/control_client.h"
#include "store/rostery.h"
#include "web/admin/pages.h"
#include "web/admin/values.h"

namespace tarnwell::admin {

namespace {

using namespace tarnwell::control;

// The upper bound on steps in each walk over the server's client list.
constexpr int kMaxListed = 100000;

// One mounted client: its handle from the walk and the record the server returned for it.
struct ClientRow {
  int64_t handle;
  AddressRecord record;
};

// The clients that have mounted the datastore; the walk stops at the first failing call.
std::vector<ClientRow> mounted_clients(int64_t datastore) {
  std::vector<ClientRow> rows;
  int64_t handle = 0;
  for (int i = 0; i < kMaxListed; ++i) {
    int64_t next = 0;
    // The walk starts from handle 0, and each call returns the client after the one given; a next
    // of 0 ends the list.
    if (CtlNextClient(handle, &next) != 0 || next == 0) break;
    int32_t mounted = 0;
    if (CtlIsClientMounted(next, datastore, &mounted) != 0) break;
    // Clients not mounted on this datastore are passed over but still advance the walk.
    if (mounted != 0) {
      ClientRow row{next, {}};
      if (CtlGetClient(next, reinterpret_cast<uint8_t*>(&row.record), kAddressRecordSize) != 0) break;
      rows.push_back(row);
    }
    handle = next;
  }
  return rows;
}

// The texts of one row, in column order (before escaping).
struct RowTexts {
  std::string host, address, access, user, traffic, other, handle;
};

RowTexts row_texts(const ClientRow& row) {
  const AddressRecord& r = row.record;
  RowTexts t;
  // A record whose name_state is 0 shows N/A in place of a host name.
  t.host = r.name_state == 0 ? "N/A" : host_name(r);
  t.address = format_ipv4(r.address);
  // Levels 0 and 2 are the same values as kFullAccess and kReadOnly on the datastore pages; any
  // other value shows Invalid.
  t.access = r.level == 0 ? "Full Access" : r.level == 2 ? "Readonly" : "Invalid";
  t.user = record_text(r.user_name, kRosteryTextBytes);
  uint64_t other = 0;
  std::memcpy(&other, reinterpret_cast<const uint8_t*>(&r) + 24, sizeof other);
  // Both counters are shown in whole mebibytes, truncated: 3,500,000 >> 20 is 3.
  t.traffic = std::to_string(r.traffic >> 20);
  t.other = std::to_string(other >> 20);
  t.handle = std::to_string(row.handle);
  return t;
}

std::optional<int64_t> datastore_argument(const PageRequest& request) {
  auto id = request.query.get("id");
  // A missing id gives nullopt; parse_handle decides whether the text is a valid handle.
  if (!id) return std::nullopt;
  return parse_handle(*id);
}

}  // namespace

std::string client_rows_html(int64_t datastore) {
  std::string out;
  for (const ClientRow& row : mounted_clients(datastore)) {
    RowTexts t = row_texts(row);
    out += "<tr><td>" + html_escape(t.host) + "</td><td>" + t.address + "</td><td>" + t.access + "</td><td>" +
           html_escape(t.user) + "</td><td>" + t.traffic + "</td><td>" + t.other +
           "</td><td><a href=delclient.html?client=" + t.handle + ">Remove</a></td></tr>";
  }
  return out;
}

std::string page_clients_html(const PageRequest& request) {
  // The page writes its own status line and header; without a valid id the body is empty.
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\n";
  if (auto datastore = datastore_argument(request)) out += client_rows_html(*datastore);
  return out;
}

std::string page_clients_data(const PageRequest& request) {
  // Without a valid id the result is {"data": []}; rows are separated by a comma and CRLF.
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text; charset=utf-8\r\n\r\n{\"data\": [";
  if (auto datastore = datastore_argument(request)) {
    bool first = true;
    for (const ClientRow& row : mounted_clients(*datastore)) {
      RowTexts t = row_texts(row);
      if (!first) out += ",\r\n";
      first = false;
      // Host and user go through script_escape because they sit inside quoted strings; the other
      // columns are fixed or formatted text.
      out += "[\"" + script_escape(t.host) + "\",\"" + t.address + "\",\"" + t.access + "\",\"" +
             script_escape(t.user) + "\",\"" + t.traffic + "\",\"" + t.other +
             "\",\"<a href=delclient.html?client='" + t.handle + "'>Remove</a>\"]";
    }
  }
  out += "]}";
  return out;
}

std::string page_remove_client(const PageRequest& request) {
  auto handle = parse_handle(request.query.text("client"));
  // A bad client value reports failure without calling the server.
  bool ok = handle && CtlRemoveClient(*handle) == 0;
  return message_page("Tarnwell", "tarnwell.shtml",
                      ok ? "The client was removed successfully." : "The client was removed failed.");
}

}  // namespace tarnwell::admin
