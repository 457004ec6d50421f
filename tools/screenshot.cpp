// Makes the README's picture: the window connected to a running try-server,
// with a few lines exchanged with a second user.
//   telk_screenshot --port N --ca CA_FILE --out PNG
#include "chat_window_driver.h"
#include "external_peer.h"

#include <QApplication>
#include <QSslConfiguration>
#include <QTest>

#include <cstdio>

namespace {

// The value is the argument right after the first match of the name. A missing name, or one that
// comes last, gives a null string, which main answers with the usage line.
QString option_value(const QStringList& arguments, const QString& name)
{
    const int at = arguments.indexOf(name);
    return at >= 0 && at + 1 < arguments.size() ? arguments.at(at + 1) : QString();
}

// Reads the entries afresh on each poll and keeps the event loop running in between, so the window
// can take in network data while this waits. Gives up with false after 5 seconds.
bool wait_for_text(const ChatWindowDriver& driver, const char* text)
{
    return QTest::qWaitFor([&] { return driver.entries().join('\n').contains(QLatin1String(text)); }, 5000);
}

// Returns the exit status, so main can report and leave in one statement.
int fail(const char* why)
{
    std::fprintf(stderr, "screenshot: %s\n", why);
    return 1;
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    const QString port = option_value(arguments, QStringLiteral("--port"));
    const QString ca_file = option_value(arguments, QStringLiteral("--ca"));
    const QString out = option_value(arguments, QStringLiteral("--out"));
    if (port.isEmpty() || ca_file.isEmpty() || out.isEmpty())
        return fail("usage: telk_screenshot --port N --ca CA_FILE --out PNG");

    // Trust the try-server's CA in this process only.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates(QSslCertificate::fromPath(ca_file));
    // A QSslSocket takes the default configuration when it is created, so this must come before
    // the window connects.
    QSslConfiguration::setDefaultConfiguration(configuration);

    ChatClient window;
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return fail("the window did not show");
    ChatWindowDriver driver(&window);
    if (!driver.connect_to(QStringLiteral("localhost"), quint16(port.toUInt())))
        return fail("could not connect to the try-server");

    ExternalPeer other_user;
    if (!other_user.start(QStringLiteral("ncat"),
                          {"--ssl", "--ssl-verify", "--ssl-trustfile", ca_file, "localhost", port},
                          "<announce>"))
        return fail("the second user could not connect");
    QTest::qWait(300);
    other_user.send("Hi! Is anyone here?\n");
    if (!wait_for_text(driver, "Is anyone here?"))
        return fail("the second user's line did not arrive");
    driver.type_message(QStringLiteral("Hello! Writing from TELK Chat Client."));
    driver.press_return();
    // Holding the reply back until the second user has received the window's line keeps the
    // conversation in order in the picture.
    other_user.wait_for_output("Writing from TELK");
    other_user.send("Welcome aboard. Lines travel over TLS, one per message.\n");
    if (!wait_for_text(driver, "Welcome aboard."))
        return fail("the second user's reply did not arrive");
    QTest::qWait(300);

    // The grab renders the widget itself, without the desktop's title bar, and save picks the
    // image format from the suffix of the file name.
    if (!window.grab().save(out))
        return fail("could not write the picture");
    std::printf("screenshot: wrote %s\n", qPrintable(out));
    return 0;
}
