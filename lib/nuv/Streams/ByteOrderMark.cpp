/*
 * Translates between byte-order marks and code pages, reading a mark from the start of a stream or
 * giving the bytes to write.
 */
#include <nuv/Streams/ByteOrderMark.h>

#include <algorithm>

#include <nuv/platform/rtl/CodePages.h>

namespace nuv {

UINT CodePageFromBOM(TStream& stream) {
  const std::int64_t pos = stream.Position();
  stream.SetPosition(0);
  // Zeroed so that a stream shorter than three bytes cannot match by chance.
  BYTE b[3] = {0, 0, 0};
  stream.Read(b, 3);
  UINT cp = CP_ACP;
  std::int64_t markLen = 0;
  if (b[0] == 0xFF && b[1] == 0xFE) {
    cp = CP_UTF16LE;
    markLen = 2;
  } else if (b[0] == 0xFE && b[1] == 0xFF) {
    cp = CP_UTF16BE;
    markLen = 2;
  } else if (b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
    cp = CP_UTF8;
    markLen = 3;
  }
  // With a UTF-8 mark, position 0 or 1 becomes 3 and position 10 stays; without a mark markLen is
  // 0 and the old position returns.
  stream.SetPosition(std::max(pos, markLen));
  return cp;
}

std::string BOMBytes(UINT codePage) {
  switch (codePage) {
    case CP_UTF16LE: return "\xFF\xFE";
    case CP_UTF16BE: return "\xFE\xFF";
    case CP_UTF8: return "\xEF\xBB\xBF";
    default: return std::string();
  }
}

}  // namespace nuv
