// The client's window, trusting a throwaway CA, beside a TLS line server it
// can reach: a screen reader test drives the window over AT-SPI and the
// server through this program's standard input, one command a line:
//   send TEXT   the server sends TEXT as one line
//   burst N     the server sends N numbered lines at once
//   close       the server ends the connection
// The program prints "port N" once the server listens, and "ok" after each
// command.
#include "chat_client.h"
#include "test_certificates.h"
#include "tls_test_server.h"

#include <QApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <unistd.h>

int main(int argc, char* argv[])
{
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
#endif
    // The name screen readers know the client by; Qt 6 tells it the bus as
    // the application starts.
    QCoreApplication::setApplicationName(QStringLiteral("telk-chat-client"));
    QApplication app(argc, argv);

    TestCertificates certificates;
    QString error;
    if (!certificates.make(&error)) {
        std::fprintf(stderr, "chat_host: %s\n", qPrintable(error));
        return 1;
    }
    certificates.trust_ca();
    TlsTestServer server(certificates.server);
    if (!server.start()) {
        std::fprintf(stderr, "chat_host: the server cannot listen on loopback\n");
        return 1;
    }

    ChatClient window;
    window.show();
    // No window manager runs here to activate a new window, and a screen
    // reader follows only the active one.
    window.activateWindow();
    std::printf("port %u\n", server.serverPort());
    std::fflush(stdout);

    QSocketNotifier commands(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&commands, &QSocketNotifier::activated, [&] {
        char buffer[4096];
        const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            app.quit();
            return;
        }
        pending.append(buffer, static_cast<int>(got));
        for (int end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
            const QByteArray command = pending.left(end);
            pending.remove(0, end + 1);
            if (command.startsWith("send "))
                server.send(command.mid(5) + '\n');
            else if (command.startsWith("burst ")) {
                QByteArray lines;
                const int count = command.mid(6).toInt();
                for (int i = 1; i <= count; ++i)
                    lines += "burst line " + QByteArray::number(i) + '\n';
                server.send(lines);
            } else if (command == "close")
                server.close_peer();
            std::printf("ok\n");
            std::fflush(stdout);
        }
    });
    return app.exec();
}
