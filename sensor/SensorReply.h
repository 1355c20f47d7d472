// Framing a sensor's raw reply bytes into one record, and the readings of a record in
// hundredths of a degree, for clients that receive in raw mode.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace nuv {

// What the bytes gathered since the query amount to.
enum TReplyVerdict : std::uint8_t {
  rvWait,        // not a whole record yet
  rvReady,       // exactly one record, terminator in place
  rvImpossible,  // can never become a record (or came after the time-out)
};

// Frames a reply by its count byte: N*2+4 bytes ending in 0xFF. Fewer bytes wait; a
// count of 0xFF, a record of the right length without its terminator, bytes beyond the
// record and anything after the time-out are impossible.
TReplyVerdict JudgeReply(std::string_view reply, bool timedOut);

// Reading i of a record (0-based; the record must hold it) in hundredths of a degree:
// sixteenths m as a magnitude with its sign, (m div 4) + 6m, so 6.25 per sixteenth with
// the quarter truncated. Held in 32 bits, so every 16-bit reading decodes.
std::int32_t DecodeReading(std::string_view record, std::size_t i);

// Every reading of a record of count readings; stops early at a record too short to
// hold them all.
std::vector<std::int32_t> DecodeReadings(std::string_view record, std::uint8_t count);

}  // namespace nuv
