// GET, POST and HEAD on files below the root: lookup, index files, validators, ranges, MIME types.
#include "web/engine/static_files.h"

#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <string>

namespace tarnwell::http {

namespace {

struct MimeRow {
  const char* extension;
  const char* type;
};

constexpr MimeRow kMimeTable[] = {
    {"html", "text/html"},
    {"htm", "text/html"},
    {"txt", "text/plain"},
    {"css", "text/css"},
    {"ico", "image/x-icon"},
    {"gif", "image/gif"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"torrent", "application/x-bittorrent"},
    {"wav", "audio/x-wav"},
    {"mp3", "audio/x-mp3"},
    {"mid", "audio/mid"},
    {"m3u", "audio/x-mpegurl"},
    {"ram", "audio/x-pn-realaudio"},
    {"ra", "audio/x-pn-realaudio"},
    {"doc", "application/msword"},
    {"exe", "application/octet-stream"},
    {"zip", "application/x-zip-compressed"},
    {"xls", "application/excel"},
    {"tgz", "application/x-tar-gz"},
    {"tar.gz", "application/x-tar-gz"},
    {"tar", "application/x-tar"},
    {"gz", "application/x-gunzip"},
    {"arj", "application/x-arj-compressed"},
    {"rar", "application/x-arj-compressed"},
    {"rtf", "application/rtf"},
    {"pdf", "application/pdf"},
    {"swf", "application/x-shockwave-flash"},
    {"mpg", "video/mpeg"},
    {"mpeg", "video/mpeg"},
    {"asf", "video/x-ms-asf"},
    {"avi", "video/x-msvideo"},
    {"bmp", "image/bmp"},
};

// Matches only a dot followed by the whole extension at the very end, without regard to case. For
// "a.PNG" and "png", dot = 5 - 3 - 1 = 1, name[1] is '.', and "PNG" equals "png". An empty
// extension never matches. A name that is only ".gz" still matches "gz".
bool ends_with_extension(std::string_view name, std::string_view extension) {
  if (extension.empty() || name.size() < extension.size() + 1) return false;
  size_t dot = name.size() - extension.size() - 1;
  return name[dot] == '.' && strncasecmp(name.data() + dot + 1, extension.data(), extension.size()) == 0;
}

// Streams a file (or a range of it) into the response buffer.
class FileSource final : public LocalSource {
 public:
  // Takes ownership of fd. It sends `remaining` bytes starting at byte `offset` of the file.
  FileSource(UniqueFd fd, uint64_t offset, uint64_t remaining)
      : fd_(std::move(fd)), offset_(offset), remaining_(remaining) {}

  // Each call fills as much free response space as it can. Consumed bytes at the head are first
  // moved out once less than half the buffer is free. pread reads at the source's own offset, so
  // the descriptor's file position is never used. EINTR leaves every counter unchanged, so the
  // next call retries the same read. End of file or an error before `remaining` reaches zero
  // closes the connection, because Content-Length has already been sent.
  void run(Connection& c) override {
    if (c.response.head > 0 && c.response.free_space() < kBufferSize / 2) c.response.compact();
    size_t room = c.response.free_space();
    if (room == 0) return;
    size_t want = static_cast<size_t>(std::min<uint64_t>(room, remaining_));
    ssize_t n = ::pread(fd_.get(), c.response.end(), want, static_cast<off_t>(offset_));
    if (n <= 0) {
      if (n < 0 && errno == EINTR) return;
      // The header promised more bytes than the file now holds: the client must see the cut.
      engine_log(*c.context, &c, 2, "read(%s): %s", c.path.c_str(), n < 0 ? std::strerror(errno) : "file shrank");
      c.close_after = true;
      c.remote_closed = true;
      return;
    }
    c.response.tail += static_cast<size_t>(n);
    offset_ += static_cast<uint64_t>(n);
    remaining_ -= static_cast<uint64_t>(n);
    if (remaining_ == 0) c.source_done = true;
  }

  // Ready when there is free space now, or space that compact() can free from the head.
  bool ready(const Connection& c) const override { return c.response.free_space() + c.response.head > 0; }

 private:
  UniqueFd fd_;
  // The file offset of the next byte to read.
  uint64_t offset_;
  // Bytes still owed to the client. Reaching zero marks the source done.
  uint64_t remaining_;
};

// "bytes=first-" or "bytes=first-last"; anything else is no range at all.
bool parse_range(std::string_view text, uint64_t& first, uint64_t& last, bool& has_last) {
  // Only one range, with a lowercase "bytes=" prefix. The suffix form "bytes=-500" fails the first
  // number and gets the whole file.
  if (text.substr(0, 6) != "bytes=") return false;
  text.remove_prefix(6);
  // Reads leading digits into value and returns false when there are none. The guard keeps value *
  // 10 + 9 within uint64_t, so an overlong number is no range rather than a wrapped one.
  auto number = [&text](uint64_t& value) {
    size_t i = 0;
    value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (value > (UINT64_MAX - 9) / 10) return false;
      value = value * 10 + static_cast<uint64_t>(text[i] - '0');
      ++i;
    }
    text.remove_prefix(i);
    return i > 0;
  };
  // "bytes=100-199" gives first = 100, has_last = true and last = 199. "bytes=100-" gives has_last
  // = false.
  if (!number(first) || text.empty() || text[0] != '-') return false;
  text.remove_prefix(1);
  has_last = !text.empty();
  if (has_last && !number(last)) return false;
  // Trailing text, such as a second range in "0-1,5-6", makes the whole header no range.
  return text.empty();
}

void send_file(HttpContext& context, Connection& c, UniqueFd fd, const struct stat& st, std::string_view mime) {
  uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t first = 0, last = 0, length = size;
  bool has_last = false;
  int status = 200;
  const char* reason = "OK";
  char extra[128] = "";
  if (c.headers.range.present() && parse_range(c.headers.range.view(), first, last, has_last)) {
    // Any range on an empty file lands here, since first >= 0 always holds.
    if (first >= size || (has_last && last < first)) {
      return send_error_format(c, 416, "Requested Range Not Satisfiable\r\nContent-Range: bytes */%" PRIu64, size);
    }
    // An end beyond the file is cut to the file rather than promising bytes that do not exist.
    if (!has_last || last >= size) last = size - 1;
    // For size 1000 and "bytes=900-", last becomes 999 and length 100, and the header reads
    // "Content-Range: bytes 900-999/1000".
    length = last - first + 1;
    status = 206;
    reason = "Partial Content";
    std::snprintf(extra, sizeof(extra), "Content-Range: bytes %" PRIu64 "-%" PRIu64 "/%" PRIu64 "\r\n", first, last,
                  size);
  }
  char modified[40];
  format_http_date(st.st_mtime, modified, sizeof(modified));
  c.response.clear();
  // The Etag is the mtime in hex, a dot, then the size in hex. It is the same value the 304 reply
  // in serve_get sends.
  response_printf(c,
                  "HTTP/1.1 %d %s\r\nDate: %s\r\nLast-Modified: %s\r\nEtag: \"%lx.%" PRIx64
                  "\"\r\nContent-Type: %.*s\r\nContent-Length: %" PRIu64 "\r\nAccept-Ranges: bytes\r\n%s\r\n",
                  status, reason, current_http_date(context), modified, static_cast<unsigned long>(st.st_mtime), size,
                  static_cast<int>(mime.size()), mime.data(), length, extra);
  c.status = status;
  c.response_has_length = true;
  // HEAD and empty bodies need no source. The header alone completes the reply.
  if (c.method == kHead || length == 0) {
    c.source_done = true;
    return;
  }
  c.source = std::make_unique<FileSource>(std::move(fd), first, length);
}

}  // namespace

// Each item of the list option is tried in turn; after the first match the rest are skipped.
bool has_extension(std::string_view name, const char* extensions) {
  bool found = false;
  for_each_item(extensions, [&](std::string_view ext) { found = found || ends_with_extension(name, ext); });
  return found;
}

// Items of the option have the form "ext=type". Items without '=' are skipped, and the first match
// wins over the built-in table. In that table the first match also wins: "x.tar.gz" reaches
// "tar.gz" before "gz", because "tgz" needs the dot just before "tgz".
std::string_view mime_type(const HttpContext& context, std::string_view name) {
  std::string_view found;
  for_each_item(context.option(kMimeTypes), [&](std::string_view item) {
    size_t eq = item.find('=');
    if (found.empty() && eq != std::string_view::npos && ends_with_extension(name, item.substr(0, eq))) {
      found = item.substr(eq + 1);
    }
  });
  if (!found.empty()) return found;
  for (const MimeRow& row : kMimeTable) {
    if (ends_with_extension(name, row.extension)) return row.type;
  }
  return "text/plain";
}

void append_html_escaped(std::string& out, std::string_view text) {
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += ch;
    }
  }
}

// A space becomes "%20" and the byte 0xC3 becomes "%C3". The unsigned cast keeps high bytes from
// indexing kHex with a negative value.
void append_url_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    auto u = static_cast<unsigned char>(ch);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' || u == '.' ||
        u == '_' || u == '~' || u == '/') {
      out += ch;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
}

void serve_get(HttpContext& context, Connection& c) {
  struct stat st{};
  if (::stat(c.path.c_str(), &st) != 0) {
    // /script.cgi/more: the longest existing prefix that is a file takes the rest as PATH_INFO.
    bool found = false;
    // Only slashes after c.path_base are tried, from the end back. The first prefix that exists
    // ends the search, and if it is a directory the result is 404. For "/run.cgi/a/b", the prefix
    // ending at "/a" fails; then "/run.cgi" is a file, so path_info becomes "a/b".
    for (size_t pos = c.path.size(); pos-- > c.path_base + 1;) {
      if (c.path[pos] != '/') continue;
      std::string prefix = c.path.substr(0, pos);
      if (::stat(prefix.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
          c.path_info = c.path.substr(pos + 1);
          c.path.resize(pos);
          found = true;
        }
        break;
      }
    }
    if (!found) return send_error(c, 404, "Not Found");
  }

  // The type comes from the request URI, or from the index file's name when one is served, not
  // from c.path.
  std::string mime_name = c.uri;
  if (S_ISDIR(st.st_mode)) {
    // "/my docs" is answered with "Location: /my%20docs/".
    if (c.uri.back() != '/') {
      std::string location;
      append_url_encoded(location, c.uri);
      return send_error_format(c, 301, "Moved Permanently\r\nLocation: %s/", location.c_str());
    }
    bool found = false;
    // Index names are tried in list order, and the first that exists and is not a directory is
    // used. st is replaced, so the later checks see the index file.
    for_each_item(context.option(kIndexFiles), [&](std::string_view name) {
      if (found) return;
      std::string candidate = c.path;
      if (candidate.back() != '/') candidate += '/';
      candidate.append(name);
      struct stat index{};
      if (::stat(candidate.c_str(), &index) == 0 && !S_ISDIR(index.st_mode)) {
        c.path = std::move(candidate);
        st = index;
        mime_name.assign(name);
        found = true;
      }
    });
    if (!found) {
      const char* dir_list = context.option(kDirList);
      // A listing needs an option that starts with '1'. An option that is not set is refused.
      if (!dir_list || dir_list[0] != '1') return send_error(c, 403, "Directory Listing Denied");
      return start_listing(context, c);
    }
  }

  // CGI and SSI are checked before If-Modified-Since, so they never get a 304. HEAD on a CGI path
  // gets 501.
  if (has_extension(c.path, context.option(kCgiExt))) {
    if (c.method != kGet && c.method != kPost) return send_error(c, 501, "Bad method ");
    return start_cgi(context, c);
  }
  if (has_extension(c.path, context.option(kSsiExt))) {
    UniqueFd fd(::open(c.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return send_error(c, 500, "SSI open error");
    return start_ssi(context, c, fd.release());
  }
  // A date at or after the file's mtime gets a 304 with no body.
  if (c.headers.modified_since && *c.headers.modified_since >= st.st_mtime) {
    char modified[40];
    format_http_date(st.st_mtime, modified, sizeof(modified));
    c.response.clear();
    response_printf(c, "HTTP/1.1 304 Not Modified\r\nDate: %s\r\nLast-Modified: %s\r\nEtag: \"%lx.%" PRIx64 "\"\r\n\r\n",
                    current_http_date(context), modified, static_cast<unsigned long>(st.st_mtime),
                    static_cast<uint64_t>(st.st_size));
    c.status = 304;
    c.response_has_length = true;
    c.source_done = true;
    return;
  }
  // O_NONBLOCK: a FIFO placed below the root must not stall the engine in open().
  UniqueFd fd(::open(c.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return send_error(c, 500, "Internal Error");
  // fstat on the open descriptor makes the type and size describe the file actually opened, not
  // what stat saw earlier.
  if (::fstat(fd.get(), &st) != 0) return send_error(c, 500, "Internal Error");
  // FIFOs, devices and sockets are refused here.
  if (!S_ISREG(st.st_mode)) return send_error(c, 403, "Forbidden");
  send_file(context, c, std::move(fd), st, mime_type(context, mime_name));
}

}  // namespace tarnwell::http
