#ifndef VAREDOVURADI_NET_ERRORS_H
#define VAREDOVURADI_NET_ERRORS_H

#include <cstdint>

namespace Korvex {
namespace VarEdovuradi {

// Last-error codes of the network library (range 0x10020000..0x100200ff).
// A failing call stores one of them as the foundation's last error and keeps
// the system's reason as the detail: errno, and lastNetErrorDetail(). Numbers
// are never reused.
enum NetError : uint32_t {
    errNetInvalidArgument = 0x10020000,  // null buffer, negative length, address of the wrong type
    errNetAddressFamily = 0x10020001,    // an address family the socket cannot take
    errNetSocketCreate = 0x10020002,     // the system refused a new socket
    errNetSocketOption = 0x10020003,     // a socket option or mode could not be set or read
    errNetBind = 0x10020004,
    errNetListen = 0x10020005,
    errNetAccept = 0x10020006,
    errNetConnect = 0x10020007,  // refused at once, or the pending connection failed
    errNetSend = 0x10020008,
    errNetReceive = 0x10020009,
    errNetClosed = 0x1002000A,         // the peer closed or reset the connection
    errNetNoRemote = 0x1002000B,       // a datagram send without a remote address
    errNetAddressLookup = 0x1002000C,  // the host name did not resolve (detail: the getaddrinfo code)
    errNetMulticast = 0x1002000D,      // joining, leaving or choosing a multicast interface failed
    errNetHandleBusy = 0x1002000E,     // the socket object already holds a descriptor
    errNetAddressQuery = 0x1002000F,   // the local or remote address could not be read
    errNetClose = 0x10020010,
    errNetNoMemory = 0x10020011,
};

// Registers the texts of the codes above with the foundation; once per
// process, also done by the first failure. Any thread.
void registerNetErrors();

// The detail of the calling thread's last network failure (the errno value,
// or the getaddrinfo code for errNetAddressLookup); 0 before any failure.
int lastNetErrorDetail();

}  // namespace VarEdovuradi
}  // namespace Korvex

#endif
