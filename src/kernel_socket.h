#pragma once

#include <QtGlobal>

#include <optional>

// What the kernel says of a connection's outgoing stream, counted in bytes
// of the TCP stream from its start (TLS records, not the text inside them).
struct StreamProgress {
    qint64 written = 0;       // taken by the kernel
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

    // Keepalive probes after idle_s without a packet, then every interval_s;
    // the connection ends once `count` go unanswered. False, with errno set,
    // if the kernel refused.
    bool probe_when_idle(int idle_s, int interval_s, int count);
    // The connection ends, with a timeout error, once data has waited
    // timeout_ms for an acknowledgement (or for the peer's window to open).
    bool set_user_timeout(qint64 timeout_ms);
    // Closing resets the connection, so the kernel drops what it still holds
    // instead of delivering it later.
    void discard_unsent_at_close();

    std::optional<StreamProgress> progress() const;

private:
    int descriptor = -1;
};
