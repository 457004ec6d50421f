#pragma once

#include <QElapsedTimer>
#include <QObject>

class KernelSocket;
struct StreamProgress;
class QTimer;

// Makes the kernel notice a connection whose network has died (a laptop that
// sleeps, Wi-Fi that drops, a NAT entry that expires), which it otherwise
// notices after more than two hours when idle and after a quarter of an hour
// when typed data waits; and spares a server that has stopped reading while
// its machine still answers. The kernel ends the connection, and the socket
// reports it as any other error.
class DeadNetworkWatch : public QObject
{
    Q_OBJECT

public:
    // Watches the connection `socket` holds whenever it is started.
    explicit DeadNetworkWatch(KernelSocket& socket, QObject* parent = nullptr);

    // How long data may wait for the server's machine to acknowledge it
    // before the connection is taken as dead: well past the few seconds that
    // a Wi-Fi roam or a mobile handover loses, and short enough that a line
    // typed into a dead network is reported lost within a minute.
    static constexpr int user_timeout_ms = 40000;
    // An idle connection is probed after this much silence, then every
    // interval until an answer comes. With a user timeout set, Linux ends an
    // idle connection by time, not by a count of probes (it ignores
    // TCP_KEEPCNT then): once user_timeout_ms have passed since the last
    // packet from the server with a probe unanswered. So the probes sent
    // from 20 s to 40 s, about 20, are the chances an answer has: at 30 %
    // loss each way a probe's round trip fails about half the time, and all
    // 20 fail about once in 700,000 silences. A probe is one empty segment
    // each way. The probes also keep NAT entries from expiring.
    static constexpr int keepalive_idle_s = 20;
    static constexpr int keepalive_interval_s = 1;
    // How often the kernel's view of the connection is read. It moves the
    // user timeout on for a server that has stopped reading and still
    // answers, so it must stay well under user_timeout_ms.
    static constexpr int watch_interval_ms = 5000;

    // Sets the kernel's timings on the connection and watches it until
    // stop(). False, with errno set, if the kernel refused them.
    bool start();
    void stop();

private:
    void look();
    qint64 user_timeout_for(const StreamProgress& progress);

    KernelSocket& watched;
    QTimer* timer;
    // Since when the server's receive window has been seen closed.
    QElapsedTimer window_closed_since;
};
