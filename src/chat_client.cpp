#include "chat_client.h"

#include <QColorDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSlider>
#include <QSslSocket>
#include <QTextBlockFormat>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <cstring>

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

QTextBlockFormat paragraph_format_for(const QString& text)
{
    QTextBlockFormat format;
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
    // The log is read-only and never trimmed: an undo history of every entry
    // would only cost memory.
    chat_display->document()->setUndoRedoEnabled(false);
    layout->addWidget(chat_display);

    auto* message_row = new QHBoxLayout;
    message_input = new QLineEdit(this);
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

    connect(connect_button, &QPushButton::clicked, this, &ChatClient::on_connect);
    connect(send_button, &QPushButton::clicked, this, &ChatClient::on_send_message);
    connect(message_input, &QLineEdit::returnPressed, this, &ChatClient::on_send_message);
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
    connect(socket, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors),
            this, &ChatClient::on_ssl_errors);

    bg_color = Qt::white;
    text_color = Qt::black;
    update_window_colors();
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
        socket->disconnectFromHost();
        connect_button->setText(QStringLiteral("Connect"));
        return;
    }

    const QString host = host_input->text();
    const int port = port_input->text().toInt();
    append_entry(QStringLiteral("[System] Connecting to ") + host + QLatin1Char(':')
                 + QString::number(port) + QStringLiteral("..."));
    socket->connectToHostEncrypted(host, static_cast<quint16>(port), QIODevice::ReadWrite,
                                   QAbstractSocket::AnyIPProtocol);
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

void ChatClient::on_socket_error(QAbstractSocket::SocketError)
{
    append_entry(QStringLiteral("[Error] ") + socket->errorString());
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
    socket->write(text.toUtf8() + '\n');
    append_entry(QStringLiteral("[You] ") + text);
    message_input->clear();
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
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::End);
    for (const QString& text : texts) {
        const QString shown = as_one_paragraph(text);
        if (document->isEmpty())
            cursor.setBlockFormat(paragraph_format_for(shown));
        else
            cursor.insertBlock(paragraph_format_for(shown));
        cursor.insertText(shown);
    }
    cursor.endEditBlock();

    if (following_end)
        bar->setValue(bar->maximum());
}
