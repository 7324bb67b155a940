/// The system's socket headers on POSIX systems, for net_sockaddr.h.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
