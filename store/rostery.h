/* rostery: the account and configuration store (users, groups, datastores, IP filter rules and
 * the server configuration), kept in one SQLite file that both services and the admin tool share.
 *
 * Every function returns int, 0 on success. Text is UTF-8, zero-terminated. Ids are 32-bit.
 *
 * List calls take (..., void* buffer, unsigned size, unsigned* bytes): call first with buffer NULL
 * and size 0; the result is 0 with *bytes 0 when there are no entries, or -112 with *bytes = the
 * bytes needed. Then call with a buffer of that size; it is filled with 32-bit ids and *bytes set.
 * A buffer that has become too small meanwhile gets -112 and the new size again.
 * getgroups2 has no size: *bytes is the buffer size in, and the bytes needed or filled out.
 *
 * The file is ROSTERY_DB when set, else <home>/rostery.db; it is created with its schema on first
 * use. Access levels: 0 full, 2 read only, 3 none; when levels combine the larger wins.
 * Filter owners: 0 for server-wide rules, datastore id + 30000 for a datastore's rules.
 *
 * Results: 0 success; ROSTERY_MORE_DATA (-112) a list or name buffer that is missing or too small;
 * ROSTERY_ERR_INVALID (-2) a null pointer, an empty or too long name (more than 255 bytes, or a
 * control character, ',', '/', '\\' or "." / ".." in it), a level other than 0-3, an owner that
 * is neither 0 nor above 30000, a record whose texts are not zero-terminated; ROSTERY_ERR_NOT_FOUND
 * (-3) no entry with that id or name; ROSTERY_ERR_EXISTS (-4) the name is taken (user and group
 * names ignoring ASCII case, datastore names exactly); ROSTERY_ERR_BUSY (-5) another process kept
 * the file locked beyond the busy timeout (5 s); ROSTERY_ERR_STORE (-6) the file cannot be opened,
 * read or written, or ids are used up. checkuseraccess alone returns ROSTERY_UNKNOWN_USER (2), with
 * an empty password, for a user it does not know. A call that fails changes nothing in the store;
 * a list call that fails sets *bytes to 0 (to the size needed for -112).
 *
 * Creating entries: id -1 to an add-or-edit creates; addeditnfstarget and addeditfilter write the
 * new id into the record (and store it there), the other adds write nothing back. Ids are positive
 * and never reused. A record is stored whole and loaded byte for byte, its id field equal to its id.
 * Deleting a datastore also deletes its group links and its filter rules (owner id + 30000);
 * deleting a user or a group deletes its memberships and links. An edit of a filter rule keeps the
 * rule's owner: an owner other than the stored one is refused with ROSTERY_ERR_NOT_FOUND.
 * getgroups2 with "" lists every group, with a user name the groups of that user.
 * Levels: getnfstargetuseraccess sets the largest level of the user's groups linked to the
 * datastore and leaves *level unchanged when none is linked (0) or the user is unknown (-3);
 * GetNFSFilterAccess sets the largest level of the datastore's rules whose address equals the
 * client's, and 3 when none matches (also, with the error, for a datastore that does not exist or
 * a store that cannot be read).
 * getusername sets *length (may be NULL) to the name's length without the terminator.
 *
 * Threads and processes: every function is thread-safe; several processes may use one file at once.
 * The file follows ROSTERY_DB / the home as they are at each call. Do not fork() while another
 * thread is inside a store call; a child process opens a connection of its own at its first call.
 */
#ifndef TARNWELL_STORE_ROSTERY_H_
#define TARNWELL_STORE_ROSTERY_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
typedef char16_t RosteryChar16;
#else
typedef uint16_t RosteryChar16;
#endif

#define ROSTERY_EXPORT __attribute__((visibility("default")))

/* Result of a list call whose buffer is missing or too small. */
#define ROSTERY_MORE_DATA (-112)

/* The other results (see above). */
#define ROSTERY_UNKNOWN_USER 2
#define ROSTERY_ERR_INVALID (-2)
#define ROSTERY_ERR_NOT_FOUND (-3)
#define ROSTERY_ERR_EXISTS (-4)
#define ROSTERY_ERR_BUSY (-5)
#define ROSTERY_ERR_STORE (-6)

enum {
  kRosteryNameUnits = 256,     /* UTF-16 units of a datastore name or path, terminator included */
  kRosteryHostNameBytes = 128, /* host name of an address record, terminator included */
  kRosteryTextBytes = 256      /* user, group and administrator names and passwords */
};

/* Filter owner of a datastore's rules: datastore id + ROSTERY_DATASTORE_FILTER_OWNER. */
#define ROSTERY_DATASTORE_FILTER_OWNER 30000

/* A datastore definition: 1052 bytes, little-endian, stored whole and given back byte for byte. */
typedef struct DatastoreRecord {
  RosteryChar16 name[256]; /* 0: name as clients see it, zero-terminated */
  int32_t id;              /* 512: store id, -1 for a record not yet stored */
  int32_t enabled;         /* 516: 0 or 1 */
  int32_t dedicated;       /* 520: non-zero: one folder per user */
  int32_t check_flags;     /* 524: bit 0 per-user access, bit 1 IP filter rules */
  int32_t options;         /* 528: bit 0 read only for every client */
  RosteryChar16 path[256]; /* 532: the exported folder, zero-terminated */
  uint8_t reserved[8];     /* 1044: zero */
} DatastoreRecord;

/* A client row or an IP filter rule: 688 bytes. */
typedef struct AddressRecord {
  int32_t id;                /* 0: store id of a rule, -1 not yet stored, 0 for a client row */
  uint32_t address;          /* 4: IPv4, network byte order */
  uint8_t opaque1[4];        /* 8: kept as given */
  uint8_t level;             /* 12: access level of a rule (0 full, 2 read only) */
  uint8_t client_mark;       /* 13: 1 for a client row, 0 for a rule */
  uint8_t name_state;        /* 14: 0 no host name yet, 1 present, 2 lookup failed */
  uint8_t opaque2[17];       /* 15: kept as given */
  uint64_t traffic;          /* 32: bytes read and written by a client */
  uint8_t opaque3[8];        /* 40: kept as given */
  char host_name[128];       /* 48: host name, zero-terminated */
  RosteryChar16 user_name[256]; /* 176: logged-in user of a client row, zero-terminated */
} AddressRecord;

/* The stored server configuration, natural C layout, 532 bytes. */
typedef struct ServerConfig {
  uint32_t address;         /* 0: file service IPv4, network byte order, 0 = any */
  uint16_t port;            /* 4: file service TCP port, host order (preset 6260) */
  uint8_t reserved[6];      /* 6 */
  uint32_t control_address; /* 12: web administration IPv4, network byte order */
  uint16_t control_port;    /* 16: web administration TCP port, host order (preset 6280) */
  char admin_name[256];     /* 18: administrator name; empty = nobody can log in */
  char admin_password[256]; /* 274: administrator password */
} ServerConfig;

#ifdef __cplusplus
static_assert(sizeof(DatastoreRecord) == 1052, "DatastoreRecord is 1052 bytes");
static_assert(sizeof(AddressRecord) == 688, "AddressRecord is 688 bytes");
static_assert(sizeof(ServerConfig) == 532, "ServerConfig is 532 bytes");
#else
_Static_assert(sizeof(DatastoreRecord) == 1052, "DatastoreRecord is 1052 bytes");
_Static_assert(sizeof(AddressRecord) == 688, "AddressRecord is 688 bytes");
_Static_assert(sizeof(ServerConfig) == 532, "ServerConfig is 532 bytes");
#endif

ROSTERY_EXPORT int getusers(const char* group, void* buffer, unsigned size, unsigned* bytes); /* "" = all */
ROSTERY_EXPORT int getusername(int user_id, char* name, unsigned size, unsigned* length); /* size 256 */
ROSTERY_EXPORT int getgroupname(int group_id, char* name, unsigned size);
ROSTERY_EXPORT int getusergroupnames(const char* user, char* text, unsigned size); /* "a,b" */
ROSTERY_EXPORT int checkuseraccess(const char* user, char* password /* 256 bytes */);
ROSTERY_EXPORT int getuserquote2(const char* user, long long* quota);
ROSTERY_EXPORT int getuserquote(int user_id, long long* quota);
ROSTERY_EXPORT int setuserquote(int user_id, long long quota);
ROSTERY_EXPORT int addedituser(int user_id, const char* name, const char* password, int reserved1,
                               const char* reserved2, int reserved3);
ROSTERY_EXPORT int deleteuser(int user_id);
ROSTERY_EXPORT int deletegroup(int group_id);
ROSTERY_EXPORT int getgroups2(const char* group, void* buffer, unsigned* bytes);
ROSTERY_EXPORT int addeditgroup(int group_id, const char* name, int reserved);
ROSTERY_EXPORT int linkusergroup(const char* user, const char* group);
ROSTERY_EXPORT int unlinkalluser(int group_id);
ROSTERY_EXPORT int unlinkallnfstargetchap(int datastore_id);
ROSTERY_EXPORT int GetNFSTargets(void* buffer, unsigned size, unsigned* bytes);
ROSTERY_EXPORT int LoadNFSTarget(DatastoreRecord* record); /* id field set by the caller */
ROSTERY_EXPORT int addeditnfstarget(DatastoreRecord* record); /* id -1 creates, writes the id back */
ROSTERY_EXPORT int dbdeletenfstarget(int datastore_id);
ROSTERY_EXPORT int getnfstargetgroups(int datastore_id, void* buffer, unsigned size, unsigned* bytes);
ROSTERY_EXPORT int getnfstargetchapaccess(int datastore_id, int group_id, int reserved, int* level);
ROSTERY_EXPORT int linknfstargetchap(int datastore_id, const char* group, int reserved, int level);
ROSTERY_EXPORT int getnfstargetuseraccess(int datastore_id, const char* user, int* level); /* in-out */
ROSTERY_EXPORT int GetNFSFilterAccess(int datastore_id, unsigned ipv4_network_order, int* level); /* in-out */
ROSTERY_EXPORT int GetFilters(int owner, void* buffer, unsigned size, unsigned* bytes);
ROSTERY_EXPORT int LoadFilter(AddressRecord* record); /* id field set by the caller */
ROSTERY_EXPORT int addeditfilter(int owner, AddressRecord* record); /* id -1 creates, writes the id back */
ROSTERY_EXPORT int DeleteFilter(int filter_id);
ROSTERY_EXPORT int LoadServerConfig(ServerConfig* config);
ROSTERY_EXPORT int SaveServerConfig(const ServerConfig* config);

#ifdef __cplusplus
}
#endif

#endif /* TARNWELL_STORE_ROSTERY_H_ */
