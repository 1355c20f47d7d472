// The server unit: TCustomWSocketServer, TWSocketServer and their client sockets.
#pragma once

#include "WSocketS/WSocketClient.h"
#include "WSocketS/WSocketServer.h"
