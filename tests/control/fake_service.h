// A ControlService for tests: answers each procedure from its arguments so that a round trip
// shows every parameter arrived and every out value came back, and records the last call.
#pragma once

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "control/control_service.h"

namespace tarnwell::control::test {

class FakeService : public ControlService {
 public:
  struct Call {
    std::string name;
    std::vector<int64_t> values;  // handles and integers, in parameter order
    std::vector<uint8_t> record;  // an in array
    std::string text;
  };

  Call last() {
    std::lock_guard lock(mutex_);
    return last_;
  }
  int calls() const { return calls_.load(); }

  // Out values are functions of the inputs: next = handle + 1, new handle = 4242, an out record
  // is the byte (handle + i) for i in 0..count, IsClientMounted answers client == datastore.
  int32_t CtlAddDatastore(int64_t* h, const uint8_t* r, uint32_t c) override {
    note("CtlAddDatastore", {c}, r, c);
    *h = 4242;
    return 0;
  }
  int32_t CtlNextDatastore(int64_t h, int64_t* n) override {
    note("CtlNextDatastore", {h});
    *n = h + 1;
    return h == 99 ? -1 : 0;
  }
  int32_t CtlGetDatastore(int64_t h, uint8_t* r, uint32_t c) override {
    note("CtlGetDatastore", {h, c});
    fill(h, r, c);
    return 0;
  }
  int32_t CtlSetDatastore(int64_t h, const uint8_t* r, uint32_t c) override {
    note("CtlSetDatastore", {h, c}, r, c);
    return 3;
  }
  int32_t CtlEnableDatastore(int64_t h, int32_t f) override {
    note("CtlEnableDatastore", {h, f});
    return 4;
  }
  int32_t CtlDeleteDatastore(int64_t h) override {
    note("CtlDeleteDatastore", {h});
    return 5;
  }
  int32_t CtlLinkDatastoreGroup(int64_t h, int32_t f, int32_t l, const char* g) override {
    note("CtlLinkDatastoreGroup", {h, f, l});
    std::lock_guard lock(mutex_);
    last_.text = g;
    return -6;
  }
  int32_t CtlNextClient(int64_t h, int64_t* n) override {
    note("CtlNextClient", {h});
    *n = h + 1;
    return 7;
  }
  int32_t CtlGetClient(int64_t h, uint8_t* r, uint32_t c) override {
    note("CtlGetClient", {h, c});
    fill(h, r, c);
    return 8;
  }
  int32_t CtlRemoveClient(int64_t h) override {
    note("CtlRemoveClient", {h});
    return 9;
  }
  int32_t CtlSetClient(int64_t h, const uint8_t* r, uint32_t c) override {
    note("CtlSetClient", {h, c}, r, c);
    return 10;
  }
  int32_t CtlIsClientMounted(int64_t c, int64_t d, int32_t* a) override {
    note("CtlIsClientMounted", {c, d});
    *a = c == d ? 1 : 0;
    return 11;
  }
  int32_t CtlAddFilter(int64_t d, const uint8_t* r, uint32_t c) override {
    note("CtlAddFilter", {d, c}, r, c);
    return 12;
  }
  int32_t CtlNextFilter(int64_t d, int64_t f, int64_t* n) override {
    note("CtlNextFilter", {d, f});
    *n = f + 1;
    return 13;
  }
  int32_t CtlGetFilter(int64_t d, int64_t f, uint8_t* r, uint32_t c) override {
    note("CtlGetFilter", {d, f, c});
    fill(f, r, c);
    return 14;
  }
  int32_t CtlDeleteFilter(int64_t d, int64_t f) override {
    note("CtlDeleteFilter", {d, f});
    return 15;
  }
  int32_t CtlSetFilter(int64_t d, int64_t f, const uint8_t* r, uint32_t c) override {
    note("CtlSetFilter", {d, f, c}, r, c);
    return 16;
  }

  static void fill(int64_t seed, uint8_t* r, uint32_t c) {
    for (uint32_t i = 0; i < c; ++i) r[i] = static_cast<uint8_t>(seed + i);
  }

 private:
  void note(const char* name, std::vector<int64_t> values, const uint8_t* r = nullptr,
            uint32_t c = 0) {
    ++calls_;
    std::lock_guard lock(mutex_);
    last_ = {name, std::move(values), r != nullptr ? std::vector<uint8_t>(r, r + c)
                                                   : std::vector<uint8_t>{}, {}};
  }

  std::mutex mutex_;  // guards last_
  Call last_;
  std::atomic<int> calls_{0};
};

}  // namespace tarnwell::control::test
