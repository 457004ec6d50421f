/*
 * Runs a child process and gathers its merged output in one growing buffer, which start-up and
 * later waits search for a marker. Waiting runs the event loop, so windows and sockets in the test
 * process keep working meanwhile. start_listening() wraps start() with a choice of port and a
 * retry.
 */
#include "external_peer.h"

#include "event_wait.h"

#include <QTcpServer>
#include <QTest>

ExternalPeer::~ExternalPeer()
{
    stop();
}

bool ExternalPeer::start(const QString& program, const QStringList& arguments,
                         const QByteArray& ready_marker, int timeout_ms)
{
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(timeout_ms))
        return false;
    return wait_for_output(ready_marker, timeout_ms);
}

bool ExternalPeer::start_listening(const QString& program, const std::function<QStringList(quint16)>& arguments,
                                   const QByteArray& ready_marker, quint16* port)
{
    // The probe closes at the end of the inner block to free its port for the child. Another
    // process can take it in between, so up to five ports are tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
        {
            QTcpServer probe;
            probe.listen(QHostAddress::LocalHost);
            *port = probe.serverPort();
        }
        stop();
        seen.clear();
        if (start(program, arguments(*port), ready_marker))
            return true;
        // Just a port clash is worth another port; a program that cannot start, for example, fails
        // at once.
        if (!seen.contains("in use"))
            return false;
    }
    return false;
}

void ExternalPeer::collect()
{
    seen += process.readAll();
}

void ExternalPeer::send(const QByteArray& bytes)
{
    process.write(bytes);
    process.waitForBytesWritten(1000);
}

// Searches everything kept so far, so a marker that came earlier matches immediately. A process
// that exits ends the wait early, and the last check tells that from success.
bool ExternalPeer::wait_for_output(const QByteArray& bytes, int timeout_ms)
{
    return wait_until(
        [this, &bytes] {
            collect();
            return seen.contains(bytes) || process.state() == QProcess::NotRunning;
        },
        timeout_ms)
        && seen.contains(bytes);
}

void ExternalPeer::stop()
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.kill();
    process.waitForFinished(5000);
}
