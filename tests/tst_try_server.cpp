#include "chat_window_driver.h"
#include "external_peer.h"

#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>

// The local try-server script: it makes its own CA and certificate, serves
// the client, and relays what another user types.
class TestTryServer : public QObject
{
    Q_OBJECT

private slots:
    void second_user_line_reaches_the_client();
};

void TestTryServer::second_user_line_reaches_the_client()
{
    QTemporaryDir cache;
    QVERIFY(cache.isValid());
    const quint16 port = free_loopback_port();
    qputenv("XDG_CACHE_HOME", cache.path().toLocal8Bit());
    ExternalPeer server;
    QVERIFY2(server.start(QStringLiteral(TELK_SOURCE_DIR "/scripts/try-server"),
                          {QStringLiteral("--port"), QString::number(port)}, "listening on"),
             server.output().constData());
    QVERIFY2(server.output().contains("SSL Error: "), "it warns that the CA is not trusted yet");

    const QString folder = cache.filePath(QStringLiteral("telk-chat-client/try-server"));
    const auto ca = QSslCertificate::fromPath(folder + QStringLiteral("/ca.pem"));
    QCOMPARE(ca.size(), 1);
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates(ca);
    QSslConfiguration::setDefaultConfiguration(configuration);

    ChatClient window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    ChatWindowDriver driver(&window);
    QVERIFY(driver.connect_to(QStringLiteral("localhost"), port));

    ExternalPeer other_user;
    QVERIFY(other_user.start(QStringLiteral("ncat"),
                             {"--ssl", "--ssl-verify", "--ssl-trustfile", folder + "/ca.pem",
                              "localhost", QString::number(port)},
                             "<announce>"));
    other_user.send("hello from a second user\n");
    QVERIFY(QTest::qWaitFor(
        [&] {
            const QStringList entries = driver.entries();
            return std::any_of(entries.begin(), entries.end(), [](const QString& entry) {
                return entry.startsWith(QLatin1String("[Server] "))
                    && entry.endsWith(QLatin1String("hello from a second user"));
            });
        },
        10000));

    driver.type_message(QStringLiteral("hello back"));
    driver.press_return();
    QVERIFY(other_user.wait_for_output("hello back"));
}

QTEST_MAIN(TestTryServer)
#include "tst_try_server.moc"
