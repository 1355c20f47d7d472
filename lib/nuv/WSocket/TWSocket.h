/// @file
/// TWSocket, the published socket component: the whole class chain (socket, SOCKS, line
/// mode, synchronous helpers) with nothing added. Every published property is read with
/// X() and written with SetX(); the events are the public On... members of the layers.
#pragma once

#include <nuv/WSocket/SyncWSocket.h>

namespace nuv {

/// @copydoc nuv/WSocket/TWSocket.h
class TWSocket : public TCustomSyncWSocket {
 public:
  using TCustomSyncWSocket::TCustomSyncWSocket;
  const char* ClassName() const override { return "TWSocket"; }
};

}  // namespace nuv
