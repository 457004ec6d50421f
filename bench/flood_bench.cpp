// Floods a real ChatClient window with lines from a TLS server on loopback
// and prints how fast the window keeps up, against a naive QTextEdit and
// against reading alone.
#include "chat_client.h"
#include "test_certificates.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QSslSocket>
#include <QTcpServer>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <unistd.h>

namespace {

constexpr int line_bytes = 60;

QByteArray line_text(int number)
{
    QByteArray text = "flood line " + QByteArray::number(number).rightJustified(8, '0') + ' ';
    while (text.size() < line_bytes - 1)
        text += char('a' + text.size() % 26);
    return text;
}

QByteArray make_stream(int lines)
{
    QByteArray stream;
    stream.reserve(qint64(lines) * line_bytes);
    for (int i = 1; i <= lines; ++i)
        stream += line_text(i) + '\n';
    return stream;
}

qint64 status_bytes(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return -1;
}

void reset_peak_resident()
{
    QFile clear_refs(QStringLiteral("/proc/self/clear_refs"));
    if (clear_refs.open(QIODevice::WriteOnly))
        clear_refs.write("5");
}

double process_age_ms()
{
    QFile stat(QStringLiteral("/proc/self/stat"));
    QFile uptime(QStringLiteral("/proc/uptime"));
    if (!stat.open(QIODevice::ReadOnly) || !uptime.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    const double start_s = fields.at(19).toDouble() / double(sysconf(_SC_CLK_TCK));
    const double now_s = uptime.readAll().split(' ').first().toDouble();
    return (now_s - start_s) * 1000.0;
}

// The TLS server, on a thread of its own so that only the client's work runs
// on the measured event loop. Every connection gets the whole stream, written
// as fast as the socket takes it.
class FloodServer : public QTcpServer
{
public:
    FloodServer(const TestCertificates::Identity& identity, const QByteArray& stream)
        : identity(identity), stream(stream)
    {
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto* socket = new QSslSocket(this);
        socket->setSocketDescriptor(descriptor);
        socket->setLocalCertificate(identity.certificate);
        socket->setPrivateKey(identity.key);
        auto sent = std::make_shared<qint64>(0);
        const auto write_more = [this, socket, sent] {
            while (*sent < stream.size() && socket->bytesToWrite() + socket->encryptedBytesToWrite() < 1 << 20) {
                const qint64 size = qMin<qint64>(256 * 1024, stream.size() - *sent);
                socket->write(stream.constData() + *sent, size);
                *sent += size;
            }
        };
        connect(socket, &QSslSocket::encrypted, socket, write_more);
        connect(socket, &QSslSocket::encryptedBytesWritten, socket, write_more);
        connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        socket->startServerEncryption();
    }

private:
    TestCertificates::Identity identity;
    QByteArray stream;
};

// Notes the longest time between two runs of a zero-time timer: how long the
// event loop was kept from the user.
class StallMeter : public QObject
{
public:
    StallMeter()
    {
        connect(&timer, &QTimer::timeout, this, [this] {
            longest = qMax(longest, clock.restart());
        });
    }
    void start()
    {
        longest = 0;
        clock.start();
        timer.start(0);
    }
    qint64 stop()
    {
        timer.stop();
        return longest;
    }

private:
    QTimer timer;
    QElapsedTimer clock;
    qint64 longest = 0;
};

struct Run {
    double seconds = 0;
    qint64 stall_ms = 0;
    qint64 peak_growth = 0;
    qint64 retained_growth = 0;
    bool complete = false;
};

// Runs until `done` says the last line is in, timing from the first byte.
Run measure(QSslSocket* socket, const std::function<void()>& start, const std::function<bool()>& done)
{
    Run run;
    StallMeter stall;
    QElapsedTimer clock;
    bool first = true;
    QEventLoop loop;
    const qint64 rss_before = status_bytes("VmRSS:");
    reset_peak_resident();
    const qint64 peak_before = status_bytes("VmHWM:");
    QObject::connect(socket, &QSslSocket::readyRead, &loop, [&] {
        if (first) {
            first = false;
            clock.start();
            stall.start();
        }
        if (done()) {
            run.seconds = clock.nsecsElapsed() / 1e9;
            run.complete = true;
            loop.quit();
        }
    });
    QObject::connect(socket, &QSslSocket::disconnected, &loop, &QEventLoop::quit);
    QTimer::singleShot(600000, &loop, &QEventLoop::quit);
    start();
    loop.exec();
    run.stall_ms = stall.stop();
    QCoreApplication::processEvents();
    run.peak_growth = status_bytes("VmHWM:") - peak_before;
    run.retained_growth = status_bytes("VmRSS:") - rss_before;
    return run;
}

const char* option_value(int argc, char* argv[], const char* name, const char* fallback)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (qstrcmp(argv[i], name) == 0)
            return argv[i + 1];
    }
    return fallback;
}

} // namespace

int main(int argc, char* argv[])
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    const int lines = std::atoi(option_value(argc, argv, "--lines", "1000000"));
    // --only client measures the client alone, for a profiler.
    const bool client_only = qstrcmp(option_value(argc, argv, "--only", "all"), "client") == 0;
    if (lines <= 0) {
        std::fprintf(stderr, "usage: %s [--lines N] [--only client]\n", argv[0]);
        return 2;
    }

    // Start-up: from process start to the window's first painted frame.
    double first_frame_ms = -1;
    {
        ChatClient window;
        QEventLoop loop;
        struct PaintWatch : QObject {
            std::function<void()> on_paint;
            bool eventFilter(QObject*, QEvent* event) override
            {
                if (event->type() == QEvent::Paint && on_paint)
                    on_paint();
                return false;
            }
        } watch;
        watch.on_paint = [&] {
            if (first_frame_ms < 0)
                first_frame_ms = process_age_ms();
            loop.quit();
        };
        window.installEventFilter(&watch);
        window.show();
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();
        window.removeEventFilter(&watch);
    }

    TestCertificates certificates;
    QString error;
    if (!certificates.make(&error)) {
        std::fprintf(stderr, "flood: cannot make certificates: %s\n", qPrintable(error));
        return 1;
    }
    certificates.trust_ca();
    ChatClient window;
    window.show();

    const QByteArray stream = make_stream(lines);
    const QString last_entry = QStringLiteral("[Server] ") + QString::fromLatin1(line_text(lines));
    QThread server_thread;
    auto* server = new FloodServer(certificates.server, stream);
    server->moveToThread(&server_thread);
    QObject::connect(&server_thread, &QThread::finished, server, &QObject::deleteLater);
    server_thread.start();
    quint16 port = 0;
    QMetaObject::invokeMethod(server, [&] { server->listen(QHostAddress::LocalHost); port = server->serverPort(); },
                              Qt::BlockingQueuedConnection);

    // The client, driven as a user would, through its own fields and button.
    QTextDocument* log = window.findChild<QTextEdit*>()->document();
    QSslSocket* client_socket = window.findChild<QSslSocket*>();
    const auto line_edits = window.findChildren<QLineEdit*>();
    line_edits.at(1)->setText(QString::number(port));
    QPushButton* connect_button = window.findChild<QPushButton*>();
    const int entries_before = 2; // connecting, connected
    const Run client = measure(
        client_socket, [&] { connect_button->click(); },
        [&] { return log->lastBlock().text() == last_entry; });
    const int client_entries = log->blockCount() - entries_before;
    const bool client_ok = client.complete && client_entries == lines;

    if (client_only) {
        std::printf("flood: client %.0f lines/s, max stall %lld ms, %d of %d entries\n",
                    client.seconds > 0 ? lines / client.seconds : 0.0, client.stall_ms, client_entries, lines);
        server_thread.quit();
        server_thread.wait();
        return client_ok ? 0 : 1;
    }

    // The naive way: one QTextEdit::append per line.
    QTextEdit naive;
    naive.setReadOnly(true);
    naive.resize(800, 600);
    naive.show();
    QSslSocket naive_socket;
    QObject::connect(&naive_socket, &QSslSocket::readyRead, &naive, [&] {
        while (naive_socket.canReadLine()) {
            const QByteArray line = naive_socket.readLine();
            naive.append(QStringLiteral("[Server] ") + QString::fromUtf8(line).trimmed());
        }
    });
    const Run naive_run = measure(
        &naive_socket, [&] { naive_socket.connectToHostEncrypted(QStringLiteral("localhost"), port); },
        [&] { return naive.document()->lastBlock().text() == last_entry; });
    naive.hide();

    // The limit: the same stream read and split into lines, nothing shown.
    QSslSocket bare_socket;
    int bare_lines = 0;
    QObject::connect(&bare_socket, &QSslSocket::readyRead, &bare_socket, [&] {
        while (bare_socket.canReadLine()) {
            bare_socket.readLine();
            ++bare_lines;
        }
    });
    const Run bare = measure(
        &bare_socket, [&] { bare_socket.connectToHostEncrypted(QStringLiteral("localhost"), port); },
        [&] { return bare_lines == lines; });

    server_thread.quit();
    server_thread.wait();

    const auto rate = [lines](const Run& run) { return run.seconds > 0 ? lines / run.seconds : 0.0; };
    const double per_entry = double(client.retained_growth) / lines;
    std::printf("%-28s %14s %10s %12s %16s\n", "", "lines/s", "max stall", "peak growth", "retained/entry");
    std::printf("%-28s %14.0f %8lld ms %9.1f MiB %12.0f bytes\n", "client (ChatClient)", rate(client),
                client.stall_ms, client.peak_growth / 1048576.0, per_entry);
    std::printf("%-28s %14.0f %8lld ms %9.1f MiB %12.0f bytes\n", "naive (append per line)", rate(naive_run),
                naive_run.stall_ms, naive_run.peak_growth / 1048576.0,
                double(naive_run.retained_growth) / lines);
    std::printf("%-28s %14.0f %8lld ms %9.1f MiB %16s\n", "limit (read and split only)", rate(bare),
                bare.stall_ms, bare.peak_growth / 1048576.0, "-");
    std::printf("%-28s %11.0f ms\n", "start to first frame", first_frame_ms);
    std::printf("lines: %d of %d bytes; client showed %d entries, last %s\n", lines, line_bytes,
                client_entries, client_ok ? "correct" : "WRONG");
    std::printf("flood: client %.0f lines/s, naive %.0f lines/s, limit %.0f lines/s, client/naive %.1f, "
                "max stall %lld ms, memory %.0f bytes/entry\n",
                rate(client), rate(naive_run), rate(bare), rate(naive_run) > 0 ? rate(client) / rate(naive_run) : 0.0,
                client.stall_ms, per_entry);
    std::fflush(stdout);
    if (!client_ok || !naive_run.complete || !bare.complete) {
        std::fprintf(stderr, "flood: FAILED: the client showed %d of %d lines (complete: client %d, naive %d, limit %d)\n",
                     client_entries, lines, client.complete, naive_run.complete, bare.complete);
        return 1;
    }
    return 0;
}
