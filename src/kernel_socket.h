#pragma once

#include <QtGlobal>

#include <optional>

#include <sys/socket.h>

class QHostAddress;

// An address and port as the kernel's socket calls take them.
struct KernelAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};
KernelAddress kernel_address(const QHostAddress& address, quint16 port);

// What the kernel says of a connection's outgoing stream (TLS records, not
// the text inside them), as places in it counted from the connection's
// initial sequence number: the SYN takes the first place, so before any data
// all three are 1. Every place the connection compares with these (where a
// line ends, in UndeliveredLines) is counted alike.
struct StreamProgress {
    qint64 written = 0;       // taken by the kernel
    qint64 sent = 0;          // of that, sent to the network at least once
    qint64 acknowledged = 0;  // of that, acknowledged by the peer's machine
    bool segments_in_flight = false;
    qint64 since_last_ack_ms = 0;

    // Data waits and none of it is on its way: the peer's receive window is
    // closed, because the program behind it has stopped reading.
    bool window_closed() const { return written > acknowledged && !segments_in_flight; }
};

// A connected TCP socket, reached through a descriptor of its own. The
// toolkit closes its descriptor before it reports an error or the end, and
// what the kernel knows of the connection is needed then; the kernel keeps
// the connection until both descriptors are closed, so release() belongs to
// the end of every connection.
class KernelSocket
{
public:
    KernelSocket() = default;
    ~KernelSocket();
    KernelSocket(const KernelSocket&) = delete;
    KernelSocket& operator=(const KernelSocket&) = delete;

    // False, with errno set, if the descriptor could not be duplicated.
    bool hold(qintptr descriptor);
    void release();

    // Keepalive probes after idle_s without a packet, then every interval_s
    // until one is answered. No count of probes is set: with a user timeout
    // set, Linux ignores it and ends the connection by the user timeout
    // instead. False, with errno set, if the kernel refused.
    bool probe_when_idle(int idle_s, int interval_s);
    // The connection ends, with a timeout error, once data has waited
    // timeout_ms for an acknowledgement (or for the peer's window to open),
    // or once an idle connection's probes have gone unanswered for timeout_ms
    // since the last packet from the peer.
    bool set_user_timeout(qint64 timeout_ms);
    // Closing resets the connection: the kernel drops what it has not sent
    // yet instead of sending it later. What it has sent is on its way and
    // may still arrive.
    void discard_unsent_at_close();

    std::optional<StreamProgress> progress() const;

private:
    int descriptor = -1;
};
