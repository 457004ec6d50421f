#include "dead_network_watch.h"

#include "kernel_socket.h"

#include <QTimer>

DeadNetworkWatch::DeadNetworkWatch(KernelSocket& socket, QObject* parent)
    : QObject(parent), watched(socket), timer(new QTimer(this))
{
    timer->setInterval(watch_interval_ms);
    connect(timer, &QTimer::timeout, this, &DeadNetworkWatch::look);
}

bool DeadNetworkWatch::start()
{
    window_closed_since.invalidate();
    timer->start();
    return watched.probe_when_idle(keepalive_idle_s, keepalive_interval_s)
        && watched.set_user_timeout(user_timeout_ms);
}

void DeadNetworkWatch::stop()
{
    timer->stop();
}

void DeadNetworkWatch::look()
{
    if (const std::optional<StreamProgress> progress = watched.progress())
        watched.set_user_timeout(user_timeout_for(*progress));
}

// A closed receive window is a server that has stopped reading. The kernel
// would end the connection user_timeout_ms after it first probed the
// window, even while the server's machine answers every probe; so while
// answers come the bound is moved on, and it runs out once they stop.
qint64 DeadNetworkWatch::user_timeout_for(const StreamProgress& progress)
{
    if (!progress.window_closed()) {
        window_closed_since.invalidate();
        return user_timeout_ms;
    }
    if (!window_closed_since.isValid())
        window_closed_since.start();
    if (progress.since_last_ack_ms >= user_timeout_ms)
        return user_timeout_ms;
    // The kernel began probing at most one look before the window was seen closed.
    return window_closed_since.elapsed() + watch_interval_ms + user_timeout_ms;
}
