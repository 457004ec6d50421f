#include "chat_client.h"
#include "chat_log.h"
#include "colour_emoji.h"
#include "layout_cost.h"

#include <QApplication>
#include <QClipboard>
#include <QDropEvent>
#include <QEvent>
#include <QFocusFrame>
#include <QGuiApplication>
#include <QInputMethodEvent>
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
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <initializer_list>
#include <limits>

namespace {

// The lines of a typed or pasted text: LF, CR LF and a lone CR each end one,
// and empty lines are left out.
QStringList typed_lines(const QString& text)
{
    static const QRegularExpression line_break(QStringLiteral("\\r\\n|\\r|\\n"));
    return text.split(line_break, Qt::SkipEmptyParts);
}

// The text a key types into a line edit, as the line edit decides it: any
// but control characters, and nothing for its Ctrl and Ctrl+Shift chords
// (formatting characters such as ZWNJ are typed with those on some layouts).
QString typed_text(const QKeyEvent* key)
{
    const QString text = key->text();
    if (text.isEmpty())
        return {};
    const QChar first = text.at(0);
    if (first.category() == QChar::Other_Format)
        return text;
    if (key->modifiers() == Qt::ControlModifier || key->modifiers() == (Qt::ControlModifier | Qt::ShiftModifier))
        return {};
    const bool paired = first.isHighSurrogate() && text.size() > 1 && text.at(1).isLowSurrogate();
    if (first.isPrint() || first.category() == QChar::Other_PrivateUse || paired)
        return text;
    return {};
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
    chat_display = chat_log;
    connect(chat_log, &ChatLog::entries_added, this, &ChatClient::speak_entries);
    layout->addWidget(chat_display);

    auto* message_row = new QHBoxLayout;
    message_input = new QLineEdit(this);
    message_input->setMaxLength(std::numeric_limits<int>::max());
    message_input->installEventFilter(this);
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
    configure_speech();
    configure_focus_mark();

    connect(connect_button, &QPushButton::clicked, this, &ChatClient::on_connect);
    // Return where the server is typed does what the button beside it does.
    connect(host_input, &QLineEdit::returnPressed, connect_button, &QPushButton::click);
    connect(port_input, &QLineEdit::returnPressed, connect_button, &QPushButton::click);
    for (QWidget* control : std::initializer_list<QWidget*>{host_input, port_input, connect_button, send_button,
                                                            bg_color_button, text_color_button})
        control->installEventFilter(this);
    connect(send_button, &QPushButton::clicked, this, &ChatClient::on_send_message);
    connect(message_input, &QLineEdit::returnPressed, this, &ChatClient::on_send_message);
    connect(message_input, &QLineEdit::textEdited, this, &ChatClient::on_message_edited);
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
    chat_display->setAccessibleName(QStringLiteral("Chat log"));
    transparency_slider->setAccessibleName(QStringLiteral("Transparency"));
    chat_display->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
}

ChatClient::~ChatClient()
{
    // The controls are destroyed before the connection, and the connection
    // still reports while it closes: none of that may reach a slot. Nor may
    // the focus moving while they go.
    connection->disconnect(this);
    disconnect(qApp, nullptr, this, nullptr);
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

// A text too long for a message is refused whole, never cut: a cut one
// could go out looking complete. The field itself sets no length (the line
// edit cuts an insertion in time that grows with the square of its length),
// so what is typed, composed or pasted in the usual ways is checked before
// the field takes it, which leaves the field, its caret, selection and undo
// steps as they were. Any other edit that makes the message too long (the
// context menu's Paste, or Redo of it) is an undo step of its own, and is
// undone.
bool ChatClient::refuses_text_past_the_bound(QEvent* event)
{
    QString added;
    switch (event->type()) {
    case QEvent::KeyPress: {
        const auto* key = static_cast<QKeyEvent*>(event);
        added = key->matches(QKeySequence::Paste) ? QGuiApplication::clipboard()->text(QClipboard::Clipboard)
                                                  : typed_text(key);
        break;
    }
    case QEvent::InputMethod: {
        const auto* input = static_cast<QInputMethodEvent*>(event);
        added = input->commitString();
        break;
    }
    case QEvent::MouseButtonRelease:
        if (static_cast<QMouseEvent*>(event)->button() != Qt::MiddleButton
            || !QGuiApplication::clipboard()->supportsSelection())
            return false;
        added = QGuiApplication::clipboard()->text(QClipboard::Selection);
        break;
    case QEvent::Drop:
        added = static_cast<QDropEvent*>(event)->mimeData()->text();
        break;
    default:
        return false;
    }
    // What an input method replaces is counted as kept: it can only be less.
    if (added.isEmpty()
        || qint64(chat_log->text_cost(message_input->text())) - chat_log->text_cost(message_input->selectedText()) + chat_log->text_cost(added)
            <= max_message_cost)
        return false;
    report_refused_text();
    return true;
}

void ChatClient::on_message_edited(const QString& text)
{
    // Undone once the field has finished reporting the edit.
    if (chat_log->text_cost(text) > max_message_cost)
        QMetaObject::invokeMethod(this, &ChatClient::refuse_oversized_message, Qt::QueuedConnection);
}

void ChatClient::refuse_oversized_message()
{
    if (chat_log->text_cost(message_input->text()) <= max_message_cost)
        return;
    while (chat_log->text_cost(message_input->text()) > max_message_cost && message_input->isUndoAvailable())
        message_input->undo();
    if (chat_log->text_cost(message_input->text()) > max_message_cost)
        message_input->setText(QString());
    report_refused_text();
}

void ChatClient::report_refused_text()
{
    append_entry(QStringLiteral("[System] Text not added to the message: a message holds at most %1 Latin "
                                "characters; other scripts count up to %2 each and an emoji %3")
                     .arg(max_message_cost)
                     .arg(LayoutCost::heaviest_script_cost)
                     .arg(LayoutCost::colour_glyph_cost));
}

void ChatClient::append_entry(const QString& text)
{
    chat_log->append_entries(QStringList{text});
}

void ChatClient::append_entries(const QStringList& texts)
{
    chat_log->append_entries(texts);
}

// A window's buttons take only Space by default; keyboard users expect
// Return and Enter to press the focused one too, and they press it as Space
// does: down while the key is held, clicked once when it is let go. So a
// held key clicks once, and none of its repeats reaches what the click opens
// (the colour picker would take them for its OK button). In the fields
// Return acts on the press, as line edits do, and its repeats are dropped.
bool ChatClient::takes_return_key(QObject* watched, const QKeyEvent* key)
{
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
        return false;
    if (key->isAutoRepeat())
        return true;
    auto* button = qobject_cast<QPushButton*>(watched);
    if (!button)
        return false;
    if (key->type() == QEvent::KeyRelease) {
        if (!button->isDown())
            return false;
        button->setDown(false);
        button->click();
        return true;
    }
    if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
        return false;
    button->setDown(true);
    return true;
}

bool ChatClient::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == message_input && refuses_text_past_the_bound(event))
        return true;
    if ((event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease)
        && takes_return_key(watched, static_cast<QKeyEvent*>(event)))
        return true;
    if (watched == focus_mark && event->type() == QEvent::StyleChange)
        QMetaObject::invokeMethod(this, &ChatClient::show_focus_mark, Qt::QueuedConnection);
    return QMainWindow::eventFilter(watched, event);
}
