// The two-call list protocol, for every list call of the store.
#include <cstring>

#include "tests/store/store_fixture.h"

namespace tarnwell::test {
namespace {

// One list call and a way to add an entry to what it lists.
struct ListCase {
  // Shown by SCOPED_TRACE, so a failure names the list call it came from.
  const char* name;
  // Runs once on the fresh store before any add, so add can rely on the group "team" or the
  // datastore it creates.
  std::function<void()> setup;  // what the list depends on (a group, a datastore)
  // Built only after the entries are added, so a case may capture state such as the current
  // datastore id at that moment.
  std::function<ListCall()> call;
  // Called with n = 0, 1, 2 in that order; each n must give a distinct name or address so every
  // add yields one new entry.
  std::function<void(int n)> add;  // adds the n-th entry
};

// Each case lists exactly what its add puts in, so three adds always mean three ids, that is 12
// bytes.
std::vector<ListCase> list_cases() {
  return {
      {"getusers all", [] {}, [] { return users_of(""); },
       [](int n) { add_user("user" + std::to_string(n)); }},
      {"getusers of a group", [] { add_group("team"); }, [] { return users_of("TEAM"); },
       [](int n) {
         add_user("member" + std::to_string(n));
         // The call asks for "TEAM" while the link uses "team", so the group name is expected to
         // match case-insensitively.
         ASSERT_EQ(linkusergroup(("member" + std::to_string(n)).c_str(), "team"), 0);
       }},
      {"getgroups2", [] {}, [] { return all_groups(); },
       [](int n) { add_group("group" + std::to_string(n)); }},
      {"GetNFSTargets", [] {}, [] { return ListCall(GetNFSTargets); },
       [](int n) { add_datastore("store" + std::to_string(n)); }},
      {"getnfstargetgroups", [] { add_datastore("shared"); },
       [] {
         int32_t id = 0;
         // Setup adds only "shared", so the last (and only) datastore listed is the one whose
         // groups are listed; id stays 0 if none is listed.
         for (int32_t candidate : list_all(GetNFSTargets)) id = candidate;
         // The id is captured by value, so the ListCall keeps it after this lambda returns.
         return ListCall([id](void* b, unsigned s, unsigned* n) { return getnfstargetgroups(id, b, s, n); });
       },
       [](int n) {
         add_group("linked" + std::to_string(n));
         // Only one datastore exists, so back() is the "shared" one from setup.
         int32_t id = list_all(GetNFSTargets).back();
         ASSERT_EQ(linknfstargetchap(id, ("linked" + std::to_string(n)).c_str(), 0, 0), 0);
       }},
      {"GetFilters server-wide", [] {}, [] { return filters_of(0); },
       [](int n) { add_filter(0, ("10.0.0." + std::to_string(n + 1)).c_str(), 0); }},
      {"GetFilters of a datastore", [] { add_datastore("filtered"); },
       [] { return filters_of(list_all(GetNFSTargets).back() + ROSTERY_DATASTORE_FILTER_OWNER); },
       [](int n) {
         add_filter(list_all(GetNFSTargets).back() + ROSTERY_DATASTORE_FILTER_OWNER,
                    ("10.1.0." + std::to_string(n + 1)).c_str(), 2);
       }},
  };
}

class ListProtocolTest : public StoreTest {};

// Each of the seven cases runs on its own store, so an empty list here means nothing was added,
// not that earlier cases were cleaned up.
TEST_F(ListProtocolTest, EmptyListIsZeroBytesWithOrWithoutBuffer) {
  for (const ListCase& c : list_cases()) {
    SCOPED_TRACE(c.name);
    // The store follows the home from call to call, so this nested home gives each case an empty
    // store, and the fixture's home is back in use when it ends.
    TempHome home;  // each case on a fresh store
    c.setup();
    ListCall call = c.call();
    // Preset to 99 so the check proves the call itself wrote 0.
    unsigned bytes = 99;
    // An empty list answers 0 rather than ROSTERY_MORE_DATA, even with no buffer.
    EXPECT_EQ(call(nullptr, 0, &bytes), 0);
    EXPECT_EQ(bytes, 0u);
    // The 7s show that an empty list writes nothing into a buffer it is given.
    int32_t buffer[4] = {7, 7, 7, 7};
    bytes = 99;
    EXPECT_EQ(call(buffer, sizeof buffer, &bytes), 0);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(buffer[0], 7);
  }
}

TEST_F(ListProtocolTest, SizeFirstThenFill) {
  for (const ListCase& c : list_cases()) {
    SCOPED_TRACE(c.name);
    TempHome home;
    c.setup();
    for (int n = 0; n < 3; ++n) c.add(n);
    ListCall call = c.call();

    unsigned bytes = 0;
    // Three entries with no buffer: ROSTERY_MORE_DATA and 3 × 4 = 12 bytes needed.
    ASSERT_EQ(call(nullptr, 0, &bytes), ROSTERY_MORE_DATA);
    ASSERT_EQ(bytes, 12u);
    int32_t ids[4] = {-9, -9, -9, -9};
    // Passing exactly the reported 12 bytes must succeed.
    ASSERT_EQ(call(ids, bytes, &bytes), 0);
    EXPECT_EQ(bytes, 12u);
    EXPECT_GT(ids[0], 0);
    EXPECT_LT(ids[0], ids[1]);  // in creation order
    EXPECT_LT(ids[1], ids[2]);
    // A 16-byte buffer is offered, but only the first 12 bytes may change.
    EXPECT_EQ(ids[3], -9);  // nothing written past the entries

    // A larger buffer is fine and *bytes says how much was filled.
    bytes = 0;
    // A 16-byte buffer for 12 bytes of ids still returns 0, with *bytes giving the 12 actually
    // filled.
    ASSERT_EQ(call(ids, sizeof ids, &bytes), 0);
    EXPECT_EQ(bytes, 12u);
  }
}

TEST_F(ListProtocolTest, BufferThatBecameTooSmallGetsTheNewSize) {
  for (const ListCase& c : list_cases()) {
    SCOPED_TRACE(c.name);
    TempHome home;
    c.setup();
    c.add(0);
    c.add(1);
    ListCall call = c.call();
    unsigned bytes = 0;
    ASSERT_EQ(call(nullptr, 0, &bytes), ROSTERY_MORE_DATA);
    // Two entries give 2 × 4 = 8 bytes.
    ASSERT_EQ(bytes, 8u);

    c.add(2);  // another program adds an entry between the two calls
    int32_t ids[3] = {-9, -9, -9};
    // size keeps the now stale 8, which can no longer hold three ids.
    unsigned size = bytes;
    // Eight bytes for twelve: the call answers ROSTERY_MORE_DATA again with the new size instead
    // of a truncated list.
    ASSERT_EQ(call(ids, size, &bytes), ROSTERY_MORE_DATA);
    EXPECT_EQ(bytes, 12u);
    EXPECT_EQ(ids[0], -9) << "a buffer that is too small is left untouched";

    // A retry with the updated 12 bytes fills all three ids.
    ASSERT_EQ(call(ids, bytes, &bytes), 0);
    EXPECT_EQ(bytes, 12u);
    EXPECT_NE(ids[2], -9);
  }
}

TEST_F(ListProtocolTest, MissingByteCountIsRefused) {
  int32_t buffer[4];
  EXPECT_EQ(getusers("", buffer, sizeof buffer, nullptr), ROSTERY_ERR_INVALID);
  // getgroups2 has no size argument; its size goes in through the byte-count pointer, so a null
  // pointer leaves it no size either.
  EXPECT_EQ(getgroups2("", buffer, nullptr), ROSTERY_ERR_INVALID);
  EXPECT_EQ(GetNFSTargets(buffer, sizeof buffer, nullptr), ROSTERY_ERR_INVALID);
  EXPECT_EQ(getnfstargetgroups(1, buffer, sizeof buffer, nullptr), ROSTERY_ERR_INVALID);
  EXPECT_EQ(GetFilters(0, buffer, sizeof buffer, nullptr), ROSTERY_ERR_INVALID);
}

// Each case resets bytes to 77 and expects 0 back, so a failing list also reports an empty size.
TEST_F(ListProtocolTest, ListsOfWhatDoesNotExistFailWithZeroBytes) {
  unsigned bytes = 77;
  EXPECT_EQ(getusers("nobody's group", nullptr, 0, &bytes), ROSTERY_ERR_NOT_FOUND);
  EXPECT_EQ(bytes, 0u);
  bytes = 77;
  EXPECT_EQ(getnfstargetgroups(4242, nullptr, 0, &bytes), ROSTERY_ERR_NOT_FOUND);
  EXPECT_EQ(bytes, 0u);
  bytes = 77;
  EXPECT_EQ(getusers(nullptr, nullptr, 0, &bytes), ROSTERY_ERR_INVALID);
  EXPECT_EQ(bytes, 0u);
  bytes = 77;
  // A filter owner must be 0 or a datastore id plus ROSTERY_DATASTORE_FILTER_OWNER, and this fresh
  // store has no datastore.
  EXPECT_EQ(GetFilters(17, nullptr, 0, &bytes), ROSTERY_ERR_INVALID) << "neither 0 nor a datastore's owner";
  EXPECT_EQ(bytes, 0u);
}

TEST_F(ListProtocolTest, Getgroups2WithAUserListsThatUsersGroups) {
  add_group("a");
  int32_t b = add_group("b");
  add_user("carol");
  ASSERT_EQ(linkusergroup("carol", "b"), 0);
  auto of_carol = [](void* buffer, unsigned size, unsigned* bytes) {
    *bytes = size;
    // "Carol" was added as "carol", so the user is expected to be found case-insensitively.
    return getgroups2("Carol", buffer, bytes);
  };
  // carol is only in "b", so "a" must not appear.
  EXPECT_EQ(list_all(of_carol), std::vector<int32_t>{b});
  unsigned bytes = 0;
  EXPECT_EQ(getgroups2("nobody", nullptr, &bytes), ROSTERY_ERR_NOT_FOUND);
}

}  // namespace
}  // namespace tarnwell::test
