#include "color_picker_answer.h"
#include "served_window.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <memory>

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
    void log_is_read_and_copied_from_the_keyboard();
    void entries_arrive_at_the_end_whatever_the_caret_data();
    void entries_arrive_at_the_end_whatever_the_caret();
    void return_sends_after_tabbing_to_the_message_field();

private:
    QWidget* control(const QString& which) const;
    QLabel* caption(const QString& text) const;
    bool focus(QWidget* control);
    void receive_lines(int count, const QString& prefix);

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
    QApplication::setActiveWindow(fixture.window.get());
    control->setFocus(Qt::TabFocusReason);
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
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control(which));
    QVERIFY(accessible);
    QCOMPARE(accessible->text(QAccessible::Name), name);
    QCOMPARE(accessible->role(), role);
    if (which == QLatin1String("log")) {
        QVERIFY(accessible->state().readOnly);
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
    QCOMPARE(label->buddy(), control(which));

    // What a screen reader reads: the control is labelled by the caption.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control(which));
    const auto relations = accessible->relations(QAccessible::Label);
    QCOMPARE(relations.size(), 1);
    QCOMPARE(relations.first().first->text(QAccessible::Name), text);
}

void TestAccessibility::tab_reaches_every_control_in_order()
{
    QVERIFY(focus(fixture.driver->host));
    const QStringList expected{"port", "connect", "log", "message", "send", "bg", "text", "slider", "host"};
    for (const QString& which : expected) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), control(which));
    }
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget(), fixture.driver->slider);
}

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
    QTest::keyClick(control(which), Qt::Key(key));
    QCOMPARE(answer.answered, !picker.isEmpty());
    QCOMPARE(answer.title, picker);
    QCOMPARE(fixture.driver->entries().value(0), entry);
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
    QTest::keyClick(fixture.driver->log, Qt::Key_Home);
    QTest::keyClick(fixture.driver->log, Qt::Key_End, Qt::ShiftModifier);
    QCOMPARE(fixture.driver->log->textCursor().selectedText(), server_entry("line 1"));
    QApplication::clipboard()->clear();
    QTest::keyClick(fixture.driver->log, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), server_entry("line 1"));

    // The caret shows where the focus is; typing still changes nothing.
    QVERIFY(fixture.driver->log->textInteractionFlags() & Qt::TextSelectableByKeyboard);
    QVERIFY(fixture.driver->log->isReadOnly());
    const QStringList before = fixture.driver->entries();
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
    receive_lines(100, QStringLiteral("before"));
    QVERIFY(focus(fixture.driver->log));
    QTest::keyClick(fixture.driver->log, caret_at_start ? Qt::Key_Home : Qt::Key_End, Qt::ControlModifier);
    QScrollBar* bar = fixture.driver->log->verticalScrollBar();
    QCOMPARE(bar->value() == bar->maximum(), !caret_at_start);
    const int scrolled_to = bar->value();
    const int caret = fixture.driver->log->textCursor().position();

    const int before = fixture.driver->entry_count();
    receive_lines(50, QStringLiteral("after"));
    QTest::qWait(50);
    const QStringList entries = fixture.driver->entries();
    QCOMPARE(entries.size(), before + 50);
    for (int i = 1; i <= 50; ++i)
        QCOMPARE(entries.at(before + i - 1), server_entry(QStringLiteral("after %1").arg(i)));
    if (caret_at_start) {
        QCOMPARE(bar->value(), scrolled_to);
        QCOMPARE(fixture.driver->log->textCursor().position(), caret);
    } else {
        QCOMPARE(bar->value(), bar->maximum());
    }
}

void TestAccessibility::return_sends_after_tabbing_to_the_message_field()
{
    QVERIFY(fixture.connect_window());
    QVERIFY(focus(fixture.driver->log));
    QTest::keyClick(fixture.driver->log, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), fixture.driver->message);
    QTest::keyClicks(fixture.driver->message, QStringLiteral("by keyboard alone"));
    QTest::keyClick(fixture.driver->message, Qt::Key_Return);
    QVERIFY(fixture.server->wait_for_received("by keyboard alone\n"));
    QCOMPARE(fixture.driver->entries().last(), QStringLiteral("[You] by keyboard alone"));
}

QTEST_MAIN(TestAccessibility)
#include "tst_accessibility.moc"
