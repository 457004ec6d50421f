#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QObject>
#include <QTimer>

// Waits until `ready()` holds, at most timeout_ms, running the event loop
// meanwhile. Unlike QTest::qWaitFor, which sleeps 10 ms between looks, it
// looks again as soon as events have been handled (at most every 2 ms, so
// an expensive look is not repeated on every event of a flood), so a wait
// for many small steps costs the steps and not the sleeps.
template <typename Predicate>
bool wait_until(Predicate ready, int timeout_ms = 5000)
{
    if (ready())
        return true;
    // Wakes the loop when nothing else does, so the look is never skipped
    // for long.
    QTimer heartbeat;
    heartbeat.start(10);
    const QDeadlineTimer deadline(timeout_ms);
    QElapsedTimer since_look;
    since_look.start();
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (since_look.elapsed() < 2)
            continue;
        if (ready())
            return true;
        since_look.restart();
    }
    return ready();
}

// Waits until the event loop has handled every event posted before the call.
// Posted events are handled in the order they were posted, so whatever one
// of them was to report (a queued slot of a socket that has closed, say) has
// been reported once a call posted after them has run.
inline bool wait_for_posted_events(int timeout_ms = 5000)
{
    QObject context;
    bool handled = false;
    QMetaObject::invokeMethod(&context, [&handled] { handled = true; }, Qt::QueuedConnection);
    return wait_until([&handled] { return handled; }, timeout_ms);
}
