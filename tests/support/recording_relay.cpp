/*
 * Sits between one client and one server, with a separate buffer for each direction. Client bytes
 * are recorded and sent on as soon as the server side is connected. Server bytes gather in
 * to_client until release() opens that direction, after which they pass straight through. The
 * socket pointers and buffers describe a single connection, so a test should make just one through
 * each relay.
 */
#include "recording_relay.h"

#include "event_wait.h"

RecordingRelay::RecordingRelay(quint16 target_port, QObject* parent)
    : QTcpServer(parent), target_port(target_port)
{
}

void RecordingRelay::release()
{
    // Cleared first, because forward_to_client() does nothing while it is set.
    holding = false;
    forward_to_client();
}

bool RecordingRelay::wait_for_client_disconnected(int timeout_ms)
{
    // With no client yet the condition stays false, so a connection that was never made ends in a
    // timeout rather than success.
    return wait_until([this] { return client && client->state() == QAbstractSocket::UnconnectedState; },
                      timeout_ms);
}

void RecordingRelay::incomingConnection(qintptr descriptor)
{
    client = new QTcpSocket(this);
    client->setSocketDescriptor(descriptor);
    server = new QTcpSocket(this);

    // The client may speak before the relay has reached the server; those bytes wait in
    // pending_to_server and are written first once it connects.
    connect(client, &QTcpSocket::readyRead, this, [this] {
        const QByteArray bytes = client->readAll();
        from_client += bytes;
        if (server->state() == QAbstractSocket::ConnectedState)
            server->write(bytes);
        else
            pending_to_server += bytes;
    });
    connect(server, &QTcpSocket::connected, this, [this] {
        server->write(pending_to_server);
        pending_to_server.clear();
    });
    connect(server, &QTcpSocket::readyRead, this, [this] {
        to_client += server->readAll();
        forward_to_client();
    });
    connect(client, &QTcpSocket::disconnected, server, &QTcpSocket::disconnectFromHost);
    connect(server, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
    server->connectToHost(QHostAddress::LocalHost, target_port);
}

void RecordingRelay::forward_to_client()
{
    if (holding || !client)
        return;
    client->write(to_client);
    to_client.clear();
}
