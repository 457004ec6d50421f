#include "chat_client.h"

#include "chat_log.h"
#include "colour_emoji.h"
#include "focus_ring.h"
#include "return_key_filter.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSlider>
#include <QVBoxLayout>

#include <initializer_list>

namespace {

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

    chat_log = new ChatLog(this);
    layout->addWidget(chat_log);

    auto* message_row = new QHBoxLayout;
    message_input = new QLineEdit(this);
    new ColourEmojiField(message_input);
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

    auto* spoken = new SpokenEntries(this, chat_log);
    connect(chat_log, &ChatLog::entries_added, spoken, &SpokenEntries::speak);
    auto* bound = new MessageBound(message_input, [this](const QString& text) { return chat_log->text_cost(text); });
    connect(bound, &MessageBound::refused, this, &ChatClient::append_entry);
    auto* return_keys = new ReturnKeyFilter(this);
    for (QWidget* control : std::initializer_list<QWidget*>{host_input, port_input, message_input, connect_button,
                                                            send_button, bg_color_button, text_color_button})
        return_keys->watch(control);
    focus_ring = new FocusRing(this);

    connect(connect_button, &QPushButton::clicked, this, &ChatClient::on_connect);
    // Return where the server is typed does what the button beside it does.
    connect(host_input, &QLineEdit::returnPressed, connect_button, &QPushButton::click);
    connect(port_input, &QLineEdit::returnPressed, connect_button, &QPushButton::click);
    connect(send_button, &QPushButton::clicked, this, &ChatClient::on_send_message);
    connect(message_input, &QLineEdit::returnPressed, this, &ChatClient::on_send_message);
    connect(bg_color_button, &QPushButton::clicked, this, &ChatClient::on_bg_color);
    connect(text_color_button, &QPushButton::clicked, this, &ChatClient::on_text_color);
    connect(transparency_slider, &QSlider::valueChanged, this, &ChatClient::on_transparency_changed);

    connection = new Connection(this);
    connect(connection, &Connection::report, this, &ChatClient::append_entry);
    connect(connection, &Connection::received, this, &ChatClient::append_entries);
    connect(connection, &Connection::readable, chat_log, &ChatLog::take_from_source);
    connect(connection, &Connection::state_changed, this, &ChatClient::on_connection_state);
    // What the connection holds is taken when the log is ready for it.
    chat_log->set_entry_source([this](int most) { return connection->take_received(most); },
                               [this] { return connection->has_unread(); });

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
    chat_log->setAccessibleName(QStringLiteral("Chat log"));
    transparency_slider->setAccessibleName(QStringLiteral("Transparency"));
    chat_log->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
}

ChatClient::~ChatClient()
{
    // The controls are destroyed before the connection, and the connection
    // still reports while it closes: none of that may reach a slot. Nor may
    // the focus moving while they go.
    connection->disconnect(this);
    disconnect(qApp, nullptr, focus_ring, nullptr);
}

void ChatClient::on_connect()
{
    if (connection->is_open())
        connection->close();
    else
        connection->open(host_input->text(), port_input->text().toInt());
}

// Up: lines may be typed, and the button ends the connection.
void ChatClient::on_connection_state(Connection::State state)
{
    const bool up = state == Connection::State::Up;
    connect_button->setText(up ? QStringLiteral("Disconnect") : QStringLiteral("Connect"));
    if (up)
        message_input->setFocus(Qt::OtherFocusReason);
}

void ChatClient::on_send_message()
{
    if (!connection->is_open()) {
        append_entry(QStringLiteral("[System] Not connected!"));
        return;
    }
    const QString text = message_input->text();
    if (text.isEmpty())
        return;
    // Pasted text can hold line breaks: each line goes out, and shows, as a
    // line of its own, so the log never disagrees with the wire.
    const QStringList lines = typed_lines(text);
    QStringList sent;
    for (const QString& line : lines)
        sent << QStringLiteral("[You] ") + line;
    append_entries(sent);
    connection->send(lines);
    // Emptied by setText, not clear(): clear() keeps an undo record of every
    // character removed, tens of megabytes for a long paste.
    message_input->setText(QString());
}

void ChatClient::append_entry(const QString& text)
{
    chat_log->append_entries(QStringList{text});
}

void ChatClient::append_entries(const QStringList& texts)
{
    chat_log->append_entries(texts);
}
