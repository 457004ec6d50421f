#include "chat_client.h"

#include <QAbstractTextDocumentLayout>
#include <QColorDialog>
#include <QClipboard>
#include <QDropEvent>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSlider>
#include <QSslSocket>
#include <QTextBlock>
#include <QTextBlockFormat>
#include <QTextBoundaryFinder>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>

namespace {

const char style_sheet_template[] =
    "QTextEdit { background-color: %1; color: %2; }"
    "QLineEdit { background-color: %1; color: %2; }"
    "QPushButton { background-color: %1; color: %2; border: 1px solid gray; padding: 4px; }"
    "QLabel { color: %2; }"
    "QSlider { color: %2; }";

// How much decrypted data the socket holds before the client has shown it;
// it bounds the work of one notification (about 2,000 short lines).
constexpr qint64 read_ahead_bytes = 128 * 1024;

// The text view starts a new paragraph or line at these characters, so a
// server could make one line look like several entries, its own "[System]"
// ones included.
bool breaks_paragraph(QChar c)
{
    switch (c.unicode()) {
    case u'\n':
    case u'\r':
    case 0x2028: // LINE SEPARATOR
    case 0x2029: // PARAGRAPH SEPARATOR
    case 0xFDD0: // the view's frame marks
    case 0xFDD1:
        return true;
    default:
        return false;
    }
}

QString as_one_paragraph(const QString& text)
{
    if (std::none_of(text.cbegin(), text.cend(), breaks_paragraph))
        return text;
    QString shown = text;
    std::replace_if(shown.begin(), shown.end(), breaks_paragraph, QChar(QChar::ReplacementCharacter));
    return shown;
}

// The text view wraps a run that has no break opportunity in time that grows
// with the square of its length (a 1 MiB run takes over a minute), so an
// entry with a longer run than this is shown on one line that scrolls.
constexpr int longest_wrapped_run = 500;

// Every entry starts with its Latin category, so the view would find each
// one left to right; saying so spares it a copy and scan of the entry's text
// on every layout pass, a quarter of what removing entries from the top
// costs.
QTextBlockFormat plain_paragraph_format()
{
    QTextBlockFormat format;
    format.setLayoutDirection(Qt::LeftToRight);
    return format;
}

QTextBlockFormat paragraph_format_for(const QString& text)
{
    QTextBlockFormat format = plain_paragraph_format();
    if (text.size() <= longest_wrapped_run)
        return format;
    QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, text);
    int previous = 0;
    for (int next = breaks.toNextBoundary(); next != -1; next = breaks.toNextBoundary()) {
        if (next - previous > longest_wrapped_run) {
            format.setNonBreakableLines(true);
            break;
        }
        previous = next;
    }
    return format;
}

// A received line as shown: the bytes before the first NUL, decoded from
// UTF-8 and trimmed at both ends.
QString server_entry(const char* bytes, int length)
{
    const int shown = static_cast<int>(qstrnlen(bytes, static_cast<size_t>(length)));
    return QStringLiteral("[Server] ") + QString::fromUtf8(bytes, shown).trimmed();
}

// The lines of a typed or pasted text: LF, CR LF and a lone CR each end one,
// and empty lines are left out.
QStringList typed_lines(const QString& text)
{
    static const QRegularExpression line_break(QStringLiteral("\\r\\n|\\r|\\n"));
    return text.split(line_break, Qt::SkipEmptyParts);
}

const QString trimmed_entry = QStringLiteral("[System] Older entries were removed to keep the log responsive");

// Laying out this many characters again takes a few milliseconds, so a
// smaller log follows a new width at once instead of after the size settles.
constexpr int cheap_relayout_characters = 64 * 1024;

// How long the log's width must stay unchanged before the log is laid out
// again for it: a window manager sends many sizes during one drag.
constexpr int width_settle_ms = 150;

} // namespace

ChatClient::ChatClient(QWidget* parent)
    : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("TELK Chat Client"));
    setGeometry(100, 100, 800, 600);

    auto* central = new QWidget(this);
    setCentralWidget(central);
    auto* layout = new QVBoxLayout(central);

    auto* connection_row = new QHBoxLayout;
    auto* host_label = new QLabel(QStringLiteral("Host:"), this);
    host_input = new QLineEdit(QStringLiteral("localhost"), this);
    auto* port_label = new QLabel(QStringLiteral("Port:"), this);
    port_input = new QLineEdit(QStringLiteral("42317"), this);
    connect_button = new QPushButton(QStringLiteral("Connect"), this);
    connection_row->addWidget(host_label);
    connection_row->addWidget(host_input);
    connection_row->addWidget(port_label);
    connection_row->addWidget(port_input);
    connection_row->addWidget(connect_button);
    layout->addLayout(connection_row);

    chat_display = new QTextEdit(this);
    chat_display->setReadOnly(true);
    // The log is read-only: an undo history of every entry would only cost
    // memory, and it would keep removed entries alive.
    chat_display->document()->setUndoRedoEnabled(false);
    // The view wraps at a width it is told, not at its own: while a window is
    // dragged, only the settled width costs a layout of the whole log.
    chat_display->setLineWrapMode(QTextEdit::FixedPixelWidth);
    chat_display->viewport()->installEventFilter(this);
    layout->addWidget(chat_display);

    auto* message_row = new QHBoxLayout;
    message_input = new QLineEdit(this);
    message_input->setMaxLength(std::numeric_limits<int>::max());
    message_input->installEventFilter(this);
    send_button = new QPushButton(QStringLiteral("Send"), this);
    message_row->addWidget(message_input);
    message_row->addWidget(send_button);
    layout->addLayout(message_row);

    auto* appearance_row = new QHBoxLayout;
    bg_color_button = new QPushButton(QStringLiteral("BG Color"), this);
    text_color_button = new QPushButton(QStringLiteral("Text Color"), this);
    auto* transparency_caption = new QLabel(QStringLiteral("Transparency:"), this);
    transparency_slider = new QSlider(Qt::Horizontal, this);
    transparency_slider->setMinimum(0);
    transparency_slider->setMaximum(100);
    transparency_slider->setValue(100);
    transparency_label = new QLabel(QStringLiteral("100%"), this);
    appearance_row->addWidget(bg_color_button);
    appearance_row->addWidget(text_color_button);
    appearance_row->addWidget(transparency_caption);
    appearance_row->addWidget(transparency_slider);
    appearance_row->addWidget(transparency_label);
    layout->addLayout(appearance_row);

    make_accessible(host_label, port_label, transparency_caption);

    connect(connect_button, &QPushButton::clicked, this, &ChatClient::on_connect);
    connect(send_button, &QPushButton::clicked, this, &ChatClient::on_send_message);
    connect(message_input, &QLineEdit::returnPressed, this, &ChatClient::on_send_message);
    connect(message_input, &QLineEdit::textEdited, this, &ChatClient::on_message_edited);
    connect(bg_color_button, &QPushButton::clicked, this, &ChatClient::on_bg_color);
    connect(text_color_button, &QPushButton::clicked, this, &ChatClient::on_text_color);
    connect(transparency_slider, &QSlider::valueChanged, this, &ChatClient::on_transparency_changed);

    socket = new QSslSocket(this);
    // A flood is taken in slices: the socket stops reading ahead when this
    // much is waiting, so one notification never has more to show.
    socket->setReadBufferSize(read_ahead_bytes);
    connect(socket, &QSslSocket::connected, this, &ChatClient::on_socket_connected);
    connect(socket, &QSslSocket::disconnected, this, &ChatClient::on_socket_disconnected);
    connect(socket, &QSslSocket::readyRead, this, &ChatClient::on_socket_read);
    connect(socket, &QSslSocket::errorOccurred, this, &ChatClient::on_socket_error);
    connect(socket, &QSslSocket::bytesWritten, this, &ChatClient::on_socket_bytes_written);
    connect(socket, &QSslSocket::encryptedBytesWritten, this, &ChatClient::on_socket_encrypted_bytes_written);
    connect(socket, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors),
            this, &ChatClient::on_ssl_errors);

    close_timer = new QTimer(this);
    close_timer->setSingleShot(true);
    close_timer->setInterval(close_bound_ms);
    connect(close_timer, &QTimer::timeout, this, &ChatClient::on_close_timed_out);

    log_width_timer = new QTimer(this);
    log_width_timer->setSingleShot(true);
    log_width_timer->setInterval(width_settle_ms);
    connect(log_width_timer, &QTimer::timeout, this, &ChatClient::on_log_width_settled);
    // Queued: the layout reports a new size while the document is still
    // finishing the edit that caused it, and a trim is an edit of its own.
    connect(chat_display->document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged,
            this, &ChatClient::on_log_size_changed, Qt::QueuedConnection);

    bg_color = Qt::white;
    text_color = Qt::black;
    update_window_colors();
}

// Screen readers and keyboard users: each caption labels its control, each
// field has a name of its own, and the log can be read and copied from the
// keyboard; it stays read-only.
void ChatClient::make_accessible(QLabel* host_label, QLabel* port_label, QLabel* transparency_caption)
{
    host_label->setBuddy(host_input);
    port_label->setBuddy(port_input);
    transparency_caption->setBuddy(transparency_slider);
    host_input->setAccessibleName(QStringLiteral("Host"));
    port_input->setAccessibleName(QStringLiteral("Port"));
    message_input->setAccessibleName(QStringLiteral("Message"));
    chat_display->setAccessibleName(QStringLiteral("Chat log"));
    transparency_slider->setAccessibleName(QStringLiteral("Transparency"));
    chat_display->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
}

ChatClient::~ChatClient()
{
    // The controls are destroyed before the socket, and the socket still
    // reports while it closes: none of that may reach a slot.
    socket->disconnect(this);
}

void ChatClient::on_connect()
{
    if (socket->state() == QAbstractSocket::ConnectedState) {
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
// server keeps silent) or the server stops taking data for close_bound_ms.
void ChatClient::close_connection()
{
    socket->disconnectFromHost();
    connect_button->setText(QStringLiteral("Connect"));
    if (socket->state() == QAbstractSocket::UnconnectedState)
        return;
    if (!socket->isEncrypted())
        abort_connection();
    else
        close_timer->start();
}

void ChatClient::on_close_timed_out()
{
    if (socket->state() == QAbstractSocket::ClosingState)
        abort_connection();
}

// Drops the connection or attempt at once; a connection that had come up
// reports its end through the disconnected notification, as any other.
void ChatClient::abort_connection()
{
    close_timer->stop();
    note_typed_data_left();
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
}

void ChatClient::on_socket_disconnected()
{
    close_timer->stop();
    note_typed_data_left();
    if (typed_data_left)
        append_entry(QStringLiteral("[System] Lines you typed were not sent: the connection ended first"));
    unsent_typed_bytes = 0;
    typed_since_flushed = false;
    typed_data_left = false;
    append_entry(QStringLiteral("[System] Disconnected from server"));
    connect_button->setText(QStringLiteral("Connect"));
}

void ChatClient::on_socket_read()
{
    QStringList entries;
    while (socket->bytesAvailable() > 0)
        take_incoming_bytes(socket->read(read_ahead_bytes), entries);
    append_entries(entries);
}

// Splits the stream into LF-ended lines. A line is held up to max_line_bytes;
// a longer one is shown cut at that bound and the rest of it is skipped, so
// the result never depends on how the bytes were split in transit.
void ChatClient::take_incoming_bytes(const QByteArray& bytes, QStringList& entries)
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
        if (end - pos > room) {
            partial_line.append(data + pos, room);
            entries << server_entry(partial_line.constData(), partial_line.size())
                    << QStringLiteral("[System] Line too long: the rest of it was dropped");
            partial_line.clear();
            skipping_long_line = true;
            pos += room;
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

void ChatClient::on_socket_error(QAbstractSocket::SocketError error)
{
    // The socket still holds its buffers while it reports; they are gone by
    // the time it reports the end.
    note_typed_data_left();
    append_entry(QStringLiteral("[Error] ") + socket->errorString());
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

// The socket holds typed lines until the session is secured; it reports
// them written once they are encrypted, which is not yet sent: the
// encrypted bytes wait in the socket until the kernel takes them.
void ChatClient::on_socket_bytes_written(qint64 bytes)
{
    unsent_typed_bytes = qMax<qint64>(0, unsent_typed_bytes - bytes);
}

void ChatClient::on_socket_encrypted_bytes_written(qint64)
{
    if (unsent_typed_bytes == 0 && socket->encryptedBytesToWrite() == 0)
        typed_since_flushed = false;
}

// What the kernel has taken counts as sent: the client cannot know more.
void ChatClient::note_typed_data_left()
{
    if (unsent_typed_bytes > 0 || (typed_since_flushed && socket->encryptedBytesToWrite() > 0))
        typed_data_left = true;
}

void ChatClient::on_ssl_errors(const QList<QSslError>& errors)
{
    for (const QSslError& error : errors) {
        const QByteArray line = "SSL Error: " + error.errorString().toUtf8() + '\n';
        std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
        std::fflush(stderr);
    }
}

void ChatClient::on_send_message()
{
    if (socket->state() != QAbstractSocket::ConnectedState) {
        append_entry(QStringLiteral("[System] Not connected!"));
        return;
    }
    const QString text = message_input->text();
    if (text.isEmpty())
        return;
    // Pasted text can hold line breaks: each line goes out, and shows, as a
    // line of its own, so the log never disagrees with the wire.
    QStringList sent;
    for (const QString& line : typed_lines(text)) {
        const QByteArray bytes = line.toUtf8() + '\n';
        socket->write(bytes);
        unsent_typed_bytes += bytes.size();
        typed_since_flushed = true;
        sent << QStringLiteral("[You] ") + line;
    }
    append_entries(sent);
    // Emptied by setText, not clear(): clear() keeps an undo record of every
    // character removed, tens of megabytes for a long paste.
    message_input->setText(QString());
}

// A text too long for a message is refused whole, never cut: a cut one
// could go out looking complete. The field itself sets no length (the line
// edit cuts an insertion in time that grows with the square of its length),
// so the usual ways of pasting are checked before the field takes the text,
// and any other edit that makes the message too long is undone.
bool ChatClient::refuses_oversized_paste(QEvent* event)
{
    QString pasted;
    switch (event->type()) {
    case QEvent::KeyPress:
        if (!static_cast<QKeyEvent*>(event)->matches(QKeySequence::Paste))
            return false;
        pasted = QGuiApplication::clipboard()->text(QClipboard::Clipboard);
        break;
    case QEvent::MouseButtonRelease:
        if (static_cast<QMouseEvent*>(event)->button() != Qt::MiddleButton
            || !QGuiApplication::clipboard()->supportsSelection())
            return false;
        pasted = QGuiApplication::clipboard()->text(QClipboard::Selection);
        break;
    case QEvent::Drop:
        pasted = static_cast<QDropEvent*>(event)->mimeData()->text();
        break;
    default:
        return false;
    }
    const int kept = message_input->text().size() - message_input->selectedText().size();
    if (kept + pasted.size() <= max_message_characters)
        return false;
    report_refused_text();
    return true;
}

void ChatClient::on_message_edited(const QString& text)
{
    // Undone once the field has finished reporting the edit.
    if (text.size() > max_message_characters)
        QMetaObject::invokeMethod(this, &ChatClient::refuse_oversized_message, Qt::QueuedConnection);
}

void ChatClient::refuse_oversized_message()
{
    if (message_input->text().size() <= max_message_characters)
        return;
    while (message_input->text().size() > max_message_characters && message_input->isUndoAvailable())
        message_input->undo();
    if (message_input->text().size() > max_message_characters)
        message_input->setText(QString());
    report_refused_text();
}

void ChatClient::report_refused_text()
{
    append_entry(QStringLiteral("[System] Text not added to the message: a message holds at most %1 characters")
                     .arg(max_message_characters));
}

void ChatClient::on_bg_color()
{
    const QColor chosen = pick_color(bg_color, QStringLiteral("Select Background Color"));
    if (!chosen.isValid())
        return;
    bg_color = chosen;
    update_window_colors();
}

void ChatClient::on_text_color()
{
    const QColor chosen = pick_color(text_color, QStringLiteral("Select Text Color"));
    if (!chosen.isValid())
        return;
    text_color = chosen;
    update_window_colors();
}

// The modal picker, as QColorDialog::getColor opens it, but kept on the heap
// as the window's child: if the window is destroyed while the picker's own
// event loop runs, the picker goes with it and an invalid colour comes back,
// so the caller touches nothing.
QColor ChatClient::pick_color(const QColor& initial, const QString& title)
{
    QPointer<QColorDialog> dialog = new QColorDialog(this);
    dialog->setWindowTitle(title);
    dialog->setOptions(QColorDialog::ColorDialogOptions());
    dialog->setCurrentColor(initial);
    dialog->exec();
    if (!dialog)
        return QColor();
    const QColor chosen = dialog->selectedColor();
    dialog->deleteLater();
    return chosen;
}

void ChatClient::update_window_colors()
{
    setStyleSheet(QString::fromLatin1(style_sheet_template).arg(bg_color.name()).arg(text_color.name()));
}

void ChatClient::on_transparency_changed(int value)
{
    transparency_label->setText(QString::number(value) + QLatin1Char('%'));
    setWindowOpacity(value / 100.0);
}

bool ChatClient::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == message_input && refuses_oversized_paste(event))
        return true;
    if (watched == chat_display->viewport() && event->type() == QEvent::Resize) {
        const int width = chat_display->viewport()->width();
        if (width != chat_display->lineWrapColumnOrWidth()) {
            if (chat_display->lineWrapColumnOrWidth() == 0
                || chat_display->document()->characterCount() <= cheap_relayout_characters)
                apply_log_width();
            else
                log_width_timer->start();
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void ChatClient::on_log_width_settled()
{
    if (chat_display->viewport()->width() != chat_display->lineWrapColumnOrWidth())
        apply_log_width();
}

// Lays the log out at the view's width.
void ChatClient::apply_log_width()
{
    log_width_timer->stop();
    const int width = chat_display->viewport()->width();
    // A much narrower log can be many times taller, past the height at which
    // the view stops answering, so the oldest entries go before it is laid
    // out again.
    if (width < chat_display->lineWrapColumnOrWidth())
        remove_entries_before(first_entry_kept_at(width));
    keep_place_across(0, [this, width] { chat_display->setLineWrapColumnOrWidth(width); });
}

// Makes a change to the log and keeps the user's place in it: a view that
// showed the end shows the end again; one scrolled up keeps the entry at its
// top where it was, unless the change removed the entries before
// `first_kept` and that entry with them.
void ChatClient::keep_place_across(int first_kept, const std::function<void()>& change)
{
    QScrollBar* bar = chat_display->verticalScrollBar();
    const bool following_end = bar->value() >= bar->maximum();
    const int top_entry = chat_display->cursorForPosition(QPoint(0, 0)).blockNumber();
    const qreal top_offset = bar->value() - entry_top(top_entry);

    change();

    if (following_end)
        bar->setValue(bar->maximum());
    else if (top_entry < first_kept)
        bar->setValue(0);
    else
        bar->setValue(qRound(entry_top(top_entry - qMax(0, first_kept - 1)) + top_offset));
}

qreal ChatClient::entry_top(int number) const
{
    const QTextDocument* log = chat_display->document();
    return log->documentLayout()->blockBoundingRect(log->findBlockByNumber(number)).top();
}

int ChatClient::first_removable_entry() const
{
    return chat_display->document()->firstBlock().text() == trimmed_entry ? 1 : 0;
}

// The oldest entry to keep if the log were laid out at `width`, guessed from
// each entry's width on one line; the first removable entry when all fit.
int ChatClient::first_entry_kept_at(int width) const
{
    const QTextDocument* log = chat_display->document();
    log->documentLayout()->documentSize(); // lays out what is not laid out yet
    const int first_removable = first_removable_entry();
    qreal height = 0;
    int first_kept = first_removable;
    for (QTextBlock entry = log->lastBlock(); entry.blockNumber() > first_removable; entry = entry.previous()) {
        const QTextLayout* layout = entry.layout();
        const int lines = layout->lineCount();
        if (lines == 0)
            continue;
        const qreal line_height = layout->boundingRect().height() / lines;
        const qreal wrapped_lines = entry.blockFormat().nonBreakableLines()
            ? lines
            : qMax<qreal>(lines, std::ceil(layout->maximumWidth() / width));
        height += wrapped_lines * line_height;
        if (height <= trimmed_log_height)
            first_kept = entry.blockNumber();
        if (height > max_log_height)
            return first_kept;
    }
    return first_removable;
}

void ChatClient::on_log_size_changed(const QSizeF& size)
{
    if (size.height() > max_log_height)
        trim_log();
}

// Removes the oldest entries, whole, until the log is at most
// trimmed_log_height tall. The newest entry always stays, however tall.
void ChatClient::trim_log()
{
    const QTextDocument* log = chat_display->document();
    const qreal height = log->documentLayout()->documentSize().height();
    if (height <= max_log_height)
        return;
    // The oldest entry that starts far enough down to be kept.
    const int first_removable = first_removable_entry();
    const qreal cut = entry_top(first_removable) + (height - trimmed_log_height);
    int first_kept = first_removable + 1;
    int last = log->blockCount() - 1;
    while (first_kept < last) {
        const int middle = first_kept + (last - first_kept) / 2;
        if (entry_top(middle) >= cut)
            last = middle;
        else
            first_kept = middle + 1;
    }
    remove_entries_before(first_kept);
}

// Removes the entries older than `first_kept` and puts the notice of it
// first, once, in their place.
void ChatClient::remove_entries_before(int first_kept)
{
    QTextDocument* log = chat_display->document();
    const int first_removable = first_removable_entry();
    if (first_kept <= first_removable || first_kept >= log->blockCount())
        return;

    keep_place_across(first_kept, [log, first_removable, first_kept] {
        // The selection ends before the separator that starts the first kept
        // entry, so that entry keeps its own paragraph format.
        QTextCursor cursor(log);
        cursor.beginEditBlock();
        if (first_removable == 0) {
            cursor.setPosition(log->findBlockByNumber(first_kept).position() - 1, QTextCursor::KeepAnchor);
            cursor.insertText(trimmed_entry, QTextCharFormat());
            cursor.setBlockFormat(plain_paragraph_format());
        } else {
            const QTextBlock notice = log->firstBlock();
            cursor.setPosition(notice.position() + notice.length() - 1);
            cursor.setPosition(log->findBlockByNumber(first_kept).position() - 1, QTextCursor::KeepAnchor);
            cursor.removeSelectedText();
        }
        cursor.endEditBlock();
    });
}

void ChatClient::append_entry(const QString& text)
{
    append_entries(QStringList{text});
}

// Every entry is plain text in a paragraph of its own: nothing in it is taken
// as markup, and no resource is ever loaded for it. The view keeps following
// the end only when it was showing the end.
void ChatClient::append_entries(const QStringList& texts)
{
    if (texts.isEmpty())
        return;
    QScrollBar* bar = chat_display->verticalScrollBar();
    const bool following_end = bar->value() >= bar->maximum();

    QTextDocument* document = chat_display->document();
    QTextCursor cursor(document);
    // Given, not looked up at the cursor for each entry: every entry has the
    // document's plain character format.
    const QTextCharFormat plain;
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::End);
    for (const QString& text : texts) {
        const QString shown = as_one_paragraph(text);
        if (document->isEmpty())
            cursor.setBlockFormat(paragraph_format_for(shown));
        else
            cursor.insertBlock(paragraph_format_for(shown), plain);
        cursor.insertText(shown, plain);
    }
    cursor.endEditBlock();

    if (following_end)
        bar->setValue(bar->maximum());
}
