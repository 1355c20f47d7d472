/// @file
/// The socket unit: the Winsock binding, the socket error texts, the resolution functions
/// and the socket class layers up to the published TWSocket.
#pragma once

#include <nuv/WSocket/SocketErrors.h>
#include <nuv/WSocket/WSocketBinding.h>
#include <nuv/WSocket/WSocketResolve.h>
#include <nuv/WSocket/CustomWSocket.h>
#include <nuv/WSocket/SocksWSocket.h>
#include <nuv/WSocket/SslWSocket.h>
#include <nuv/WSocket/LineWSocket.h>
#include <nuv/WSocket/SyncWSocket.h>
#include <nuv/WSocket/TWSocket.h>
