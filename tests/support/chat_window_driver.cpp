/*
 * Drives the chat window with key and mouse events on controls found by their accessible names,
 * and reads its log back as the user sees it. The texts at the top are the entries expected in the
 * log; they are compared whole, so each has to match the window's wording exactly. A driver finds
 * its controls once, when it is made, and its later calls use them without a null check, so
 * found_all() comes first. Most results arrive through the event loop, hence the waits that poll a
 * condition until a timeout.
 */
#include "chat_window_driver.h"
#include "log_view.h"
#include "entry_text.h"

#include "event_wait.h"

#include <QAccessible>
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QHostInfo>
#include <QInputMethodEvent>
#include <QRegularExpression>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QWindow>

#include <algorithm>

const QString connected_entry = QStringLiteral("[System] Connected to server!");
const QString disconnected_entry = QStringLiteral("[System] Disconnected from server");
const QString too_long_entry = QStringLiteral("[System] Line too long: the rest of it was dropped");
const QString not_connected_entry = QStringLiteral("[System] Not connected!");
const QString trimmed_notice_entry = QStringLiteral("[System] Older entries were removed to keep the log responsive");

QString connecting_entry(const QString& host, qint64 port)
{
    return QStringLiteral("[System] Connecting to %1:%2...").arg(host).arg(port);
}

QString server_entry(const QString& text)
{
    return QStringLiteral("[Server] ") + text;
}

const QString client_certificate_entry =
    QStringLiteral("[System] The server asks for a client certificate, which this client does not have");
const QString refused_handshake_entry = QStringLiteral(
    "[System] The server refused the secure connection, most likely because it asks for a client certificate, "
    "which this client does not have");
const QString not_tls_entry = QStringLiteral(
    "[System] This port does not speak TLS: it may be a plain-text service, or not the chat server's port");
const QString incomplete_chain_entry = QStringLiteral(
    "[System] The server sent an incomplete certificate chain: the certificate that vouches for its own was "
    "neither sent nor found among the authorities this system trusts");

// Built from the connection's own limit, so the expected text follows a change of it. The division
// is of whole numbers: a limit of 2500 ms would read as 2 seconds.
QString handshake_timeout_entry()
{
    return QStringLiteral("[Error] The server did not complete the secure connection within %1 seconds")
        .arg(Connection::handshake_bound_ms / 1000);
}

QString not_sent_entry(qint64 lines)
{
    if (lines == 1)
        return QStringLiteral("[System] 1 line you typed was not sent: the connection ended first");
    return QStringLiteral("[System] %1 lines you typed were not sent: the connection ended first").arg(lines);
}

QString unconfirmed_entry(qint64 lines)
{
    if (lines == 1)
        return QStringLiteral("[System] 1 line you typed may not have reached the server: the connection ended "
                              "before the server's machine acknowledged it");
    return QStringLiteral("[System] %1 lines you typed may not have reached the server: the connection ended "
                          "before the server's machine acknowledged them")
        .arg(lines);
}

// The shorter wordings serve when one of the counts is zero; with both at zero the result speaks
// of 0 lines not sent. For 1 and 2 the text runs "1 line you typed was not sent, and 2 more may
// not have reached the server".
QString undelivered_entry(qint64 never_sent, qint64 unconfirmed)
{
    if (unconfirmed == 0)
        return not_sent_entry(never_sent);
    if (never_sent == 0)
        return unconfirmed_entry(unconfirmed);
    return QStringLiteral("[System] %1 %2 you typed %3 not sent, and %4 more may not have reached the server: "
                          "the connection ended first")
        .arg(never_sent)
        .arg(never_sent == 1 ? QStringLiteral("line") : QStringLiteral("lines"))
        .arg(never_sent == 1 ? QStringLiteral("was") : QStringLiteral("were"))
        .arg(unconfirmed);
}

// The reverse of undelivered_entry: reads the two counts back out of an entry. The pattern checks
// only how the entry starts, so the text is built again from the counts and compared whole; "1
// lines you typed were not sent" passes the pattern but fails there.
UndeliveredCount undelivered_count(const QString& entry)
{
    static const QRegularExpression pattern(QStringLiteral(
        "^\\[System\\] ([0-9]+) lines? you typed (?:(?:was|were) not sent(?:, and ([0-9]+) more)?|may not)"));
    const QRegularExpressionMatch match = pattern.match(entry);
    if (!match.hasMatch())
        return {};
    const qint64 first = match.captured(1).toLongLong();
    UndeliveredCount count;
    // "3 lines you typed were not sent" gives {3, 0}, as the second group stays empty; with ", and
    // 2 more" it gives {3, 2}. In the "may not have reached" wording the single number is the
    // unconfirmed count, so it goes second.
    if (entry.contains(QLatin1String(" not sent")))
        count = {first, match.captured(2).isEmpty() ? 0 : match.captured(2).toLongLong()};
    else
        count = {0, first};
    return entry == undelivered_entry(count.never_sent, count.unconfirmed) ? count : UndeliveredCount{};
}

// The sum of both kinds of undelivered lines, or -1 for an entry that does not report them, so
// that 0 remains a real count.
qint64 lines_not_sent(const QString& entry)
{
    const UndeliveredCount count = undelivered_count(entry);
    return count.never_sent < 0 ? -1 : count.never_sent + count.unconfirmed;
}

int count_not_sent_entries(const QStringList& entries)
{
    return int(std::count_if(entries.begin(), entries.end(),
                             [](const QString& entry) { return lines_not_sent(entry) >= 0; }));
}

// Holds one port number on both loopback addresses, bound but not listening, so that a connection
// to it is refused and no other program is given it meanwhile. After 20 failed attempts there is
// only a warning.
ClosedLoopbackPort::ClosedLoopbackPort()
{
    // ::1 may already have the port that 127.0.0.1 gave: another one then.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // Lets go of what the last attempt bound: a socket has to be unbound before it can bind
        // again.
        ipv4.abort();
        ipv6.abort();
        // Port 0 lets the system choose a free port for IPv4; IPv6 then has to get that same
        // number.
        if (ipv4.bind(QHostAddress(QHostAddress::LocalHost), 0)
            && ipv6.bind(QHostAddress(QHostAddress::LocalHostIPv6), ipv4.localPort()))
            return;
    }
    qWarning("no loopback port could be held on both 127.0.0.1 and ::1");
}

// True once the lookup has answered, even if it found no address.
bool wait_for_host_lookup(const QString& host, int timeout_ms)
{
    // Ends with this call and takes the callback with it, so an answer after the timeout never
    // writes to a flag that is gone.
    QObject context;
    bool answered = false;
    QHostInfo::lookupHost(host, &context, [&answered](const QHostInfo&) { answered = true; });
    return wait_until([&answered] { return answered; }, timeout_ms);
}

std::unique_ptr<ChatClient> show_chat_window()
{
    auto window = std::make_unique<ChatClient>();
    // The size the window takes on a desktop, whatever the test platform's
    // screen holds (the minimal platform's is 240x320): what the tests
    // measure depends on it.
    window->setGeometry(100, 100, 800, 600);
    window->show();
    // On a timeout the window is destroyed here and the caller gets null.
    if (!QTest::qWaitForWindowExposed(window.get()))
        return nullptr;
    return window;
}

// Needs a top-level widget that has been shown: a widget without a window of its own has a null
// handle, which would equal the null focus window of an application without focus.
bool give_keyboard_to(QWidget* window, int timeout_ms)
{
    window->activateWindow();
    return wait_until([window] { return QGuiApplication::focusWindow() == window->windowHandle(); }, timeout_ms);
}

namespace {

// The control a screen reader knows by this name: a field's accessible name,
// a button's or label's text.
template <typename Widget>
Widget* find_named(ChatClient* window, const QString& name)
{
    // Searches children at any depth and returns the first match, or null if no widget of this
    // type has the name.
    const auto widgets = window->findChildren<Widget*>();
    for (Widget* widget : widgets) {
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
        if (face && face->text(QAccessible::Name) == name)
            return widget;
    }
    return nullptr;
}

} // namespace

ChatWindowDriver::ChatWindowDriver(ChatClient* window) : window(window)
{
    host = find_named<QLineEdit>(window, QStringLiteral("Host"));
    port = find_named<QLineEdit>(window, QStringLiteral("Port"));
    message = find_named<QLineEdit>(window, QStringLiteral("Message"));
    log = find_named<QTextEdit>(window, QStringLiteral("Chat log"));
    slider = find_named<QSlider>(window, QStringLiteral("Transparency"));
    // A fresh window's captions: the connection button's changes later.
    connect_button = find_named<QPushButton>(window, QStringLiteral("Connect"));
    send_button = find_named<QPushButton>(window, QStringLiteral("Send"));
    bg_button = find_named<QPushButton>(window, QStringLiteral("BG Color"));
    text_button = find_named<QPushButton>(window, QStringLiteral("Text Color"));
    // Known by its starting text, so a driver made after the percentage has changed would not find
    // it.
    percent = find_named<QLabel>(window, QStringLiteral("100%"));
}

// A control that was not found is a null pointer, which the other methods would follow.
bool ChatWindowDriver::found_all() const
{
    return host && port && message && connect_button && send_button && bg_button && text_button
        && log && slider && percent;
}

// Looked up on each call, not kept; null if the window has none at the time.
Connection* ChatWindowDriver::connection() const
{
    return window->findChild<Connection*>();
}

QSslSocket* ChatWindowDriver::socket() const
{
    return window->findChild<QSslSocket*>();
}

// Waits for the connection and its socket both to be closed, then for events already posted, so
// that what they still bring is handled. Each wait has the whole timeout, so the call may take
// about twice timeout_ms.
bool ChatWindowDriver::wait_until_ended(int timeout_ms) const
{
    const Connection* chat = connection();
    const QSslSocket* tls = socket();
    return chat && tls
        && wait_until([chat, tls] {
               return chat->state() == Connection::State::Closed && tls->state() == QAbstractSocket::UnconnectedState;
           }, timeout_ms)
        && wait_for_posted_events(timeout_ms);
}

// Walks both lists in step, where one received entry takes up either one shown entry, equal to it,
// or two: its marked start and the notice that it was cut. `why` is written only on a mismatch,
// and must not be null.
bool entries_match(const QStringList& shown, const QStringList& received, QString* why)
{
    // Characters, as code points, in numbers grouped by commas.
    static const QRegularExpression cut_notice(
        QStringLiteral("^\\[System\\] Line shown cut: its first ([\\d,]+) of ([\\d,]+) characters$"));
    // Returns false each time, so that a mismatch is explained and returned in one statement.
    const auto differ = [why](int at, const QString& what) {
        *why = QStringLiteral("entry %1: %2").arg(at).arg(what);
        return false;
    };
    const auto number = [](const QString& grouped) { return QString(grouped).remove(QLatin1Char(',')).toInt(); };
    int at = 0;
    for (const QString& entry : received) {
        if (at >= shown.size())
            return differ(at, QStringLiteral("missing, expected %1").arg(entry.left(80)));
        // The notice stands after the entry it is about, so the look is one ahead; the last shown
        // entry has nothing after it and must match whole.
        const QRegularExpressionMatch notice = at + 1 < shown.size() ? cut_notice.match(shown.at(at + 1))
                                                                     : QRegularExpressionMatch();
        if (!notice.hasMatch()) {
            if (shown.at(at) != entry)
                return differ(at, QStringLiteral("'%1' where '%2' was received").arg(shown.at(at).left(80), entry.left(80)));
            ++at;
            continue;
        }
        // The notice counts the line without its category: in "[Server] hello" the bracket is at
        // 7, so the line starts at 9 and has 5 characters.
        const int category = entry.indexOf(QLatin1String("] ")) + 2;
        const QString line = entry.mid(category);
        // Counted in code points, as the notice does: a surrogate pair is one character here but
        // two in size().
        const int characters = line.toUcs4().size();
        const int kept = number(notice.captured(1));
        if (number(notice.captured(2)) != characters)
            return differ(at, QStringLiteral("the notice says %1 characters, %2 were received")
                                  .arg(notice.captured(2)).arg(characters));
        // The first `kept` characters, as code points.
        int start_length = 0;
        // Turns a count of code points into a length in UTF-16 units. For "a", an emoji and "b"
        // with `kept` at 2, the length goes from 1 to 3, so the pair is not split.
        for (int counted = 0; counted < kept && start_length < line.size(); ++counted)
            start_length += line.at(start_length).isHighSurrogate() && start_length + 1 < line.size() ? 2 : 1;
        const QString start = line.left(start_length);
        // A notice is right only if something was left out, so `kept` has to be below the full
        // count; the shown start ends in an ellipsis.
        if (kept >= characters || shown.at(at) != entry.left(category) + start + QChar(0x2026))
            return differ(at, QStringLiteral("not the marked start of '%1'").arg(entry.left(80)));
        at += 2;
    }
    // Every received entry was found; whatever is still shown after them is one too many.
    if (at != shown.size())
        return differ(at, QStringLiteral("'%1' was never received").arg(shown.at(at).left(80)));
    return true;
}

bool ChatWindowDriver::wait_until_all_shown(int timeout_ms) const
{
    return wait_until([this] { return all_entries_shown(log->document()); }, timeout_ms);
}

QStringList ChatWindowDriver::entries() const
{
    QStringList paragraphs;
    const QTextDocument* document = log->document();
    // An empty document still has one block, which would otherwise be returned as an empty entry.
    if (document->isEmpty())
        return paragraphs;
    // As the user reads them: the log's wrap points are invisible.
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        // Null for a block without user data or with data of another type; its text is then taken
        // as it is.
        const auto* wrap_points = dynamic_cast<const EntryWrapPoints*>(block.userData());
        paragraphs << (wrap_points ? EntryText::without_wrap_points(block.text(), wrap_points->points) : block.text());
    }
    return paragraphs;
}

int ChatWindowDriver::entry_count() const
{
    return log->document()->isEmpty() ? 0 : log->document()->blockCount();
}

// Satisfied by more entries than `count` too, since several may arrive between two looks.
bool ChatWindowDriver::wait_for_entry_count(int count, int timeout_ms) const
{
    return wait_until([this, count] { return entry_count() >= count; }, timeout_ms);
}

// Compares lengths first: a log of megabytes is not copied on every look.
// The log's wrap points are invisible to the user.
int ChatWindowDriver::count_of(const QString& entry) const
{
    int count = 0;
    const QTextDocument* document = log->document();
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        const auto* wrap_points = dynamic_cast<const EntryWrapPoints*>(block.userData());
        const int points = wrap_points ? int(wrap_points->points.size()) : 0;
        // A block's length includes its separator, hence the 1, and its wrap points take one
        // character each: an entry of 10 with 3 points has length 14. Only blocks of the right
        // length have their text compared.
        if (block.length() == entry.size() + points + 1
            && (wrap_points ? EntryText::without_wrap_points(block.text(), wrap_points->points) : block.text()) == entry)
            ++count;
    }
    return count;
}

// An equal entry that was already in the log satisfies this at once.
bool ChatWindowDriver::wait_for_entry(const QString& entry, int timeout_ms) const
{
    return wait_until([this, &entry] { return count_of(entry) > 0; }, timeout_ms);
}

// Typing replaces the selected text; an empty text has no key to do that, so Delete clears the
// field.
void ChatWindowDriver::set_field(QLineEdit* field, const QString& text)
{
    field->selectAll();
    if (text.isEmpty())
        QTest::keyClick(field, Qt::Key_Delete);
    else
        QTest::keyClicks(field, text);
}

void ChatWindowDriver::click(QPushButton* button)
{
    QTest::mouseClick(button, Qt::LeftButton);
}

// Keys for ASCII; other text arrives as an input method commits it, which is
// how accented and CJK text reaches a line edit.
void ChatWindowDriver::type_message(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x80) {
            QTest::keyClick(message, c.toLatin1());
        } else {
            QInputMethodEvent commit;
            commit.setCommitString(QString(c));
            QCoreApplication::sendEvent(message, &commit);
        }
    }
}

// Replaces whatever the clipboard held, then pastes by shortcut, so that the text goes through the
// field's own handling of a paste.
void ChatWindowDriver::paste_message(const QString& text)
{
    QGuiApplication::clipboard()->setText(text);
    message->setFocus();
    QTest::keyClick(message, Qt::Key_V, Qt::ControlModifier);
}

void ChatWindowDriver::press_return()
{
    QTest::keyClick(message, Qt::Key_Return);
}

// Fills in the address, clicks the connection button and waits up to 5 seconds for the entry that
// reports success. A failed connection is not noticed early: it returns false when the time is up.
bool ChatWindowDriver::connect_to(const QString& host_text, quint16 port_number)
{
    set_field(host, host_text);
    set_field(port, QString::number(port_number));
    // Marks the end of the log: the log may remove older entries, earlier
    // connections' among them, and the mark moves with its edits.
    QTextCursor mark(log->document());
    mark.movePosition(QTextCursor::End);
    // Without this the mark would move along with text inserted at the end, and no new entry would
    // ever come after it.
    mark.setKeepPositionOnInsert(true);
    click(connect_button);
    return wait_until([&mark] {
        // Starts after the mark's block, so the success entry of an earlier connection is not
        // taken for this one's.
        for (QTextBlock block = mark.block().next(); block.isValid(); block = block.next()) {
            if (block.text() == connected_entry)
                return true;
        }
        return false;
    }, 5000);
}
