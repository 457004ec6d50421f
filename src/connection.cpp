// The window's connection: opening and closing it, noticing a dead network
// or a handshake that never completes, and telling which typed lines the
// server's machine never acknowledged.

#include "chat_client.h"

#include <QLineEdit>
#include <QPushButton>
#include <QSslSocket>
#include <QTimer>

#include <cstdio>

namespace {

QString not_sent_entry(qint64 lines)
{
    if (lines == 1)
        return QStringLiteral("[System] 1 line you typed was not sent: the connection ended first");
    return QStringLiteral("[System] %1 lines you typed were not sent: the connection ended first").arg(lines);
}

// Plain words for the socket's own in the failures that users meet most;
// an empty string where the socket's words are all there is to say.
QString explanation_of(const QSslSocket& socket, QAbstractSocket::SocketError error)
{
    const QString words = socket.errorString();
    if (words.contains(QLatin1String("alert certificate required")))
        return QStringLiteral("[System] The server asks for a client certificate, which this client does not have");
    // TLS 1.2 sends this one alert for any refusal; a missing client
    // certificate is by far the most common.
    if (words.contains(QLatin1String("alert handshake failure")))
        return QStringLiteral("[System] The server refused the secure connection, most likely because it asks for "
                              "a client certificate, which this client does not have");
    if (words.contains(QLatin1String("wrong version number")))
        return QStringLiteral("[System] This port does not speak TLS: it may be a plain-text service, or not the "
                              "chat server's port");
    if (error == QAbstractSocket::SslHandshakeFailedError) {
        for (const QSslError& problem : socket.sslHandshakeErrors()) {
            if (problem.error() == QSslError::UnableToGetLocalIssuerCertificate)
                return QStringLiteral("[System] The server sent an incomplete certificate chain: the certificate "
                                      "that vouches for its own was neither sent nor found among the authorities "
                                      "this system trusts");
        }
    }
    return QString();
}

} // namespace

void ChatClient::configure_connection()
{
    connect(socket, &QSslSocket::connected, this, &ChatClient::on_socket_connected);
    connect(socket, &QSslSocket::encrypted, this, &ChatClient::on_socket_encrypted);
    connect(socket, &QSslSocket::disconnected, this, &ChatClient::on_socket_disconnected);
    connect(socket, &QSslSocket::errorOccurred, this, &ChatClient::on_socket_error);
    connect(socket, &QSslSocket::encryptedBytesWritten, this, &ChatClient::on_socket_encrypted_bytes_written);
    connect(socket, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors),
            this, &ChatClient::on_ssl_errors);

    const auto make_timer = [this](int interval_ms, bool single_shot, void (ChatClient::*slot)()) {
        auto* timer = new QTimer(this);
        timer->setSingleShot(single_shot);
        timer->setInterval(interval_ms);
        connect(timer, &QTimer::timeout, this, slot);
        return timer;
    };
    close_timer = make_timer(close_bound_ms, true, &ChatClient::on_close_timed_out);
    close_poll_timer = make_timer(close_poll_ms, false, &ChatClient::close_once_delivered);
    handshake_timer = make_timer(handshake_bound_ms, true, &ChatClient::on_handshake_timed_out);
    watch_timer = make_timer(watch_interval_ms, false, &ChatClient::on_connection_watch);
}

// Up, and not closing: lines may be typed, and Disconnect closes.
bool ChatClient::connection_open() const
{
    return socket->state() == QAbstractSocket::ConnectedState && !close_timer->isActive();
}

void ChatClient::on_connect()
{
    if (connection_open()) {
        close_connection();
        return;
    }
    // An attempt still looking up, connecting or closing would make the
    // socket ignore the new request, so the log would name a target that is
    // never tried: it is dropped first, and nothing of it is reported later.
    if (socket->state() != QAbstractSocket::UnconnectedState)
        abort_connection();

    const QString host = host_input->text();
    const int port = port_input->text().toInt();
    append_entry(QStringLiteral("[System] Connecting to ") + host + QLatin1Char(':')
                 + QString::number(port) + QStringLiteral("..."));
    socket->connectToHostEncrypted(host, static_cast<quint16>(port), QIODevice::ReadWrite,
                                   QAbstractSocket::AnyIPProtocol);
}

// The orderly close: what was typed still goes out first, unless the
// handshake never finished (the socket would wait for it as long as the
// server keeps silent) or the server's machine has not acknowledged it all
// within close_bound_ms. The TLS close starts only after that: once it has
// started, the socket reports the end as soon as the kernel has taken its
// last bytes, acknowledged or not.
void ChatClient::close_connection()
{
    connect_button->setText(QStringLiteral("Connect"));
    if (!socket->isEncrypted()) {
        abort_connection();
        return;
    }
    close_timer->start();
    close_poll_timer->start();
    close_once_delivered();
}

void ChatClient::close_once_delivered()
{
    track_delivery();
    if (!undelivered.empty())
        return;
    close_poll_timer->stop();
    socket->disconnectFromHost();
}

void ChatClient::on_close_timed_out()
{
    if (socket->state() != QAbstractSocket::UnconnectedState)
        abort_connection();
}

// Drops the connection or attempt at once; a connection that had come up
// reports its end through the disconnected notification, as any other.
void ChatClient::abort_connection()
{
    close_timer->stop();
    close_poll_timer->stop();
    track_delivery();
    socket->abort();
}

void ChatClient::on_socket_connected()
{
    // Each connection starts with a clean line; the unfinished end of an
    // earlier connection is never shown.
    partial_line.clear();
    skipping_long_line = false;

    append_entry(QStringLiteral("[System] Connected to server!"));
    connect_button->setText(QStringLiteral("Disconnect"));
    message_input->setFocus(Qt::OtherFocusReason);
    watch_connection();
    handshake_timer->start();
}

// The descriptor exists from now on. Without these timings the kernel
// notices a dead network after more than two hours when idle, and after a
// quarter of an hour when typed data waits.
void ChatClient::watch_connection()
{
    window_closed_since.invalidate();
    if (!kernel_socket.hold(socket->socketDescriptor())
        || !kernel_socket.probe_when_idle(keepalive_idle_s, keepalive_interval_s, keepalive_count)
        || !kernel_socket.set_user_timeout(user_timeout_ms))
        append_entry(QStringLiteral("[System] A dead network may go unnoticed on this connection: ")
                     + qt_error_string());
    watch_timer->start();
}

void ChatClient::on_socket_encrypted()
{
    handshake_timer->stop();
}

void ChatClient::on_handshake_timed_out()
{
    if (socket->state() != QAbstractSocket::ConnectedState || socket->isEncrypted())
        return;
    append_entry(QStringLiteral("[Error] The server did not complete the secure connection within %1 seconds")
                     .arg(handshake_bound_ms / 1000));
    abort_connection();
}

void ChatClient::on_connection_watch()
{
    track_delivery();
    if (const std::optional<StreamProgress> progress = kernel_socket.progress())
        kernel_socket.set_user_timeout(user_timeout_for(*progress));
}

// A closed receive window is a server that has stopped reading. The kernel
// would end the connection user_timeout_ms after it first probed the
// window, even while the server's machine answers every probe; so while
// answers come the bound is moved on, and it runs out once they stop.
qint64 ChatClient::user_timeout_for(const StreamProgress& progress)
{
    if (!progress.window_closed()) {
        window_closed_since.invalidate();
        return user_timeout_ms;
    }
    if (!window_closed_since.isValid())
        window_closed_since.start();
    if (progress.since_last_ack_ms >= user_timeout_ms)
        return user_timeout_ms;
    // The kernel began probing at most one look before the window was seen closed.
    return window_closed_since.elapsed() + watch_interval_ms + user_timeout_ms;
}

// Places what was encrypted since the last look in the stream and forgets
// the lines the server's machine has acknowledged. Only where the socket's
// buffers are whole and settled: not while it reports an error or the end,
// nor while it reports plain bytes written (the encrypted ones are not yet
// in its buffer then).
void ChatClient::track_delivery()
{
    const std::optional<StreamProgress> progress = kernel_socket.progress();
    if (!progress)
        return;
    undelivered.encrypted(socket->bytesToWrite(), progress->written + socket->encryptedBytesToWrite());
    undelivered.acknowledged(progress->acknowledged);
}

// Once the socket has encrypted what it was handed, the place of that part
// in the stream is known; only then is it handed the next. What it has not
// taken yet waits, counted as not delivered, in `undelivered`.
void ChatClient::feed_socket()
{
    if (undelivered.all_taken() || socket->state() != QAbstractSocket::ConnectedState
        || socket->bytesToWrite() > 0 || socket->encryptedBytesToWrite() >= send_slice_bytes)
        return;
    track_delivery();
    socket->write(undelivered.take(send_slice_bytes));
}

void ChatClient::on_socket_encrypted_bytes_written(qint64)
{
    track_delivery();
    feed_socket();
}

void ChatClient::on_socket_disconnected()
{
    close_timer->stop();
    close_poll_timer->stop();
    handshake_timer->stop();
    watch_timer->stop();
    // Every line received before the end is shown before it.
    take_received_lines();
    report_undelivered_lines();
    append_entry(QStringLiteral("[System] Disconnected from server"));
    connect_button->setText(QStringLiteral("Connect"));
}

// The socket's buffers are gone by now; the kernel still tells what was
// acknowledged until the descriptor is released, which ends the connection.
// What is reported as not sent must not be delivered after the report: the
// kernel drops what the server's machine has not acknowledged.
void ChatClient::report_undelivered_lines()
{
    if (const std::optional<StreamProgress> progress = kernel_socket.progress())
        undelivered.acknowledged(progress->acknowledged);
    const qint64 lines = undelivered.count();
    if (lines > 0)
        kernel_socket.discard_unsent_at_close();
    kernel_socket.release();
    undelivered.clear();
    if (lines > 0)
        append_entry(not_sent_entry(lines));
}

void ChatClient::on_socket_error(QAbstractSocket::SocketError error)
{
    take_received_lines();
    append_entry(QStringLiteral("[Error] ") + socket->errorString());
    const QString explanation = explanation_of(*socket, error);
    if (!explanation.isEmpty())
        append_entry(explanation);
    // A peer can end the TLS session and keep TCP open; nothing can pass
    // either way after that, so the client closes its side once the socket
    // has finished reporting.
    if (error == QAbstractSocket::RemoteHostClosedError)
        QMetaObject::invokeMethod(this, &ChatClient::on_peer_closed, Qt::QueuedConnection);
}

void ChatClient::on_peer_closed()
{
    if (socket->state() != QAbstractSocket::ConnectedState)
        return;
    socket->disconnectFromHost();
    if (socket->state() != QAbstractSocket::UnconnectedState)
        abort_connection();
}

void ChatClient::on_ssl_errors(const QList<QSslError>& errors)
{
    for (const QSslError& error : errors) {
        const QByteArray line = "SSL Error: " + error.errorString().toUtf8() + '\n';
        std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
        std::fflush(stderr);
    }
}
