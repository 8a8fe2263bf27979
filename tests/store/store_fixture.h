// Helpers for the store's tests: a fresh store per test, lists, names to ids, patterned records.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "store/rostery.h"
#include "tests/support/support.h"

namespace tarnwell::test {

// A list call in the shape (buffer, size, bytes).
using ListCall = std::function<int(void*, unsigned, unsigned*)>;

// Runs the two-call protocol; fails the test on anything unexpected.
std::vector<int32_t> list_all(const ListCall& call);

ListCall users_of(const std::string& group);  // getusers
ListCall all_groups();                        // getgroups2 with "", adapted to (buffer, size, bytes)
ListCall filters_of(int owner);               // GetFilters

// Ids by name; 0 when there is none.
int32_t user_id(const std::string& name);
int32_t group_id(const std::string& name);

// Adds and returns the id (fails the test when the store refuses).
int32_t add_user(const std::string& name, const std::string& password = "pw");
int32_t add_group(const std::string& name);
int32_t add_datastore(const std::string& name, int check_flags = 3);
int32_t add_filter(int owner, const char* ipv4, int level);

// Every byte a function of its offset and seed, then the fields the store checks made valid:
// texts terminated, id -1, a filter's level in range.
DatastoreRecord patterned_datastore(uint8_t seed, const std::u16string& name);
AddressRecord patterned_filter(uint8_t seed, uint8_t level);

uint32_t ipv4(const char* text);  // network order

// Everything the store holds, as text, to show that a refused call changed nothing.
std::string snapshot();

class StoreTest : public ::testing::Test {
 protected:
  TempHome home_;
};

}  // namespace tarnwell::test
