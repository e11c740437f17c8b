// The socket functions of the connection pool; results are Winsock numbers.
#ifndef TESSEL_NETWORK_NET_SOCKET_H
#define TESSEL_NETWORK_NET_SOCKET_H

#include <cstdint>

#include "platform/platform.h"

// WinsockStartup starts the socket library once per process (version 2.0,
// else 1.1); 0 or the system error.
int WinsockStartup();
// Net_ResolveHost returns the IPv4 address of a dotted address or a host
// name in network order, or 0xFFFFFFFF.
uint32_t Net_ResolveHost(const char *szHost);
// Net_ConnectTimeout connects to address:port, waiting at most
// dwMilliseconds (0: a plain blocking connect); 0 or a Winsock error.
int Net_ConnectTimeout(PlatSocket sock, uint32_t dwAddress, uint16_t wPort, uint32_t dwMilliseconds);
// Net_CloseSocket shuts the socket down both ways and closes it.
void Net_CloseSocket(PlatSocket sock);

#endif
