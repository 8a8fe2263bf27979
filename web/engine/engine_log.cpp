// The engine's error log and access log, and the date texts of its replies.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "web/engine/context.h"

namespace tarnwell::http {

namespace {

// Indexed by tm_wday (0 is Sunday) and tm_mon (0 is January) as gmtime_r fills them.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Every message goes to stderr first; a line for the error log is written only when one is open,
// and it carries the time, the client and the request line.
void vlog(HttpContext& context, const Connection* c, const char* format, va_list args) {
  // vsnprintf cuts longer messages to 2047 characters.
  char message[2048];
  std::vsnprintf(message, sizeof(message), format, args);
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  if (!context.error_log) return;
  struct tm tm{};
  // The time is read here, not taken from context.now, so a line logged later in a round shows the
  // current second.
  time_t now = ::time(nullptr);
  gmtime_r(&now, &tm);
  // "%a %b %d %H:%M:%S %Y", spelled in English whatever the locale.
  char when[64];
  std::snprintf(when, sizeof(when), "%s %s %02d %02d:%02d:%02d %d", kDays[tm.tm_wday], kMonths[tm.tm_mon],
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
  // Without a connection, or before any request line was read, the log shows "-".
  const char* line = c && !c->request_line.empty() ? c->request_line.c_str() : "-";
  std::fprintf(context.error_log.get(), "[%s] [error] [client %s] \"%s\" %s\n", when, c ? c->peer_text : "-",
               line, message);
  std::fflush(context.error_log.get());
}

}  // namespace

void engine_log(HttpContext& context, const Connection* c, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlog(context, c, format, args);
  va_end(args);
  // Level 1 makes the call fatal: the process exits with status 1 once the message is written.
  if (level == 1) std::exit(1);
}

void fatal(HttpContext& context, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlog(context, nullptr, format, args);
  va_end(args);
  std::exit(1);
}

// Produces the fixed-width date form of HTTP headers, with weekday and month in English, always in
// GMT.
void format_http_date(time_t t, char* out, size_t size) {
  struct tm tm{};
  gmtime_r(&t, &tm);
  std::snprintf(out, size, "%s, %02d %s %d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

const char* current_http_date(HttpContext& context) {
  // The text is formatted again only when context.now has moved to another second, so all replies
  // within one second share a single formatting.
  if (context.date_cache_time != context.now) {
    format_http_date(context.now, context.date_cache, sizeof(context.date_cache));
    context.date_cache_time = context.now;
  }
  return context.date_cache;
}

void write_access_line(HttpContext& context, const Connection& c) {
  FILE* log = context.access_log.get();
  if (!log) return;
  struct tm tm{};
  gmtime_r(&c.birth, &tm);
  // Uses the connection's birth time, not the time the request ended, in the
  // day/month/year:hh:mm:ss form.
  char birth[64];
  std::snprintf(birth, sizeof(birth), "%02d/%s/%d:%02d:%02d:%02d", tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string_view user = c.has_remote_user ? std::string_view(c.remote_user) : std::string_view("-");
  const HeaderValue& referer = c.headers.referer;
  const HeaderValue& agent = c.headers.user_agent;
  // The offset always prints as +0000 because the time is GMT; an absent referer or agent prints a
  // bare "-", and a present one is quoted and limited to its stored size.
  std::fprintf(log, "%s - %.*s [%s %+05d] \"%s\" %d %" PRIu64 " %s%.*s%s %s%.*s%s\n", c.peer_text,
               static_cast<int>(user.size()), user.data(), birth, 0,
               c.request_line.empty() ? "-" : c.request_line.c_str(), c.status, c.sent_this_request,
               referer.present() ? "\"" : "", referer.present() ? static_cast<int>(referer.size) : 1,
               referer.present() ? referer.data : "-", referer.present() ? "\"" : "",
               agent.present() ? "\"" : "", agent.present() ? static_cast<int>(agent.size) : 1,
               agent.present() ? agent.data : "-", agent.present() ? "\"" : "");
  std::fflush(log);
}

}  // namespace tarnwell::http
