#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSslError>
#include <QString>
#include <QStringList>

#include "kernel_socket.h"
#include "undelivered_lines.h"

#include <limits>

class AddressRace;
class QHostInfo;
class QSslSocket;
class QTimer;

// The chat connection: one TLS socket, reused for every connection, and all
// that is known of it. It opens a host and port, sends typed lines, closes,
// notices a dead network or a server that never answers, frames what the
// server sends into lines, and says in entries of the log what happened and
// which typed lines the server's machine never acknowledged. Whoever shows
// the log connects to its signals; it knows nothing of windows.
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
    static constexpr int max_line_bytes = 1024 * 1024;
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

    // How long data may wait for the server's machine to acknowledge it
    // before the connection is taken as dead: well past the few seconds that
    // a Wi-Fi roam or a mobile handover loses, and short enough that a line
    // typed into a dead network is reported lost within a minute.
    static constexpr int user_timeout_ms = 40000;
    // An idle connection is probed after this much silence, then every
    // interval until an answer comes; the user timeout ends it 40 s after the
    // last packet, so 20 probes fit. At 30 % loss each way a probe's round
    // trip fails about half the time, and all 20 fail about once in 700,000
    // silences. A probe is one empty segment each way. The probes also keep
    // NAT entries from expiring.
    static constexpr int keepalive_idle_s = 20;
    static constexpr int keepalive_interval_s = 1;
    static constexpr int keepalive_count = (user_timeout_ms / 1000 - keepalive_idle_s) / keepalive_interval_s + 1;
    // How often the kernel's view of the connection is read. It moves the
    // user timeout on for a server that has stopped reading and still
    // answers, so it must stay well under user_timeout_ms.
    static constexpr int watch_interval_ms = 5000;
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
    void state_changed(Connection::State state);

private slots:
    void on_host_found(const QHostInfo& info);

private:
    void set_state(State state);
    void configure_socket();
    void configure_timers();
    void try_addresses(const QList<QHostAddress>& addresses);
    void on_socket_connected();
    void on_address_won(qintptr descriptor, const QHostAddress& address);
    void on_race_lost(const QString& error);
    void fail_attempt(const QString& error);
    void on_connect_timed_out();
    void on_tcp_up();
    void on_socket_encrypted();
    void on_socket_disconnected();
    void on_socket_error(QAbstractSocket::SocketError error);
    void on_socket_read();
    void on_peer_closed();
    void on_socket_encrypted_bytes_written(qint64 bytes);
    void on_connection_watch();
    void on_handshake_timed_out();
    void on_close_timed_out();
    void on_ssl_errors(const QList<QSslError>& errors);

    void start_connection_watch();
    qint64 user_timeout_for(const StreamProgress& progress);
    void track_delivery();
    void feed_socket();
    void close_once_delivered();
    void abort_connection();
    void end_attempt();
    void report_last_lines();
    void report_undelivered_lines();
    void take_incoming_bytes(const QByteArray& bytes, QStringList& entries);
    bool only_cr_past_bound(const char* bytes, int length) const;

    QSslSocket* socket;
    AddressRace* race;
    QTimer* connect_timer;
    QTimer* handshake_timer;
    QTimer* watch_timer;
    QTimer* close_timer;
    QTimer* close_poll_timer;
    State current_state = State::Closed;
    // The host as typed (the name the certificate must carry) and the port.
    QString host;
    quint16 port = 0;
    int lookup_id = -1;

    // The socket as the kernel keeps it, and what was typed on it that the
    // server's machine has not acknowledged: reported, and reset, when the
    // connection ends.
    KernelSocket kernel_socket;
    UndeliveredLines undelivered;
    // Since when the server's receive window has been seen closed.
    QElapsedTimer window_closed_since;
    // Lines typed on this connection, and whether the server has sent any
    // application data on it: until it has, it may still refuse the session
    // (TLS 1.3 checks a client certificate after the client's handshake is
    // done), and then nothing typed on it was taken.
    qint64 lines_typed = 0;
    bool heard_from_server = false;
    bool refused_by_alert = false;

    // The unfinished incoming line (never more than max_line_bytes, and a CR
    // that may end it), and whether the rest of an over-long line is being
    // skipped.
    QByteArray partial_line;
    bool skipping_long_line = false;
};
