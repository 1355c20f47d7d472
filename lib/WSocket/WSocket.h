// The socket unit: the Winsock binding, the socket error texts, the resolution functions
// and the socket class layers.
#pragma once

#include "WSocket/SocketErrors.h"
#include "WSocket/WSocketBinding.h"
#include "WSocket/WSocketResolve.h"
#include "WSocket/CustomWSocket.h"
