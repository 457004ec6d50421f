#include "chat_window_driver.h"
#include "color_picker_answer.h"
#include "tls_test_server.h"

#include <QEvent>
#include <QImage>
#include <QTest>
#include <QWindow>

#include <memory>

namespace {

const QString style_template = QStringLiteral(
    "QTextEdit { background-color: %1; color: %2; }"
    "QLineEdit { background-color: %1; color: %2; }"
    "QPushButton { background-color: %1; color: %2; border: 1px solid gray; padding: 4px; }"
    "QLabel { color: %2; }"
    "QSlider { color: %2; }");

QString style_for(const QString& background, const QString& text)
{
    return QString(style_template).replace("%1", background).replace("%2", text);
}

// Counts how often the window's style sheet is applied.
class StyleChangeCounter : public QObject
{
public:
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::StyleChange)
            ++count;
        return false;
    }
};

bool has_pixel_near(const QImage& image, const QRect& area, const QColor& color)
{
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (qAbs(pixel.red() - color.red()) < 40 && qAbs(pixel.green() - color.green()) < 40
                && qAbs(pixel.blue() - color.blue()) < 40)
                return true;
        }
    }
    return false;
}

} // namespace

// The colour scheme and the window's opacity, as the user picks them.
class TestAppearance : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void fresh_window_has_initial_style_sheet();
    void pickers_set_the_scheme_data();
    void pickers_set_the_scheme();
    void chosen_colours_are_what_the_user_sees();
    void lines_arrive_while_a_picker_is_open();
    void slider_sets_label_and_opacity_data();
    void slider_sets_label_and_opacity();

private:
    TestCertificates certificates;
    std::unique_ptr<ChatClient> window;
    std::unique_ptr<ChatWindowDriver> driver;
};

void TestAppearance::initTestCase()
{
    QString error;
    QVERIFY2(certificates.make(&error), qPrintable(error));
    certificates.trust_ca();
}

void TestAppearance::init()
{
    window = show_chat_window();
    QVERIFY(window);
    driver = std::make_unique<ChatWindowDriver>(window.get());
}

void TestAppearance::cleanup()
{
    driver.reset();
    window.reset();
}

void TestAppearance::fresh_window_has_initial_style_sheet()
{
    QCOMPARE(window->styleSheet(), style_for("#ffffff", "#000000"));
}

void TestAppearance::pickers_set_the_scheme_data()
{
    // Each step: which picker, the colour it must start at, the colour
    // chosen ("cancel" rejects it).
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("background");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("style_changes");
    QTest::newRow("red background, text cancelled")
        << QStringList{"bg #ffffff #ff0000", "text #000000 cancel"} << "#ff0000" << "#000000" << 1;
    QTest::newRow("background cancelled") << QStringList{"bg #ffffff cancel"} << "#ffffff"
                                          << "#000000" << 0;
    QTest::newRow("text cancelled") << QStringList{"text #000000 cancel"} << "#ffffff" << "#000000"
                                    << 0;
    QTest::newRow("unchanged colour accepted is applied again")
        << QStringList{"bg #ffffff #ffffff"} << "#ffffff" << "#000000" << 1;
    QTest::newRow("same colour for background and text")
        << QStringList{"bg #ffffff #2050a0", "text #000000 #2050a0"} << "#2050a0" << "#2050a0" << 2;
    QTest::newRow("second opening starts at the last accepted colour")
        << QStringList{"bg #ffffff #00ff00", "bg #00ff00 cancel", "text #000000 #123456",
                       "text #123456 #abcdef"}
        << "#00ff00" << "#abcdef" << 3;
}

void TestAppearance::pickers_set_the_scheme()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, background);
    QFETCH(QString, text);
    QFETCH(int, style_changes);
    StyleChangeCounter counter;
    window->installEventFilter(&counter);

    for (const QString& step : steps) {
        const QStringList parts = step.split(' ');
        const bool for_background = parts.at(0) == QLatin1String("bg");
        ColorPickerAnswer answer(parts.at(2) == QLatin1String("cancel") ? QColor() : QColor(parts.at(2)));
        driver->click(for_background ? driver->bg_button : driver->text_button);
        QVERIFY(answer.answered);
        QCOMPARE(answer.title, for_background ? QStringLiteral("Select Background Color")
                                              : QStringLiteral("Select Text Color"));
        QCOMPARE(answer.initial.name(), parts.at(1));
    }
    window->removeEventFilter(&counter);
    QCOMPARE(window->styleSheet(), style_for(background, text));
    QCOMPARE(counter.count, style_changes);
}

void TestAppearance::chosen_colours_are_what_the_user_sees()
{
    const QColor background("#3366cc");
    const QColor text("#ffee00");
    {
        ColorPickerAnswer answer(background);
        driver->click(driver->bg_button);
        QVERIFY(answer.answered);
    }
    {
        ColorPickerAnswer answer(text);
        driver->click(driver->text_button);
        QVERIFY(answer.answered);
    }
    QTest::qWait(50);
    // grab() returns device pixels: a point of the window is ratio pixels on.
    const QImage image = window->grab().toImage();
    const qreal ratio = image.devicePixelRatio();
    const auto inside = [this, ratio](QWidget* widget, QPoint at) {
        const QPoint point = widget->mapTo(window.get(), at);
        return QPoint(qRound(point.x() * ratio), qRound(point.y() * ratio));
    };
    const auto area = [ratio, &inside](QWidget* widget) {
        return QRect(inside(widget, QPoint(0, 0)), widget->size() * ratio);
    };

    QCOMPARE(image.pixelColor(inside(driver->log, driver->log->rect().center())), background);
    for (QLineEdit* edit : {driver->host, driver->port, driver->message}) {
        const QPoint right_end(edit->width() - 6, edit->height() / 2);
        QCOMPARE(image.pixelColor(inside(edit, right_end)), background);
    }
    for (QPushButton* button : {driver->connect_button, driver->send_button, driver->bg_button,
                                driver->text_button}) {
        QCOMPARE(image.pixelColor(inside(button, QPoint(3, button->height() / 2))), background);
        QVERIFY(has_pixel_near(image, area(button), text));
    }
    QVERIFY(has_pixel_near(image, area(driver->percent), text));
}

void TestAppearance::lines_arrive_while_a_picker_is_open()
{
    TlsTestServer server(certificates.server);
    QVERIFY(server.start());
    QVERIFY(driver->connect_to(QStringLiteral("localhost"), server.serverPort()));
    QVERIFY(server.wait_for_encrypted());

    bool seen_while_open = false;
    ColorPickerAnswer answer(QColor(), [&] {
        server.send("while you pick\n");
        seen_while_open = driver->wait_for_entry(QStringLiteral("[Server] while you pick"));
    });
    driver->click(driver->bg_button);
    QVERIFY(answer.answered);
    QVERIFY(seen_while_open);
    QCOMPARE(driver->entries().last(), QStringLiteral("[Server] while you pick"));
}

void TestAppearance::slider_sets_label_and_opacity_data()
{
    QTest::addColumn<QList<int>>("keys");
    QTest::addColumn<QString>("label");
    QTest::addColumn<double>("opacity");
    QTest::newRow("0") << QList<int>{Qt::Key_Home} << "0%" << 0.0;
    QTest::newRow("55") << (QList<int>{Qt::Key_Home} + QVector<int>(55, Qt::Key_Right).toList())
                        << "55%" << 0.55;
    QTest::newRow("back to 100") << QList<int>{Qt::Key_Home, Qt::Key_End} << "100%" << 1.0;
    QTest::newRow("one step down") << QList<int>{Qt::Key_Left} << "99%" << 0.99;
}

void TestAppearance::slider_sets_label_and_opacity()
{
    QFETCH(QList<int>, keys);
    QFETCH(QString, label);
    QFETCH(double, opacity);
    for (int key : keys)
        QTest::keyClick(driver->slider, Qt::Key(key));
    QCOMPARE(driver->percent->text(), label);
    // The widget keeps its opacity in 1/255 steps; the window gets the exact value.
    QCOMPARE(window->windowHandle()->opacity(), opacity);
    QVERIFY(qAbs(window->windowOpacity() - opacity) <= 1.0 / 255);
    QVERIFY(window->isVisible());
}

QTEST_MAIN(TestAppearance)
#include "tst_appearance.moc"
