// The socket unit: the Winsock binding and the socket error texts (the socket classes
// join here as they are built).
#pragma once

#include "WSocket/SocketErrors.h"
#include "WSocket/WSocketBinding.h"
