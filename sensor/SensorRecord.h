// The network temperature sensor's query and reply record: the check the clients
// apply to a received record and the text lines they log for it.
//
// Reply on the wire: 0xBB 0x82, a count N, N readings of two bytes (signed 16-bit, high
// byte first, sixteenths of a degree), then 0xFF; N*2+4 bytes in all.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace nuv {

// The two bytes a client sends, alone, to ask for a record.
inline constexpr std::string_view SensorQuery{"\xBB\x82", 2};

// The line a client logs, once per query, for bytes that cannot be (part of) its reply.
inline constexpr const char* ImpossibleDataLine = "B:Impossible data received";

// How the client framed the record: with its terminator (raw receiving, N*2+4 bytes) or
// as a line whose 0xFF line end was taken off (N*2+3 bytes).
enum class TRecordForm { rfWithTerminator, rfWithoutTerminator };

// Result codes of CheckRecord.
inline constexpr std::uint8_t rcOk = 0;
inline constexpr std::uint8_t rcTooShort = 1;
inline constexpr std::uint8_t rcBadFirstMarker = 2;
inline constexpr std::uint8_t rcBadSecondMarker = 3;
inline constexpr std::uint8_t rcBadLength = 4;

// Checks the markers and the length for the count; neither the terminator nor the
// readings are looked at. Returns the code of the first failing check (rcOk when none)
// and sets count to N, or to 0xFF when the check stopped before reaching it.
std::uint8_t CheckRecord(std::string_view record, TRecordForm form, std::uint8_t& count);

// The "G:" line of a record that passed CheckRecord with this count: "G:" and the count
// (two digits at least), then per reading " +" or " -" and the magnitude in degrees
// with two decimals, the whole part padded to three digits ("G:01 +022.50").
std::string RecordToText(std::string_view record, std::uint8_t count);

using TLineSink = std::function<void(const std::string& line)>;

// Adds one line: each byte as two upper-case hexadecimal digits and a blank.
void DumpHex(std::string_view bytes, const TLineSink& addLine);

// Adds the "G:" line of a good record; for a bad one the "B:" line naming the first
// failing check, then the hexadecimal dump of "D:" followed by that "B:" line. True for
// a good record.
bool ShowRecord(std::string_view record, TRecordForm form, const TLineSink& addLine);

}  // namespace nuv
