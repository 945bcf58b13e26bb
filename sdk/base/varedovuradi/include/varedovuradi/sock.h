// Thin socket objects for the reactor and the media transports. Non-blocking
// unless asked otherwise. Every data operation returns the bytes transferred
// (0 or more), 0 when the call would block or was interrupted, -1 on failure;
// a failure leaves the system error in errno and in the foundation's last
// error. No lock: one owner at a time.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <memory>

#include "varedovuradi/sock_addr.h"

namespace Korvex {
namespace VarEdovuradi {

enum {
    SOCK_TYPE_STREAM = 1,
    SOCK_TYPE_DGRAM = 2,
    // A stream whose TLS session is already up (CSockTlsStream).
    SOCK_TYPE_TLS_STREAM = 3,
    SOCK_TYPE_ACCEPTOR = 5,
    SOCK_TYPE_PLAIN = 6,
};

class CSock {
public:
    CSock();
    CSock(int handle, int type);
    virtual ~CSock();

    CSock(const CSock&) = delete;
    CSock& operator=(const CSock&) = delete;

    bool IsValid() const { return m_handle != -1; }
    int GetHandle() const { return m_handle; }
    int GetType() const { return m_type; }

    // -1 without a handle; else closes it (0, or -1 when close failed).
    int Close();
    // The socket's own / the peer's address into addr (an IPv4 object takes
    // only IPv4, an IPv6 object only IPv6, a storage object either); 0 or -1.
    int GetLocalAddr(CSockAddr& addr) const;
    int GetRemoteAddr(CSockAddr& addr) const;
    // Returns the handle; the object forgets it.
    [[nodiscard]] int Detach();
    // Applies the blocking flag to a held handle; 0 without a handle.
    int set_block_opt();
    [[nodiscard]] int SetBlockOpt(bool block);
    bool GetBlockOpt() const { return m_block; }
    // Adopts handle when none is held (and applies the blocking flag); -1 when
    // a handle is already held (both left as they were).
    [[nodiscard]] int Attach(int handle);

protected:
    // Opens a socket of the address family type (1 IPv4, 2 IPv6), closing a
    // held handle first. -1 on failure (logged with what).
    int openHandle(int familyType, int sockType, const char* what);
    // The result convention for a send's outcome; failures are logged with failure.
    int sendOutcome(ssize_t sent, const char* failure);
    // One gathered send without SIGPIPE.
    int gatheredSend(const struct iovec* vector, int count);

    int m_handle;
    int m_type;
    bool m_block;
};

class CSockStream : public CSock {
public:
    CSockStream();

    // 0 when connected or in progress (the outcome comes from
    // GetConnectStatus once the socket is writable), -1 on failure.
    [[nodiscard]] int Connect(const CSockAddr& remote, const CSockAddr* local = nullptr);
    // 0 when connected, -2 when the connection failed or the error cannot be read.
    int GetConnectStatus() const;

    [[nodiscard]] int SetSockRecvBuf(int bytes);
    [[nodiscard]] int SetSockSendBuf(int bytes);
    int GetSockRecvBuf() const;
    int GetSockSendBuf() const;

    [[nodiscard]] int Send(const char* data, int length);
    // One gathered send. Never raises SIGPIPE.
    [[nodiscard]] int WriteV(const struct iovec* vector, int count);
    // -1 also for an orderly close by the peer (errno ECONNRESET).
    [[nodiscard]] int Recv(char* buffer, int size);

private:
    int setBufOption(int option, int bytes);
    int getBufOption(int option) const;
};

// A TLS session that some component established on a stream's handle. This
// layer speaks no TLS: it only carries the session with its handle, so that
// whoever accepted the connection can hand it, mid-stream, to a component
// that understands this kind of session.
class ITlsSession {
public:
    virtual ~ITlsSession() = default;
    // Names the TLS library behind the session, for a receiver to tell
    // whether it can take it over.
    virtual const char* Library() const = 0;
};

// A connected stream together with the TLS session running on it. The
// session ends (is destroyed) before the handle is closed.
class CSockTlsStream : public CSockStream {
public:
    // Takes handle and the session established on it; IsValid() is false
    // for a negative handle.
    CSockTlsStream(int handle, std::unique_ptr<ITlsSession> session);
    ~CSockTlsStream() override;

    ITlsSession* Session() const { return m_session.get(); }

private:
    std::unique_ptr<ITlsSession> m_session;
};

class CSockAcceptor : public CSock {
public:
    CSockAcceptor();

    // Binds and listens (backlog 1024) on local; 0 or -1.
    [[nodiscard]] int Open(const CSockAddr& local);
    // Accepts one connection into out (which takes out's blocking flag) and
    // fills peer when given; 0, or -1 when nothing could be accepted.
    [[nodiscard]] int Accept(CSock& out, CSockAddr* peer = nullptr);
    // As above into a new stream owned by the caller; null on failure.
    [[nodiscard]] CSockStream* Accept(CSockAddr* peer = nullptr);
};

class CSockDgram : public CSock {
public:
    CSockDgram();
    ~CSockDgram() override;

    // Opens a UDP socket of local's family (IPv4 without local), bound to local
    // when given; a multicast local binds the any-address with its port and
    // joins the group on the default interface. 0 or -1.
    [[nodiscard]] int Open(const CSockAddr* local, bool reuseAddr);
    [[nodiscard]] int Open(const CSockAddr* local) { return Open(local, false); }

    // Stores the default destination; a unicast remote is also connected to,
    // a multicast or broadcast one only stored.
    [[nodiscard]] int SetRemote(const CSockAddr* remote);
    const CSockAddr* GetRemote() const { return m_remote.get(); }
    const CSockAddr* GetGroup() const { return m_group.get(); }
    bool IsIPv4() const { return m_ipv4; }

    // One datagram to to, or to the stored remote without it.
    [[nodiscard]] int Send(const char* data, int length, const CSockAddr* to = nullptr);
    // One gathered send on the connected socket; needs a stored remote.
    [[nodiscard]] int WriteV(const struct iovec* vector, int count);
    // One datagram; the sender goes into from when it has a matching type.
    [[nodiscard]] int Recv(char* buffer, int size, CSockAddr* from = nullptr);

    // Moves the joined group to the interface given (host order / text).
    [[nodiscard]] int SetMulticastIF(uint32_t ip);
    [[nodiscard]] int SetMulticastIF(const char* ip);
    [[nodiscard]] int SetMulticastTTL(int ttl);

private:
    int joinGroup(const CSockAddr& group);

    std::unique_ptr<CSockAddr> m_remote;
    std::unique_ptr<CSockAddr> m_group;
    bool m_ipv4;
};

}  // namespace VarEdovuradi
}  // namespace Korvex
