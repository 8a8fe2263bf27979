// The control runtime end to end in one process: a ControlServer over a fake service on a real
// Unix socket, the client stubs, and raw PDUs from a hand-made client.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "control/control_client.h"
#include "control/control_server.h"
#include "control/ndr.h"
#include "control/pdu_stream.h"
#include "control/rpc_server.h"
#include "tests/control/fake_service.h"
#include "tests/support/support.h"

namespace tarnwell::control {
namespace {

using Bytes = std::vector<uint8_t>;
using tarnwell::test::TempDir;
using tarnwell::test::TempHome;

Bytes le32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// A client speaking raw PDUs.
class RawClient {
 public:
  // Connects with a two-second deadline; a failed connect is recorded with EXPECT rather than
  // ASSERT, so the test body still runs.
  explicit RawClient(const std::filesystem::path& path) {
    EXPECT_EQ(connect_unix_socket(path, Clock::now() + std::chrono::seconds(2), &socket_), 0);
  }
  void send(const Bytes& pdu) {
    EXPECT_EQ(send_all(socket_.fd(), pdu, Clock::now() + std::chrono::seconds(2)), IoResult::kOk);
  }
  // The type of the next PDU, or -1 when the server closed the connection.
  int receive(Bytes* pdu = nullptr) {
    // Reads into the caller's buffer when one is given, otherwise into a local buffer that is
    // discarded. Any status other than kOk is reported as -1, including a read that runs past the
    // ten-second deadline.
    Bytes local;
    PduHeader header;
    ReadStatus status = read_pdu(socket_.fd(), 65535, Clock::now() + std::chrono::seconds(10), -1,
                                 pdu != nullptr ? pdu : &local, &header);
    return status == ReadStatus::kOk ? header.type : -1;
  }
  // Decodes the PDU as a fault and returns its status. If the PDU does not decode as a fault, that
  // is recorded as a failure.
  uint32_t fault_status(const Bytes& pdu) {
    FaultPdu fault;
    EXPECT_TRUE(decode_fault(pdu, &fault));
    return fault.status;
  }
  // Negotiates presentation context 0 for the control interface with NDR, using call id 1, and
  // asserts that a bind_ack comes back. Requests sent later on context 0 rely on this.
  void bind() {
    BindPdu bind;
    bind.max_xmit_frag = bind.max_recv_frag = kMaxFragmentSize;
    bind.contexts.push_back({0, kControlInterface, {kNdrTransferSyntax}});
    send(encode_bind(1, bind));
    ASSERT_EQ(receive(), static_cast<int>(PduType::kBindAck));
  }
  // Half-closes the socket. The server then reads end of stream after the PDUs already sent, while
  // its replies can still be received.
  void shutdown_write() { ::shutdown(socket_.fd(), SHUT_WR); }

 private:
  UnixSocket socket_;
};

// The first field of the request carries the stub length. With the defaults the request is a
// single complete fragment on context 0 with call id 2.
Bytes request(uint16_t opnum, const Bytes& stub, uint16_t context = 0,
              uint8_t flags = kFirstFragment | kLastFragment, uint32_t call_id = 2) {
  return encode_request(call_id, flags, {static_cast<uint32_t>(stub.size()), context, opnum, stub});
}

// The NDR encoding of one 64-bit integer, used as the stub of the small requests below.
Bytes hyper_stub(int64_t v) {
  NdrWriter w;
  w.write_i64(v);
  return w.take();
}

class ControlRuntime : public ::testing::Test {
 protected:
  // The server listens on the home's control socket before the binding is made, so every test body
  // starts with a reachable server.
  void SetUp() override {
    ASSERT_EQ(server_.start(home_.control_socket()), 0);
    binding_ = std::make_shared<ControlBinding>(home_.control_socket());
  }

  // Members are destroyed in reverse order. The binding and the server go first, before the
  // service they call and before the temporary home that holds the socket. server_ takes service_
  // by reference, so service_ must be declared before it.
  TempHome home_;
  test::FakeService service_;
  ControlServer server_{service_};
  std::shared_ptr<ControlBinding> binding_;
};

TEST_F(ControlRuntime, EveryProcedureCarriesItsParametersAndResults) {
  ControlClient client(binding_);
  // The record bytes are i*3, so a shifted, truncated or reordered copy fails the comparison.
  Bytes record(kDatastoreRecordSize);
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i * 3);
  Bytes row(kAddressRecordSize, 0x5a);
  Bytes out(kDatastoreRecordSize);
  // The out values start at -7, so one that a call never wrote is visible.
  int64_t handle = -7;
  int32_t answer = -7;
  // Checks what the service saw on its last call: the procedure name, the integer arguments in
  // order, and the record bytes, which are empty for calls that send none.
  auto expect_last = [&](const char* name, std::vector<int64_t> values, const Bytes& in = {}) {
    auto last = service_.last();
    EXPECT_EQ(last.name, name);
    EXPECT_EQ(last.values, values) << name;
    EXPECT_EQ(last.record, in) << name;
  };
  // 2^52 does not fit in 32 bits, so a 64-bit value that is cut or sign-mangled anywhere on the
  // way fails the check.
  const int64_t big = int64_t{1} << 52;  // identities reach up to 2^53

  // The test expects the service to hand back 4242 as the new handle and to record the byte count
  // alongside the record.
  EXPECT_EQ(client.CtlAddDatastore(&handle, record.data(), kDatastoreRecordSize), 0);
  EXPECT_EQ(handle, 4242);
  expect_last("CtlAddDatastore", {kDatastoreRecordSize}, record);

  EXPECT_EQ(client.CtlNextDatastore(big, &handle), 0);
  EXPECT_EQ(handle, big + 1);
  // With 99 as input the call gives -1, which checks that a negative result passes back unchanged.
  EXPECT_EQ(client.CtlNextDatastore(99, &handle), -1);

  // The whole out record must equal what fill produces for the same identity, so a reply of the
  // right size but wrong content fails.
  EXPECT_EQ(client.CtlGetDatastore(big, out.data(), kDatastoreRecordSize), 0);
  Bytes expected(kDatastoreRecordSize);
  test::FakeService::fill(big, expected.data(), kDatastoreRecordSize);
  EXPECT_EQ(out, expected);

  // Each procedure answers with its own result code, so a call routed to the wrong procedure shows
  // in the return value.
  EXPECT_EQ(client.CtlSetDatastore(5, record.data(), kDatastoreRecordSize), 3);
  expect_last("CtlSetDatastore", {5, kDatastoreRecordSize}, record);
  EXPECT_EQ(client.CtlEnableDatastore(6, -1), 4);
  expect_last("CtlEnableDatastore", {6, -1});
  EXPECT_EQ(client.CtlDeleteDatastore(-3), 5);
  expect_last("CtlDeleteDatastore", {-3});
  EXPECT_EQ(client.CtlLinkDatastoreGroup(8, 0, 2, "Buchhaltung"), -6);
  expect_last("CtlLinkDatastoreGroup", {8, 0, 2});
  EXPECT_EQ(service_.last().text, "Buchhaltung");
  // An empty string must arrive as an empty text.
  EXPECT_EQ(client.CtlLinkDatastoreGroup(8, 0, 0, ""), -6);
  EXPECT_EQ(service_.last().text, "");

  EXPECT_EQ(client.CtlNextClient(0, &handle), 7);
  EXPECT_EQ(handle, 1);
  Bytes client_row(kAddressRecordSize);
  // The test expects byte i to hold 20+i cut to eight bits: byte 0 holds 20, and byte 687 holds
  // 707 mod 256 = 195.
  EXPECT_EQ(client.CtlGetClient(20, client_row.data(), kAddressRecordSize), 8);
  EXPECT_EQ(client_row[0], 20);
  EXPECT_EQ(client_row[687], static_cast<uint8_t>(20 + 687));
  EXPECT_EQ(client.CtlRemoveClient(21), 9);
  expect_last("CtlRemoveClient", {21});
  EXPECT_EQ(client.CtlSetClient(22, row.data(), kAddressRecordSize), 10);
  expect_last("CtlSetClient", {22, kAddressRecordSize}, row);
  // The answer is 1 only when both identities match, so (23, 23) gives 1 and (23, 24) gives 0. The
  // result code is 11 either way.
  EXPECT_EQ(client.CtlIsClientMounted(23, 23, &answer), 11);
  EXPECT_EQ(answer, 1);
  EXPECT_EQ(client.CtlIsClientMounted(23, 24, &answer), 11);
  EXPECT_EQ(answer, 0);

  EXPECT_EQ(client.CtlAddFilter(0, row.data(), kAddressRecordSize), 12);
  expect_last("CtlAddFilter", {0, kAddressRecordSize}, row);
  // The answer is one past the second argument: 31 gives 32.
  EXPECT_EQ(client.CtlNextFilter(30, 31, &handle), 13);
  EXPECT_EQ(handle, 32);
  // A get records the identities and the count but sends no record. The row comes back filled, so
  // byte 1 is 33+1 = 34.
  EXPECT_EQ(client.CtlGetFilter(30, 33, client_row.data(), kAddressRecordSize), 14);
  expect_last("CtlGetFilter", {30, 33, kAddressRecordSize});
  EXPECT_EQ(client_row[1], 34);
  EXPECT_EQ(client.CtlDeleteFilter(30, 34), 15);
  expect_last("CtlDeleteFilter", {30, 34});
  EXPECT_EQ(client.CtlSetFilter(30, 35, row.data(), kAddressRecordSize), 16);
  expect_last("CtlSetFilter", {30, 35, kAddressRecordSize}, row);

  // Counts other than the record size travel as given: the service decides.
  EXPECT_EQ(client.CtlAddFilter(0, row.data(), 10), 12);
  // Only the first ten bytes travel, and the service sees a count of 10.
  expect_last("CtlAddFilter", {0, 10}, Bytes(row.begin(), row.begin() + 10));
  // A count of zero is still a valid call and returns 0.
  EXPECT_EQ(client.CtlGetDatastore(1, out.data(), 0), 0);
}

TEST_F(ControlRuntime, ProcessStubsUseTheProcessBinding) {
  // bind_process sets the binding that the free-function stubs use, since they take no binding
  // argument.
  ControlBinding::bind_process(home_.control_socket());
  int64_t next = 0;
  EXPECT_EQ(CtlNextFilter(1, 2, &next), 13);
  EXPECT_EQ(next, 3);
  EXPECT_EQ(CtlDeleteDatastore(4), 5);
}

TEST_F(ControlRuntime, MalformedPdusAreAnsweredAndTheServerKeepsServing) {
  // A valid bind with 4280-byte fragments. The cases below overwrite single bytes of it or build
  // other binds.
  Bytes bind = [] {
    BindPdu b;
    b.max_xmit_frag = b.max_recv_frag = 4280;
    b.contexts.push_back({0, kControlInterface, {kNdrTransferSyntax}});
    return encode_bind(1, b);
  }();
  // Copies the valid bind and overwrites bytes starting at offset. For example, patched(8, {8, 0})
  // sets the two-byte little-endian frag_length to 8.
  auto patched = [&](size_t offset, std::initializer_list<uint8_t> bytes) {
    Bytes pdu = bind;
    size_t i = offset;
    for (uint8_t b : bytes) pdu[i++] = b;
    return pdu;
  };
  auto bind_with = [](const SyntaxId& abstract, const SyntaxId& transfer, uint16_t frag) {
    BindPdu b;
    b.max_xmit_frag = b.max_recv_frag = frag;
    b.contexts.push_back({0, abstract, {transfer}});
    return encode_bind(1, b);
  };
  SyntaxId wrong_version = kControlInterface;
  wrong_version.major = 1;
  SyntaxId wrong_uuid = kControlInterface;
  // Flips the lowest bit of the last node byte, so exactly one bit differs from the real interface
  // UUID.
  wrong_uuid.uuid.clock_seq_and_node[7] ^= 1;
  SyntaxId ndr64 = kNdrTransferSyntax;
  ndr64.uuid.time_low = 0x71710533;
  Bytes lying_bind = bind;  // claims three contexts in a one-context PDU
  // Byte 24 holds the context count in this encoding. Setting it to 3 makes the parser look for
  // contexts past the end of the PDU.
  lying_bind[24] = 3;

  const int kNak = static_cast<int>(PduType::kBindNak);
  const int kFault = static_cast<int>(PduType::kFault);
  struct Case {
    const char* name;
    Bytes pdu;
    int expected;  // PDU type answered, then the server closes; -1: closed without an answer
  };
  const Case cases[] = {
      {"short header", Bytes(bind.begin(), bind.begin() + 10), -1},
      {"version 4", patched(0, {4}), kNak},
      {"minor version 1", patched(1, {1}), kNak},
      {"big-endian data", patched(4, {0x00}), kNak},
      {"frag_length below the header", patched(8, {8, 0}), kNak},
      {"frag_length above the limit", patched(8, {0xff, 0xff}), kNak},
      {"frag_length longer than sent", patched(8, {200, 0}), -1},
      {"context count beyond the PDU", lying_bind, kNak},
      {"bad interface UUID", bind_with(wrong_uuid, kNdrTransferSyntax, 4280), kNak},
      {"bad interface version", bind_with(wrong_version, kNdrTransferSyntax, 4280), kNak},
      {"wrong transfer syntax", bind_with(kControlInterface, ndr64, 4280), kNak},
      {"fragment size below the minimum", bind_with(kControlInterface, kNdrTransferSyntax, 512),
       kNak},
      {"request before bind", request(1, hyper_stub(0)), kFault},
      {"authentication", patched(10, {8}), kNak},
  };
  // Each case uses its own connection, and writing is shut right after the PDU. A PDU that is cut
  // short or claims more bytes than were sent therefore meets end of stream and ends in a close
  // with no answer. Every case must end in a close.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient raw(home_.control_socket());
    raw.send(c.pdu);
    raw.shutdown_write();
    EXPECT_EQ(raw.receive(), c.expected);
    EXPECT_EQ(raw.receive(), -1);
  }
  int64_t next = 0;
  // After all the refused connections an ordinary client is still served, so none of them stopped
  // the server.
  EXPECT_EQ(ControlClient(binding_).CtlNextDatastore(1, &next), 0);
  EXPECT_EQ(next, 2);
}

TEST_F(ControlRuntime, StubFaultsKeepTheAssociationAndProtocolErrorsEndIt) {
  RawClient raw(home_.control_socket());
  raw.bind();
  Bytes pdu;
  // The stub is 48 bytes: a count of 1052, then 40 zero bytes, then 1052 again. The count
  // therefore promises more elements than the stub holds.
  Bytes count_beyond_data = le32(1052);
  count_beyond_data.resize(4 + 40);
  for (uint8_t b : le32(1052)) count_beyond_data.push_back(b);
  struct Case {
    const char* name;
    Bytes pdu;
    uint32_t fault;
  };
  const Case cases[] = {
      {"array count larger than the data", request(0, count_beyond_data), kFaultInvalidBound},
      {"unknown procedure", request(99, hyper_stub(1)), kFaultOperationRange},
      {"unbound context", request(1, hyper_stub(1), 5), kFaultUnknownInterface},
  };
  // All three faults arrive on one association. Had the server closed it after a fault, the next
  // receive would fail.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raw.send(c.pdu);
    ASSERT_EQ(raw.receive(&pdu), static_cast<int>(PduType::kFault));
    EXPECT_EQ(raw.fault_status(pdu), c.fault);
  }
  // The association still works after the faults: 41 goes in, and 42 comes back with result 0.
  raw.send(request(1, hyper_stub(41)));
  ASSERT_EQ(raw.receive(&pdu), static_cast<int>(PduType::kResponse));
  CallFragment response;
  ASSERT_TRUE(decode_response(pdu, &response));
  NdrReader in(response.stub);
  int64_t next = 0;
  int32_t result = -1;
  ASSERT_TRUE(in.read_i64(&next) && in.read_i32(&result));
  EXPECT_EQ(next, 42);
  EXPECT_EQ(result, 0);

  // A middle fragment with no call begun: the stream can no longer be trusted.
  raw.send(request(1, hyper_stub(1), 0, kLastFragment));
  // A fragment flagged last without a first one is a protocol error. The server answers with a
  // fault and then closes.
  ASSERT_EQ(raw.receive(&pdu), static_cast<int>(PduType::kFault));
  EXPECT_EQ(raw.fault_status(pdu), kFaultProtocolError);
  EXPECT_EQ(raw.receive(), -1);
}

TEST(ControlRuntimeFragments, LargeCallsTravelInFragmentsBothWaysWithinTheBound) {
  TempHome home;
  std::atomic<int> calls{0};
  // The handler counts its runs, so the checks below can tell whether a refused call ever reached
  // it.
  RpcServer server(kControlInterface, [&](uint16_t opnum, std::span<const uint8_t> stub) {
    ++calls;
    // Echo the request reversed, so a mix-up of fragments shows.
    CallReply reply{0, Bytes(stub.rbegin(), stub.rend())};
    // Opnum 1 pads the reply to exactly kMaxStubSize. Other opnums reply with as many bytes as the
    // stub had.
    if (opnum == 1) reply.stub.resize(kMaxStubSize);  // the largest reply the runtime sends
    return reply;
  });
  ASSERT_EQ(server.start(home.control_socket()).error, 0);
  // With the smallest fragment size, the 200000-byte stub needs many fragments in each direction.
  RpcClient client(home.control_socket(), kControlInterface, {kMinFragmentSize, kCallTimeout});
  Bytes stub(200'000);
  // i ^ (i >> 8) makes the bytes vary across the whole stub, so a repeated or swapped fragment
  // changes the data.
  for (size_t i = 0; i < stub.size(); ++i) stub[i] = static_cast<uint8_t>(i ^ (i >> 8));
  Bytes reply;
  uint32_t fault = 0;
  ASSERT_EQ(client.call(0, stub, &reply, &fault), CallStatus::kOk);
  EXPECT_EQ(reply, Bytes(stub.rbegin(), stub.rend()));
  ASSERT_EQ(client.call(1, stub, &reply, &fault), CallStatus::kOk);
  EXPECT_EQ(reply.size(), kMaxStubSize);

  // Beyond the bound a call is refused at the client, before anything is sent...
  Bytes too_big(kMaxStubSize + 1);
  // The oversized call fails at the client; calls stays at 2 because the handler never ran.
  EXPECT_NE(client.call(0, too_big, &reply, &fault), CallStatus::kOk);
  EXPECT_EQ(calls.load(), 2);

  // ...and at the server, which stops reassembling and drops the association.
  RawClient raw(home.control_socket());
  raw.bind();
  Bytes chunk(4096);
  Bytes pdu;
  int answer = 0;
  // Sends 4096-byte fragments: the first is flagged first and none is flagged last. The loop runs
  // while sent <= kMaxStubSize, so the total ends at the first multiple of 4096 above the bound,
  // and the server must refuse while still reassembling.
  for (size_t sent = 0; sent <= kMaxStubSize; sent += chunk.size()) {
    raw.send(request(0, chunk, 0, sent == 0 ? kFirstFragment : 0, 9));
  }
  answer = raw.receive(&pdu);
  ASSERT_EQ(answer, static_cast<int>(PduType::kFault));
  EXPECT_EQ(raw.fault_status(pdu), kFaultRemoteNoMemory);
  EXPECT_EQ(raw.receive(), -1);
  // The handler still ran only twice. The client's next call still works, so the server survived
  // dropping the raw association.
  EXPECT_EQ(calls.load(), 2);
  ASSERT_EQ(client.call(0, Bytes{1, 2}, &reply, &fault), CallStatus::kOk);
  EXPECT_EQ(reply, (Bytes{2, 1}));
}

// Holds every caller inside CtlNextClient until all have arrived: only a server that runs the
// calls side by side gets them all through.
class GatheringService : public test::FakeService {
 public:
  explicit GatheringService(int expected) : expected_(expected) {}
  // Each caller raises inside_, wakes every waiter, and waits up to 30 seconds for inside_ to
  // reach expected_. If calls ran one after another, the first would time out and return -99.
  int32_t CtlNextClient(int64_t handle, int64_t* next) override {
    std::unique_lock lock(mutex_);
    ++inside_;
    gathered_.notify_all();
    bool all = gathered_.wait_for(lock, std::chrono::seconds(30),
                                  [this] { return inside_ >= expected_; });
    *next = handle + 1;
    return all ? 0 : -99;
  }

 private:
  const int expected_;
  std::mutex mutex_;  // guards inside_
  std::condition_variable gathered_;
  // Counts callers that have entered and is never lowered. Once expected_ is reached, all waiters
  // and any later calls pass at once.
  int inside_ = 0;
};

TEST(ControlRuntimeConcurrency, ThirtyTwoCallersAreServedAtOnce) {
  constexpr int kCallers = 32;
  TempHome home;
  GatheringService service(kCallers);
  ControlServer server(service);
  ASSERT_EQ(server.start(home.control_socket()), 0);
  ControlBinding::bind_process(home.control_socket());
  // Results start at 1, so a slot that no call ever wrote fails the check.
  std::vector<int32_t> results(kCallers, 1);
  std::vector<int64_t> nexts(kCallers, 0);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] { results[i] = CtlNextClient(i * 10, &nexts[i]); });
  for (auto& t : callers) t.join();
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_EQ(results[i], 0) << i;
    EXPECT_EQ(nexts[i], i * 10 + 1) << i;
  }
  // Afterwards the kept connections are reused and still work.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(CtlDeleteDatastore(i), 5);
}

TEST(ControlRuntimeReachability, NoServerGivesUnavailableAndOutValuesZero) {
  TempHome home;
  ControlClient client(std::make_shared<ControlBinding>(home.control_socket()));
  // next starts at 77, so the check shows that a failed call sets the out value to 0.
  int64_t next = 77;
  EXPECT_EQ(client.CtlNextDatastore(0, &next), kCtlServerUnavailable);
  EXPECT_EQ(next, 0);
  // A path under a folder that does not exist also gives kCtlServerUnavailable.
  ControlClient nowhere(std::make_shared<ControlBinding>(home.path() / "missing" / "socket"));
  EXPECT_EQ(nowhere.CtlDeleteDatastore(1), kCtlServerUnavailable);
}

TEST(ControlRuntimeReachability, AServerThatNeverAnswersEndsInATimeout) {
  TempHome home;
  // The socket listens, but nothing ever accepts. Connects succeed into the backlog and no reply
  // ever comes, so the 300 ms call timeout has to end the call.
  ListenResult silent = listen_unix_socket(home.control_socket(), 4);
  ASSERT_EQ(silent.error, 0);
  auto binding = std::make_shared<ControlBinding>(
      home.control_socket(), RpcClientOptions{kMaxFragmentSize, std::chrono::milliseconds(300)});
  EXPECT_EQ(ControlClient(binding).CtlRemoveClient(1), kCtlServerUnavailable);
}

TEST(ControlRuntimeReachability, AKeptConnectionIsReplacedAfterTheServerRestarts) {
  TempHome home;
  test::FakeService service;
  auto binding = std::make_shared<ControlBinding>(home.control_socket());
  ControlClient client(binding);
  int64_t next = 0;
  {
    // The first server lives only in this block. Destroying it removes the socket file, as checked
    // below.
    ControlServer first(service);
    ASSERT_EQ(first.start(home.control_socket()), 0);
    EXPECT_EQ(client.CtlNextDatastore(1, &next), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(home.control_socket()));
  // The kept connection is dead and no server is listening, so the call gives
  // kCtlServerUnavailable.
  EXPECT_EQ(client.CtlNextDatastore(1, &next), kCtlServerUnavailable);
  ControlServer second(service);
  ASSERT_EQ(second.start(home.control_socket()), 0);
  // Against the second server the same client succeeds again, which means it replaced its kept
  // connection.
  EXPECT_EQ(client.CtlNextDatastore(2, &next), 0);
  EXPECT_EQ(next, 3);
  int before = service.calls();
  EXPECT_EQ(client.CtlNextDatastore(3, &next), 0);
  EXPECT_EQ(service.calls(), before + 1);  // one call, run once
}

TEST(ControlRuntimeSocket, StartMakesAPrivateSocketAndReplacesOnlyAStaleOne) {
  TempDir dir;
  // The run folder does not exist yet; start must create it before it can make the socket.
  auto path = dir.path() / "run" / "tarnwellsvc";
  test::FakeService service;
  {
    ControlServer server(service);
    ASSERT_EQ(server.start(path), 0);
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Only the owner may read and write the socket file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second server must not steal a live endpoint; the failure is reported on the console.
    ControlServer second(service);
    testing::internal::CaptureStdout();
    EXPECT_EQ(second.start(path), EADDRINUSE);
    std::string console = testing::internal::GetCapturedStdout();
    // rfind at position 0 acts as a starts-with check on the console output.
    EXPECT_EQ(console.rfind("RPC Err: 98\nfile = ..\\common\\tarnwellvcrpcs, line=", 0), 0u)
        << console;
    // The failed start leaves the live endpoint's file in place.
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  // Stopping the server at the end of the block removes its socket file.
  EXPECT_FALSE(std::filesystem::exists(path));

  {  // a socket file left behind by a crash
    // The listener is closed when the block ends, but its socket file stays on disk, as after a
    // crash.
    ListenResult stale = listen_unix_socket(path, 1);
    ASSERT_EQ(stale.error, 0);
  }
  ASSERT_TRUE(std::filesystem::exists(path));
  ControlServer server(service);
  ASSERT_EQ(server.start(path), 0);
  int64_t next = 0;
  EXPECT_EQ(ControlClient(std::make_shared<ControlBinding>(path)).CtlNextDatastore(5, &next), 0);
  // The server is stopped before a regular file is written at the same path.
  server.stop();

  // A regular file at the path is not a stale socket. start refuses it with EEXIST and leaves its
  // contents untouched.
  tarnwell::test::write_file(path, "not a socket");
  ControlServer refused(service);
  testing::internal::CaptureStdout();
  EXPECT_EQ(refused.start(path), EEXIST);
  // Ends the capture; the output is not checked.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(tarnwell::test::read_file(path), "not a socket");
}

TEST(ControlRuntimeSocket, ARemovedSocketFileIsNotRecreatedNorSomeoneElsesRemoved) {
  TempHome home;
  test::FakeService service;
  ControlServer server(service);
  ASSERT_EQ(server.start(home.control_socket()), 0);
  auto kept = std::make_shared<ControlBinding>(home.control_socket());
  int64_t next = 0;
  ASSERT_EQ(ControlClient(kept).CtlNextDatastore(1, &next), 0);

  // Removing the file does not affect the listening socket or connections that were already
  // accepted.
  std::filesystem::remove(home.control_socket());
  // The connection made before still works; new callers cannot find the server.
  EXPECT_EQ(ControlClient(kept).CtlNextDatastore(1, &next), 0);
  EXPECT_EQ(ControlClient(std::make_shared<ControlBinding>(home.control_socket()))
                .CtlNextDatastore(1, &next),
            kCtlServerUnavailable);
  // stop must not remove this file, which the server did not create, even though it sits at the
  // socket path.
  tarnwell::test::write_file(home.control_socket(), "someone else's");
  server.stop();
  EXPECT_EQ(tarnwell::test::read_file(home.control_socket()), "someone else's");
}

TEST(ControlRuntimeSocket, CallersOfAnotherUserAreTurnedAway) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempHome home;
  test::FakeService service;
  ControlServer server(service);
  ASSERT_EQ(server.start(home.control_socket()), 0);
  // Open the file itself to everyone, so that only the credential check stands in the way.
  ASSERT_EQ(::chmod(home.control_socket().c_str(), 0666), 0);
  // Search permission on both folders lets the other user reach the socket path at all.
  ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((home.path() / "run").c_str(), 0755), 0);
  BindPdu b;
  b.max_xmit_frag = b.max_recv_frag = 4280;
  b.contexts.push_back({0, kControlInterface, {kNdrTransferSyntax}});
  Bytes bind = encode_bind(1, b);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // address was zero-initialised and the copy leaves the last byte free, so sun_path stays
  // terminated.
  std::strncpy(address.sun_path, home.control_socket().c_str(), sizeof(address.sun_path) - 1);

  // Credentials are per thread in the kernel: the raw system calls change only this thread's
  // (glibc's setuid() would change every thread), and SO_PEERCRED records them at connect().
  int outcome = -1;
  // outcome is 10 if the identity could not be changed, 11 if connect failed, and 12 if any reply
  // arrived. 0 means the server closed without a bind_ack.
  std::thread other_user([&] {
    if (::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
        ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0) {
      outcome = 10;
      return;
    }
    UnixSocket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      outcome = 11;
      return;
    }
    // The server may already have closed: a failed send is an expected outcome.
    if (::send(socket.fd(), bind.data(), bind.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(bind.size())) {
      outcome = 0;
      return;
    }
    uint8_t reply[64];
    ssize_t n = ::recv(socket.fd(), reply, sizeof(reply), 0);
    outcome = n <= 0 ? 0 : 12;  // closed without a bind_ack
  });
  other_user.join();
  // Besides the closed connection, no procedure of the service ran.
  EXPECT_EQ(outcome, 0);
  EXPECT_EQ(service.calls(), 0);
}

}  // namespace
}  // namespace tarnwell::control
