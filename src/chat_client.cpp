#include "chat_client.h"

#include <QApplication>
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
#include <QSlider>
#include <QSslSocket>
#include <QTextEdit>
#include <QVBoxLayout>

#include <cstring>
#include <limits>

namespace {

// How much decrypted data the socket holds before the client has shown it:
// it stops reading ahead, so a flood is taken in slices of this size.
constexpr qint64 read_ahead_bytes = 128 * 1024;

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

} // namespace

ChatClient::ChatClient(QWidget* parent)
    : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("TELK Chat Client"));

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
    configure_log();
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
    configure_speech();
    configure_focus_mark();

    connect(connect_button, &QPushButton::clicked, this, &ChatClient::on_connect);
    // Return where the server is typed does what the button beside it does.
    connect(host_input, &QLineEdit::returnPressed, connect_button, &QPushButton::click);
    connect(port_input, &QLineEdit::returnPressed, connect_button, &QPushButton::click);
    for (QPushButton* button : {connect_button, send_button, bg_color_button, text_color_button})
        button->installEventFilter(this);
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
    connect(socket, &QSslSocket::readyRead, this, &ChatClient::on_socket_read);
    configure_connection();

    bg_color = Qt::white;
    text_color = Qt::black;
    update_window_colors();
    // Once the controls are laid out: the window is never made smaller than
    // they need.
    place_on_screen();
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
    // reports while it closes: none of that may reach a slot. Nor may the
    // focus moving while they go.
    socket->disconnect(this);
    disconnect(qApp, nullptr, this, nullptr);
}

void ChatClient::on_socket_read()
{
    // While earlier entries wait for their turn, reading waits with them; the
    // log reads on once they are shown.
    if (!queued_entries.isEmpty())
        return;
    take_received_lines();
}

void ChatClient::take_received_lines()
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

void ChatClient::on_send_message()
{
    if (!connection_open()) {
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
        undelivered.add(line.toUtf8() + '\n');
        sent << QStringLiteral("[You] ") + line;
    }
    append_entries(sent);
    feed_socket();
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

// A window's buttons take only Space by default; keyboard users expect
// Return and Enter to press the focused one too.
bool ChatClient::presses_focused_button(QObject* watched, const QKeyEvent* key)
{
    auto* button = qobject_cast<QPushButton*>(watched);
    if (!button || (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
        || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
        return false;
    button->click();
    return true;
}

bool ChatClient::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == message_input && refuses_oversized_paste(event))
        return true;
    if (event->type() == QEvent::KeyPress && presses_focused_button(watched, static_cast<QKeyEvent*>(event)))
        return true;
    if (watched == chat_display->viewport() && event->type() == QEvent::Resize)
        on_log_viewport_resized();
    return QMainWindow::eventFilter(watched, event);
}
