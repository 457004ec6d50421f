#pragma once

#include <QByteArray>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

// A TCP relay on loopback between the client and a server: it records every
// byte the client puts on the wire and holds back everything the server
// answers until release(), so the client stays in its handshake for as long
// as a test needs.
class RecordingRelay : public QTcpServer
{
    Q_OBJECT

public:
    explicit RecordingRelay(quint16 target_port, QObject* parent = nullptr);

    bool start() { return listen(QHostAddress::LocalHost); }
    QByteArray client_bytes() const { return from_client; }
    // From now on the server's answers reach the client.
    void release();
    // Waits until the relay's side of the client's connection has closed:
    // where the client ended it, all it sent has been recorded by then.
    bool wait_for_client_disconnected(int timeout_ms = 5000);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void forward_to_client();

    quint16 target_port;
    bool holding = true;
    QPointer<QTcpSocket> client;
    QPointer<QTcpSocket> server;
    QByteArray from_client;
    QByteArray to_client;
    QByteArray pending_to_server;
};
