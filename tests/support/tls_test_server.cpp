/*
 * Accepts TCP clients, optionally secures them with the given identity, and records what each one
 * sends in a buffer of its own. The sending, closing and most waiting methods act on the newest
 * connection only, and a socket deletes itself once disconnected. Reading is either immediate or
 * paced, which is settled as a connection arrives, so pacing has to be set before the client
 * connects.
 */
#include "tls_test_server.h"

#include "event_wait.h"

#include <QTest>
#include <QTimer>

TlsTestServer::TlsTestServer(const TestCertificates::Identity& identity, QObject* parent)
    : QTcpServer(parent), identity(identity)
{
}

bool TlsTestServer::start(const QHostAddress& address, quint16 port)
{
    return listen(address, port);
}

void TlsTestServer::incomingConnection(qintptr descriptor)
{
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        socket->deleteLater();
        return;
    }
    // The handlers keep this index rather than a reference, since a later connection appends to
    // the list and may move its buffers.
    const int connection = int(received_bytes.size());
    received_bytes.append(QByteArray());
    newest = socket;
    if (paced_bytes < 0) {
        connect(socket, &QSslSocket::readyRead, this,
                [this, socket, connection] { received_bytes[connection] += socket->readAll(); });
    } else {
        // Paced only once the session is up, so the handshake is unhindered;
        // what is left when the client has gone is still taken.
        connect(socket, &QSslSocket::encrypted, this, [this, socket, connection] {
            // Qt takes a buffer size of 0 as unlimited, so a pace of 0, which never reads, still
            // needs a limit of 1 to hold the client back.
            socket->setReadBufferSize(qMax(paced_bytes, 1));
            if (paced_bytes == 0)
                return;
            auto* reader = new QTimer(socket);
            connect(reader, &QTimer::timeout, this,
                    [this, socket, connection] { received_bytes[connection] += socket->read(paced_bytes); });
            // A pace of 1000 bytes every 10 ms, for example, takes at most about 100,000 bytes a
            // second.
            reader->start(paced_interval_ms);
        });
        connect(socket, &QSslSocket::disconnected, this, [this, socket, connection] {
            if (paced_bytes > 0)
                received_bytes[connection] += socket->readAll();
        });
    }
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    if (on_accept)
        on_accept(socket);
    // The callback runs before the handshake and may have closed the socket, so the state is
    // checked again.
    if (mode == Mode::Tls && socket->state() == QAbstractSocket::ConnectedState) {
        socket->setLocalCertificate(identity.certificate);
        socket->setPrivateKey(identity.key);
        socket->startServerEncryption();
    }
}

bool TlsTestServer::wait_for_peer(int timeout_ms)
{
    return wait_until([this] { return !newest.isNull(); }, timeout_ms);
}

bool TlsTestServer::wait_for_encrypted(int timeout_ms)
{
    return wait_until([this] { return newest && newest->isEncrypted(); }, timeout_ms);
}

bool TlsTestServer::wait_for_received(const QByteArray& bytes, int timeout_ms)
{
    return wait_until([this, &bytes] { return received().contains(bytes); }, timeout_ms);
}

bool TlsTestServer::wait_for_peer_disconnected(int timeout_ms)
{
    // A null socket counts as disconnected, so this also returns true at once when no client has
    // come yet; wait for the peer first.
    return wait_until(
        [this] { return !newest || newest->state() == QAbstractSocket::UnconnectedState; },
        timeout_ms);
}

void TlsTestServer::pace_reading(int bytes, int interval_ms)
{
    paced_bytes = bytes;
    paced_interval_ms = interval_ms;
}

void TlsTestServer::resume_reading()
{
    QSslSocket* socket = newest;
    if (!socket)
        return;
    // The newest socket and the last buffer belong together, as both are set on the same arrival.
    const int connection = int(received_bytes.size()) - 1;
    const auto take_all = [this, socket, connection] { received_bytes[connection] += socket->readAll(); };
    connect(socket, &QSslSocket::readyRead, this, take_all);
    connect(socket, &QSslSocket::disconnected, this, take_all);
    socket->setReadBufferSize(0);
    // Bytes already buffered may bring no further readyRead, so they are taken here.
    received_bytes[connection] += socket->readAll();
}

void TlsTestServer::send(const QByteArray& bytes)
{
    if (!newest)
        return;
    newest->write(bytes);
    // Flushing starts the write now instead of at the next turn of the event loop.
    newest->flush();
}

void TlsTestServer::close_peer()
{
    // Unlike abort(), this lets pending writes go out before the connection closes.
    if (newest)
        newest->disconnectFromHost();
}

void TlsTestServer::abort_peer()
{
    if (newest)
        newest->abort();
}
