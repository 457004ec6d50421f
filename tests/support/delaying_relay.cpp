/*
 * Pairs each accepted socket with a new one to the target port and forwards in both directions
 * through single-shot timers. Data and disconnects take the same delay, so an end does not
 * overtake the bytes before it.
 */
#include "delaying_relay.h"

#include <QTimer>

DelayingRelay::DelayingRelay(quint16 target_port, int delay_ms, QObject* parent)
    : QTcpServer(parent), target_port(target_port), delay_ms(delay_ms)
{
}

void DelayingRelay::incomingConnection(qintptr descriptor)
{
    auto* client = new QTcpSocket(this);
    if (!client->setSocketDescriptor(descriptor)) {
        client->deleteLater();
        return;
    }
    auto* server = new QTcpSocket(this);
    server->connectToHost(QHostAddress::LocalHost, target_port);
    connect(client, &QTcpSocket::readyRead, this, [this, client, server] { pass_on(client, server); });
    connect(server, &QTcpSocket::readyRead, this, [this, server, client] { pass_on(server, client); });
    // An end passes on after the delay too, behind what came before it.
    const auto end_later = [this](QPointer<QTcpSocket> other) {
        QTimer::singleShot(delay_ms, this, [other] {
            if (other)
                other->disconnectFromHost();
        });
    };
    connect(client, &QTcpSocket::disconnected, this, [=] { end_later(server); });
    connect(server, &QTcpSocket::disconnected, this, [=] { end_later(client); });
}

// Bytes are taken at once and each chunk gets its own timer, so the delay shifts traffic without
// adding up: with 100 ms, chunks read at 0 and 30 ms are written at 100 and 130 ms. The target is
// a QPointer because it may be gone when the timer fires.
void DelayingRelay::pass_on(QTcpSocket* from, QPointer<QTcpSocket> to)
{
    const QByteArray bytes = from->readAll();
    QTimer::singleShot(delay_ms, this, [to, bytes] {
        if (to)
            to->write(bytes);
    });
}
