/*
 * Shows a new ChatClient in each test, waits until it is exposed and works its widgets, mostly
 * through ChatWindowDriver. No test opens a connection, so sending ends in the refusal entry. The
 * last test runs the application's event loop itself and checks its exit code.
 */
#include "chat_window_driver.h"

#include <QApplication>
#include <QScreen>
#include <QStatusBar>
#include <QToolBar>
#include <QTest>
#include <QTimer>

#include <memory>

// The window as it looks when the program starts, and what it does before
// any connection exists.
class TestWindow : public QObject
{
    Q_OBJECT

private slots:
    void fresh_window_shows_initial_values();
    void log_cannot_be_typed_into();
    void return_and_send_both_send_data();
    void return_and_send_both_send();
    void closing_the_window_ends_the_event_loop_with_zero();
};

void TestWindow::fresh_window_shows_initial_values()
{
    ChatClient window;
    window.show();
    // Position and layout are settled only once the window is shown, and the checks below read
    // both.
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    ChatWindowDriver driver(&window);
    // Has to pass first, because the lines below dereference the widgets that the driver looked
    // up.
    QVERIFY(driver.found_all());

    QCOMPARE(window.windowTitle(), QStringLiteral("TELK Chat Client"));
    // 800x600 at (100,100) where the screen holds it (the offscreen test
    // screen is itself 800x600), as much of it as fits elsewhere.
    const QRect available = window.screen()->availableGeometry();
    // On a 1920x1080 screen the rectangle fits and is compared exactly. On an 800x600 one it would
    // reach to 900x700, so only the size is checked: 800x600 cut to the available area, but not
    // below the window's minimum size hint.
    if (available.contains(QRect(100, 100, 800, 600)))
        QCOMPARE(window.geometry(), QRect(100, 100, 800, 600));
    else
        QCOMPARE(window.size(), QSize(800, 600).boundedTo(available.size()).expandedTo(window.minimumSizeHint()));
    QCOMPARE(driver.host->text(), QStringLiteral("localhost"));
    QCOMPARE(driver.port->text(), QStringLiteral("42317"));
    QCOMPARE(driver.connect_button->text(), QStringLiteral("Connect"));
    QVERIFY(driver.log->isReadOnly());
    QVERIFY(driver.log->document()->isEmpty());
    QVERIFY(driver.message->text().isEmpty());
    QCOMPARE(driver.slider->orientation(), Qt::Horizontal);
    QCOMPARE(driver.slider->minimum(), 0);
    QCOMPARE(driver.slider->maximum(), 100);
    QCOMPARE(driver.slider->value(), 100);
    QCOMPARE(driver.percent->text(), QStringLiteral("100%"));
    QCOMPARE(window.windowOpacity(), 1.0);
    // menuBar() and statusBar() would create the bar they are asked for, so the test looks for
    // existing ones without calling them.
    QVERIFY(!window.menuWidget());
    QVERIFY(!window.findChild<QStatusBar*>());
    QVERIFY(!window.findChild<QToolBar*>());

    // The rows read left to right as the user expects them.
    QVERIFY(driver.host->x() < driver.port->x());
    QVERIFY(driver.port->x() < driver.connect_button->x());
    QVERIFY(driver.connect_button->y() < driver.log->y());
    QVERIFY(driver.log->y() < driver.message->y());
    QVERIFY(driver.message->x() < driver.send_button->x());
    QVERIFY(driver.message->y() < driver.bg_button->y());
    QVERIFY(driver.bg_button->x() < driver.text_button->x());
    QVERIFY(driver.text_button->x() < driver.slider->x());
    QVERIFY(driver.slider->x() < driver.percent->x());
    // The log takes the height that the rows leave.
    QVERIFY(driver.log->height() > window.height() / 2);
}

void TestWindow::log_cannot_be_typed_into()
{
    ChatClient window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    ChatWindowDriver driver(&window);
    // The keys go straight to the log widget, whether or not it has the focus.
    QTest::keyClicks(driver.log, QStringLiteral("typed"));
    // Return is tried as well because a line break alone would make the document non-empty.
    QTest::keyClick(driver.log, Qt::Key_Return);
    QVERIFY(driver.log->document()->isEmpty());
}

// Crosses the two ways of sending with filled and empty text; an empty line gets the same refusal.
void TestWindow::return_and_send_both_send_data()
{
    QTest::addColumn<bool>("by_return");
    QTest::addColumn<QString>("text");
    QTest::newRow("Return, with text") << true << QStringLiteral("hello");
    QTest::newRow("Send, with text") << false << QStringLiteral("hello");
    QTest::newRow("Return, empty") << true << QString();
    QTest::newRow("Send, empty") << false << QString();
}

// Without a connection both ways refuse alike and keep what was typed.
void TestWindow::return_and_send_both_send()
{
    QFETCH(bool, by_return);
    QFETCH(QString, text);
    ChatClient window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    ChatWindowDriver driver(&window);
    driver.type_message(text);
    if (by_return)
        driver.press_return();
    else
        driver.click(driver.send_button);
    // The window is new for each row, so the refusal has to be the only entry.
    QCOMPARE(driver.entries(), QStringList{not_connected_entry});
    QCOMPARE(driver.message->text(), text);
}

void TestWindow::closing_the_window_ends_the_event_loop_with_zero()
{
    auto window = std::make_unique<ChatClient>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // The timer fires only once exec() is running. Closing the window before that would leave the
    // loop with no close to end it.
    QTimer::singleShot(0, window.get(), &QWidget::close);
    QTimer watchdog;
    watchdog.setSingleShot(true);
    // If closing does not end the loop, this does after ten seconds, and 99 fails the comparison
    // below instead of letting the test hang.
    connect(&watchdog, &QTimer::timeout, qApp, [] { QCoreApplication::exit(99); });
    watchdog.start(10000);
    QCOMPARE(QApplication::exec(), 0);
}

QTEST_MAIN(TestWindow)
#include "tst_window.moc"
