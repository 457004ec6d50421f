// The connection: opening and closing it, bounding an attempt and a
// handshake, and telling which typed lines the server's machine never
// acknowledged. Every change of state is announced last, once the timers,
// the socket and the entries are what the state says.

#include "connection.h"

#include "address_race.h"
#include "connection_words.h"

#include <QHostInfo>
#include <QScopedValueRollback>
#include <QSslSocket>
#include <QTimer>

#include <cstdio>

#include <unistd.h>

namespace {

// How much decrypted data the socket holds before it has been taken: it
// stops reading ahead, so a flood is taken in slices of this size.
constexpr qint64 read_ahead_bytes = 128 * 1024;
// What is framed at a time: a slice of empty lines is that many entries past
// what the log asked for.
constexpr qint64 take_slice_bytes = 4 * 1024;

} // namespace

Connection::Connection(QObject* parent)
    : QObject(parent), socket(new QSslSocket(this)), race(new AddressRace(this)),
      watch(new DeadNetworkWatch(kernel_socket, this))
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
}

// The state is set where a change begins, so that whatever the change
// itself sets off sees it, and announced where the change ends. A receiver
// that changes the state again is announced from within; a change that ends
// where it began is not announced at all.
void Connection::announce_state()
{
    if (announced_state == current_state)
        return;
    announced_state = current_state;
    emit state_changed(current_state);
}

void Connection::open(const QString& host_text, int port_number)
{
    // An attempt still looking up, connecting or closing is dropped first,
    // and nothing of it is reported later; a connection that had come up
    // reports its end.
    abort_connection();

    host = host_text;
    port = static_cast<quint16>(port_number);
    ++attempt;
    current_state = State::Connecting;
    connect_timer->start();
    emit report(QStringLiteral("[System] Connecting to ") + host + QLatin1Char(':') + QString::number(port_number)
                + QStringLiteral("..."));
    if (socket_reporting) {
        // Opened from a receiver of the last end, while the socket still
        // reports it: the socket would clear what the attempt sets.
        QMetaObject::invokeMethod(
            this,
            [this, opened = attempt] {
                if (opened == attempt && current_state == State::Connecting)
                    start_attempt();
            },
            Qt::QueuedConnection);
    } else {
        start_attempt();
    }
    announce_state();
}

void Connection::start_attempt()
{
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
// new session); the others race beside it, a moment apart. The race is armed
// first: the socket may report its attempt before it returns, and a first
// address that fails at once then hurries the next.
void Connection::try_addresses(const QList<QHostAddress>& addresses)
{
    const QList<QHostAddress> ordered = AddressRace::in_connection_order(addresses);
    race->start(ordered.mid(1), port);
    socket->connectToHostEncrypted(ordered.first().toString(), port, host, QIODevice::ReadWrite,
                                   QAbstractSocket::AnyIPProtocol);
}

void Connection::on_socket_connected()
{
    race->abort();
    come_up(false);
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
    come_up(true);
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
    announce_state();
}

void Connection::on_connect_timed_out()
{
    end_attempt();
    emit report(QStringLiteral("[Error] The server did not answer within %1 seconds").arg(connect_bound_ms / 1000));
    announce_state();
}

// The attempt ends before TCP came up: nothing of a connection to report.
// The caller announces the end once it has reported what it has to.
void Connection::end_attempt()
{
    connect_timer->stop();
    race->abort();
    // A lookup under way answers to nobody: aborting one would leak the
    // toolkit's record of where its answer goes.
    lookup_id = -1;
    current_state = State::Closed;
    socket->abort();
}

// TCP is up, on the socket's own attempt or on the race's descriptor, which
// the socket has yet to start encrypting.
void Connection::come_up(bool start_encryption)
{
    connect_timer->stop();
    current_state = State::Up;
    // Each connection starts with a clean line and a clean count; the
    // unfinished end of an earlier connection is never shown.
    framing.reset();
    delivery.reset();
    error_reported = false;
    // A typed line goes out at once, not once the last one is acknowledged:
    // Nagle's algorithm would hold it for a round trip.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket->setPeerVerifyName(host);
    // The descriptor exists from now on.
    const bool watched = kernel_socket.hold(socket->socketDescriptor()) && watch->start();
    const QString why_unwatched = watched ? QString() : qt_error_string();
    handshake_timer->start();
    if (start_encryption)
        socket->startClientEncryption();
    emit report(QStringLiteral("[System] Connected to server!"));
    if (!watched)
        emit report(QStringLiteral("[System] A dead network may go unnoticed on this connection: ") + why_unwatched);
    announce_state();
}

// The orderly close: what was typed still goes out first, unless the
// handshake never finished (the socket would wait for it as long as the
// server keeps silent) or the server's machine has not acknowledged it all
// within close_bound_ms. The TLS close starts only after that: once it has
// started, the socket reports the end as soon as the kernel has taken its
// last bytes, acknowledged or not.
void Connection::close()
{
    if (current_state != State::Up || !socket->isEncrypted()) {
        abort_connection();
        return;
    }
    current_state = State::Closing;
    close_timer->start();
    close_poll_timer->start();
    announce_state();
    // Unless a receiver of Closing has opened again.
    if (current_state == State::Closing)
        close_once_delivered();
}

void Connection::close_once_delivered()
{
    track_delivery();
    if (!delivery.all_acknowledged())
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
    if (current_state == State::Connecting) {
        end_attempt();
        announce_state();
        return;
    }
    if (socket->state() == QAbstractSocket::UnconnectedState) {
        current_state = State::Closed;
        announce_state();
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

void Connection::send(const QStringList& lines)
{
    if (!is_open())
        return;
    delivery.type(lines);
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
    if (progress)
        delivery.track(socket->bytesToWrite(), progress->written + socket->encryptedBytesToWrite(), *progress);
}

// Once the socket has encrypted what it was handed, the place of that part
// in the stream is known; only then is it handed the next. What it has not
// taken yet waits, counted as not delivered, in `delivery`.
void Connection::feed_socket()
{
    if (delivery.all_handed() || socket->state() != QAbstractSocket::ConnectedState
        || socket->bytesToWrite() > 0 || socket->encryptedBytesToWrite() >= send_slice_bytes)
        return;
    track_delivery();
    socket->write(delivery.next_to_hand(send_slice_bytes));
}

void Connection::on_socket_encrypted_bytes_written(qint64)
{
    track_delivery();
    feed_socket();
}

void Connection::on_socket_read()
{
    delivery.server_spoke();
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
        framing.take(socket->read(take_slice_bytes), entries);
    return entries;
}

void Connection::on_socket_disconnected()
{
    // An attempt the race replaced, or one dropped, has nothing to report.
    if (current_state == State::Connecting || current_state == State::Closed)
        return;
    const QScopedValueRollback<bool> reporting(socket_reporting, true);
    current_state = State::Closed;
    close_timer->stop();
    close_poll_timer->stop();
    handshake_timer->stop();
    watch->stop();
    report_last_lines();
    report_undelivered_lines();
    emit report(QStringLiteral("[System] Disconnected from server"));
    announce_state();
}

// Every line received before the end is shown before it.
void Connection::report_last_lines()
{
    const QStringList last_lines = take_received();
    if (!last_lines.isEmpty())
        emit received(last_lines);
}

// The socket's buffers are gone by now; the kernel still tells what it took,
// sent and had acknowledged until the descriptor is released, which ends the
// connection. What it had not sent is dropped then, so a line counted as not
// sent never arrives after the entry; what it had sent may.
void Connection::report_undelivered_lines()
{
    const LineDelivery::Undelivered lost = delivery.at_end(kernel_socket.progress());
    if (!delivery.all_acknowledged())
        kernel_socket.discard_unsent_at_close();
    kernel_socket.release();
    delivery.reset();
    if (lost.total() > 0)
        emit report(ConnectionWords::undelivered_entry(lost.never_sent, lost.unconfirmed));
}

void Connection::on_socket_error(QAbstractSocket::SocketError error)
{
    const QScopedValueRollback<bool> reporting(socket_reporting, true);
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
    if (ConnectionWords::is_alert(words))
        delivery.server_alerted(socket->isEncrypted());
    if (!error_reported) {
        error_reported = true;
        emit report(QStringLiteral("[Error] ") + words);
        const QString explanation = ConnectionWords::explanation_of(*socket, error);
        if (!explanation.isEmpty())
            emit report(explanation);
    }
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
