// PDU and NDR encoding, and the checks that keep malformed input from reaching past what arrived.
#include <gtest/gtest.h>

#include <cstring>

#include "control/control_interface.h"
#include "control/control_server.h"
#include "control/ndr.h"
#include "control/pdu.h"
#include "control/rpc_limits.h"
#include "tests/control/fake_service.h"

namespace tarnwell::control {
namespace {

using Bytes = std::vector<uint8_t>;

// The four bytes of v, least significant first, as NDR lays out a 32-bit count.
Bytes le32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// Joins byte pieces in order; used to assemble stubs and strings by hand.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Ndr, AlignsEachValueToItsSizeAndReadsItBack) {
  NdrWriter out;
  out.write_u8(7);
  out.write_i64(-2);          // padded to 8
  out.write_u16(0xBEEF);
  out.write_i32(-5);          // padded to 20
  out.write_conformant_bytes(Bytes{1, 2, 3});
  out.write_string("grp");
  // The offsets follow from alignment: u8 at 0, i64 padded to 8 and filling 8 through 15, u16 at
  // 16, i32 moved from 18 to 20; the low bytes are 0xFE of -2, 0xEF of 0xBEEF and 0xFB of -5.
  ASSERT_EQ(out.data()[8], 0xFE);  // little-endian low byte of -2 at offset 8
  ASSERT_EQ(out.data()[16], 0xEF);
  ASSERT_EQ(out.data()[20], 0xFB);

  NdrReader in(out.data());
  uint8_t u8 = 0;
  int64_t i64 = 0;
  uint16_t u16 = 0;
  int32_t i32 = 0;
  std::span<const uint8_t> bytes;
  std::string text;
  // The values are read back in the order and with the alignment they were written; && stops at
  // the first failed read.
  ASSERT_TRUE(in.read_u8(&u8) && in.read_i64(&i64) && in.read_u16(&u16) && in.read_i32(&i32) &&
              in.read_conformant_bytes(&bytes) && in.read_string(&text));
  EXPECT_EQ(u8, 7);
  EXPECT_EQ(i64, -2);
  EXPECT_EQ(u16, 0xBEEF);
  EXPECT_EQ(i32, -5);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), (Bytes{1, 2, 3}));
  EXPECT_EQ(text, "grp");
  // Nothing left after the string shows the reader consumed exactly what the writer produced,
  // padding included.
  EXPECT_EQ(in.remaining(), 0u);
}

TEST(Ndr, MalformedArraysAndStringsAreRefusedWithoutMoving) {
  struct Case {
    const char* name;
    Bytes data;
    bool string;
  };
  // A conformant array is a 32-bit count and then the bytes; a string is a maximum count, an
  // offset and an actual count, 32 bits each, and then the characters including the terminator.
  const Case cases[] = {
      {"array count larger than the data", concat({le32(10), {1, 2, 3}}), false},
      {"array count near 2^32", concat({le32(0xFFFFFFFF), {1}}), false},
      {"array count cut short", {5, 0}, false},
      {"string without terminator", concat({le32(3), le32(0), le32(3), {'a', 'b', 'c'}}), true},
      {"string with a hidden tail", concat({le32(4), le32(0), le32(4), {'a', 0, 'c', 0}}), true},
      {"string offset not zero", concat({le32(2), le32(1), le32(2), {'a', 0}}), true},
      {"string actual above max", concat({le32(1), le32(0), le32(2), {'a', 0}}), true},
      {"string actual zero", concat({le32(1), le32(0), le32(0)}), true},
      {"string longer than the data", concat({le32(90), le32(0), le32(90), {'a', 0}}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NdrReader in(c.data);
    std::span<const uint8_t> bytes;
    std::string text;
    EXPECT_FALSE(c.string ? in.read_string(&text) : in.read_conformant_bytes(&bytes));
    // Every refusal leaves the position at 0, where the read began.
    EXPECT_EQ(in.position(), 0u);
  }
  // Seven bytes are one short of a 64-bit value.
  NdrReader short_hyper(Bytes{1, 2, 3, 4, 5, 6, 7});
  int64_t value = 0;
  EXPECT_FALSE(short_hyper.read_i64(&value));
}

// Builds bind call 7 with a single presentation context, id 0, that offers one transfer syntax;
// both fragment sizes are 4280, and the defaults name the control interface over NDR.
Bytes valid_bind(const SyntaxId& abstract = kControlInterface,
                 const SyntaxId& transfer = kNdrTransferSyntax) {
  BindPdu bind;
  bind.max_xmit_frag = 4280;
  bind.max_recv_frag = 4280;
  bind.contexts.push_back({0, abstract, {transfer}});
  return encode_bind(7, bind);
}

TEST(Pdu, HeaderChecksVersionRepresentationAndLength) {
  Bytes good = valid_bind();
  PduHeader header;
  // The parsed frag_length must equal the number of bytes produced, and the call id must be the 7
  // given to encode_bind.
  ASSERT_EQ(parse_header(good, &header), HeaderError::kNone);
  EXPECT_EQ(header.type, static_cast<uint8_t>(PduType::kBind));
  EXPECT_EQ(header.frag_length, good.size());
  EXPECT_EQ(header.call_id, 7u);

  struct Case {
    const char* name;
    size_t offset;
    uint8_t value;
    HeaderError expected;
  };
  const Case cases[] = {
      {"version 4", 0, 4, HeaderError::kVersion},
      {"minor version 1", 1, 1, HeaderError::kVersion},
      {"big-endian integers", 4, 0x00, HeaderError::kDataRepresentation},
      {"EBCDIC characters", 4, 0x11, HeaderError::kDataRepresentation},
      {"frag_length below the header", 8, 15, HeaderError::kLength},
  };
  // Each case changes one byte of a valid header; for the length case byte 9 is zeroed too, so the
  // 16-bit little-endian frag_length reads exactly 15, below the header size.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes pdu = good;
    pdu[c.offset] = c.value;
    if (c.offset == 8) pdu[9] = 0;
    EXPECT_EQ(parse_header(pdu, &header), c.expected);
  }
  // Ten bytes are fewer than a header, which gives a length error.
  EXPECT_EQ(parse_header(Bytes(good.begin(), good.begin() + 10), &header), HeaderError::kLength);
}

TEST(Pdu, BindRoundTripsAndEveryTruncationIsRefused) {
  Bytes pdu = valid_bind();
  BindPdu bind;
  // The last argument caps how many presentation contexts decode_bind accepts; one is within
  // kMaxContexts.
  ASSERT_TRUE(decode_bind(pdu, &bind, kMaxContexts));
  ASSERT_EQ(bind.contexts.size(), 1u);
  EXPECT_EQ(bind.contexts[0].abstract_syntax, kControlInterface);
  EXPECT_EQ(bind.contexts[0].transfer_syntaxes, std::vector<SyntaxId>{kNdrTransferSyntax});
  EXPECT_EQ(bind.max_xmit_frag, 4280);

  // The interface identity on the wire: the UUID's first field little-endian, version 2.0.
  EXPECT_EQ(Bytes(pdu.begin() + 32, pdu.begin() + 36), (Bytes{0x23, 0xff, 0xa2, 0xcc}));
  EXPECT_EQ(Bytes(pdu.begin() + 48, pdu.begin() + 52), (Bytes{2, 0, 0, 0}));

  // A frag_length that agrees with a cut-off PDU: every field must still be checked.
  for (size_t size = kHeaderSize; size < pdu.size(); ++size) {
    Bytes cut(pdu.begin(), pdu.begin() + size);
    cut[8] = static_cast<uint8_t>(size);
    EXPECT_FALSE(decode_bind(cut, &bind, kMaxContexts)) << size;
  }
  // A frag_length that lies about the bytes given.
  Bytes lying = pdu;
  // A frag_length four bytes longer than the buffer must be refused rather than read past the end.
  lying[8] = static_cast<uint8_t>(pdu.size() + 4);
  EXPECT_FALSE(decode_bind(lying, &bind, kMaxContexts));
  // More contexts than we look at.
  EXPECT_FALSE(decode_bind(pdu, &bind, 0));
}

TEST(Pdu, BindAckRoundTripsWithItsSecondaryAddressPadding) {
  BindAckPdu ack;
  ack.max_xmit_frag = 1432;
  ack.max_recv_frag = 5840;
  ack.assoc_group = 0x1234;
  ack.secondary_address = "tarnwellsvc";
  ack.results.push_back({kContextAccepted, 0, kNdrTransferSyntax});
  Bytes pdu = encode_bind_ack(9, ack);
  BindAckPdu back;
  ASSERT_TRUE(decode_bind_ack(pdu, &back));
  EXPECT_EQ(back.secondary_address, "tarnwellsvc");
  EXPECT_EQ(back.assoc_group, 0x1234u);
  ASSERT_EQ(back.results.size(), 1u);
  EXPECT_EQ(back.results[0].transfer_syntax, kNdrTransferSyntax);
  // The same truncation sweep for the bind ack covers the secondary address and the padding after
  // it.
  for (size_t size = kHeaderSize; size < pdu.size(); ++size) {
    Bytes cut(pdu.begin(), pdu.begin() + size);
    cut[8] = static_cast<uint8_t>(size);
    EXPECT_FALSE(decode_bind_ack(cut, &back)) << size;
  }
}

TEST(Pdu, FragmentsKeepAlignmentFlagsAndTheWholeStub) {
  Bytes stub(10000);
  for (size_t i = 0; i < stub.size(); ++i) stub[i] = static_cast<uint8_t>(i * 7);
  // 10000 stub bytes in the pattern i * 7 are split into fragments no larger than
  // kMinFragmentSize, for call 3 and opnum 12.
  auto fragments = fragment_request(3, 0, 12, stub, kMinFragmentSize);
  ASSERT_GT(fragments.size(), 6u);
  Bytes joined;
  for (size_t i = 0; i < fragments.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_LE(fragments[i].size(), kMinFragmentSize);
    CallFragment f;
    ASSERT_TRUE(decode_request(fragments[i], &f));
    EXPECT_EQ(f.opnum, 12);
    // Each fragment's alloc_hint is the stub bytes still to come, counting its own: 10000 in the
    // first, then less by every stub before it.
    EXPECT_EQ(f.alloc_hint, stub.size() - joined.size());
    uint8_t flags = fragments[i][3];
    // Only the first fragment carries the first flag, and only the last one carries the last flag.
    EXPECT_EQ((flags & kFirstFragment) != 0, i == 0);
    EXPECT_EQ((flags & kLastFragment) != 0, i + 1 == fragments.size());
    if (i + 1 < fragments.size()) {
      // Every fragment but the last carries a stub whose length is a multiple of 8, so each
      // following stub starts at the same 8-byte alignment it has in the whole stub.
      EXPECT_EQ(f.stub.size() % 8, 0u);
    }
    joined.insert(joined.end(), f.stub.begin(), f.stub.end());
  }
  EXPECT_EQ(joined, stub);

  // An empty response still yields one fragment, flagged both first and last.
  auto empty = fragment_response(4, 0, {}, kMinFragmentSize);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0][3], kFirstFragment | kLastFragment);
}

TEST(Pdu, FaultAndNakCarryTheirCodes) {
  FaultPdu fault;
  // The fault status survives encoding and decoding unchanged, and so does the bind nak's reason.
  ASSERT_TRUE(decode_fault(encode_fault(5, {0, kFaultOperationRange}), &fault));
  EXPECT_EQ(fault.status, kFaultOperationRange);
  uint16_t reason = 0;
  ASSERT_TRUE(decode_bind_nak(encode_bind_nak(5, kNakProtocolVersion), &reason));
  EXPECT_EQ(reason, kNakProtocolVersion);
}

// Stub-level checks of the control dispatch: a stub that does not match what arrived is a fault
// and never reaches the service.
TEST(ControlDispatch, MalformedStubsAreFaultsAndNeverReachTheService) {
  // Encodes one 64-bit value as a stub, used for the handle argument.
  auto hyper = [](int64_t v) {
    NdrWriter w;
    w.write_i64(v);
    return w.take();
  };
  // Array count 4 and its 4 bytes, then a size parameter of 5 that disagrees with the count.
  Bytes record_then_wrong_count = concat({le32(4), {1, 2, 3, 4}, le32(5)});
  // Count and size agree at 1052, but only 100 bytes of array follow.
  Bytes array_beyond_data = concat({le32(1052), Bytes(100, 0), le32(1052)});
  // Handle 1 and an out-array size one past kMaxOutArray.
  Bytes get_huge = concat({hyper(1), le32(kMaxOutArray + 1)});
  // Handle 1, two 32-bit integers 0 and 2, then a string of three characters with no terminator.
  Bytes link_no_terminator =
      concat({hyper(1), le32(0), le32(2), le32(3), le32(0), le32(3), {'a', 'b', 'c'}});
  // A valid handle for DeleteDatastore, followed by 8 bytes it does not take.
  Bytes trailing = concat({hyper(1), Bytes(8, 0)});
  struct Case {
    const char* name;
    ControlOp op;
    Bytes stub;
  };
  const Case cases[] = {
      {"array count disagrees with the size parameter", ControlOp::kAddDatastore,
       record_then_wrong_count},
      {"array count larger than the data", ControlOp::kAddDatastore, array_beyond_data},
      {"out array beyond the bound", ControlOp::kGetDatastore, get_huge},
      {"group name without terminator", ControlOp::kLinkDatastoreGroup, link_no_terminator},
      {"hyper cut short", ControlOp::kDeleteDatastore, Bytes{1, 2, 3}},
      {"empty stub", ControlOp::kNextFilter, {}},
      {"trailing data", ControlOp::kDeleteDatastore, trailing},
  };
  // The fake counts every call that reaches it; calls() staying 0 after the loop proves each stub
  // was refused first.
  test::FakeService service;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallReply reply = dispatch_control_call(service, static_cast<uint16_t>(c.op), c.stub);
    EXPECT_EQ(reply.fault, kFaultInvalidBound);
  }
  EXPECT_EQ(service.calls(), 0);
  // An opnum equal to kControlOpCount is refused as out of range even with a well-formed stub.
  EXPECT_EQ(dispatch_control_call(service, kControlOpCount, hyper(1)).fault,
            kFaultOperationRange);
}

}  // namespace
}  // namespace tarnwell::control
