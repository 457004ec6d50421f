// The connection: opening and closing it, noticing a dead network, a server
// that never answers or a handshake that never completes, framing what the
// server sends, and telling which typed lines the server's machine never
// acknowledged.

#include "connection.h"

#include "address_race.h"

#include <QHostInfo>
#include <QSslSocket>
#include <QTimer>

#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace {

// How much decrypted data the socket holds before it has been taken: it
// stops reading ahead, so a flood is taken in slices of this size.
constexpr qint64 read_ahead_bytes = 128 * 1024;
// What is framed at a time: a slice of empty lines is that many entries past
// what the log asked for.
constexpr qint64 take_slice_bytes = 4 * 1024;

QString lines_of(qint64 lines)
{
    return lines == 1 ? QStringLiteral("1 line") : QStringLiteral("%1 lines").arg(lines);
}

// What is known of the typed lines the server's machine never acknowledged:
// some never left the client whole, the others were handed to the network
// and may or may not have arrived.
QString undelivered_entry(qint64 never_sent, qint64 unconfirmed)
{
    if (unconfirmed == 0)
        return QStringLiteral("[System] %1 you typed %2 not sent: the connection ended first")
            .arg(lines_of(never_sent), never_sent == 1 ? QStringLiteral("was") : QStringLiteral("were"));
    if (never_sent == 0)
        return QStringLiteral("[System] %1 you typed may not have reached the server: the connection ended "
                              "before the server's machine acknowledged %2")
            .arg(lines_of(unconfirmed), unconfirmed == 1 ? QStringLiteral("it") : QStringLiteral("them"));
    return QStringLiteral("[System] %1 you typed %2 not sent, and %3 more may not have reached the server: the "
                          "connection ended first")
        .arg(lines_of(never_sent), never_sent == 1 ? QStringLiteral("was") : QStringLiteral("were"))
        .arg(unconfirmed);
}

// A received line as shown: the bytes before the first NUL, decoded from
// UTF-8 and trimmed at both ends.
QString server_entry(const char* bytes, int length)
{
    const int shown = static_cast<int>(qstrnlen(bytes, static_cast<size_t>(length)));
    return QStringLiteral("[Server] ") + QString::fromUtf8(bytes, shown).trimmed();
}

// Whether the socket's words name a TLS alert from the server.
bool is_alert(const QString& words)
{
    return words.contains(QLatin1String(" alert "));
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

Connection::Connection(QObject* parent)
    : QObject(parent), socket(new QSslSocket(this)), race(new AddressRace(this))
{
    configure_socket();
    configure_timers();
    connect(race, &AddressRace::won, this, &Connection::on_address_won);
    connect(race, &AddressRace::lost, this, &Connection::on_race_lost);
}

Connection::~Connection()
{
    // The socket still reports while it goes, and none of it may reach a
    // half-destroyed connection.
    socket->disconnect(this);
}

void Connection::configure_socket()
{
    // A flood is taken in slices: the socket stops reading ahead when this
    // much is waiting, so one notification never has more to show.
    socket->setReadBufferSize(read_ahead_bytes);
    connect(socket, &QSslSocket::readyRead, this, &Connection::on_socket_read);
    connect(socket, &QSslSocket::connected, this, &Connection::on_socket_connected);
    connect(socket, &QSslSocket::encrypted, this, &Connection::on_socket_encrypted);
    connect(socket, &QSslSocket::disconnected, this, &Connection::on_socket_disconnected);
    connect(socket, &QSslSocket::errorOccurred, this, &Connection::on_socket_error);
    connect(socket, &QSslSocket::encryptedBytesWritten, this, &Connection::on_socket_encrypted_bytes_written);
    connect(socket, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors),
            this, &Connection::on_ssl_errors);
}

void Connection::configure_timers()
{
    // The bounds are precise: a coarse timer may fire 5 % early, and the
    // entries name the bound.
    const auto make_timer = [this](int interval_ms, bool single_shot, Qt::TimerType type,
                                   void (Connection::*slot)()) {
        auto* timer = new QTimer(this);
        timer->setSingleShot(single_shot);
        timer->setInterval(interval_ms);
        timer->setTimerType(type);
        connect(timer, &QTimer::timeout, this, slot);
        return timer;
    };
    connect_timer = make_timer(connect_bound_ms, true, Qt::PreciseTimer, &Connection::on_connect_timed_out);
    handshake_timer = make_timer(handshake_bound_ms, true, Qt::PreciseTimer, &Connection::on_handshake_timed_out);
    close_timer = make_timer(close_bound_ms, true, Qt::PreciseTimer, &Connection::on_close_timed_out);
    close_poll_timer = make_timer(close_poll_ms, false, Qt::CoarseTimer, &Connection::close_once_delivered);
    watch_timer = make_timer(watch_interval_ms, false, Qt::CoarseTimer, &Connection::on_connection_watch);
}

void Connection::set_state(State state)
{
    if (state == current_state)
        return;
    current_state = state;
    emit state_changed(state);
}

void Connection::open(const QString& host_text, int port_number)
{
    // An attempt still looking up, connecting or closing is dropped first,
    // and nothing of it is reported later; a connection that had come up
    // reports its end.
    abort_connection();

    host = host_text;
    port = static_cast<quint16>(port_number);
    emit report(QStringLiteral("[System] Connecting to ") + host + QLatin1Char(':') + QString::number(port_number)
                + QStringLiteral("..."));
    set_state(State::Connecting);
    connect_timer->start();
    // An address needs no lookup (a lookup of one would ask for its name).
    const QHostAddress address(host);
    if (!address.isNull()) {
        try_addresses({address});
        return;
    }
    // By the slot's name: the overload for a member function allocates a
    // record that leaks when the program ends with a lookup under way.
    lookup_id = QHostInfo::lookupHost(host, this, SLOT(on_host_found(QHostInfo)));
}

void Connection::on_host_found(const QHostInfo& info)
{
    if (info.lookupId() != lookup_id)
        return;
    lookup_id = -1;
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
        fail_attempt(info.errorString());
        return;
    }
    try_addresses(info.addresses());
}

// The socket itself tries the first address (which also readies it for a
// new session); the others race beside it, a moment apart.
void Connection::try_addresses(const QList<QHostAddress>& addresses)
{
    const QList<QHostAddress> ordered = AddressRace::in_connection_order(addresses);
    socket->connectToHostEncrypted(ordered.first().toString(), port, host, QIODevice::ReadWrite,
                                   QAbstractSocket::AnyIPProtocol);
    race->start(ordered.mid(1), port);
}

void Connection::on_socket_connected()
{
    race->abort();
    on_tcp_up();
}

// Another address answered first: its connection replaces the socket's
// own attempt.
void Connection::on_address_won(qintptr descriptor, const QHostAddress&)
{
    socket->abort();
    if (!socket->setSocketDescriptor(descriptor, QAbstractSocket::ConnectedState)) {
        ::close(int(descriptor));
        fail_attempt(socket->errorString());
        return;
    }
    on_tcp_up();
    socket->startClientEncryption();
}

// Every address of the race failed; the socket's own attempt may still
// answer.
void Connection::on_race_lost(const QString& error)
{
    if (socket->state() == QAbstractSocket::UnconnectedState)
        fail_attempt(error);
}

void Connection::fail_attempt(const QString& error)
{
    end_attempt();
    emit report(QStringLiteral("[Error] ") + error);
}

void Connection::on_connect_timed_out()
{
    end_attempt();
    emit report(QStringLiteral("[Error] The server did not answer within %1 seconds").arg(connect_bound_ms / 1000));
}

// The attempt ends before TCP came up: nothing of a connection to report.
void Connection::end_attempt()
{
    connect_timer->stop();
    race->abort();
    // A lookup under way answers to nobody: aborting one would leak the
    // toolkit's record of where its answer goes.
    lookup_id = -1;
    set_state(State::Closed);
    socket->abort();
}

void Connection::on_tcp_up()
{
    connect_timer->stop();
    // Each connection starts with a clean line and a clean count; the
    // unfinished end of an earlier connection is never shown.
    partial_line.clear();
    skipping_long_line = false;
    lines_typed = 0;
    heard_from_server = false;
    refused_by_alert = false;
    // A typed line goes out at once, not once the last one is acknowledged:
    // Nagle's algorithm would hold it for a round trip.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket->setPeerVerifyName(host);
    emit report(QStringLiteral("[System] Connected to server!"));
    set_state(State::Up);
    start_connection_watch();
    handshake_timer->start();
}

// The descriptor exists from now on. Without these timings the kernel
// notices a dead network after more than two hours when idle, and after a
// quarter of an hour when typed data waits.
void Connection::start_connection_watch()
{
    window_closed_since.invalidate();
    if (!kernel_socket.hold(socket->socketDescriptor())
        || !kernel_socket.probe_when_idle(keepalive_idle_s, keepalive_interval_s, keepalive_count)
        || !kernel_socket.set_user_timeout(user_timeout_ms))
        emit report(QStringLiteral("[System] A dead network may go unnoticed on this connection: ")
                    + qt_error_string());
    watch_timer->start();
}

// The orderly close: what was typed still goes out first, unless the
// handshake never finished (the socket would wait for it as long as the
// server keeps silent) or the server's machine has not acknowledged it all
// within close_bound_ms. The TLS close starts only after that: once it has
// started, the socket reports the end as soon as the kernel has taken its
// last bytes, acknowledged or not.
void Connection::close()
{
    if (current_state != State::Up) {
        abort_connection();
        return;
    }
    set_state(State::Closing);
    if (!socket->isEncrypted()) {
        abort_connection();
        return;
    }
    close_timer->start();
    close_poll_timer->start();
    close_once_delivered();
}

void Connection::close_once_delivered()
{
    track_delivery();
    if (!undelivered.empty())
        return;
    close_poll_timer->stop();
    socket->disconnectFromHost();
}

void Connection::on_close_timed_out()
{
    if (socket->state() != QAbstractSocket::UnconnectedState)
        abort_connection();
}

// Drops the connection or attempt at once; a connection that had come up
// reports its end through the disconnected notification, as any other.
void Connection::abort_connection()
{
    close_timer->stop();
    close_poll_timer->stop();
    if (current_state == State::Connecting)
        end_attempt();
    if (socket->state() == QAbstractSocket::UnconnectedState) {
        set_state(State::Closed);
        return;
    }
    track_delivery();
    socket->abort();
}

void Connection::on_socket_encrypted()
{
    handshake_timer->stop();
}

void Connection::on_handshake_timed_out()
{
    if (socket->state() != QAbstractSocket::ConnectedState || socket->isEncrypted())
        return;
    emit report(QStringLiteral("[Error] The server did not complete the secure connection within %1 seconds")
                    .arg(handshake_bound_ms / 1000));
    abort_connection();
}

void Connection::on_connection_watch()
{
    track_delivery();
    if (const std::optional<StreamProgress> progress = kernel_socket.progress())
        kernel_socket.set_user_timeout(user_timeout_for(*progress));
}

// A closed receive window is a server that has stopped reading. The kernel
// would end the connection user_timeout_ms after it first probed the
// window, even while the server's machine answers every probe; so while
// answers come the bound is moved on, and it runs out once they stop.
qint64 Connection::user_timeout_for(const StreamProgress& progress)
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

void Connection::send(const QStringList& lines)
{
    if (!is_open())
        return;
    for (const QString& line : lines)
        undelivered.add(line.toUtf8() + '\n');
    lines_typed += lines.size();
    feed_socket();
}

// Places what was encrypted since the last look in the stream and forgets
// the lines the server's machine has acknowledged. Only where the socket's
// buffers are whole and settled: not while it reports an error or the end,
// nor while it reports plain bytes written (the encrypted ones are not yet
// in its buffer then).
void Connection::track_delivery()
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
void Connection::feed_socket()
{
    if (undelivered.all_taken() || socket->state() != QAbstractSocket::ConnectedState
        || socket->bytesToWrite() > 0 || socket->encryptedBytesToWrite() >= send_slice_bytes)
        return;
    track_delivery();
    socket->write(undelivered.take(send_slice_bytes));
}

void Connection::on_socket_encrypted_bytes_written(qint64)
{
    track_delivery();
    feed_socket();
}

void Connection::on_socket_read()
{
    heard_from_server = true;
    emit readable();
}

bool Connection::has_unread() const
{
    return socket->bytesAvailable() > 0;
}

QStringList Connection::take_received(int most_entries)
{
    QStringList entries;
    while (entries.size() < most_entries && socket->bytesAvailable() > 0)
        take_incoming_bytes(socket->read(take_slice_bytes), entries);
    return entries;
}

// Splits the stream into LF-ended lines. A line is held up to max_line_bytes;
// a longer one is shown cut at that bound and the rest of it is skipped, so
// the result never depends on how the bytes were split in transit.
void Connection::take_incoming_bytes(const QByteArray& bytes, QStringList& entries)
{
    const char* data = bytes.constData();
    const int size = bytes.size();
    int pos = 0;
    while (pos < size) {
        const char* newline = static_cast<const char*>(std::memchr(data + pos, '\n', size - pos));
        const int end = newline ? static_cast<int>(newline - data) : size;

        if (skipping_long_line) {
            if (!newline)
                return;
            skipping_long_line = false;
            pos = end + 1;
            continue;
        }

        const int room = max_line_bytes - partial_line.size();
        if (end - pos > room && !only_cr_past_bound(data + pos, end - pos)) {
            // A CR held past the bound, with more after it, is no part of the line.
            partial_line.truncate(max_line_bytes);
            partial_line.append(data + pos, qMax(0, room));
            entries << server_entry(partial_line.constData(), partial_line.size())
                    << QStringLiteral("[System] Line too long: the rest of it was dropped");
            partial_line.clear();
            skipping_long_line = true;
            pos += qMax(0, room);
            continue;
        }

        if (!newline) {
            partial_line.append(data + pos, end - pos);
            return;
        }
        if (partial_line.isEmpty()) {
            entries << server_entry(data + pos, end - pos);
        } else {
            partial_line.append(data + pos, end - pos);
            entries << server_entry(partial_line.constData(), partial_line.size());
            partial_line.clear();
        }
        pos = end + 1;
    }
}

// Whether the line so far, the held part and `length` more bytes, passes the
// bound by nothing but a CR at its end: the line's end, which the trim drops
// as it drops the LF, so the line is not too long. It is held until its LF
// (or more of the line) comes.
bool Connection::only_cr_past_bound(const char* bytes, int length) const
{
    if (partial_line.size() + length != max_line_bytes + 1)
        return false;
    return (length > 0 ? bytes[length - 1] : partial_line.back()) == '\r';
}

void Connection::on_socket_disconnected()
{
    // An attempt the race replaced, or one dropped, has nothing to report.
    if (current_state == State::Connecting || current_state == State::Closed)
        return;
    close_timer->stop();
    close_poll_timer->stop();
    handshake_timer->stop();
    watch_timer->stop();
    report_last_lines();
    report_undelivered_lines();
    emit report(QStringLiteral("[System] Disconnected from server"));
    set_state(State::Closed);
}

// Every line received before the end is shown before it.
void Connection::report_last_lines()
{
    const QStringList last_lines = take_received();
    if (!last_lines.isEmpty())
        emit received(last_lines);
}

// The socket's buffers are gone by now; the kernel still tells what it took
// and what was acknowledged until the descriptor is released, which ends the
// connection. What is reported as not sent must not be delivered after the
// report: the kernel drops what the server's machine has not acknowledged.
void Connection::report_undelivered_lines()
{
    const std::optional<StreamProgress> progress = kernel_socket.progress();
    if (progress)
        undelivered.acknowledged(progress->acknowledged);
    qint64 unconfirmed = undelivered.count();
    qint64 never_sent = progress ? undelivered.count_never_sent(progress->written) : unconfirmed;
    // A server that refused the session took none of it, whatever its
    // machine acknowledged.
    if (refused_by_alert) {
        never_sent = lines_typed;
        unconfirmed = 0;
    } else {
        unconfirmed -= never_sent;
    }
    if (undelivered.count() > 0)
        kernel_socket.discard_unsent_at_close();
    kernel_socket.release();
    undelivered.clear();
    if (never_sent + unconfirmed > 0)
        emit report(undelivered_entry(never_sent, unconfirmed));
}

void Connection::on_socket_error(QAbstractSocket::SocketError error)
{
    // The socket's attempt at the first address failed: the race goes on.
    if (current_state == State::Connecting) {
        if (race->running())
            race->hurry();
        else
            fail_attempt(socket->errorString());
        return;
    }
    report_last_lines();
    const QString words = socket->errorString();
    if (is_alert(words) && (!heard_from_server || !socket->isEncrypted()))
        refused_by_alert = true;
    emit report(QStringLiteral("[Error] ") + words);
    const QString explanation = explanation_of(*socket, error);
    if (!explanation.isEmpty())
        emit report(explanation);
    // A peer can end the TLS session and keep TCP open; nothing can pass
    // either way after that, so the client closes its side once the socket
    // has finished reporting.
    if (error == QAbstractSocket::RemoteHostClosedError)
        QMetaObject::invokeMethod(this, &Connection::on_peer_closed, Qt::QueuedConnection);
}

void Connection::on_peer_closed()
{
    if (socket->state() != QAbstractSocket::ConnectedState)
        return;
    socket->disconnectFromHost();
    if (socket->state() != QAbstractSocket::UnconnectedState)
        abort_connection();
}

// Certificate errors also go to standard error, one line each.
void Connection::on_ssl_errors(const QList<QSslError>& errors)
{
    for (const QSslError& error : errors) {
        const QByteArray line = "SSL Error: " + error.errorString().toUtf8() + '\n';
        std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
        std::fflush(stderr);
    }
}
