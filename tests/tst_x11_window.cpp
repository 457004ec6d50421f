#include "chat_window_driver.h"
#include "color_picker_answer.h"
#include "event_wait.h"
#include "process_tools.h"

#include <QApplication>
#include <QFocusFrame>
#include <QStyle>
#include <QStyleFactory>
#include <QTest>
#include <QWindow>

// The window as a real X server sees it: the program runs under Xvfb here,
// and the X tools read back what reached the server.
class TestX11Window : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void window_reaches_the_x_server_with_title_size_and_opacity();
    void focus_mark_stays_on_the_button_that_chose_the_colour();
    void focus_mark_comes_back_after_a_new_desktop_style();

private:
    static QString x_tool(const QString& tool, const QStringList& arguments);
};

void TestX11Window::initTestCase()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        QSKIP("needs a real X server (run under xvfb-run with QT_QPA_PLATFORM=xcb)");
}

QString TestX11Window::x_tool(const QString& tool, const QStringList& arguments)
{
    return run_tool(tool, arguments, QString(), 10000).output;
}

void TestX11Window::window_reaches_the_x_server_with_title_size_and_opacity()
{
    ChatClient window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    ChatWindowDriver driver(&window);
    const QString id = QString::number(window.winId());

    // The X server counts device pixels.
    const qreal ratio = window.devicePixelRatioF();
    const QString info = x_tool(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id});
    QVERIFY2(info.contains(QStringLiteral("Width: %1").arg(qRound(800 * ratio))), qPrintable(info));
    QVERIFY2(info.contains(QStringLiteral("Height: %1").arg(qRound(600 * ratio))), qPrintable(info));
    const QString name = x_tool(QStringLiteral("xprop"), {QStringLiteral("-id"), id, QStringLiteral("_NET_WM_NAME")});
    QVERIFY2(name.contains(QLatin1String("\"TELK Chat Client\"")), qPrintable(name));

    QTest::keyClick(driver.slider, Qt::Key_Home);
    for (int i = 0; i < 55; ++i)
        QTest::keyClick(driver.slider, Qt::Key_Right);
    QCOMPARE(driver.percent->text(), QStringLiteral("55%"));
    const QString expected = QString::number(quint32(0.55 * 0xffffffff));
    QString opacity;
    QTRY_VERIFY_WITH_TIMEOUT(
        (opacity = x_tool(QStringLiteral("xprop"),
                          {QStringLiteral("-id"), id, QStringLiteral("_NET_WM_WINDOW_OPACITY")}))
            .contains(QLatin1String("= ") + expected),
        5000);
}

// Focus BG Color, press Return, pick a colour, as a person does: the picker
// is answered once it has the keyboard, and the window is looked at once it
// has the keyboard back (a window manager hands it back; without one the X
// server leaves it nowhere until the window asks for it). The ring must
// come back around the button.
void TestX11Window::focus_mark_stays_on_the_button_that_chose_the_colour()
{
    ChatClient window;
    window.show();
    QVERIFY(give_keyboard_to(&window));
    ChatWindowDriver driver(&window);
    driver.bg_button->setFocus(Qt::TabFocusReason);
    QVERIFY(wait_until([&] { return window.findChild<QFocusFrame*>()->isVisible(); }));
    {
        ColorPickerAnswer answer(QColor("#202040"));
        QTest::keyClick(driver.bg_button, Qt::Key_Return);
        QVERIFY(answer.answered);
    }
    QVERIFY(give_keyboard_to(&window));
    QVERIFY(wait_until([&] { return QApplication::focusWidget() == driver.bg_button; }));
    const QFocusFrame* mark = window.findChild<QFocusFrame*>();
    QVERIFY(wait_until([mark] { return mark->isVisible(); }));
    QCOMPARE(mark->widget(), driver.bg_button);
    const QRect mark_area(mark->mapTo(&window, QPoint(0, 0)), mark->size());
    const QRect button_area(driver.bg_button->mapTo(&window, QPoint(0, 0)), driver.bg_button->size());
    QVERIFY(mark_area.contains(button_area.adjusted(-1, -1, 1, 1)));

    // Drawn: just outside the button, the window looks otherwise once the
    // focus has moved on.
    const QPoint beside = button_area.topLeft() + QPoint(-1, button_area.height() / 2);
    const QColor marked = window.grab().toImage().pixelColor(beside * window.devicePixelRatioF());
    driver.message->setFocus(Qt::TabFocusReason);
    QVERIFY(wait_until([&] { return driver.message->hasFocus(); }));
    QVERIFY(marked != window.grab().toImage().pixelColor(beside * window.devicePixelRatioF()));
}

// A restyle that does not move the focus (a new desktop theme) hides the
// ring; nothing but the window brings it back.
void TestX11Window::focus_mark_comes_back_after_a_new_desktop_style()
{
    ChatClient window;
    window.show();
    QVERIFY(give_keyboard_to(&window));
    ChatWindowDriver driver(&window);
    driver.bg_button->setFocus(Qt::TabFocusReason);
    const QFocusFrame* mark = window.findChild<QFocusFrame*>();
    QVERIFY(wait_until([mark] { return mark->isVisible(); }));
    QApplication::setStyle(QStyleFactory::create(QApplication::style()->objectName()));
    QVERIFY(wait_until([mark] { return mark->isVisible(); }));
    QCOMPARE(mark->widget(), driver.bg_button);
    QCOMPARE(QApplication::focusWidget(), driver.bg_button);
}

QTEST_MAIN(TestX11Window)
#include "tst_x11_window.moc"
