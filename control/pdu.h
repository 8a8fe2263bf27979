// The connection-oriented DCE/RPC PDUs we speak (version 5.0, little-endian ASCII IEEE data
// representation, no authentication): bind, bind_ack, bind_nak, request, response and fault.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarnwell::control {

enum class PduType : uint8_t {
  kRequest = 0,
  kResponse = 2,
  kFault = 3,
  kBind = 11,
  kBindAck = 12,
  kBindNak = 13,
};

// pfc_flags bits.
inline constexpr uint8_t kFirstFragment = 0x01;
inline constexpr uint8_t kLastFragment = 0x02;
inline constexpr uint8_t kObjectUuid = 0x80;

inline constexpr size_t kHeaderSize = 16;
inline constexpr size_t kRequestHeaderSize = 24;   // request: header, alloc_hint, context, opnum
inline constexpr size_t kResponseHeaderSize = 24;  // response: header, alloc_hint, context, cancel
inline constexpr size_t kFaultSize = 32;

// Fault statuses (NCA).
inline constexpr uint32_t kFaultInvalidBound = 0x1c000007;
inline constexpr uint32_t kFaultUnspecified = 0x1c000012;
inline constexpr uint32_t kFaultRemoteNoMemory = 0x1c00001b;
inline constexpr uint32_t kFaultOperationRange = 0x1c010002;
inline constexpr uint32_t kFaultUnknownInterface = 0x1c010003;
inline constexpr uint32_t kFaultProtocolError = 0x1c01000b;

// bind_nak reasons.
inline constexpr uint16_t kNakNotSpecified = 0;
inline constexpr uint16_t kNakLocalLimitExceeded = 2;
inline constexpr uint16_t kNakProtocolVersion = 4;
inline constexpr uint16_t kNakUserDataNotReadable = 6;

// Presentation context results and reasons in a bind_ack.
inline constexpr uint16_t kContextAccepted = 0;
inline constexpr uint16_t kContextProviderRejection = 2;
inline constexpr uint16_t kReasonNotSpecified = 0;
inline constexpr uint16_t kReasonAbstractSyntax = 1;
inline constexpr uint16_t kReasonTransferSyntaxes = 2;

struct Uuid {
  uint32_t time_low = 0;
  uint16_t time_mid = 0;
  uint16_t time_hi_and_version = 0;
  std::array<uint8_t, 8> clock_seq_and_node{};
  bool operator==(const Uuid&) const = default;
};

// An interface or transfer syntax: UUID and version (major in the low 16 bits on the wire).
struct SyntaxId {
  Uuid uuid;
  uint16_t major = 0;
  uint16_t minor = 0;
  bool operator==(const SyntaxId&) const = default;
};

// NDR 2.0: 8a885d04-1ceb-11c9-9fe8-08002b104860 version 2.
inline constexpr SyntaxId kNdrTransferSyntax{
    {0x8a885d04, 0x1ceb, 0x11c9, {0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48, 0x60}}, 2, 0};

struct PduHeader {
  uint8_t type = 0;  // a PduType, kept raw so that unknown types can be answered
  uint8_t flags = 0;
  uint16_t frag_length = 0;
  uint16_t auth_length = 0;
  uint32_t call_id = 0;
};

enum class HeaderError { kNone, kVersion, kDataRepresentation, kLength };

// Parses the 16-byte common header: version 5.0, our data representation, frag_length at least
// the header.
[[nodiscard]] HeaderError parse_header(std::span<const uint8_t> bytes, PduHeader* header);

struct PresentationContext {
  uint16_t id = 0;
  SyntaxId abstract_syntax;
  std::vector<SyntaxId> transfer_syntaxes;
};

struct BindPdu {
  uint16_t max_xmit_frag = 0;
  uint16_t max_recv_frag = 0;
  uint32_t assoc_group = 0;
  std::vector<PresentationContext> contexts;
};

struct ContextResult {
  uint16_t result = 0;
  uint16_t reason = 0;
  SyntaxId transfer_syntax;
};

struct BindAckPdu {
  uint16_t max_xmit_frag = 0;
  uint16_t max_recv_frag = 0;
  uint32_t assoc_group = 0;
  std::string secondary_address;  // sent with its terminator when not empty
  std::vector<ContextResult> results;
};

// One fragment of a request or response; stub views the PDU's bytes.
struct CallFragment {
  uint32_t alloc_hint = 0;
  uint16_t context_id = 0;
  uint16_t opnum = 0;  // requests only
  std::span<const uint8_t> stub;
};

struct FaultPdu {
  uint16_t context_id = 0;
  uint32_t status = 0;
};

// Decoders take one whole PDU (header included, exactly frag_length bytes) and return false for
// anything that does not fit what arrived. At most max_contexts contexts are accepted in a bind.
[[nodiscard]] bool decode_bind(std::span<const uint8_t> pdu, BindPdu* bind, size_t max_contexts);
[[nodiscard]] bool decode_bind_ack(std::span<const uint8_t> pdu, BindAckPdu* ack);
[[nodiscard]] bool decode_bind_nak(std::span<const uint8_t> pdu, uint16_t* reason);
[[nodiscard]] bool decode_request(std::span<const uint8_t> pdu, CallFragment* request);
[[nodiscard]] bool decode_response(std::span<const uint8_t> pdu, CallFragment* response);
[[nodiscard]] bool decode_fault(std::span<const uint8_t> pdu, FaultPdu* fault);

std::vector<uint8_t> encode_bind(uint32_t call_id, const BindPdu& bind);
std::vector<uint8_t> encode_bind_ack(uint32_t call_id, const BindAckPdu& ack);
std::vector<uint8_t> encode_bind_nak(uint32_t call_id, uint16_t reason);
std::vector<uint8_t> encode_request(uint32_t call_id, uint8_t flags, const CallFragment& request);
std::vector<uint8_t> encode_response(uint32_t call_id, uint8_t flags, const CallFragment& response);
std::vector<uint8_t> encode_fault(uint32_t call_id, const FaultPdu& fault);

// Splits a call's stub into request or response fragments of at most max_fragment bytes each;
// every fragment but the last carries a multiple of 8 stub bytes, so that NDR alignment holds
// across the cut. An empty stub still makes one fragment.
std::vector<std::vector<uint8_t>> fragment_request(uint32_t call_id, uint16_t context_id,
                                                   uint16_t opnum, std::span<const uint8_t> stub,
                                                   size_t max_fragment);
std::vector<std::vector<uint8_t>> fragment_response(uint32_t call_id, uint16_t context_id,
                                                    std::span<const uint8_t> stub,
                                                    size_t max_fragment);

}  // namespace tarnwell::control
