#pragma once

#include "test_certificates.h"

#include <QByteArray>
#include <QHostAddress>
#include <QPointer>
#include <QSslSocket>
#include <QTcpServer>

#include <functional>

// A line server on loopback for the tests: it speaks TLS (or, for faults,
// plain TCP), records every byte each connection receives, and sends,
// closes or aborts on its newest connection when told.
class TlsTestServer : public QTcpServer
{
    Q_OBJECT

public:
    enum class Mode { Tls, Plain };

    explicit TlsTestServer(const TestCertificates::Identity& identity, QObject* parent = nullptr);

    void set_mode(Mode mode) { this->mode = mode; }
    // Runs on every accepted connection, before any TLS: a fault to stage.
    void set_on_accept(std::function<void(QSslSocket*)> action) { on_accept = std::move(action); }
    bool start(const QHostAddress& address = QHostAddress::LocalHost, quint16 port = 0);

    // The newest accepted connection; null before the first one.
    QSslSocket* peer() const { return newest; }
    int accepted_count() const { return int(received_bytes.size()); }
    // What the newest connection has received.
    QByteArray received() const { return received_bytes.isEmpty() ? QByteArray() : received_bytes.last(); }

    bool wait_for_peer(int timeout_ms = 5000);
    bool wait_for_encrypted(int timeout_ms = 5000);
    // On the newest connection.
    bool wait_for_received(const QByteArray& bytes, int timeout_ms = 5000);
    bool wait_for_peer_disconnected(int timeout_ms = 5000);

    // From the next connection on, takes at most `bytes` each `interval_ms`
    // and holds no more than that unread, so the sender's buffers fill; 0
    // bytes stops reading altogether.
    void pace_reading(int bytes, int interval_ms);
    // The newest connection, paced at 0 bytes, reads again at full speed.
    void resume_reading();

    void send(const QByteArray& bytes);
    void close_peer();
    void abort_peer();

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    TestCertificates::Identity identity;
    Mode mode = Mode::Tls;
    std::function<void(QSslSocket*)> on_accept;
    QPointer<QSslSocket> newest;
    QList<QByteArray> received_bytes;
    int paced_bytes = -1;
    int paced_interval_ms = 0;
};
