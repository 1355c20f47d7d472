/// @file
/// The server unit: TCustomWSocketServer, TWSocketServer and their client sockets.
#pragma once

#include <nuv/WSocketS/WSocketClient.h>
#include <nuv/WSocketS/WSocketServer.h>
