#pragma once

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

// A TCP relay on loopback that holds everything it passes on, either way,
// for a fixed delay: a link with a long round trip. Its own machine still
// acknowledges at once what the client sends, as a relay or a far server's
// machine does.
class DelayingRelay : public QTcpServer
{
    Q_OBJECT

public:
    DelayingRelay(quint16 target_port, int delay_ms, QObject* parent = nullptr);

    bool start() { return listen(QHostAddress::LocalHost); }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void pass_on(QTcpSocket* from, QPointer<QTcpSocket> to);

    quint16 target_port;
    int delay_ms;
};
