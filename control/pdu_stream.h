// Whole PDUs over a stream socket: one read takes the common header, checks it, then exactly
// frag_length bytes; one write sends a list of fragments.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "control/pdu.h"
#include "control/unix_socket.h"

namespace tarnwell::control {

enum class ReadStatus {
  kOk,
  kClosed,          // the stream ended before a PDU began
  kTruncated,       // the stream ended, stalled or failed inside a PDU
  kCancelled,
  kBadVersion,      // not 5.0
  kBadRepresentation,
  kBadLength,       // frag_length below the header or above the limit
};

// Reads one PDU into *pdu (header included). The header must begin before idle_deadline; the
// rest must follow within the PDU time-out. frag_length above max_fragment is refused before
// anything else is read.
[[nodiscard]] ReadStatus read_pdu(int fd, size_t max_fragment, Deadline idle_deadline,
                                  int cancel_fd, std::vector<uint8_t>* pdu, PduHeader* header);

// Sends the fragments in order; false when any send fails.
[[nodiscard]] bool write_pdus(int fd, const std::vector<std::vector<uint8_t>>& fragments,
                              Deadline deadline, int cancel_fd = -1);

}  // namespace tarnwell::control
