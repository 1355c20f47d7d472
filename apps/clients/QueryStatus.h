// What a sensor client's last query came to, as the exit status the program ends with,
// and whether a connection or a reply is still awaited.
#pragma once

#include <nuv/platform/rtl/Types.h>

namespace nuv {

class TQueryStatus {
 public:
  // A good record answered the last query, or no query was made.
  static constexpr int kAnswered = 0;
  // The last connection was refused, timed out or could not be resolved, or it broke
  // while a query waited for its reply.
  static constexpr int kNoConnection = 3;
  // The last reply was a bad record or data that cannot be one, or none came (before
  // the time-out, or before the end).
  static constexpr int kNoGoodReply = 4;

  // Runs connect, which starts making a connection: until a query goes out on it, the
  // connection counts as failed (also when connect throws: a name that does not resolve).
  template <class F>
  void Connect(F&& connect) {
    Set(kNoConnection, true);
    try {
      connect();
    } catch (...) {
      ConnectFailed();
      throw;
    }
  }
  // The connection could not be made, or the query could not be sent on it.
  void ConnectFailed() { Set(kNoConnection, false); }
  void Asked() { Set(kNoGoodReply, true); }
  void Answered(bool good) { Set(good ? kAnswered : kNoGoodReply, false); }
  // The client stopped waiting for the reply.
  void TimedOut() {
    if (busy_) Set(kNoGoodReply, false);
  }
  // The session ended: with an error while a query waited, the connection broke.
  void Closed(WORD error) { Set(busy_ && error != 0 ? kNoConnection : status_, false); }

  // The end status. A query or connection still under way at the end counts as the one
  // before it (an auto-read run ended by --quit-after while an answer is on its way),
  // or, when none came before, as what it waits for: a connection or a good reply.
  int Status() const { return busy_ && anyDone_ ? done_ : status_; }
  // Connecting, or waiting for the reply to a query.
  bool Busy() const { return busy_; }

 private:
  void Set(int status, bool busy) {
    status_ = status;
    busy_ = busy;
    if (!busy) {
      done_ = status;
      anyDone_ = true;
    }
  }
  int status_ = kAnswered;
  bool busy_ = false;
  // The last outcome that came to an end, if any did.
  int done_ = kAnswered;
  bool anyDone_ = false;
};

}  // namespace nuv
