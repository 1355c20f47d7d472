/// @file
/// Byte-order marks of the text reader and writer: EF BB BF (UTF-8), FF FE (UTF-16 LE),
/// FE FF (UTF-16 BE).
#pragma once

#include <string>

#include <nuv/platform/rtl/Stream.h>

namespace nuv {

/// The code page of the mark at the start of stream, or 0. Leaves the position where it
/// was, or just after the mark when it was inside it.
UINT CodePageFromBOM(TStream& stream);
/// The mark of a code page; empty for code pages without one.
std::string BOMBytes(UINT codePage);

}  // namespace nuv
