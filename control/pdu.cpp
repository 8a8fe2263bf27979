// Encoding and checked decoding of the connection-oriented DCE/RPC PDUs.
#include "control/pdu.h"

#include <algorithm>

#include "control/ndr.h"

namespace tarnwell::control {
namespace {

// Version 5.0 is the only protocol version written, and parse_header rejects any other.
constexpr uint8_t kVersion = 5;
constexpr uint8_t kVersionMinor = 0;
// Little-endian integers, ASCII characters, IEEE floating point.
constexpr uint8_t kDataRepresentation[4] = {0x10, 0x00, 0x00, 0x00};

void begin_pdu(NdrWriter& out, PduType type, uint8_t flags, uint32_t call_id) {
  // The common header occupies 16 bytes. Version and minor version take bytes 0–1, the type byte
  // 2, flags byte 3, and data representation bytes 4–7. frag_length is at 8, auth_length at 10 and
  // call_id at 12. Every field already falls on its natural alignment, so no padding is inserted.
  out.write_u8(kVersion);
  out.write_u8(kVersionMinor);
  out.write_u8(static_cast<uint8_t>(type));
  out.write_u8(flags);
  for (uint8_t b : kDataRepresentation) out.write_u8(b);
  out.write_u16(0);  // frag_length, patched by finish_pdu
  out.write_u16(0);  // auth_length
  out.write_u32(call_id);
}

std::vector<uint8_t> finish_pdu(NdrWriter& out) {
  // The total PDU length is known only after the body is written, so it is patched into the
  // frag_length field at offset 8.
  out.patch_u16(8, static_cast<uint16_t>(out.size()));
  return out.take();
}

void write_uuid(NdrWriter& out, const Uuid& uuid) {
  // The first three UUID fields go out as little-endian integers. The final eight bytes are copied
  // in order.
  out.write_u32(uuid.time_low);
  out.write_u16(uuid.time_mid);
  out.write_u16(uuid.time_hi_and_version);
  for (uint8_t b : uuid.clock_seq_and_node) out.write_u8(b);
}

void write_syntax(NdrWriter& out, const SyntaxId& syntax) {
  write_uuid(out, syntax.uuid);
  out.write_u16(syntax.major);
  out.write_u16(syntax.minor);
}

bool read_syntax(NdrReader& in, SyntaxId* syntax) {
  // Reads the fields in the same order write_syntax writes them.
  if (!in.read_u32(&syntax->uuid.time_low) || !in.read_u16(&syntax->uuid.time_mid) ||
      !in.read_u16(&syntax->uuid.time_hi_and_version))
    return false;
  for (uint8_t& b : syntax->uuid.clock_seq_and_node)
    if (!in.read_u8(&b)) return false;
  return in.read_u16(&syntax->major) && in.read_u16(&syntax->minor);
}

// A reader positioned after the common header of a PDU whose frag_length matches its size.
bool open_pdu(std::span<const uint8_t> pdu, NdrReader* in) {
  PduHeader header;
  if (parse_header(pdu, &header) != HeaderError::kNone) return false;
  // A span must hold exactly one PDU, with frag_length equal to its size. A PDU carrying an
  // authentication trailer is refused.
  if (header.frag_length != pdu.size() || header.auth_length != 0) return false;
  // The reader still spans the whole PDU. Body fields therefore align relative to the PDU start,
  // as they did when encoded.
  return in->skip(kHeaderSize);
}

bool decode_call(std::span<const uint8_t> pdu, CallFragment* call, bool request) {
  NdrReader in(pdu);
  if (!open_pdu(pdu, &in)) return false;
  // Requests and responses share alloc_hint and context_id. A request then carries opnum, while a
  // response carries a cancel count and a reserved byte.
  if (!in.read_u32(&call->alloc_hint) || !in.read_u16(&call->context_id)) return false;
  if (request) {
    if (!in.read_u16(&call->opnum)) return false;
    // An object UUID may follow; this interface has no objects, but the PDU is still well formed.
    if ((pdu[3] & kObjectUuid) != 0 && !in.skip(16)) return false;
  } else {
    uint8_t cancel_count = 0, reserved = 0;
    if (!in.read_u8(&cancel_count) || !in.read_u8(&reserved)) return false;
  }
  // Whatever follows is the stub. call->stub is a view into pdu, so pdu must stay alive while the
  // stub is in use.
  return in.read_bytes(in.remaining(), &call->stub);
}

std::vector<std::vector<uint8_t>> fragment(uint32_t call_id, uint16_t context_id,
                                           uint16_t opnum, std::span<const uint8_t> stub,
                                           size_t max_fragment, bool request) {
  size_t header = request ? kRequestHeaderSize : kResponseHeaderSize;
  // The chunk is the largest multiple of 8 that fits after the header. For example, 1001 bytes of
  // room gives 1000. When the room is 8 bytes or less, the chunk falls back to 8.
  size_t chunk = max_fragment > header + 8 ? (max_fragment - header) / 8 * 8 : 8;
  std::vector<std::vector<uint8_t>> fragments;
  size_t offset = 0;
  // The do-while produces one fragment even for an empty stub, flagged both first and last.
  do {
    size_t take = std::min(chunk, stub.size() - offset);
    uint8_t flags = 0;
    if (offset == 0) flags |= kFirstFragment;
    if (offset + take == stub.size()) flags |= kLastFragment;
    // alloc_hint counts the bytes still to come from this fragment onward. A 20-byte stub with a
    // chunk of 8 yields fragments of 8, 8 and 4, with hints of 20, 12 and 4.
    CallFragment piece{static_cast<uint32_t>(stub.size() - offset), context_id, opnum,
                       stub.subspan(offset, take)};
    fragments.push_back(request ? encode_request(call_id, flags, piece)
                                : encode_response(call_id, flags, piece));
    offset += take;
  } while (offset < stub.size());
  return fragments;
}

}  // namespace

HeaderError parse_header(std::span<const uint8_t> bytes, PduHeader* header) {
  // Only the first kHeaderSize bytes are examined. frag_length is not compared with bytes.size(),
  // so a header can be parsed before the rest of its fragment has arrived.
  if (bytes.size() < kHeaderSize) return HeaderError::kLength;
  if (bytes[0] != kVersion || bytes[1] != kVersionMinor) return HeaderError::kVersion;
  // Only the integer and character representation matter to us; reserved bytes are ignored.
  if (bytes[4] != kDataRepresentation[0] || bytes[5] != kDataRepresentation[1])
    return HeaderError::kDataRepresentation;
  // Limiting the reader to the header keeps these reads from running past byte 16.
  NdrReader in(bytes.first(kHeaderSize));
  bool ok = in.skip(2) && in.read_u8(&header->type) && in.read_u8(&header->flags) && in.skip(4) &&
            in.read_u16(&header->frag_length) && in.read_u16(&header->auth_length) &&
            in.read_u32(&header->call_id);
  // A frag_length shorter than the header itself can never be a valid PDU.
  if (!ok || header->frag_length < kHeaderSize) return HeaderError::kLength;
  return HeaderError::kNone;
}

bool decode_bind(std::span<const uint8_t> pdu, BindPdu* bind, size_t max_contexts) {
  NdrReader in(pdu);
  if (!open_pdu(pdu, &in)) return false;
  uint8_t count = 0, reserved = 0;
  uint16_t reserved2 = 0;
  if (!in.read_u16(&bind->max_xmit_frag) || !in.read_u16(&bind->max_recv_frag) ||
      !in.read_u32(&bind->assoc_group) || !in.read_u8(&count) || !in.read_u8(&reserved) ||
      !in.read_u16(&reserved2))
    return false;
  // The context count is checked against max_contexts before any context is read or stored. A
  // short read further on returns false and leaves bind partly filled.
  if (count > max_contexts) return false;
  bind->contexts.clear();
  for (uint8_t i = 0; i < count; ++i) {
    PresentationContext context;
    uint8_t transfers = 0;
    if (!in.read_u16(&context.id) || !in.read_u8(&transfers) || !in.read_u8(&reserved) ||
        !read_syntax(in, &context.abstract_syntax))
      return false;
    // The transfer syntaxes follow their context's abstract syntax directly, and there are as many
    // as the transfers byte says.
    for (uint8_t t = 0; t < transfers; ++t) {
      SyntaxId syntax;
      if (!read_syntax(in, &syntax)) return false;
      context.transfer_syntaxes.push_back(syntax);
    }
    bind->contexts.push_back(std::move(context));
  }
  return true;
}

bool decode_bind_ack(std::span<const uint8_t> pdu, BindAckPdu* ack) {
  NdrReader in(pdu);
  if (!open_pdu(pdu, &in)) return false;
  uint16_t address_length = 0;
  std::span<const uint8_t> address;
  // The address length counts the terminator. Trailing zeros are stripped after the copy.
  if (!in.read_u16(&ack->max_xmit_frag) || !in.read_u16(&ack->max_recv_frag) ||
      !in.read_u32(&ack->assoc_group) || !in.read_u16(&address_length) ||
      !in.read_bytes(address_length, &address))
    return false;
  ack->secondary_address.assign(address.begin(), address.end());
  while (!ack->secondary_address.empty() && ack->secondary_address.back() == '\0')
    ack->secondary_address.pop_back();
  uint8_t count = 0, reserved = 0;
  uint16_t reserved2 = 0;
  // The result list is aligned to 4 counting from the PDU start. For example, the address bytes
  // begin at 26, so a length of 5 ends at 31 and padding brings the position to 32.
  if (!in.align(4) || !in.read_u8(&count) || !in.read_u8(&reserved) || !in.read_u16(&reserved2))
    return false;
  ack->results.clear();
  for (uint8_t i = 0; i < count; ++i) {
    ContextResult result;
    if (!in.read_u16(&result.result) || !in.read_u16(&result.reason) ||
        !read_syntax(in, &result.transfer_syntax))
      return false;
    ack->results.push_back(result);
  }
  return true;
}

bool decode_bind_nak(std::span<const uint8_t> pdu, uint16_t* reason) {
  NdrReader in(pdu);
  // Only the reason is read. The supported-versions list that follows is ignored.
  return open_pdu(pdu, &in) && in.read_u16(reason);
}

bool decode_request(std::span<const uint8_t> pdu, CallFragment* request) {
  return decode_call(pdu, request, true);
}

bool decode_response(std::span<const uint8_t> pdu, CallFragment* response) {
  return decode_call(pdu, response, false);
}

bool decode_fault(std::span<const uint8_t> pdu, FaultPdu* fault) {
  NdrReader in(pdu);
  uint32_t alloc_hint = 0;
  uint8_t cancel_count = 0, reserved = 0;
  // The status comes after the cancel count and reserved byte. Any trailing bytes after the status
  // are left unread, though open_pdu has already matched the total length.
  return open_pdu(pdu, &in) && in.read_u32(&alloc_hint) && in.read_u16(&fault->context_id) &&
         in.read_u8(&cancel_count) && in.read_u8(&reserved) && in.read_u32(&fault->status);
}

std::vector<uint8_t> encode_bind(uint32_t call_id, const BindPdu& bind) {
  NdrWriter out;
  begin_pdu(out, PduType::kBind, kFirstFragment | kLastFragment, call_id);
  out.write_u16(bind.max_xmit_frag);
  out.write_u16(bind.max_recv_frag);
  out.write_u32(bind.assoc_group);
  out.write_u8(static_cast<uint8_t>(bind.contexts.size()));
  out.write_u8(0);
  out.write_u16(0);
  for (const auto& context : bind.contexts) {
    out.write_u16(context.id);
    out.write_u8(static_cast<uint8_t>(context.transfer_syntaxes.size()));
    out.write_u8(0);
    write_syntax(out, context.abstract_syntax);
    for (const auto& syntax : context.transfer_syntaxes) write_syntax(out, syntax);
  }
  return finish_pdu(out);
}

std::vector<uint8_t> encode_bind_ack(uint32_t call_id, const BindAckPdu& ack) {
  NdrWriter out;
  begin_pdu(out, PduType::kBindAck, kFirstFragment | kLastFragment, call_id);
  out.write_u16(ack.max_xmit_frag);
  out.write_u16(ack.max_recv_frag);
  out.write_u32(ack.assoc_group);
  // An empty address is sent as length 0 with no bytes. Otherwise the length includes the added
  // terminator, so "ab" is sent as 3, 'a', 'b', 0.
  if (ack.secondary_address.empty()) {
    out.write_u16(0);
  } else {
    out.write_u16(static_cast<uint16_t>(ack.secondary_address.size() + 1));
    out.write_bytes({reinterpret_cast<const uint8_t*>(ack.secondary_address.data()),
                     ack.secondary_address.size()});
    out.write_u8(0);
  }
  // The address has variable length, so the results may start unaligned. This padding matches the
  // align(4) in decode_bind_ack.
  out.align(4);
  out.write_u8(static_cast<uint8_t>(ack.results.size()));
  out.write_u8(0);
  out.write_u16(0);
  for (const auto& result : ack.results) {
    out.write_u16(result.result);
    out.write_u16(result.reason);
    write_syntax(out, result.transfer_syntax);
  }
  return finish_pdu(out);
}

std::vector<uint8_t> encode_bind_nak(uint32_t call_id, uint16_t reason) {
  NdrWriter out;
  begin_pdu(out, PduType::kBindNak, kFirstFragment | kLastFragment, call_id);
  out.write_u16(reason);
  // The protocol versions we support: 5.0 only.
  out.write_u8(1);
  out.write_u8(kVersion);
  out.write_u8(kVersionMinor);
  return finish_pdu(out);
}

std::vector<uint8_t> encode_request(uint32_t call_id, uint8_t flags, const CallFragment& request) {
  NdrWriter out;
  begin_pdu(out, PduType::kRequest, flags, call_id);
  out.write_u32(request.alloc_hint);
  out.write_u16(request.context_id);
  out.write_u16(request.opnum);
  out.write_bytes(request.stub);
  return finish_pdu(out);
}

std::vector<uint8_t> encode_response(uint32_t call_id, uint8_t flags,
                                     const CallFragment& response) {
  NdrWriter out;
  begin_pdu(out, PduType::kResponse, flags, call_id);
  out.write_u32(response.alloc_hint);
  out.write_u16(response.context_id);
  out.write_u8(0);  // cancel_count
  out.write_u8(0);
  out.write_bytes(response.stub);
  return finish_pdu(out);
}

std::vector<uint8_t> encode_fault(uint32_t call_id, const FaultPdu& fault) {
  NdrWriter out;
  begin_pdu(out, PduType::kFault, kFirstFragment | kLastFragment, call_id);
  out.write_u32(0);  // alloc_hint
  out.write_u16(fault.context_id);
  out.write_u8(0);  // cancel_count
  out.write_u8(0);
  out.write_u32(fault.status);
  // decode_fault does not read this trailing word, but it still counts toward frag_length.
  out.write_u32(0);  // reserved
  return finish_pdu(out);
}

std::vector<std::vector<uint8_t>> fragment_request(uint32_t call_id, uint16_t context_id,
                                                   uint16_t opnum, std::span<const uint8_t> stub,
                                                   size_t max_fragment) {
  return fragment(call_id, context_id, opnum, stub, max_fragment, true);
}

std::vector<std::vector<uint8_t>> fragment_response(uint32_t call_id, uint16_t context_id,
                                                    std::span<const uint8_t> stub,
                                                    size_t max_fragment) {
  // A response header has no opnum field, so the 0 passed here is never written.
  return fragment(call_id, context_id, 0, stub, max_fragment, false);
}

}  // namespace tarnwell::control
