// One trial of an idle connection across a lossy link: the connection and a
// TLS server on loopback exchange a line, then every packet of the
// connection is dropped at random with the given probability, each way
// (iptables statistic), and the connection is left idle. It prints whether
// the connection was still up at the end and still carried a line.
// Run it inside a private network namespace (bench/lossy_idle.sh does):
//   telk_lossy_idle_trial SECONDS LOSS
#include "connection.h"
#include "event_wait.h"
#include "process_tools.h"
#include "tls_test_server.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkInterface>

#include <cstdio>

namespace {

bool drop_at_random(quint16 port, const QString& probability)
{
    for (const char* direction : {"--dport", "--sport"}) {
        const ToolRun run = run_tool(QStringLiteral("iptables"),
                                     {"-w", "-A", "INPUT", "-p", "tcp", direction, QString::number(port), "-m",
                                      "statistic", "--mode", "random", "--probability", probability, "-j", "DROP"});
        if (!run.ok) {
            std::fprintf(stderr, "%s\n", qPrintable(run.output));
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SECONDS LOSS\n", argv[0]);
        return 2;
    }
    const int seconds = QString::fromLatin1(argv[1]).toInt();
    const QString loss = QString::fromLatin1(argv[2]);
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        if (!interface.flags().testFlag(QNetworkInterface::IsLoopBack)) {
            std::fprintf(stderr, "run this only inside a private network namespace\n");
            return 2;
        }
    }
    TestCertificates certificates;
    QString error;
    if (!certificates.make(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 2;
    }
    certificates.trust_ca();
    TlsTestServer server(certificates.server);
    if (!server.start())
        return 2;

    Connection connection;
    QStringList entries;
    QElapsedTimer idle;
    QObject::connect(&connection, &Connection::report, [&](const QString& entry) {
        entries << QStringLiteral("%1 s %2").arg(idle.isValid() ? idle.elapsed() / 1000 : 0).arg(entry);
    });
    QObject::connect(&connection, &Connection::readable, [&] { connection.take_received(); });
    connection.open(QStringLiteral("127.0.0.1"), server.serverPort());
    if (!server.wait_for_encrypted(10000))
        return 2;
    connection.send({QStringLiteral("hello")});
    server.send("welcome\n");
    if (!server.wait_for_received("hello\n"))
        return 2;
    wait_until([] { return false; }, 500);
    if (!drop_at_random(server.serverPort(), loss))
        return 2;
    idle.start();
    const bool ended = wait_until([&] { return connection.state() != Connection::State::Up; }, seconds * 1000);
    bool carried = false;
    if (!ended) {
        connection.send({QStringLiteral("still here")});
        carried = server.wait_for_received("still here\n", 60000);
    }
    std::printf("%s after %lld s idle at %s loss each way%s\n",
                ended ? "ENDED" : carried ? "SURVIVED" : "STALLED", idle.elapsed() / 1000, qPrintable(loss),
                carried ? ", and carried a line" : "");
    for (const QString& entry : entries)
        std::printf("  %s\n", qPrintable(entry));
    return ended ? 1 : 0;
}
