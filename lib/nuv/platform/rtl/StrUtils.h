/// @file
/// Small string helpers of the run-time library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nuv {

/// Without leading and trailing characters 0x00 to 0x20.
std::string Trim(std::string_view s);

/// Decimal with an optional sign, or hexadecimal after "$" (also after a sign). The
/// whole text must be the number. Decimal values must fit 32 bits; hexadecimal ones may
/// use all 32 bits and wrap ("$FFFFFFFF" is -1).
/// @{
bool TryStrToInt(std::string_view s, std::int32_t* value);
std::int32_t StrToIntDef(std::string_view s, std::int32_t def);
/// @}

}  // namespace nuv
