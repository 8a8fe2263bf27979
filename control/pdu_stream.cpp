// Reading and writing whole PDUs on a socket with the runtime's size and time limits.
#include "control/pdu_stream.h"

#include <algorithm>

#include "control/rpc_limits.h"

namespace tarnwell::control {

// Waits on the idle deadline first, so a connection may sit quietly between calls. It then reads
// exactly the 16-byte header, checks it, and reads the rest. kClosed and kTruncated differ only in
// whether any header byte had arrived before the stream failed.
ReadStatus read_pdu(int fd, size_t max_fragment, Deadline idle_deadline, int cancel_fd,
                    std::vector<uint8_t>* pdu, PduHeader* header) {
  IoResult waited = wait_readable(fd, idle_deadline, cancel_fd);
  if (waited == IoResult::kCancelled) return ReadStatus::kCancelled;
  if (waited != IoResult::kOk) return ReadStatus::kClosed;

  // Once a PDU has begun it must be complete soon, whatever the idle allowance was.
  Deadline deadline = std::min(idle_deadline, Clock::now() + kPduTimeout);
  // Sized to the header alone so that recv_exact takes exactly 16 bytes and nothing of the body.
  // The later resize keeps these bytes in front.
  pdu->assign(kHeaderSize, 0);
  size_t received = 0;
  IoResult result = recv_exact(fd, *pdu, deadline, cancel_fd, &received);
  if (result == IoResult::kCancelled) return ReadStatus::kCancelled;
  if (result != IoResult::kOk) return received == 0 ? ReadStatus::kClosed : ReadStatus::kTruncated;

  switch (parse_header(*pdu, header)) {
    case HeaderError::kNone:
      break;
    case HeaderError::kVersion:
      return ReadStatus::kBadVersion;
    case HeaderError::kDataRepresentation:
      return ReadStatus::kBadRepresentation;
    case HeaderError::kLength:
      return ReadStatus::kBadLength;
  }
  // Checked before the resize, so a peer cannot make us allocate more than the agreed fragment
  // size; frag_length is 16-bit, so at most 65535 in any case.
  if (header->frag_length > max_fragment) return ReadStatus::kBadLength;
  pdu->resize(header->frag_length);
  // parse_header has already refused frag_length below kHeaderSize, so this size cannot wrap; it
  // is zero for a bare 16-byte PDU.
  std::span<uint8_t> body(pdu->data() + kHeaderSize, pdu->size() - kHeaderSize);
  result = recv_exact(fd, body, deadline, cancel_fd);
  if (result == IoResult::kCancelled) return ReadStatus::kCancelled;
  if (result != IoResult::kOk) return ReadStatus::kTruncated;
  return ReadStatus::kOk;
}

// Stops at the first failed fragment; the fragments after it are never sent.
bool write_pdus(int fd, const std::vector<std::vector<uint8_t>>& fragments, Deadline deadline,
                int cancel_fd) {
  for (const auto& fragment : fragments)
    if (send_all(fd, fragment, deadline, cancel_fd) != IoResult::kOk) return false;
  return true;
}

}  // namespace tarnwell::control
