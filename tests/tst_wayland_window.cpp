#include "chat_window_driver.h"
#include "color_picker_answer.h"

#include <QGuiApplication>
#include <QTest>
#include <QWindow>

// The window on a real Wayland compositor: the test runs inside one (see
// wayland/run_on_weston.sh), as a client of its own.
class TestWaylandWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void window_maps_with_its_title();
    void slider_sets_label_and_opacity();
    void colour_picker_works();

private:
    std::unique_ptr<ChatClient> window;
};

void TestWaylandWindow::initTestCase()
{
    if (QGuiApplication::platformName() != QLatin1String("wayland"))
        QSKIP("needs a Wayland compositor (run through wayland/run_on_weston.sh)");
    window = show_chat_window();
    QVERIFY(window);
}

void TestWaylandWindow::window_maps_with_its_title()
{
    QVERIFY(window->windowHandle()->isExposed());
    QCOMPARE(window->windowHandle()->title(), QStringLiteral("TELK Chat Client"));
    QCOMPARE(window->size(), QSize(800, 600));
}

// Wayland has no window opacity; the slider still says what the user chose.
void TestWaylandWindow::slider_sets_label_and_opacity()
{
    ChatWindowDriver driver(window.get());
    QTest::keyClick(driver.slider, Qt::Key_Home);
    for (int i = 0; i < 55; ++i)
        QTest::keyClick(driver.slider, Qt::Key_Right);
    QCOMPARE(driver.slider->value(), 55);
    QCOMPARE(driver.percent->text(), QStringLiteral("55%"));
    QVERIFY(qAbs(window->windowOpacity() - 0.55) <= 1.0 / 255);
    QVERIFY(window->windowHandle()->isExposed());
}

// The headless compositor has no seat with a keyboard, so no window ever gets
// the keyboard there: the picker is answered once it shows.
void TestWaylandWindow::colour_picker_works()
{
    ChatWindowDriver driver(window.get());
    ColorPickerAnswer answer(QColor(Qt::red), {}, 10000, ColorPickerAnswer::Wait::not_for_keyboard);
    driver.click(driver.bg_button);
    QVERIFY(answer.answered);
    QCOMPARE(answer.title, QStringLiteral("Select Background Color"));
    QVERIFY(window->styleSheet().contains(QLatin1String("background-color: #ff0000")));
    QCOMPARE(driver.log->palette().color(QPalette::Base), QColor(Qt::red));
}

QTEST_MAIN(TestWaylandWindow)
#include "tst_wayland_window.moc"
