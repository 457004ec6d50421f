/*
 * Drives the chat window through key events and Qt's accessibility interfaces, and checks the
 * focus, the log and what reaches the test server. One fixture is prepared for the whole run, then
 * opened before and closed after each test, so no test depends on the entries or focus left by
 * another. Tests name their controls with short strings that control() turns into widgets, which
 * lets the data tables stay plain text. Tests that need a server's answer connect first, then use
 * a line from the server as the sign that earlier work is done.
 */
#include "color_picker_answer.h"
#include "event_wait.h"
#include "served_window.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <functional>
#include <memory>
#include <vector>

// Lets a role be stored in a QVariant, which a QTest data column needs.
Q_DECLARE_METATYPE(QAccessible::Role)

// What a screen reader and a keyboard user get from the window.
class TestAccessibility : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void controls_have_names_and_roles_data();
    void controls_have_names_and_roles();
    void captions_label_their_controls_data();
    void captions_label_their_controls();
    void tab_reaches_every_control_in_order();
    void return_presses_what_has_focus_data();
    void return_presses_what_has_focus();
    void return_held_down_acts_once_data();
    void return_held_down_acts_once();
    void return_held_on_a_colour_button_opens_one_picker_once_let_go();
    void log_is_read_and_copied_from_the_keyboard();
    void entries_arrive_at_the_end_whatever_the_caret_data();
    void entries_arrive_at_the_end_whatever_the_caret();
    void return_sends_after_tabbing_to_the_message_field();

private:
    // Both lookups return null when nothing matches, so a mistyped name in a data row gives a null
    // widget.
    QWidget* control(const QString& which) const;
    QLabel* caption(const QString& text) const;
    bool focus(QWidget* control);
    void receive_lines(int count, const QString& prefix);
    void hold_key(QWidget* control, Qt::Key key, const std::function<void()>& before_release = {});

    // Shared by all tests: prepared once in initTestCase, then opened and closed around each test.
    ServedWindow fixture;
};

void TestAccessibility::initTestCase()
{
    QString error;
    QVERIFY2(fixture.prepare(&error), qPrintable(error));
}

void TestAccessibility::init()
{
    QVERIFY(fixture.open());
}

void TestAccessibility::cleanup()
{
    fixture.close();
}

// The table is built on each call, so it holds the widgets that the fixture's driver has now.
QWidget* TestAccessibility::control(const QString& which) const
{
    const QHash<QString, QWidget*> controls{
        {"host", fixture.driver->host},           {"port", fixture.driver->port},
        {"connect", fixture.driver->connect_button}, {"log", fixture.driver->log},
        {"message", fixture.driver->message},     {"send", fixture.driver->send_button},
        {"bg", fixture.driver->bg_button},        {"text", fixture.driver->text_button},
        {"slider", fixture.driver->slider}};
    return controls.value(which);
}

// Matches the whole text, colon included: "Host:" finds a caption that "Host" would not.
QLabel* TestAccessibility::caption(const QString& text) const
{
    const auto labels = fixture.window->findChildren<QLabel*>();
    for (QLabel* label : labels) {
        if (label->text() == text)
            return label;
    }
    return nullptr;
}

// Gives the keyboard focus to a control of the active window.
bool TestAccessibility::focus(QWidget* control)
{
    // Qt gives keyboard focus only to a widget in the active window, so the window is activated
    // first.
    QApplication::setActiveWindow(fixture.window.get());
    control->setFocus(Qt::TabFocusReason);
    // Activation can come through the event loop later than the call, so events are handled until
    // the focus has really moved.
    return QTest::qWaitFor([control] { return QApplication::focusWidget() == control; });
}

void TestAccessibility::receive_lines(int count, const QString& prefix)
{
    QByteArray lines;
    for (int i = 1; i <= count; ++i)
        lines += prefix.toUtf8() + ' ' + QByteArray::number(i) + '\n';
    fixture.server->send(lines);
    QVERIFY(fixture.driver->wait_for_entry(server_entry(prefix + ' ' + QString::number(count))));
}

void TestAccessibility::controls_have_names_and_roles_data()
{
    QTest::addColumn<QString>("which");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QAccessible::Role>("role");
    QTest::newRow("host field") << "host" << "Host" << QAccessible::EditableText;
    QTest::newRow("port field") << "port" << "Port" << QAccessible::EditableText;
    QTest::newRow("message field") << "message" << "Message" << QAccessible::EditableText;
    // The log has the same role as the input fields; its read-only state, checked in the test, is
    // what tells them apart.
    QTest::newRow("chat log") << "log" << "Chat log" << QAccessible::EditableText;
    QTest::newRow("transparency slider") << "slider" << "Transparency" << QAccessible::Slider;
    QTest::newRow("Connect button") << "connect" << "Connect" << QAccessible::Button;
    QTest::newRow("Send button") << "send" << "Send" << QAccessible::Button;
    QTest::newRow("BG Color button") << "bg" << "BG Color" << QAccessible::Button;
    QTest::newRow("Text Color button") << "text" << "Text Color" << QAccessible::Button;
}

void TestAccessibility::controls_have_names_and_roles()
{
    QFETCH(QString, which);
    QFETCH(QString, name);
    QFETCH(QAccessible::Role, role);
    // Asks for the interface that assistive software gets, so the name checked is the one it would
    // speak, whether it was set outright or comes from the button's text.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control(which));
    QVERIFY(accessible);
    QCOMPARE(accessible->text(QAccessible::Name), name);
    QCOMPARE(accessible->role(), role);
    if (which == QLatin1String("log")) {
        QVERIFY(accessible->state().readOnly);
        // Without a text interface a screen reader could name the log but not read its entries.
        QVERIFY(accessible->textInterface());
    }
}

void TestAccessibility::captions_label_their_controls_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("which");
    QTest::newRow("Host:") << "Host:" << "host";
    QTest::newRow("Port:") << "Port:" << "port";
    QTest::newRow("Transparency:") << "Transparency:" << "slider";
}

void TestAccessibility::captions_label_their_controls()
{
    QFETCH(QString, text);
    QFETCH(QString, which);
    QLabel* label = caption(text);
    QVERIFY(label);
    // The buddy is what ties a caption to its control, and Qt derives the accessible relation
    // below from it.
    QCOMPARE(label->buddy(), control(which));

    // What a screen reader reads: the control is labelled by the caption.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control(which));
    // Each relation pairs another object's interface with the kind of relation; the first half is
    // the caption here. Exactly one is expected, so a control labelled twice fails as well.
    const auto relations = accessible->relations(QAccessible::Label);
    QCOMPARE(relations.size(), 1);
    QCOMPARE(relations.first().first->text(QAccessible::Name), text);
}

// Walks the whole ring: from the host field, nine presses of Tab must visit the eight other
// controls and come back to the host. One step backwards from there must reach the slider, which
// shows that the ring is closed in both directions.
void TestAccessibility::tab_reaches_every_control_in_order()
{
    QVERIFY(focus(fixture.driver->host));
    const QStringList expected{"port", "connect", "log", "message", "send", "bg", "text", "slider", "host"};
    for (const QString& which : expected) {
        // The key goes to whatever has the focus now, so each step starts where the last one
        // ended.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), control(which));
    }
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget(), fixture.driver->slider);
}

// Each row expects either a log entry or a picker title and leaves the other empty. The host and
// port fields aren't changed by the test, so the connecting entry names what they hold when the
// window opens.
void TestAccessibility::return_presses_what_has_focus_data()
{
    QTest::addColumn<QString>("which");
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("picker");
    const QString connecting = QStringLiteral("[System] Connecting to localhost:42317...");
    const QString not_connected = not_connected_entry;
    QTest::newRow("Return on Connect") << "connect" << int(Qt::Key_Return) << connecting << QString();
    QTest::newRow("Enter on Connect") << "connect" << int(Qt::Key_Enter) << connecting << QString();
    QTest::newRow("Return on Send") << "send" << int(Qt::Key_Return) << not_connected << QString();
    QTest::newRow("Return in Host") << "host" << int(Qt::Key_Return) << connecting << QString();
    QTest::newRow("Return in Port") << "port" << int(Qt::Key_Return) << connecting << QString();
    QTest::newRow("Return on BG Color") << "bg" << int(Qt::Key_Return) << QString()
                                        << QStringLiteral("Select Background Color");
    QTest::newRow("Enter on Text Color") << "text" << int(Qt::Key_Enter) << QString()
                                         << QStringLiteral("Select Text Color");
}

void TestAccessibility::return_presses_what_has_focus()
{
    QFETCH(QString, which);
    QFETCH(int, key);
    QFETCH(QString, entry);
    QFETCH(QString, picker);
    QVERIFY(focus(control(which)));
    // A colour button opens its picker, which is cancelled.
    ColorPickerAnswer answer{QColor()};
    // The answer has to be set up before this press, because the picker is expected to have been
    // opened and answered by the time keyClick returns.
    QTest::keyClick(control(which), Qt::Key(key));
    QCOMPARE(answer.answered, !picker.isEmpty());
    QCOMPARE(answer.title, picker);
    // value(0) gives an empty string for an empty log, so the colour button rows also check that
    // nothing was logged.
    QCOMPARE(fixture.driver->entries().value(0), entry);
}

// Holds the key down on the control as a keyboard does: a press, then a
// repeat every 40 ms (a release and a press, both marked as repeated), then
// the release. Events are handled meanwhile, so a connection started by the
// press can come up while the key is still down.
void TestAccessibility::hold_key(QWidget* control, Qt::Key key, const std::function<void()>& before_release)
{
    // Key_Enter is the key on the number pad, and its real events carry the keypad modifier.
    const Qt::KeyboardModifiers modifiers = key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier;
    const auto send = [&](QEvent::Type type, bool repeated) {
        // The last argument marks the event as an auto-repeat, which is how a widget can tell a
        // held key from several presses. sendEvent delivers straight to the control, even if the
        // focus has moved on since the first press.
        QKeyEvent event(type, key, modifiers, QStringLiteral("\r"), repeated);
        QApplication::sendEvent(control, &event);
    };
    send(QEvent::KeyPress, false);
    int repeats = 0;
    QTimer repeat;
    connect(&repeat, &QTimer::timeout, this, [&] {
        send(QEvent::KeyRelease, true);
        send(QEvent::KeyPress, true);
        // Four repeats at 40 ms hold the key for about 160 ms, and with the first press the
        // control sees five presses.
        if (++repeats == 4)
            repeat.stop();
    });
    repeat.start(40);
    // The wait runs the event loop; without it the timer would never fire.
    QVERIFY(wait_until([&] { return repeats == 4; }));
    if (before_release)
        before_release();
    // The only release not marked as a repeat: the moment the key is really let go.
    send(QEvent::KeyRelease, false);
}

void TestAccessibility::return_held_down_acts_once_data()
{
    QTest::addColumn<QString>("which");
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("connects");
    QTest::newRow("Return on Connect") << "connect" << int(Qt::Key_Return) << true;
    QTest::newRow("Enter on Connect") << "connect" << int(Qt::Key_Enter) << true;
    QTest::newRow("Return in Host") << "host" << int(Qt::Key_Return) << true;
    QTest::newRow("Enter in Port") << "port" << int(Qt::Key_Enter) << true;
    QTest::newRow("Return on Send, not connected") << "send" << int(Qt::Key_Return) << false;
    QTest::newRow("Return in the message field, not connected") << "message" << int(Qt::Key_Return) << false;
}

// However long Return is held, what it does is done once: one connection
// at the server, or one refusal in the log. A line from the server, sent
// once the connection is up, comes after every entry the key made.
void TestAccessibility::return_held_down_acts_once()
{
    QFETCH(QString, which);
    QFETCH(int, key);
    QFETCH(bool, connects);
    // Points the window at the port that the test server was given, so a press that connects
    // reaches it.
    fixture.driver->set_field(fixture.driver->port, QString::number(fixture.server->serverPort()));
    QVERIFY(focus(control(which)));
    hold_key(control(which), Qt::Key(key));
    // In these rows the key brings only a refusal, so the connection that carries the closing line
    // is made with a click afterwards.
    if (!connects)
        fixture.driver->click(fixture.driver->connect_button);
    QVERIFY(fixture.server->wait_for_encrypted());
    fixture.server->send("after the key\n");
    QVERIFY(fixture.driver->wait_for_entry(server_entry("after the key")));

    // A row that connects expects three entries: connecting, connected and the server's line. A
    // row that doesn't has the refusal in front, four in all. A second refusal or attempt by a
    // repeat would make the list longer.
    QStringList expected{connecting_entry("localhost", fixture.server->serverPort()), connected_entry,
                         server_entry("after the key")};
    if (!connects)
        expected.prepend(not_connected_entry);
    QCOMPARE(fixture.driver->entries(), expected);
    // Counted at the server, so a second connection shows even if the log doesn't mention it.
    QCOMPARE(fixture.server->accepted_count(), 1);
}

// The picker opens when the key is let go, so none of the key's repeats
// reaches it: its OK button would take them. Each picker that opens is
// answered (cancelled), so a test of a faulty window ends too.
void TestAccessibility::return_held_on_a_colour_button_opens_one_picker_once_let_go()
{
    QVERIFY(focus(fixture.driver->bg_button));
    bool held = true;
    bool drawn_down_while_held = false;
    int opened_while_held = 0;
    std::vector<std::unique_ptr<ColorPickerAnswer>> answers;
    // One answer for each press that hold_key sends, the first and four repeats, so even a window
    // that opened a picker for every press would have them all answered. Adding held counts 1
    // while the key is down and 0 after it.
    for (int picker = 0; picker < 5; ++picker)
        answers.push_back(std::make_unique<ColorPickerAnswer>(QColor(), [&] { opened_while_held += held; }));
    // This runs after the last repeat and just before the real release: the button must still look
    // pressed, and pickers from here on count as opened in time.
    hold_key(fixture.driver->bg_button, Qt::Key_Return, [&] {
        drawn_down_while_held = fixture.driver->bg_button->isDown();
        held = false;
    });
    int opened = 0;
    for (const auto& answer : answers)
        opened += answer->answered;
    QVERIFY(drawn_down_while_held);
    QCOMPARE(opened_while_held, 0);
    QCOMPARE(opened, 1);
    QVERIFY(!fixture.driver->bg_button->isDown());
}

void TestAccessibility::log_is_read_and_copied_from_the_keyboard()
{
    QVERIFY(fixture.connect_window());
    receive_lines(3, QStringLiteral("line"));
    QVERIFY(focus(fixture.driver->log));

    QTest::keyClick(fixture.driver->log, Qt::Key_Home, Qt::ControlModifier);
    QCOMPARE(fixture.driver->log->textCursor().position(), 0);
    // Down to the third entry, then select it and copy it.
    QTest::keyClick(fixture.driver->log, Qt::Key_Down);
    QTest::keyClick(fixture.driver->log, Qt::Key_Down);
    QCOMPARE(fixture.driver->log->textCursor().block().text(), server_entry("line 1"));
    // Home and then Shift+End selects exactly this line, without the break that follows it.
    QTest::keyClick(fixture.driver->log, Qt::Key_Home);
    QTest::keyClick(fixture.driver->log, Qt::Key_End, Qt::ShiftModifier);
    QCOMPARE(fixture.driver->log->textCursor().selectedText(), server_entry("line 1"));
    // Emptied first, so the text found afterwards can only come from this copy.
    QApplication::clipboard()->clear();
    QTest::keyClick(fixture.driver->log, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), server_entry("line 1"));

    // The caret shows where the focus is; typing still changes nothing.
    QVERIFY(fixture.driver->log->textInteractionFlags() & Qt::TextSelectableByKeyboard);
    QVERIFY(fixture.driver->log->isReadOnly());
    const QStringList before = fixture.driver->entries();
    // Text, Return and Delete cover inserting, splitting and removing; none may alter the entries.
    QTest::keyClicks(fixture.driver->log, QStringLiteral("typed"));
    QTest::keyClick(fixture.driver->log, Qt::Key_Return);
    QTest::keyClick(fixture.driver->log, Qt::Key_Delete);
    QCOMPARE(fixture.driver->entries(), before);
}

void TestAccessibility::entries_arrive_at_the_end_whatever_the_caret_data()
{
    QTest::addColumn<bool>("caret_at_start");
    QTest::newRow("caret at the end, view at the end") << false;
    QTest::newRow("caret at the start, view at the top") << true;
}

// The caret in the log is the user's; entries still go to the end, and the
// view follows the end only if it showed the end.
void TestAccessibility::entries_arrive_at_the_end_whatever_the_caret()
{
    QFETCH(bool, caret_at_start);
    QVERIFY(fixture.connect_window());
    // Enough lines to overflow the view. If they all fitted, the scroll bar would have a range of
    // zero, its value would equal its maximum even at the top, and the check below couldn't tell
    // the two rows apart.
    receive_lines(100, QStringLiteral("before"));
    QVERIFY(focus(fixture.driver->log));
    // With Ctrl, Home and End go to the ends of the whole log, not of the line, and the view
    // scrolls along with the caret.
    QTest::keyClick(fixture.driver->log, caret_at_start ? Qt::Key_Home : Qt::Key_End, Qt::ControlModifier);
    QScrollBar* bar = fixture.driver->log->verticalScrollBar();
    QCOMPARE(bar->value() == bar->maximum(), !caret_at_start);
    const int scrolled_to = bar->value();
    const int caret = fixture.driver->log->textCursor().position();

    const int before = fixture.driver->entry_count();
    receive_lines(50, QStringLiteral("after"));
    // A line of its own after them: once it shows, all they brought has.
    receive_lines(1, QStringLiteral("last"));
    const QStringList entries = fixture.driver->entries();
    // The 50 lines and the closing one make 51.
    QCOMPARE(entries.size(), before + 51);
    // The entries count from 0 and the lines from 1: with 102 entries before, "after 1" is at
    // index 102 and "after 50" at 151.
    for (int i = 1; i <= 50; ++i)
        QCOMPARE(entries.at(before + i - 1), server_entry(QStringLiteral("after %1").arg(i)));
    if (caret_at_start) {
        // Text added after the caret must move neither the view nor the caret of someone reading
        // further up.
        QCOMPARE(bar->value(), scrolled_to);
        QCOMPARE(fixture.driver->log->textCursor().position(), caret);
    } else {
        // The scroll bar may catch up a little later than the text, so this is waited for instead
        // of compared at once.
        QVERIFY(wait_until([bar] { return bar->value() == bar->maximum(); }));
    }
}

// The log is where Tab might get stuck, as a text editor can take it as input. One Tab must leave
// it for the message field, where typing and Return send the line without the mouse.
void TestAccessibility::return_sends_after_tabbing_to_the_message_field()
{
    QVERIFY(fixture.connect_window());
    QVERIFY(focus(fixture.driver->log));
    QTest::keyClick(fixture.driver->log, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), fixture.driver->message);
    QTest::keyClicks(fixture.driver->message, QStringLiteral("by keyboard alone"));
    QTest::keyClick(fixture.driver->message, Qt::Key_Return);
    // The server must get the text with its line break, which ends a message.
    QVERIFY(fixture.server->wait_for_received("by keyboard alone\n"));
    QCOMPARE(fixture.driver->entries().last(), QStringLiteral("[You] by keyboard alone"));
}

// The class with Q_OBJECT is declared in this source file, so the generated moc code has to be
// included here too.
QTEST_MAIN(TestAccessibility)
#include "tst_accessibility.moc"
