#pragma once

#include <QAbstractSocket>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSslError>
#include <QString>
#include <QStringList>

#include "dead_network_watch.h"
#include "kernel_socket.h"
#include "line_delivery.h"
#include "line_framing.h"

#include <limits>

class AddressRace;
class QHostInfo;
class QSslSocket;
class QTimer;

// The chat connection: one TLS socket, reused for every connection, and all
// that is known of it. It opens a host and port, sends typed lines, closes,
// bounds an attempt and a handshake, and says in entries of the log what
// happened and which typed lines the server's machine never acknowledged.
// Its parts: the framing of what the server sends into lines, what is known
// of each typed line, the dead-network watch and the race of a name's
// addresses. Whoever shows the log connects to its signals; it knows nothing
// of windows.
class Connection : public QObject
{
    Q_OBJECT

public:
    // Closed: nothing under way. Connecting: looking up or connecting TCP.
    // Up: TCP is connected (the secure session may still be starting) and
    // lines may be sent. Closing: Disconnect waits for what was typed.
    enum class State { Closed, Connecting, Up, Closing };
    Q_ENUM(State)

    explicit Connection(QObject* parent = nullptr);
    ~Connection() override;

    // The most bytes of one incoming line that are held; the rest of a
    // longer line is dropped.
    static constexpr int max_line_bytes = LineFraming::default_max_line_bytes;
    // How long an orderly close may take before the connection is dropped. A
    // server that reads takes what the client still holds well within it (a
    // loopback or LAN peer drains megabytes in milliseconds, a 1 Mbit/s link
    // carries 600 KB); a server that has stopped reading would otherwise keep
    // the connection closing for as long as it likes.
    static constexpr int close_bound_ms = 5000;
    // Typed text is handed to the socket this much at a time, once it has
    // encrypted what it had: a TLS record's worth, so that each line's place
    // in the stream, and so whether the server can have read it, is known to
    // within its record.
    static constexpr int send_slice_bytes = 16 * 1024;
    // While Disconnect waits for the server's machine to acknowledge what was
    // typed, it looks this often: nothing notifies of an acknowledgement.
    static constexpr int close_poll_ms = 10;
    // The dead-network watch's bound (dead_network_watch.h).
    static constexpr int user_timeout_ms = DeadNetworkWatch::user_timeout_ms;
    // How long the TLS handshake may take once TCP is up: a few round trips,
    // seconds at worst on a congested mobile link that loses a packet or
    // two. A server silent for longer will not answer, and meanwhile the log
    // says "Connected" and typed lines wait.
    static constexpr int handshake_bound_ms = 15000;
    // How long looking the server up and connecting TCP may take, over all
    // its addresses: a server that has not answered by then will not.
    static constexpr int connect_bound_ms = 30000;

    // Drops whatever is under way and connects to the host as typed; the
    // port is taken modulo 65536, as the entry does not.
    void open(const QString& host, int port);
    // Lines typed, each without its line break. Only while open().
    void send(const QStringList& lines);
    // Disconnect: lets what was typed go out first, within close_bound_ms.
    void close();

    State state() const { return current_state; }
    // Up, and not closing: lines may be typed, and Disconnect closes.
    bool is_open() const { return current_state == State::Up; }
    // Received bytes wait to be framed into lines.
    bool has_unread() const;
    // The server's lines received so far, as [Server] entries, about
    // `most_entries` of them at most (a slice of the stream more); the rest,
    // and of an unfinished line, is held for the next call.
    QStringList take_received(int most_entries = std::numeric_limits<int>::max());

signals:
    // A [System] or [Error] entry of the connection's own.
    void report(const QString& entry);
    // [Server] entries that were taken at the end of a connection, so that
    // they show before the entries of the end.
    void received(const QStringList& entries);
    // Bytes from the server wait: take_received() takes them when the
    // receiver is ready for them.
    void readable();
    // The new state, announced last in every change: its timers, its socket
    // and its entries are already what the state says, so a receiver may
    // open or close at once.
    void state_changed(Connection::State state);

private slots:
    void on_host_found(const QHostInfo& info);

private:
    void announce_state();
    void configure_socket();
    void configure_timers();
    void start_attempt();
    void try_addresses(const QList<QHostAddress>& addresses);
    void on_socket_connected();
    void on_address_won(qintptr descriptor, const QHostAddress& address);
    void on_race_lost(const QString& error);
    void fail_attempt(const QString& error);
    void on_connect_timed_out();
    void come_up(bool start_encryption);
    void on_socket_encrypted();
    void on_socket_disconnected();
    void on_socket_error(QAbstractSocket::SocketError error);
    void on_socket_read();
    void on_peer_closed();
    void on_socket_encrypted_bytes_written(qint64 bytes);
    void on_handshake_timed_out();
    void on_close_timed_out();
    void on_ssl_errors(const QList<QSslError>& errors);

    void track_delivery();
    void feed_socket();
    void close_once_delivered();
    void abort_connection();
    void end_attempt();
    void report_last_lines();
    void report_undelivered_lines();

    QSslSocket* socket;
    AddressRace* race;
    DeadNetworkWatch* watch;
    QTimer* connect_timer;
    QTimer* handshake_timer;
    QTimer* close_timer;
    QTimer* close_poll_timer;
    State current_state = State::Closed;
    State announced_state = State::Closed;
    // The host as typed (the name the certificate must carry) and the port.
    QString host;
    quint16 port = 0;
    int lookup_id = -1;
    // Counts attempts, so that one started later is not taken for another.
    quint64 attempt = 0;
    // While the socket reports an error or its end: it still changes its
    // own state after the report, so a new attempt waits until it is done.
    bool socket_reporting = false;
    // Whether the connection has reported an [Error]: the first says why it
    // ends, and what follows (the server closing after its alert) is that
    // same end.
    bool error_reported = false;

    // The socket as the kernel keeps it, and what is known of each line
    // typed on it: reported, and reset, when the connection ends.
    KernelSocket kernel_socket;
    LineDelivery delivery;
    // What has arrived of the server's lines.
    LineFraming framing;
};
