/*
 * Runs the try-server script as a process of its own and looks at it from three sides: the
 * certificate files it leaves in its cache folder, the client window connected to it, and ncat as
 * a second user. Both tests that start the script first point XDG_CACHE_HOME at a temporary
 * folder, then read the script's files there with openssl. The last test starts no server: it
 * makes a CA from the script's configuration file, signs one certificate for each data row and
 * checks which ones verify.
 */
#include "chat_window_driver.h"
#include "external_peer.h"
#include "process_tools.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>

namespace {

// TELK_SOURCE_DIR must expand to a string literal, since it is joined to the path at compile time.
const QString config = QStringLiteral(TELK_SOURCE_DIR "/scripts/try-server.cnf");

// Runs openssl; its output.
QString openssl(const QStringList& arguments, const QString& folder, bool* ok = nullptr)
{
    // The folder is where openssl runs, so bare names such as ca.pem in the arguments mean files
    // in it.
    const ToolRun run = run_tool(QStringLiteral("openssl"), arguments, folder);
    // Callers that leave out ok judge by the output text alone.
    if (ok)
        *ok = run.ok;
    return run.output;
}

} // namespace

// The local try-server script: it makes its own CA and certificate, serves
// the client, and relays what another user types.
class TestTryServer : public QObject
{
    Q_OBJECT

private slots:
    void second_user_line_reaches_the_client();
    void an_older_ca_with_its_key_on_disk_is_replaced();
    void its_ca_signs_for_this_machine_only_data();
    void its_ca_signs_for_this_machine_only();
};

// The order matters: the script has to be listening before its files are read, and its CA has to
// be trusted before the window connects.
void TestTryServer::second_user_line_reaches_the_client()
{
    QTemporaryDir cache;
    QVERIFY(cache.isValid());
    quint16 port = 0;
    // A child process gets its environment when it starts, so this has to come before
    // start_listening.
    qputenv("XDG_CACHE_HOME", cache.path().toLocal8Bit());
    ExternalPeer server;
    QVERIFY2(server.start_listening(QStringLiteral(TELK_SOURCE_DIR "/scripts/try-server"),
                                    [](quint16 port) { return QStringList{"--port", QString::number(port)}; },
                                    "listening on", &port),
             server.output().constData());
    QVERIFY2(server.output().contains("SSL Error: "), "it warns that the CA is not trusted yet");

    // The CA may sign only for this machine, and its key is gone.
    const QString folder = cache.filePath(QStringLiteral("telk-chat-client/try-server"));
    const QString ca_text = openssl({"x509", "-in", "ca.pem", "-noout", "-text"}, folder);
    QVERIFY2(ca_text.contains(QLatin1String("X509v3 Name Constraints: critical")), qPrintable(ca_text));
    // Takes what stands between "Permitted:" and the next extension heading; simplified() then
    // folds line breaks and indentation into single spaces, so the comparison does not depend on
    // openssl's layout.
    const QString permitted = ca_text.section(QLatin1String("Permitted:"), 1).section(QLatin1String("X509v3"), 0, 0);
    // The first mask admits every 127.x.x.x address, the second, all ones, admits ::1 alone.
    QCOMPARE(permitted.simplified(),
             QStringLiteral("DNS:localhost IP:127.0.0.0/255.0.0.0 "
                            "IP:0:0:0:0:0:0:0:1/FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF"));
    QVERIFY(!ca_text.contains(QLatin1String("Excluded:")));
    const QStringList files = QDir(folder).entryList(QDir::Files);
    for (const QString& file : files) {
        QFile content(QDir(folder).filePath(file));
        QVERIFY(content.open(QIODevice::ReadOnly));
        // The comparison works both ways: server.key must hold a private key, and no other listed
        // file may.
        QCOMPARE(content.readAll().contains("PRIVATE KEY"), file == QLatin1String("server.key"));
    }
    QVERIFY(!files.contains(QStringLiteral("ca.key")));
    // The option takes seconds: 91 * 86400 = 7862400. A certificate with 90 days left ends within
    // that time and is reported as expiring; one with 92 days left is not.
    const QString validity = openssl({"x509", "-in", "server.pem", "-noout", "-checkend", QString::number(91 * 86400)}, folder);
    QVERIFY2(validity.contains(QLatin1String("will expire")), "the certificate lasts at most 90 days");

    const auto ca = QSslCertificate::fromPath(folder + QStringLiteral("/ca.pem"));
    // A wrong path gives an empty list rather than an error, which would only show later as a
    // failed connection.
    QCOMPARE(ca.size(), 1);
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // This replaces the list of trusted CAs instead of adding to it. The default configuration is
    // what new TLS sockets start from, so it is set before the window exists, and it stays set for
    // the rest of the process.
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
    // qWaitFor keeps the event loop running, without which the window would not receive the line.
    // Only the start and end of the entry are compared, which leaves room for what the relay puts
    // before the text.
    QVERIFY(QTest::qWaitFor(
        [&] {
            const QStringList entries = driver.entries();
            return std::any_of(entries.begin(), entries.end(), [](const QString& entry) {
                return entry.startsWith(QLatin1String("[Server] "))
                    && entry.endsWith(QLatin1String("hello from a second user"));
            });
        },
        10000));

    // Now the other direction: what is typed in the window has to come out of ncat.
    driver.type_message(QStringLiteral("hello back"));
    driver.press_return();
    QVERIFY(other_user.wait_for_output("hello back"));
}

// What an earlier version left: an unconstrained CA whose key stayed on disk.
void TestTryServer::an_older_ca_with_its_key_on_disk_is_replaced()
{
    QTemporaryDir cache;
    QVERIFY(cache.isValid());
    const QString folder = cache.filePath(QStringLiteral("telk-chat-client/try-server"));
    QVERIFY(QDir().mkpath(folder));
    bool ok = false;
    // No configuration file of the script is named here, so this CA carries none of its name
    // constraints.
    const QString made = openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                  "-nodes", "-days", "365", "-subj", "/CN=old CA", "-keyout", "ca.key", "-out",
                                  "ca.pem"},
                                 folder, &ok);
    QVERIFY2(ok, qPrintable(made));
    // With this copy, a server.pem is already in place beside ca.pem and ca.key when the script
    // starts.
    QVERIFY(QFile::copy(folder + "/ca.pem", folder + "/server.pem"));

    qputenv("XDG_CACHE_HOME", cache.path().toLocal8Bit());
    ExternalPeer server;
    quint16 port = 0;
    QVERIFY2(server.start_listening(QStringLiteral(TELK_SOURCE_DIR "/scripts/try-server"),
                                    [](quint16 port) { return QStringList{"--port", QString::number(port)}; },
                                    "listening on", &port),
             server.output().constData());
    QVERIFY(!QFile::exists(folder + "/ca.key"));
    const QString ca_text = openssl({"x509", "-in", "ca.pem", "-noout", "-text"}, folder);
    // The CA made above had no such constraints, so finding them shows that ca.pem itself was
    // replaced and not just its key removed.
    QVERIFY2(ca_text.contains(QLatin1String("X509v3 Name Constraints: critical")), qPrintable(ca_text));
}

// Each row gives the names in openssl's subjectAltName syntax and whether a certificate for them
// should verify.
void TestTryServer::its_ca_signs_for_this_machine_only_data()
{
    QTest::addColumn<QString>("names");
    QTest::addColumn<bool>("valid");
    QTest::newRow("localhost and loopback") << "DNS:localhost,IP:127.0.0.1,IP:::1" << true;
    QTest::newRow("another loopback address") << "IP:127.0.0.2" << true;
    QTest::newRow("another site's name") << "DNS:www.example.com" << false;
    // A DNS constraint covers the name itself and names that end in it after a dot. This one only
    // begins with localhost, so it falls outside.
    QTest::newRow("a name under another domain") << "DNS:localhost.example.com" << false;
    QTest::newRow("another address") << "IP:10.0.0.1" << false;
    QTest::newRow("another IPv6 address") << "IP:2001:db8::1" << false;
}

// A CA made the way the script makes its own signs certificates, before its
// key would be destroyed; what is not for this machine fails to verify.
void TestTryServer::its_ca_signs_for_this_machine_only()
{
    QFETCH(QString, names);
    QFETCH(bool, valid);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = dir.path();
    bool ok = false;
    // The key stays in the folder here because the signing step below needs it.
    QString output = openssl({"req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                              "-nodes", "-days", "90", "-config", config, "-extensions", "ca", "-keyout",
                              "ca.key", "-out", "ca.pem"},
                             folder, &ok);
    QVERIFY2(ok, qPrintable(output));
    output = openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-subj", "/CN=signed", "-keyout", "leaf.key", "-out", "leaf.csr"},
                     folder, &ok);
    QVERIFY2(ok, qPrintable(output));
    QFile extensions(dir.filePath(QStringLiteral("leaf.ext")));
    QVERIFY(extensions.open(QIODevice::WriteOnly));
    extensions.write("basicConstraints=CA:FALSE\nsubjectAltName=" + names.toLatin1() + "\n");
    // QFile buffers its writes, so the file is closed before openssl reads it.
    extensions.close();
    // Signing succeeds for the forbidden names too: name constraints are applied when a chain is
    // verified, not when a certificate is issued.
    output = openssl({"x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", "7",
                      "-days", "30", "-extfile", "leaf.ext", "-out", "leaf.pem"},
                     folder, &ok);
    QVERIFY2(ok, qPrintable(output));

    output = openssl({"verify", "-CAfile", "ca.pem", "leaf.pem"}, folder, &ok);
    qInfo("%s", qPrintable(output.simplified()));
    QCOMPARE(ok, valid);
    // A rejection counts only if the name constraint caused it; a broken chain or an expired
    // certificate would also make verification fail.
    if (!valid)
        QVERIFY2(output.contains(QLatin1String("permitted subtree violation")), qPrintable(output));
}

// The client window is a widget and needs the application object that this main function creates.
QTEST_MAIN(TestTryServer)
#include "tst_try_server.moc"
