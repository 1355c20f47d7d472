// The socket unit: the Winsock binding, the socket error texts, the resolution functions
// and the socket class layers up to the published TWSocket.
#pragma once

#include "WSocket/SocketErrors.h"
#include "WSocket/WSocketBinding.h"
#include "WSocket/WSocketResolve.h"
#include "WSocket/CustomWSocket.h"
#include "WSocket/SocksWSocket.h"
#include "WSocket/LineWSocket.h"
#include "WSocket/SyncWSocket.h"
#include "WSocket/TWSocket.h"
