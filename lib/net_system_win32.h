/// The system's socket headers on Windows, for net_sockaddr.h, and the vendor controls that
/// MinGW's headers lack.
#pragma once

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <mstcpip.h>
#include <mswsock.h>
// clang-format on

// Whether a port-unreachable (or TTL-expired) report for an earlier datagram fails the next
// receive on the socket.
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif
#ifndef SIO_UDP_NETRESET
#define SIO_UDP_NETRESET _WSAIOW(IOC_VENDOR, 15)
#endif
