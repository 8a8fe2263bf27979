// Generated directory listings: one HTML table row per entry, written as response space allows.
#include <dirent.h>
#include <fcntl.h>

#include <cinttypes>
#include <cstring>
#include <string>

#include "web/engine/static_files.h"

namespace tarnwell::http {

namespace {

struct DirCloser {
  void operator()(DIR* d) const {
    if (d) ::closedir(d);
  }
};

// Streams the listing into the response: run() formats one entry at a time into row_ and copies
// only whole rows, so a row that does not fit stays in row_ for a later call.
class DirectorySource final : public LocalSource {
 public:
  DirectorySource(DIR* dir, std::string href_prefix) : dir_(dir), href_prefix_(std::move(href_prefix)) {}

  void run(Connection& c) override {
    if (c.response.head > 0) c.response.compact();
    while (true) {
      if (row_.empty() && !next_row()) {
        c.source_done = true;
        return;
      }
      // At least kListingRowReserve bytes must be free even for a short row, the same threshold
      // that ready() tests.
      size_t need = row_.size() > kListingRowReserve ? row_.size() : kListingRowReserve;
      if (c.response.free_space() < need) return;  // the row waits for a later round
      std::memcpy(c.response.end(), row_.data(), row_.size());
      c.response.tail += row_.size();
      row_.clear();
    }
  }

  bool ready(const Connection& c) const override {
    // The head bytes count as free because run() compacts them away before it checks space.
    return c.response.free_space() + c.response.head >= kListingRowReserve;
  }

 private:
  // Formats the next entry's row into row_; false at the end of the directory.
  bool next_row() {
    while (dirent* entry = ::readdir(dir_.get())) {
      std::string_view name = entry->d_name;
      // Skips "." and any entry named exactly "password"; ".." stays listed.
      if (name == "." || name == "password") continue;
      struct stat st{};
      // A symlink whose target cannot be stat'ed falls back to the link's own information; an
      // entry that fails both is left out.
      if (::fstatat(::dirfd(dir_.get()), entry->d_name, &st, 0) != 0 &&
          ::fstatat(::dirfd(dir_.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;
      }
      bool is_dir = S_ISDIR(st.st_mode);
      char size[32];
      uint64_t bytes = static_cast<uint64_t>(st.st_size);
      if (is_dir) {
        std::snprintf(size, sizeof(size), "&lt;DIR&gt;");
      } else if (bytes < 1024) {
        std::snprintf(size, sizeof(size), "%" PRIu64, bytes);
      } else if (bytes < 1048576) {
        // Between 1 KiB and 1 MiB the size is whole kilobytes plus one: 1500 bytes shows as 2k,
        // and 2048 bytes as 3k.
        std::snprintf(size, sizeof(size), "%" PRIu64 "k", bytes / 1024 + 1);
      } else {
        // From 1 MiB up, one decimal place: 1572864 bytes prints 1.5M.
        std::snprintf(size, sizeof(size), "%.1fM", static_cast<double>(bytes) / 1048576.0);
      }
      struct tm tm{};
      gmtime_r(&st.st_mtime, &tm);
      static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
      char date[40];
      std::snprintf(date, sizeof(date), "%02d-%s-%d %02d:%02d", tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900,
                    tm.tm_hour, tm.tm_min);
      row_ = "<tr><td><a href=\"";
      row_ += href_prefix_;
      // The href gets the URL-encoded name after the prefix, which is already escaped, while the
      // link text gets the HTML-escaped name.
      append_url_encoded(row_, name);
      row_ += "\">";
      append_html_escaped(row_, name);
      if (is_dir) row_ += '/';
      row_ += "</a></td><td>&nbsp;";
      row_ += date;
      row_ += "</td><td>&nbsp;&nbsp;";
      row_ += size;
      row_ += "</td></tr>\n";
      return true;
    }
    return false;
  }

  std::unique_ptr<DIR, DirCloser> dir_;
  std::string href_prefix_;  // the URI, URL-encoded and HTML-escaped for the attribute
  std::string row_;          // formatted, not yet written
};

}  // namespace

void start_listing(HttpContext& context, Connection& c) {
  (void)context;
  std::unique_ptr<DIR, DirCloser> dir(::opendir(c.path.c_str()));
  if (!dir) return send_error(c, 500, "Cannot open directory");
  std::string title;
  append_html_escaped(title, c.uri);
  std::string encoded;
  append_url_encoded(encoded, c.uri);
  // The URI is URL-encoded first and then HTML-escaped, so it can sit inside the quoted href
  // attribute.
  std::string href;
  append_html_escaped(href, encoded);
  c.response.clear();
  // No Content-Length is sent, so response_has_length stays false and should_close ends the
  // connection after the listing.
  response_printf(c,
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
                  "<html><head><title>Index of %s</title><style>th {text-align: left;}</style></head><body>"
                  "<h1>Index of %s</h1><pre><table cellpadding=\"0\"><tr><th>Name</th><th>Modified</th>"
                  "<th>Size</th></tr><tr><td colspan=\"3\"><hr></td></tr>",
                  title.c_str(), title.c_str());
  c.status = 200;
  if (c.method == kHead) {
    // The header alone: cut the response at its empty line.
    std::string_view text(c.response.begin(), c.response.waiting());
    // The first empty line's offset plus its four bytes is where the body begins; everything from
    // there on is dropped.
    c.response.tail = c.response.head + text.find("\r\n\r\n") + 4;
    c.source_done = true;
    return;
  }
  // Ownership of the stream moves into the source; on the HEAD path the local unique_ptr closes it
  // on return instead.
  c.source = std::make_unique<DirectorySource>(dir.release(), std::move(href));
}

}  // namespace tarnwell::http
