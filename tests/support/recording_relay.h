#pragma once

#include <QByteArray>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

// A TCP relay on loopback between the client and a server: it records every
// byte the client puts on the wire and can hold back the server's first
// answer for a while, so the client is still in its handshake.
class RecordingRelay : public QTcpServer
{
    Q_OBJECT

public:
    RecordingRelay(quint16 target_port, int hold_server_ms, QObject* parent = nullptr);

    bool start() { return listen(QHostAddress::LocalHost); }
    QByteArray client_bytes() const { return from_client; }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void forward_to_client();

    quint16 target_port;
    int hold_server_ms;
    bool holding = true;
    QPointer<QTcpSocket> client;
    QPointer<QTcpSocket> server;
    QByteArray from_client;
    QByteArray to_client;
    QByteArray pending_to_server;
};
