#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QColor>
#include <QElapsedTimer>
#include <QList>
#include <QMainWindow>
#include <QSslError>
#include <QStringList>

#include <functional>

#include "kernel_socket.h"
#include "undelivered_lines.h"

class ChatLog;
class QFocusFrame;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QSslSocket;
class QTextEdit;
class QTimer;

// The one window of the chat client: it owns the TLS socket and the colour
// scheme, and turns every event into one entry of the chat log.
class ChatClient : public QMainWindow
{
    Q_OBJECT

public:
    explicit ChatClient(QWidget* parent = nullptr);
    ~ChatClient() override;

    // The most bytes of one incoming line that the client holds; the rest of
    // a longer line is dropped.
    static constexpr int max_line_bytes = 1024 * 1024;
    // The most the message field holds, in layout cost (layout_cost.cpp): the
    // line edit lays out its whole text again on every key, so this keeps a
    // key press within a frame or two (100,000 Latin characters; fewer in
    // other scripts, 166 emoji; docs/design.md), and a sent line's entry
    // within what the log shows whole.
    static constexpr int max_message_cost = 100000;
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
    // An idle connection is probed after this much silence, then at the
    // interval; the unanswered probes end it 25 + 3 x 5 = 40 s after the last
    // packet, as the user timeout ends one with data waiting. The probes also
    // keep NAT entries from expiring.
    static constexpr int keepalive_idle_s = 25;
    static constexpr int keepalive_interval_s = 5;
    static constexpr int keepalive_count = 3;
    // How often the kernel's view of the connection is read. It moves the
    // user timeout on for a server that has stopped reading and still
    // answers, so it must stay well under user_timeout_ms.
    static constexpr int watch_interval_ms = 5000;
    // How long the TLS handshake may take once TCP is up: a few round trips,
    // seconds at worst on a congested mobile link that loses a packet or
    // two. A server silent for longer will not answer, and meanwhile the log
    // says "Connected" and typed lines wait.
    static constexpr int handshake_bound_ms = 15000;

    // The screen reader hears at most one utterance in this interval; what
    // arrives meanwhile is gathered into the next. A reader queues what it is
    // given, so a shorter interval lets a steady stream build a backlog, and
    // a longer one makes a conversation lag.
    static constexpr int speech_interval_ms = 1500;
    // The longest utterance, in UTF-16 units; a longer entry is cut.
    static constexpr int max_spoken_characters = 300;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void on_connect();
    void on_socket_connected();
    void on_socket_encrypted();
    void on_socket_disconnected();
    void on_socket_read();
    void on_socket_error(QAbstractSocket::SocketError error);
    void on_peer_closed();
    void on_socket_encrypted_bytes_written(qint64 bytes);
    void on_connection_watch();
    void on_handshake_timed_out();
    void close_once_delivered();
    void on_close_timed_out();
    void on_ssl_errors(const QList<QSslError>& errors);
    void on_send_message();
    void on_message_edited(const QString& text);
    void refuse_oversized_message();
    void on_bg_color();
    void on_text_color();
    void on_transparency_changed(int value);
    void on_speech_turn();
    void on_focus_changed(QWidget* old, QWidget* now);
    void show_focus_mark();

private:
    void make_accessible(QLabel* host_label, QLabel* port_label, QLabel* transparency_caption);
    // Appearance (appearance.cpp).
    void update_window_colors();
    void configure_focus_mark();
    QColor focus_mark_color() const;
    void place_on_screen();
    bool refuses_text_past_the_bound(QEvent* event);
    static bool takes_return_key(QObject* watched, const QKeyEvent* key);
    void report_refused_text();
    void take_received_lines();
    QStringList received_lines();
    void take_incoming_bytes(const QByteArray& bytes, QStringList& entries);
    bool only_cr_past_bound(const char* bytes, int length) const;
    void choose_color(QColor& color, const QString& title);

    // The connection (connection.cpp).
    void configure_connection();
    bool connection_open() const;
    void watch_connection();
    qint64 user_timeout_for(const StreamProgress& progress);
    void track_delivery();
    void feed_socket();
    void report_undelivered_lines();
    void close_connection();
    void abort_connection();

    // Spoken entries (spoken_entries.cpp).
    void configure_speech();
    void speak_entries(const QStringList& entries);
    void say(const QString& text);

    // The log (chat_log.h): the connection's entries go in through these.
    void append_entry(const QString& text);
    void append_entries(const QStringList& texts);

    QLineEdit* host_input;
    QLineEdit* port_input;
    QPushButton* connect_button;
    QTextEdit* chat_display;
    // The same view as the log it is: its entries, turns, place and keys.
    ChatLog* chat_log;
    QLineEdit* message_input;
    QPushButton* send_button;
    QPushButton* bg_color_button;
    QPushButton* text_color_button;
    QSlider* transparency_slider;
    QLabel* transparency_label;
    QSslSocket* socket;
    QTimer* close_timer;
    QTimer* close_poll_timer;
    QTimer* handshake_timer;
    QTimer* watch_timer;
    QTimer* speech_timer;
    QFocusFrame* focus_mark;
    // Stands for the announcement a screen reader speaks (none on toolkits
    // that announce by themselves).
    QWidget* announcer = nullptr;
    QColor bg_color;
    QColor text_color;

    // The unfinished incoming line (never more than max_line_bytes, and a CR
    // that may end it), and whether the rest of an over-long line is being
    // skipped.
    QByteArray partial_line;
    bool skipping_long_line = false;
    // The connection's socket as the kernel keeps it, and what was typed on
    // it that the server's machine has not acknowledged: reported, and
    // reset, when the connection ends.
    KernelSocket kernel_socket;
    UndeliveredLines undelivered;
    // Since when the server's receive window has been seen closed.
    QElapsedTimer window_closed_since;
    // Entries shown but not yet spoken, and the newest of them.
    int unspoken_entries = 0;
    QString latest_unspoken_entry;
};
