#include "event_wait.h"
#include "process_tools.h"

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>

#include <memory>

namespace {

bool is_one_colour(const QImage& image)
{
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixel(x, y) != first)
                return false;
        }
    }
    return true;
}

} // namespace

// The real program on a real X server (Xvfb, at the density and size the
// test is run with): on a 192-dpi screen its window is twice as large in
// device pixels, as far as the screen holds it; on a 96-dpi screen it is
// exactly what it was before scaling was turned on.
class TestHighDpi : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void window_scales_with_the_screen();
    void at_96_dpi_scaling_changes_no_pixel();

private:
    struct Shown {
        QString id;
        QRect geometry;
    };
    bool start_client(const QProcessEnvironment& environment, Shown* shown);
    void stop_client();
    static QString x_tool(const QStringList& arguments);
    static QSize screen_size();
    int screen_dpi() const;

    std::unique_ptr<QProcess> client;
};

void TestHighDpi::initTestCase()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        QSKIP("needs a real X server (run under xvfb-run with QT_QPA_PLATFORM=xcb)");
}

void TestHighDpi::cleanup()
{
    stop_client();
}

QString TestHighDpi::x_tool(const QStringList& arguments)
{
    return run_tool(QStringLiteral("xwininfo"), arguments, QString(), 10000).output;
}

// The whole screen in device pixels, as the X server has it.
QSize TestHighDpi::screen_size()
{
    static const QRegularExpression size(QStringLiteral("Width: (\\d+)\\s+Height: (\\d+)"));
    const QRegularExpressionMatch match = size.match(x_tool({"-root"}));
    return match.hasMatch() ? QSize(match.captured(1).toInt(), match.captured(2).toInt()) : QSize();
}

// The X server's own density, as Xvfb was told it.
int TestHighDpi::screen_dpi() const
{
    return qRound(QGuiApplication::primaryScreen()->physicalDotsPerInchX());
}

// Starts the program and waits until the X server shows its window.
bool TestHighDpi::start_client(const QProcessEnvironment& environment, Shown* shown)
{
    stop_client();
    client = std::make_unique<QProcess>();
    client->setProcessEnvironment(environment);
    client->setProcessChannelMode(QProcess::ForwardedChannels);
    client->start(QStringLiteral(TELK_CLIENT_BINARY), QStringList());
    if (!client->waitForStarted(10000))
        return false;
    // 0x1e00003 "TELK Chat Client": ("telk-chat-client" "telk-chat-client")  800x600+100+100  +100+100
    static const QRegularExpression window_line(
        QStringLiteral("(0x[0-9a-f]+) \"TELK Chat Client\": \\([^)]*\\)\\s+(\\d+)x(\\d+)\\+(-?\\d+)\\+(-?\\d+)"));
    return QTest::qWaitFor(
        [&] {
            const QRegularExpressionMatch match = window_line.match(x_tool({"-root", "-tree"}));
            if (!match.hasMatch())
                return false;
            shown->id = match.captured(1);
            shown->geometry = QRect(match.captured(4).toInt(), match.captured(5).toInt(), match.captured(2).toInt(),
                                    match.captured(3).toInt());
            return true;
        },
        15000);
}

void TestHighDpi::stop_client()
{
    if (!client)
        return;
    client->terminate();
    if (!client->waitForFinished(5000)) {
        client->kill();
        client->waitForFinished(5000);
    }
    client.reset();
}

void TestHighDpi::window_scales_with_the_screen()
{
    Shown shown;
    QVERIFY(start_client(QProcessEnvironment::systemEnvironment(), &shown));
    const int dpi = screen_dpi();
    const QRect screen(QPoint(0, 0), screen_size());
    qInfo("screen %dx%d at %d dpi: window %dx%d at (%d,%d)", screen.width(), screen.height(), dpi,
          shown.geometry.width(), shown.geometry.height(), shown.geometry.x(), shown.geometry.y());
    const int scale = dpi >= 168 ? 2 : 1;
    const QRect wanted(QPoint(100, 100) * scale, QSize(800, 600) * scale);
    QVERIFY2(screen.contains(shown.geometry), "part of the window is off the screen");
    if (screen.contains(wanted))
        QCOMPARE(shown.geometry, wanted);
    else
        QVERIFY(shown.geometry.width() < wanted.width() || shown.geometry.height() < wanted.height());
}

void TestHighDpi::at_96_dpi_scaling_changes_no_pixel()
{
    if (screen_dpi() >= 120)
        QSKIP("the pixels are compared on a 96-dpi screen");
    // The window as the X server shows it once the program has drawn it: it
    // is one flat colour until then, and draws its first picture whole.
    const auto picture = [this](const QProcessEnvironment& environment, QImage* image) {
        Shown shown;
        if (!start_client(environment, &shown))
            return false;
        bool ok = false;
        const WId id = shown.id.toULongLong(&ok, 16);
        const bool drawn = wait_until(
            [&] {
                *image = QGuiApplication::primaryScreen()->grabWindow(id).toImage();
                return !image->isNull() && !is_one_colour(*image);
            },
            20000);
        stop_client();
        return ok && drawn;
    };
    QImage scaled;
    QVERIFY(picture(QProcessEnvironment::systemEnvironment(), &scaled));
    // As the program drew before it turned scaling on.
    QProcessEnvironment unscaled_environment = QProcessEnvironment::systemEnvironment();
    unscaled_environment.insert(QStringLiteral("QT_ENABLE_HIGHDPI_SCALING"), QStringLiteral("0"));
    QImage unscaled;
    QVERIFY(picture(unscaled_environment, &unscaled));
    QCOMPARE(scaled.size(), QSize(800, 600));
    QCOMPARE(scaled, unscaled);
}

QTEST_MAIN(TestHighDpi)
#include "tst_high_dpi.moc"
