/*
 * Checks the texts that error numbers are turned into, and the exception type that carries such
 * messages. The first test compares the bare description for each listed code, including codes
 * that have none. The second checks the forms with the number appended, for socket codes and for
 * system errors, and what ESocketException gives back. No socket is opened and no state is shared,
 * so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <nuv/WSocket/WSocket.h>

namespace nuv {
namespace {

TEST(SocketErrors, DescriptionTable) {
  // The texts are compared in full, spelling included, so a changed word in the library fails
  // here. The last five entries expect the fallback text: 10101 and 10109 lie between listed
  // codes, so a lookup by range instead of by exact code would fail.
  const std::pair<int, const char*> table[] = {
      {0, "No Error"},
      {10004, "Interrupted system call"},
      {10009, "Bad file number"},
      {10013, "Permission denied"},
      {10014, "Bad address"},
      {10022, "Invalid argument"},
      {10024, "Too many open files"},
      {10035, "Operation would block"},
      {10036, "Operation now in progress"},
      {10037, "Operation already in progress"},
      {10038, "Socket operation on non-socket"},
      {10039, "Destination address required"},
      {10040, "Message too long"},
      {10041, "Protocol wrong type for socket"},
      {10042, "Protocol not available"},
      {10043, "Protocol not supported"},
      {10044, "Socket type not supported"},
      {10045, "Operation not supported on socket"},
      {10046, "Protocol family not supported"},
      {10047, "Address family not supported by protocol family"},
      {10048, "Address already in use"},
      {10049, "Address not available"},
      {10050, "Network is down"},
      {10051, "Network is unreachable"},
      {10052, "Network dropped connection on reset"},
      {10053, "Connection aborted"},
      {10054, "Connection reset by peer"},
      {10055, "No buffer space available"},
      {10056, "Socket is already connected"},
      {10057, "Socket is not connected"},
      {10058, "Can't send after socket shutdown"},
      {10059, "Too many references: can't splice"},
      {10060, "Connection timed out"},
      {10061, "Connection refused"},
      {10062, "Too many levels of symbolic links"},
      {10063, "File name too long"},
      {10064, "Host is down"},
      {10065, "No route to host"},
      {10066, "Directory not empty"},
      {10067, "Too many processes"},
      {10068, "Too many users"},
      {10069, "Disc quota exceeded"},
      {10070, "Stale NFS file handle"},
      {10071, "Too many levels of remote in path"},
      {10091, "Network sub-system is unusable"},
      {10092, "WinSock DLL cannot support this application"},
      {10093, "WinSock not initialized"},
      {11001, "Host not found"},
      {11002, "Non-authoritative host not found"},
      {11003, "Non-recoverable error"},
      {11004, "No Data"},
      // Codes the table lacks.
      {-1, "Not a WinSock error"},
      {1, "Not a WinSock error"},
      {10101, "Not a WinSock error"},
      {10109, "Not a WinSock error"},
      {12000, "Not a WinSock error"},
  };
  // The code is added to the failure output, because every entry is checked on this one line.
  for (const auto& [code, text] : table) EXPECT_EQ(SocketErrorDesc(code), text) << code;
}

TEST(SocketErrors, TextsWithTheCode) {
  EXPECT_EQ(SocketErrorText(10054), "Connection reset by peer (#10054)");
  // An unknown code still gets its number appended, sign included.
  EXPECT_EQ(SocketErrorText(-1), "Not a WinSock error (#-1)");
  // System errors are numbered apart from the socket codes; the expected text is taken from
  // strerror, so the check does not depend on the wording of the C library.
  EXPECT_EQ(SystemErrorText(2), std::string(std::strerror(2)) + " (#2)");
  const ESocketException e("boom");
  EXPECT_STREQ(e.ClassName(), "ESocketException");
  EXPECT_EQ(e.Message(), "boom");
}

}  // namespace
}  // namespace nuv
