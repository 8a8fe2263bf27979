// scrivlet: daily log files of the file server and the operations on the current one.
#include "eventlog/scrivlet.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "platform/home.h"

namespace {

// Room for a message, terminator included; longer messages are cut.
constexpr size_t kMessageBytes = 10240;
// The name the library starts with; no operation opens it, the first line replaces it.
constexpr char kInitialName[] = "PelloraService.log";

// Win32 codes the three file operations report.
constexpr int kErrorFileNotFound = 2;
constexpr int kErrorPathNotFound = 3;
constexpr int kErrorTooManyOpenFiles = 4;
constexpr int kErrorAccessDenied = 5;
constexpr int kErrorInvalidHandle = 6;
constexpr int kErrorWriteProtect = 19;
constexpr int kErrorGenFailure = 31;
constexpr int kErrorSharingViolation = 32;
constexpr int kErrorInvalidParameter = 87;
constexpr int kErrorDiskFull = 112;
constexpr int kErrorFilenameTooLong = 206;

int win32_error(int error) {
  switch (error) {
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case ELOOP:
    case EISDIR: return kErrorAccessDenied;
    case EBADF: return kErrorInvalidHandle;
    case EROFS: return kErrorWriteProtect;
    case EINVAL: return kErrorInvalidParameter;
    case ENOSPC:
    case EDQUOT: return kErrorDiskFull;
    case ENAMETOOLONG: return kErrorFilenameTooLong;
    default: return kErrorGenFailure;
  }
}

// The state of the one log of this process. Plain data only, so that nothing is destroyed under
// a thread that still logs while the process exits.
struct LogState {
  std::mutex mutex;
  char name[PATH_MAX] = {};  // guarded by mutex: the current file's path
  int fd = -1;               // guarded by mutex: the open current file, -1 when none
};

LogState g_log;

// Sets the first name when the library is loaded: the program directory and kInitialName.
struct InitialName {
  InitialName() {
    std::string path = (tarnwell::platform::program_directory() / kInitialName).string();
    std::snprintf(g_log.name, sizeof g_log.name, "%s", path.c_str());
  }
} g_initial_name;

struct LocalTime {
  char date[64];
  char time[64];
};

LocalTime local_time() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  LocalTime result{};
  std::snprintf(result.date, sizeof result.date, "%02d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday);
  std::snprintf(result.time, sizeof result.time, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return result;
}

// Today's file in the logs folder. The folder is looked up at every call so that a process
// whose home changes (tests) follows it.
std::string daily_path() {
  LocalTime now = local_time();
  std::string file = "Server-" + std::string(now.date) + ".log";
  return (tarnwell::platform::logs_directory() / file).string();
}

// Opens (creating, never truncating) the current name. O_NOFOLLOW: the logs folder lies in the
// web root, and a link planted there must not make the server append to another file.
void open_current_locked() {
  g_log.fd = ::open(g_log.name, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0644);
}

void close_current_locked() {
  if (g_log.fd >= 0) ::close(g_log.fd);
  g_log.fd = -1;
}

// Whether the file at the current name is still the one we hold. The web pages may delete a
// day's file while it is open; lines written to the unlinked file would be lost.
bool current_file_moved_locked() {
  struct stat by_name {};
  struct stat held {};
  if (::stat(g_log.name, &by_name) != 0) return true;
  if (::fstat(g_log.fd, &held) != 0) return true;
  return by_name.st_dev != held.st_dev || by_name.st_ino != held.st_ino;
}

// Makes the current file today's. A new day switches files; within the same day a file that was
// deleted is created again, and a file that could not be opened (logs folder missing) is tried
// again, so that the first line after the folder appears is kept. That costs one stat() or one
// failed open() per line, which logging can afford.
void select_file_locked(const std::string& path) {
  if (strcasecmp(path.c_str(), g_log.name) != 0) {
    close_current_locked();
    if (path.size() >= sizeof g_log.name) {
      g_log.name[0] = '\0';
      return;
    }
    std::memcpy(g_log.name, path.c_str(), path.size() + 1);
    open_current_locked();
  } else if (g_log.fd < 0) {
    open_current_locked();
  } else if (current_file_moved_locked()) {
    close_current_locked();
    open_current_locked();
  }
}

// Writes the whole buffer; a short write (disk full) goes on where it stopped.
bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Formats one line; the level may have any width, so the size is measured first.
std::vector<char> format_line(const char* tag, int level, const char* message) {
  LocalTime now = local_time();
  int length = tag != nullptr
                   ? std::snprintf(nullptr, 0, "%d %d %s %s %s %s\r\n", 1, level, now.date, now.time, tag, message)
                   : std::snprintf(nullptr, 0, "%d %d %s %s %s\r\n", 0, level, now.date, now.time, message);
  if (length < 0) return {};
  std::vector<char> line(static_cast<size_t>(length) + 1);
  if (tag != nullptr) {
    std::snprintf(line.data(), line.size(), "%d %d %s %s %s %s\r\n", 1, level, now.date, now.time, tag, message);
  } else {
    std::snprintf(line.data(), line.size(), "%d %d %s %s %s\r\n", 0, level, now.date, now.time, message);
  }
  line.pop_back();  // the terminator
  return line;
}

}  // namespace

extern "C" {

int SysLog(const char* tag, int level, const char* format, ...) {
  try {
    char message[kMessageBytes] = {};
    if (format != nullptr) {
      va_list args;
      va_start(args, format);
      std::vsnprintf(message, sizeof message, format, args);
      va_end(args);
    }
    std::string path = daily_path();

    std::lock_guard lock(g_log.mutex);
    select_file_locked(path);
    if (g_log.fd < 0) return -1;
    std::vector<char> line = format_line(tag, level, message);
    if (line.empty()) return -1;
    // O_APPEND: every line lands at the end, also after clearlog() or another writer.
    (void)write_all(g_log.fd, line.data(), line.size());
    return 0;
  } catch (...) {
    return -1;  // out of memory: the line is lost, the caller goes on
  }
}

int readlogbuffer(unsigned offset, unsigned count, void* buffer, unsigned* bytes_read) {
  if (bytes_read == nullptr || (buffer == nullptr && count > 0)) return kErrorInvalidParameter;
  *bytes_read = 0;
  std::lock_guard lock(g_log.mutex);
  if (g_log.fd < 0) return kErrorInvalidHandle;
  auto* out = static_cast<char*>(buffer);
  unsigned done = 0;
  while (done < count) {
    ssize_t n = ::pread(g_log.fd, out + done, count - done, static_cast<off_t>(offset) + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      *bytes_read = done;
      return win32_error(errno);
    }
    if (n == 0) break;
    done += static_cast<unsigned>(n);
  }
  *bytes_read = done;
  return 0;
}

int exportlog(const char* destination) {
  if (destination == nullptr) return kErrorInvalidParameter;
  // The copy runs outside the lock so that a long copy does not hold up the writers; lines are
  // appended whole, so the copy ends at a line boundary or inside the one line being written.
  char source[PATH_MAX];
  {
    std::lock_guard lock(g_log.mutex);
    std::memcpy(source, g_log.name, sizeof source);
  }
  int in = ::open(source, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (in < 0) return win32_error(errno);
  struct stat source_stat {};
  struct stat destination_stat {};
  // Copying a file onto itself would truncate the log before reading it.
  if (::fstat(in, &source_stat) == 0 && ::stat(destination, &destination_stat) == 0 &&
      source_stat.st_dev == destination_stat.st_dev && source_stat.st_ino == destination_stat.st_ino) {
    ::close(in);
    return kErrorSharingViolation;
  }
  int out = ::open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644);
  if (out < 0) {
    int error = errno;
    ::close(in);
    // With O_CREAT, a missing entry can only be a missing folder on the way.
    return error == ENOENT ? kErrorPathNotFound : win32_error(error);
  }
  int result = 0;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(in, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = win32_error(errno);
      break;
    }
    if (n == 0) break;
    if (!write_all(out, chunk, static_cast<size_t>(n))) {
      result = win32_error(errno);
      break;
    }
  }
  ::close(in);
  if (::close(out) != 0 && result == 0) result = win32_error(errno);
  return result;
}

int clearlog(void) {
  std::lock_guard lock(g_log.mutex);
  if (g_log.fd < 0) return kErrorInvalidHandle;
  if (::ftruncate(g_log.fd, 0) != 0) return win32_error(errno);
  return 0;
}

}  // extern "C"
