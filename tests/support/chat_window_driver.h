#pragma once

#include "chat_client.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QSslSocket>
#include <QStringList>
#include <QTcpSocket>
#include <QTextEdit>

#include <memory>

// Entries that the tests look for, as the window writes them.
extern const QString connected_entry;
extern const QString disconnected_entry;
extern const QString too_long_entry;
extern const QString not_connected_entry;
extern const QString trimmed_notice_entry;
QString server_entry(const QString& text);
// Whether `shown`, the log's entries, are `received`: an entry the log shows
// cut must be the start of the received one, marked, and followed by the
// notice of how long its line was. Says where they differ in `why`.
bool entries_match(const QStringList& shown, const QStringList& received, QString* why);
QString connecting_entry(const QString& host, qint64 port);

// The entry that counts the typed lines the server's machine never
// acknowledged: those that never left whole, and those that may not have
// reached the server. What an entry counts, {-1, -1} if it is no such entry;
// the count of both, or -1; and how many such entries a log holds.
QString not_sent_entry(qint64 lines);
QString unconfirmed_entry(qint64 lines);
QString undelivered_entry(qint64 never_sent, qint64 unconfirmed);
struct UndeliveredCount {
    qint64 never_sent = -1;
    qint64 unconfirmed = -1;
    bool operator==(const UndeliveredCount& other) const
    {
        return never_sent == other.never_sent && unconfirmed == other.unconfirmed;
    }
};
UndeliveredCount undelivered_count(const QString& entry);
qint64 lines_not_sent(const QString& entry);
int count_not_sent_entries(const QStringList& entries);

// What follows the socket's own words where they leave the user guessing,
// and the end of a handshake that never completes.
extern const QString client_certificate_entry;
extern const QString refused_handshake_entry;
extern const QString not_tls_entry;
extern const QString incomplete_chain_entry;
QString handshake_timeout_entry();

// A loopback port where connections are refused, on 127.0.0.1 and ::1: it
// is bound, never listened on, and held for as long as the object lives, so
// no other test can take it meanwhile.
class ClosedLoopbackPort
{
public:
    ClosedLoopbackPort();
    quint16 port() const { return ipv4.localPort(); }
    QString text() const { return QString::number(port()); }

private:
    QTcpSocket ipv4;
    QTcpSocket ipv6;
};

// Waits until a lookup of `host` made now has answered. The toolkit looks a
// name up once at a time and answers the lookups of it in the order they
// were made, so one made earlier (a socket's, say) has answered or been
// dropped by then.
bool wait_for_host_lookup(const QString& host, int timeout_ms = 5000);

// A new window, shown and exposed; null if the platform never showed it.
std::unique_ptr<ChatClient> show_chat_window();

// Asks for the keyboard for a top-level window and waits until it has it.
// Not QTest::qWaitForWindowActive: a window counts as active while any of
// its transients has the keyboard, a picker that has just closed included.
bool give_keyboard_to(QWidget* window, int timeout_ms = 5000);

// Finds the controls of a ChatClient window by the names a screen reader
// gives them and works them with real mouse and key events.
class ChatWindowDriver
{
public:
    explicit ChatWindowDriver(ChatClient* window);

    ChatClient* window;
    QLineEdit* host = nullptr;
    QLineEdit* port = nullptr;
    QLineEdit* message = nullptr;
    QPushButton* connect_button = nullptr;
    QPushButton* send_button = nullptr;
    QPushButton* bg_button = nullptr;
    QPushButton* text_button = nullptr;
    QTextEdit* log = nullptr;
    QSlider* slider = nullptr;
    QLabel* percent = nullptr;

    bool found_all() const;

    // The window's connection, and its socket.
    Connection* connection() const;
    QSslSocket* socket() const;
    // Waits until the attempt or connection has ended, its socket closed, and
    // whatever it still had to report has been reported: a closed socket
    // reports nothing more of its own, and what it queued before it closed
    // has been handled.
    bool wait_until_ended(int timeout_ms = 5000) const;

    // The log's paragraphs, one per entry.
    QStringList entries() const;
    int entry_count() const;
    int count_of(const QString& entry) const;
    bool wait_for_entry_count(int count, int timeout_ms = 5000) const;
    bool wait_for_entry(const QString& entry, int timeout_ms = 5000) const;
    // Waits until the log shows every entry it holds, laid out.
    bool wait_until_all_shown(int timeout_ms = 20000) const;

    void set_field(QLineEdit* field, const QString& text);
    void click(QPushButton* button);
    void type_message(const QString& text);
    // Puts the text on the clipboard and pastes it with Ctrl+V.
    void paste_message(const QString& text);
    void press_return();

    // Fills host and port, clicks Connect and waits for a new connected entry.
    bool connect_to(const QString& host_text, quint16 port_number);
};
