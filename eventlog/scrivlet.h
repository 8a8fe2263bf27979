/* scrivlet: appends event lines to the daily log file <home>/html/logs/Server-YYYY-MM-DD.log and
 * offers a few operations on the current file.
 *
 * Lines are "1 level date time tag message\r\n" when a tag is given (an empty tag still counts)
 * and "0 level date time message\r\n" when the tag is null. The folders are never created: when
 * the logs folder is missing, SysLog returns -1 and writes nothing. All functions are thread-safe.
 */
#ifndef TARNWELL_EVENTLOG_SCRIVLET_H_
#define TARNWELL_EVENTLOG_SCRIVLET_H_

#define SCRIVLET_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Appends one line to today's file. A message longer than 10,239 bytes is cut there.
 * Returns 0 when the line was written, -1 when no log file is open. */
SCRIVLET_EXPORT int SysLog(const char* tag, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

/* Reads up to count bytes of the current file from offset, without moving the append position.
 * Returns 0 or a Win32 error code (6 when no file is open, 87 for a null pointer). */
SCRIVLET_EXPORT int readlogbuffer(unsigned offset, unsigned count, void* buffer, unsigned* bytes_read);

/* Copies the current file, by its name, to destination (overwritten when it exists).
 * Returns 0 or a Win32 error code (2 when the current file does not exist). */
SCRIVLET_EXPORT int exportlog(const char* destination);

/* Empties the current file; the next line goes to its start.
 * Returns 0 or a Win32 error code (6 when no file is open). */
SCRIVLET_EXPORT int clearlog(void);

#ifdef __cplusplus
}
#endif

#endif /* TARNWELL_EVENTLOG_SCRIVLET_H_ */
