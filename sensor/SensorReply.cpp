#include "sensor/SensorReply.h"

namespace nuv {

TReplyVerdict JudgeReply(std::string_view reply, bool timedOut) {
  if (timedOut) return rvImpossible;
  if (reply.size() < 3) return rvWait;
  const auto count = static_cast<std::uint8_t>(reply[2]);
  // The terminator's value in the place of the count: refused outright.
  if (count == 0xFF) return rvImpossible;
  const std::size_t length = count * 2u + 4u;
  if (reply.size() < length) return rvWait;
  if (reply.size() > length) return rvImpossible;
  return static_cast<std::uint8_t>(reply.back()) == 0xFF ? rvReady : rvImpossible;
}

std::int32_t DecodeReading(std::string_view record, std::size_t i) {
  const std::size_t at = 3 + 2 * i;
  const auto raw = static_cast<std::uint16_t>((static_cast<std::uint8_t>(record[at]) << 8) |
                                              static_cast<std::uint8_t>(record[at + 1]));
  const auto d = static_cast<std::int16_t>(raw);
  // -32768 has no 16-bit magnitude: the magnitude is taken in 32 bits.
  const std::int32_t m = d < 0 ? -static_cast<std::int32_t>(d) : d;
  const std::int32_t c = m / 4 + 6 * m;
  return d < 0 ? -c : c;
}

std::vector<std::int32_t> DecodeReadings(std::string_view record, std::uint8_t count) {
  std::vector<std::int32_t> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count && 3 + 2 * i + 1 < record.size(); ++i)
    out.push_back(DecodeReading(record, i));
  return out;
}

}  // namespace nuv
