#pragma once

#include <QByteArray>
#include <QProcess>
#include <QStringList>

#include <functional>

// A third-party TLS peer (openssl s_server, ncat) run as a child process on
// loopback: what it receives shows on its output, what it sends comes from
// its input. It is always stopped when the object goes.
class ExternalPeer
{
public:
    ~ExternalPeer();

    // Starts the program and waits until its output shows the marker.
    bool start(const QString& program, const QStringList& arguments, const QByteArray& ready_marker,
               int timeout_ms = 10000);
    // The same for a server that listens on the loopback port its arguments
    // name: a port another process took meanwhile is replaced by a new one.
    bool start_listening(const QString& program, const std::function<QStringList(quint16)>& arguments,
                         const QByteArray& ready_marker, quint16* port);
    void send(const QByteArray& bytes);
    bool wait_for_output(const QByteArray& bytes, int timeout_ms = 5000);
    QByteArray output() const { return seen; }
    void stop();

private:
    void collect();

    QProcess process;
    QByteArray seen;
};
