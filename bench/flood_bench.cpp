// Floods a real ChatClient window with lines from a TLS server on loopback
// and prints how fast the window keeps up, against a naive QTextEdit and
// against reading alone.
#include "chat_client.h"
#include "log_view.h"
#include "process_tools.h"
#include "test_certificates.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QScrollBar>
#include <QLineEdit>
#include <QPushButton>
#include <QSslSocket>
#include <QTcpServer>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QAbstractTextDocumentLayout>
#include <QPixmap>
#include <QScreen>
#include <QTextEdit>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

// Bytes each generated line takes in the stream, newline included. run_biglog multiplies by it to
// place a pause right after a chosen line, so line_text must keep every line at this size.
constexpr int line_bytes = 60;

// The number is padded to eight digits, so lines numbered up to 99,999,999 come out equally long.
// The text carries no newline; make_stream adds it, and server_entry_for uses the bare text to
// predict what the log shows.
QByteArray line_text(int number)
{
    QByteArray text = "flood line " + QByteArray::number(number).rightJustified(8, '0') + ' ';
    // "flood line ", eight digits and a space make 20 characters, so the filler starts at 'a' +
    // 20, which is 'u', and runs on through the alphabet to 59 characters. The 60th byte is the
    // newline.
    while (text.size() < line_bytes - 1)
        text += char('a' + text.size() % 26);
    return text;
}

// Lines are numbered from 1, so the last one sent carries the number `lines`, and tests can wait
// for server_entry_for(lines).
QByteArray make_stream(int lines)
{
    QByteArray stream;
    // The product is taken in 64 bits: in an int it would overflow past 35,791,394 lines.
    // Reserving up front spares the repeated regrowth of a buffer that is 60 MB for a million
    // lines.
    stream.reserve(qint64(lines) * line_bytes);
    for (int i = 1; i <= lines; ++i)
        stream += line_text(i) + '\n';
    return stream;
}

// Both readings count from boot: the process's start in clock ticks from its stat entry, and the
// present in seconds from the uptime. The difference is the age. Returns -1 if either cannot be
// opened.
double process_age_ms()
{
    QFile stat(QStringLiteral("/proc/self/stat"));
    QFile uptime(QStringLiteral("/proc/uptime"));
    if (!stat.open(QIODevice::ReadOnly) || !uptime.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // The second field is the program's name in parentheses and may itself hold spaces, so
    // splitting starts after the last ')' and the space behind it. Index 0 is then field 3, and
    // index 19 is field 22, the start time.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    const double start_s = fields.at(19).toDouble() / double(sysconf(_SC_CLK_TCK));
    const double now_s = uptime.readAll().split(' ').first().toDouble();
    return (now_s - start_s) * 1000.0;
}

// The TLS server, on a thread of its own so that only the client's work runs
// on the measured event loop. Every connection gets the whole stream, written
// as fast as the socket takes it; at each pause, it stops until released.
class FloodServer : public QTcpServer
{
public:
    // `pauses` holds byte offsets into the stream, in rising order. They are places in the stream
    // rather than times, so a pause always falls after the same line.
    FloodServer(const TestCertificates::Identity& identity, const QByteArray& stream, const QList<qint64>& pauses)
        : identity(identity), stream(stream), pauses(pauses)
    {
        // The parameter hides the member and is const, so `this->` is needed to take the first
        // offset from the server's own copy.
        pause_at = this->pauses.isEmpty() ? -1 : this->pauses.takeFirst();
    }

    // Call on the server's thread.
    void release()
    {
        // Moves the stop to the next offset; after the last one, -1 lets the writers run to the
        // end of the stream.
        pause_at = pauses.isEmpty() ? -1 : pauses.takeFirst();
        // A writer that has reached a pause has nothing left in flight, so no
        // encryptedBytesWritten signal would wake it. It has to be called by hand here.
        for (const auto& write_more : writers)
            write_more();
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        // The base class hands over only a raw descriptor, so the TLS socket is made here. Its
        // certificate and key must be set before the handshake starts below.
        auto* socket = new QSslSocket(this);
        socket->setSocketDescriptor(descriptor);
        socket->setLocalCertificate(identity.certificate);
        socket->setPrivateKey(identity.key);
        // The lambda is copied into the map and into two signal connections. All copies must
        // advance one offset, hence the shared counter; each connection has its own, so every
        // client gets the stream from its first byte.
        auto sent = std::make_shared<qint64>(0);
        const auto write_more = [this, socket, sent] {
            // Read anew on each call, because release() moves `pause_at`. An offset past the end
            // of the stream is cut to its size.
            const qint64 end = pause_at >= 0 ? qMin<qint64>(pause_at, stream.size()) : stream.size();
            // Stops queueing once 1 MiB waits, counting both plain bytes and those already
            // encrypted. Without this limit the whole stream would be copied into the socket's
            // buffers at once.
            while (*sent < end && socket->bytesToWrite() + socket->encryptedBytesToWrite() < 1 << 20) {
                // Writes at most 256 KiB at a time, and less when the pause or the end is nearer,
                // so that `sent` lands exactly on the offset.
                const qint64 size = qMin<qint64>(256 * 1024, end - *sent);
                socket->write(stream.constData() + *sent, size);
                *sent += size;
            }
        };
        // Kept by socket so that release() can restart each connection.
        writers.insert(socket, write_more);
        // Sending starts only when the handshake is done, and from then on each batch of encrypted
        // bytes that leaves makes room for the next.
        connect(socket, &QSslSocket::encrypted, socket, write_more);
        connect(socket, &QSslSocket::encryptedBytesWritten, socket, write_more);
        // The server as context: its connections go before its sockets do.
        connect(socket, &QSslSocket::disconnected, this, [this, socket] {
            // Taken out first, so that release() cannot call a writer whose socket is gone. The
            // socket is deleted later because this runs inside one of its own signals.
            writers.remove(socket);
            socket->deleteLater();
        });
        socket->startServerEncryption();
    }

private:
    TestCertificates::Identity identity;
    QByteArray stream;
    // Offsets still to come, after the one in `pause_at`.
    QList<qint64> pauses;
    // Where all connections stop for now, as a byte offset, or -1 for no stop. One value serves
    // every connection, so a release frees them all.
    qint64 pause_at;
    // Used only on the server's thread, which is why it has no lock.
    QHash<QSslSocket*, std::function<void()>> writers;
};

// The server on its own thread, listening on loopback.
class ServerThread
{
public:
    // When this returns the server is listening and `port` is set, so a caller can connect
    // straight away.
    ServerThread(const TestCertificates::Identity& identity, const QByteArray& stream,
                 const QList<qint64>& pauses = {})
        : server(new FloodServer(identity, stream, pauses))
    {
        // The server has no parent, which a move to another thread requires, and it moves before
        // the thread starts.
        server->moveToThread(&thread);
        // Deletes the server on its own thread as that thread finishes, together with the sockets
        // it is the parent of.
        QObject::connect(&thread, &QThread::finished, server, &QObject::deleteLater);
        thread.start();
        // listen() has to run on the server's thread, as its socket belongs there. With no port
        // given, the system picks a free one. The blocking call makes the constructor wait until
        // `port` has been written.
        QMetaObject::invokeMethod(server, [this] { server->listen(QHostAddress::LocalHost); port = server->serverPort(); },
                                  Qt::BlockingQueuedConnection);
    }
    ~ServerThread()
    {
        // The wait matters: QThread must not be destroyed while it still runs, and the server is
        // deleted as the thread ends.
        thread.quit();
        thread.wait();
    }
    void release()
    {
        // The call is queued to the server's thread and returns at once, so a caller has to wait
        // for the released lines to show, not for this function.
        QMetaObject::invokeMethod(server, [this] { server->release(); });
    }

    quint16 port = 0;

private:
    QThread thread;
    FloodServer* server;
};

// Notes the longest time between two runs of a zero-time timer: how long the
// event loop was kept from the user. A stall in which the watched log lost
// entries counts as a trim too.
class StallMeter : public QObject
{
public:
    // Without a log only stalls are measured, and longest_trim_ms() stays 0.
    explicit StallMeter(QTextDocument* log = nullptr)
    {
        // A zero-time timer fires whenever the event loop comes round with nothing else pending,
        // so the time between two runs is how long other work held the loop.
        connect(&timer, &QTimer::timeout, this, [this] {
            const qint64 gap = clock.restart();
            longest = qMax(longest, gap);
            if (trimmed) {
                longest_trim = qMax(longest_trim, gap);
                trimmed = false;
            }
        });
        if (log) {
            // How long a trim takes is known only when the loop comes round again, so this just
            // sets a mark and the next timer run charges its gap to the trim. If a pass that
            // trimmed took 40 ms, both maxima become at least 40.
            connect(log, &QTextDocument::contentsChange, this, [this](int, int removed, int) {
                if (removed > 0)
                    trimmed = true;
            });
        }
    }
    void start()
    {
        // All readings are cleared, so one meter can serve several phases in turn.
        longest = 0;
        longest_trim = 0;
        trimmed = false;
        clock.start();
        timer.start(0);
    }
    // A gap counts only once the timer has run again. That is why measure_resize lets the loop run
    // 100 ms more before it stops the meter.
    qint64 stop()
    {
        timer.stop();
        return longest;
    }
    qint64 longest_trim_ms() const { return longest_trim; }

private:
    QTimer timer;
    QElapsedTimer clock;
    qint64 longest = 0;
    qint64 longest_trim = 0;
    bool trimmed = false;
};

// What one measured reading of the stream gave. Growth is in bytes. If the last line never came,
// `complete` stays false and `seconds` stays 0, so rates must guard the division.
struct Run {
    double seconds = 0;
    qint64 stall_ms = 0;
    qint64 peak_growth = 0;
    qint64 retained_growth = 0;
    bool complete = false;
};

// Runs until `done` says the last line is in, timing from the first byte.
// The log may show the last lines in a later turn than the one that read
// them, so `done` is asked after every read and every millisecond.
Run measure(QSslSocket* socket, const std::function<void()>& start, const std::function<bool()>& done)
{
    Run run;
    StallMeter stall;
    QElapsedTimer clock;
    // Until the first byte arrives `done` is not even asked, and the clock and the meter are not
    // running. Connecting and the TLS handshake are therefore outside the figures.
    bool first = true;
    QEventLoop loop;
    const qint64 rss_before = process_status_bytes("VmRSS:");
    // The peak is reset before its starting value is read, so that memory used by an earlier run
    // does not hide this one's growth.
    reset_peak_resident();
    const qint64 peak_before = process_status_bytes("VmHWM:");
    // Called both from reads and from the poll timer. The test of `complete` makes sure the time
    // is taken once, at the first call that finds the last line.
    const auto check = [&] {
        if (first || run.complete || !done())
            return;
        run.seconds = clock.nsecsElapsed() / 1e9;
        run.complete = true;
        loop.quit();
    };
    // Slots run in the order they were connected. A reader that a caller attached to the same
    // socket has already handled the new bytes when this asks `done`. `loop` is the context
    // because the socket outlives this function, while the handler refers to its locals.
    QObject::connect(socket, &QSslSocket::readyRead, &loop, [&] {
        if (first) {
            first = false;
            clock.start();
            stall.start();
        }
        check();
    });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, check);
    poll.start(1);
    // A lost connection or ten minutes without the last line also ends the wait, with `complete`
    // left false.
    QObject::connect(socket, &QSslSocket::disconnected, &loop, &QEventLoop::quit);
    QTimer::singleShot(600000, &loop, &QEventLoop::quit);
    // Connects only now that all handlers are in place.
    start();
    loop.exec();
    run.stall_ms = stall.stop();
    // Lets work that is already queued finish before memory is read, so that it counts in the
    // growth.
    QCoreApplication::processEvents();
    run.peak_growth = process_status_bytes("VmHWM:") - peak_before;
    run.retained_growth = process_status_bytes("VmRSS:") - rss_before;
    return run;
}

// The first match wins. The loop ends one short of the last argument, so a name with no value
// after it gives the fallback. The result points into argv or at the fallback, and nothing is
// copied.
const char* option_value(int argc, char* argv[], const char* name, const char* fallback)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (qstrcmp(argv[i], name) == 0)
            return argv[i + 1];
    }
    return fallback;
}

// Runs the event loop for `ms`, as a user's idle time would.
void run_events_for(int ms)
{
    // A nested loop keeps timers, sockets and painting alive, where a sleep would freeze the
    // window under test. With 0 ms it still passes through the loop before it ends.
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop until `done` holds, checking every few milliseconds.
bool run_events_until(const std::function<bool()>& done, int timeout_ms)
{
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        // The time limit is looked at only when the timer runs, so a long stall can carry the wait
        // past `timeout_ms`.
        if (done() || clock.elapsed() > timeout_ms)
            loop.quit();
    });
    poll.start(5);
    // Skips the loop when the condition holds already. `done` is called repeatedly, also after the
    // loop, so it must have no side effects.
    if (!done())
        loop.exec();
    // Asked once more rather than remembered, so a condition met during the very last pass counts
    // even if the time had run out.
    return done();
}

// Calls `on_event` for every event of one type that a watched object gets.
struct EventWatch : QObject {
    // The watcher must be installed with installEventFilter on the object to watch; the callback
    // then runs before that object handles the event.
    EventWatch(QEvent::Type type, std::function<void()> on_event) : type(type), on_event(std::move(on_event)) {}
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == type)
            on_event();
        // False passes the event on, so watching does not change what the object does.
        return false;
    }
    QEvent::Type type;
    std::function<void()> on_event;
};

// Start-up: from process start to the window's first painted frame.
double measure_first_frame()
{
    // Stays -1 if no paint comes within ten seconds. process_age_ms gives the same value when the
    // age cannot be read.
    double first_frame_ms = -1;
    ChatClient window;
    QEventLoop loop;
    EventWatch watch(QEvent::Paint, [&] {
        // Later paints leave the first time alone.
        if (first_frame_ms < 0)
            first_frame_ms = process_age_ms();
        loop.quit();
    });
    window.installEventFilter(&watch);
    window.show();
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    // Ends the watching before `watch`, and the loop its callback quits, go out of scope.
    window.removeEventFilter(&watch);
    return first_frame_ms;
}

// The field a screen reader knows by this name.
QLineEdit* field_named(ChatClient& window, const QString& name)
{
    // Needs the exact accessible name, and returns null when no field has it. Going by that name
    // leaves the benchmark independent of how the window names its members.
    for (QLineEdit* field : window.findChildren<QLineEdit*>()) {
        if (field->accessibleName() == name)
            return field;
    }
    return nullptr;
}

// Matches the full caption, case included, and returns null when no button has it.
QPushButton* button_captioned(ChatClient& window, const QString& caption)
{
    for (QPushButton* button : window.findChildren<QPushButton*>()) {
        if (button->text() == caption)
            return button;
    }
    return nullptr;
}

// Goes through the window's own controls, so the path is the one a user takes. It needs a field
// named "Port" and a button captioned "Connect", and it leaves every other field as the window set
// it.
void connect_window(ChatClient& window, quint16 port)
{
    field_named(window, QStringLiteral("Port"))->setText(QString::number(port));
    button_captioned(window, QStringLiteral("Connect"))->click();
}

// Certificates for the loopback server, with their CA trusted by the client.
bool make_trusted_certificates(TestCertificates& certificates, const char* run)
{
    // `run` is only the prefix of the error message, so the output tells which benchmark failed.
    QString error;
    if (!certificates.make(&error)) {
        std::fprintf(stderr, "%s: cannot make certificates: %s\n", run, qPrintable(error));
        return false;
    }
    // Has to come before the window connects, or the loopback server's certificate would be
    // checked against a list without its CA.
    certificates.trust_ca();
    return true;
}

// The full text the log is expected to show for a numbered line. Tests compare it with the last
// block to learn that everything up to that line has arrived.
QString server_entry_for(int number)
{
    return QStringLiteral("[Server] ") + QString::fromLatin1(line_text(number));
}

// Returns 0 when all went well and 1 otherwise, which becomes the exit code. With `client_only` it
// ends after the client's own figures.
int run_flood(int lines, bool client_only)
{
    // Comes first because the age counts from process start: making certificates or the stream
    // beforehand would be in the figure.
    const double first_frame_ms = measure_first_frame();

    TestCertificates certificates;
    if (!make_trusted_certificates(certificates, "flood"))
        return 1;
    ChatClient window;
    window.show();

    const QByteArray stream = make_stream(lines);
    const QString last_entry = server_entry_for(lines);
    ServerThread server(certificates.server, stream);

    // The client, driven as a user would, through its own fields and button.
    QTextDocument* log = window.findChild<QTextEdit*>()->document();
    // Fetched before the window connects, because measure() has to listen on the socket from its
    // first byte.
    QSslSocket* client_socket = window.findChild<QSslSocket*>();
    int entries_removed = 0;
    // Remembers that the log dropped something, which is the one accepted reason for showing fewer
    // entries than were sent.
    QObject::connect(log, &QTextDocument::contentsChange, log, [&](int, int removed, int) {
        if (removed > 0)
            entries_removed = 1;
    });
    const Run client = measure(
        client_socket, [&] { connect_window(window, server.port); },
        [&] { return log->lastBlock().text() == last_entry; });
    // The log keeps the newest entries: those it shows are the last ones sent.
    int client_entries = 0;
    bool client_ok = client.complete;
    for (QTextBlock block = log->lastBlock(); block.isValid() && block.text().startsWith(QLatin1String("[Server] ")); block = block.previous()) {
        client_ok = client_ok && block.text() == server_entry_for(lines - client_entries);
        ++client_entries;
    }
    // Either all lines are there, or the log has removed some. A shorter log without a removal
    // means lines were lost.
    client_ok = client_ok && (client_entries == lines || entries_removed);

    if (client_only) {
        std::printf("flood: client %.0f lines/s, max stall %lld ms, kept %d of %d entries\n",
                    client.seconds > 0 ? lines / client.seconds : 0.0, client.stall_ms, client_entries, lines);
        return client_ok ? 0 : 1;
    }

    // The naive way: one QTextEdit::append per line.
    QTextEdit naive;
    naive.setReadOnly(true);
    naive.resize(800, 600);
    naive.show();
    QSslSocket naive_socket;
    // Connected before measure() adds its own handler, so the new lines are in the document by the
    // time that one looks at the last block.
    QObject::connect(&naive_socket, &QSslSocket::readyRead, &naive, [&] {
        // One readyRead may bring many lines or only part of one. The loop takes the whole lines,
        // and a partial one waits in the socket for the next read.
        while (naive_socket.canReadLine()) {
            const QByteArray line = naive_socket.readLine();
            naive.append(QStringLiteral("[Server] ") + QString::fromUtf8(line).trimmed());
        }
    });
    // The same server is used again: it counts what it has sent for each connection, so this
    // socket also gets the stream from the start.
    const Run naive_run = measure(
        &naive_socket, [&] { naive_socket.connectToHostEncrypted(QStringLiteral("localhost"), server.port); },
        [&] { return naive.document()->lastBlock().text() == last_entry; });
    naive.hide();

    // The limit: the same stream read and split into lines, nothing shown.
    QSslSocket bare_socket;
    // Counting stands in for showing: with no document to look at, the run is over when this
    // reaches `lines`.
    int bare_lines = 0;
    QObject::connect(&bare_socket, &QSslSocket::readyRead, &bare_socket, [&] {
        while (bare_socket.canReadLine()) {
            // The line is read and dropped, so its cost is in the measurement but its memory is
            // not kept.
            bare_socket.readLine();
            ++bare_lines;
        }
    });
    const Run bare = measure(
        &bare_socket, [&] { bare_socket.connectToHostEncrypted(QStringLiteral("localhost"), server.port); },
        [&] { return bare_lines == lines; });

    // Gives 0 for a run that never completed, whose seconds are 0.
    const auto rate = [lines](const Run& run) { return run.seconds > 0 ? lines / run.seconds : 0.0; };
    // Divided by the entries kept, not by the lines sent, as only those still hold memory. The
    // naive widget removes nothing, so its figure is divided by all lines.
    const double per_entry = double(client.retained_growth) / qMax(1, client_entries);
    std::printf("%-28s %14s %10s %12s %16s\n", "", "lines/s", "max stall", "peak growth", "retained/entry");
    std::printf("%-28s %14.0f %8lld ms %9.1f MiB %12.0f bytes\n", "client (ChatClient)", rate(client),
                client.stall_ms, client.peak_growth / 1048576.0, per_entry);
    std::printf("%-28s %14.0f %8lld ms %9.1f MiB %12.0f bytes\n", "naive (append per line)", rate(naive_run),
                naive_run.stall_ms, naive_run.peak_growth / 1048576.0,
                double(naive_run.retained_growth) / lines);
    std::printf("%-28s %14.0f %8lld ms %9.1f MiB %16s\n", "limit (read and split only)", rate(bare),
                bare.stall_ms, bare.peak_growth / 1048576.0, "-");
    std::printf("%-28s %11.0f ms\n", "start to first frame", first_frame_ms);
    std::printf("lines: %d of %d bytes; client kept the newest %d entries, %s\n", lines, line_bytes,
                client_entries, client_ok ? "correct" : "WRONG");
    std::printf("flood: client %.0f lines/s, naive %.0f lines/s, limit %.0f lines/s, client/naive %.1f, "
                "max stall %lld ms, memory %.0f bytes/entry\n",
                rate(client), rate(naive_run), rate(bare), rate(naive_run) > 0 ? rate(client) / rate(naive_run) : 0.0,
                client.stall_ms, per_entry);
    std::fflush(stdout);
    // The naive and bare runs must complete too, since the comparison means nothing if one of them
    // ended early.
    if (!client_ok || !naive_run.complete || !bare.complete) {
        std::fprintf(stderr, "flood: FAILED: the client kept %d of %d lines (complete: client %d, naive %d, limit %d)\n",
                     client_entries, lines, client.complete, naive_run.complete, bare.complete);
        return 1;
    }
    return 0;
}

// Whether the log is laid out at its view's width with every entry shown.
bool log_settled(const QTextEdit* log)
{
    return log->lineWrapColumnOrWidth() == log->viewport()->width() && all_entries_shown(log->document());
}

// The longest stall from the first of `widths` until the log has been laid
// out at the last one and the window has been idle for a moment; a window
// manager sends a new size every `step_ms` during a drag.
qint64 measure_resize(ChatClient& window, QTextEdit* log, const QList<int>& widths, int step_ms)
{
    StallMeter stall;
    stall.start();
    for (int width : widths) {
        // Only the width changes, since it is the width that decides where lines wrap.
        window.resize(width, window.height());
        run_events_for(step_ms);
    }
    // Past the wait for the size to settle, and the relayout after it.
    run_events_for(300);
    // The result is not used: if the log has not settled after two minutes, the longest stall seen
    // so far is returned.
    run_events_until([log] { return log_settled(log); }, 120000);
    run_events_for(100);
    return stall.stop();
}

// Each entry is one block. Once the log has trimmed, its first block is the notice about older
// entries and is taken off the count: 5,001 blocks with the notice are 5,000 entries. Other system
// entries are counted.
int entries_kept(const QTextDocument* log)
{
    const bool trimmed = log->firstBlock().text().startsWith(QLatin1String("[System] Older entries"));
    return log->blockCount() - (trimmed ? 1 : 0);
}

// Ten widths, each 20 pixels narrower than the one before, starting one step below `from`: 780
// down to 600 by default, and 980 down to 800 from 1000.
QList<int> drag_widths(int from = 800)
{
    QList<int> drag;
    for (int step = 1; step <= 10; ++step)
        drag << from - 20 * step;
    return drag;
}

// 8 MiB of empty lines, then one that says the flood is over.
int run_empty_lines()
{
    TestCertificates certificates;
    if (!make_trusted_certificates(certificates, "empty lines"))
        return 1;
    const int mebibytes = 8;
    // 8,388,608 newlines, each an empty line of a single byte, so the stream's size serves as the
    // number of lines in the rate below. The closing text is what the wait looks for.
    const QByteArray stream = QByteArray(mebibytes * 1024 * 1024, '\n') + "last\n";
    ServerThread server(certificates.server, stream);
    ChatClient window;
    window.show();
    run_events_for(200);
    QTextDocument* log = window.findChild<QTextEdit*>()->document();
    StallMeter stall(log);
    QElapsedTimer clock;
    clock.start();
    stall.start();
    connect_window(window, server.port);
    const bool complete = run_events_until([&] { return log->lastBlock().text() == QLatin1String("[Server] last"); }, 600000);
    // Read before the extra 100 ms that let the last stall be counted, so that this time does not
    // slow the rate.
    const qint64 fill_ms = clock.elapsed();
    run_events_for(100);
    const qint64 longest = stall.stop();
    std::printf("empty lines: %d MiB, entries %d, fill %.0f lines/s, max stall %lld ms\n", mebibytes,
                entries_kept(log), fill_ms > 0 ? stream.size() * 1000.0 / fill_ms : 0.0, longest);
    std::fflush(stdout);
    if (!complete) {
        std::fprintf(stderr, "empty lines: FAILED: the last line never showed\n");
        return 1;
    }
    return 0;
}

// A log full of short entries is resized and dragged; then the first entry
// too wide for one line arrives, and the log fills with entries that wrap,
// which are resized and dragged in turn.
int run_wrapping()
{
    TestCertificates certificates;
    if (!make_trusted_certificates(certificates, "wrapping"))
        return 1;
    const int short_lines = 60000;
    const int wrapping_lines = 30000;
    QByteArray stream = make_stream(short_lines);
    // Offset of the first pause: the server holds back the wide line until the short entries have
    // been measured.
    const qint64 after_short = stream.size();
    const QByteArray wide = QByteArray("a wide line ").repeated(40);
    // The wide line is 12 characters repeated 40 times, 480 in all. It ends in a space, so the
    // expected entry below is trimmed.
    stream += wide + '\n';
    const qint64 after_wide = stream.size();
    const QByteArray wrapping = QByteArray("wrapping words ").repeated(12);
    // The number at the end makes each entry different, so the wait for the last one cannot match
    // an earlier one.
    for (int i = 1; i <= wrapping_lines; ++i)
        stream += wrapping + QByteArray::number(i) + '\n';
    ServerThread server(certificates.server, stream, {after_short, after_wide});

    // Wide enough for the short entries all through the drag.
    ChatClient window;
    window.resize(1100, 600);
    window.show();
    run_events_for(200);
    auto* view = window.findChild<QTextEdit*>();
    QTextDocument* log = view->document();
    connect_window(window, server.port);
    // The stream stands still at its first pause here, so this entry stays the last one while the
    // sizes are tried.
    bool complete = run_events_until([&] { return log->lastBlock().text() == server_entry_for(short_lines); }, 600000);
    run_events_for(200);
    const int short_kept = entries_kept(log);
    // One step down from 1100 pixels, then a drag from there at 16 ms a step, about one size for
    // each frame of a 60 Hz screen.
    const qint64 short_resize = measure_resize(window, view, {1000}, 0);
    const qint64 short_drag = measure_resize(window, view, drag_widths(1000), 16);

    StallMeter stall(log);
    stall.start();
    // Lets through just the one wide line, up to the second pause, so that the stall measured next
    // belongs to it alone.
    server.release();
    const QString wide_entry = QStringLiteral("[Server] ") + QString::fromLatin1(wide).trimmed();
    // Once a wait has failed, the later ones are skipped, as their lines could not be told from
    // late ones.
    complete = complete && run_events_until([&] { return log->lastBlock().text() == wide_entry; }, 60000);
    run_events_for(300);
    const qint64 first_wide = stall.stop();

    // No pause is left, so the rest of the stream follows.
    server.release();
    // Ends in a digit, so unlike the wide entry it needs no trimming.
    const QString last_entry = QStringLiteral("[Server] ") + QString::fromLatin1(wrapping + QByteArray::number(wrapping_lines));
    complete = complete && run_events_until([&] { return log->lastBlock().text() == last_entry; }, 600000);
    run_events_for(200);
    const int wrapped_kept = entries_kept(log);
    // The earlier drag left the window at 800 pixels, so this resize widens it, and the drag after
    // it narrows it again.
    const qint64 wrapped_resize = measure_resize(window, view, {1000}, 0);
    const qint64 wrapped_drag = measure_resize(window, view, drag_widths(1000), 16);

    std::printf("wrapping: %d short entries: resize %lld ms, drag %lld ms; first wide entry %lld ms; "
                "%d wrapped entries: resize %lld ms, drag %lld ms\n",
                short_kept, short_resize, short_drag, first_wide, wrapped_kept, wrapped_resize, wrapped_drag);
    std::fflush(stdout);
    if (!complete) {
        std::fprintf(stderr, "wrapping: FAILED: the last line never showed\n");
        return 1;
    }
    return 0;
}

// A long session: the log fills far past what it keeps, then is resized
// once and dragged through ten sizes.
int run_biglog(int lines)
{
    TestCertificates certificates;
    if (!make_trusted_certificates(certificates, "biglog"))
        return 1;

    const QByteArray stream = make_stream(lines);
    // The stream stops here for a while, so that a resize is measured with
    // this many entries in the log.
    const int pause_lines = qMin(200000, lines);
    // All lines are equally long, so a line count turns into a byte offset by multiplying: 200,000
    // lines end at byte 12,000,000.
    ServerThread server(certificates.server, stream, {qint64(pause_lines) * line_bytes});

    ChatClient window;
    window.show();
    run_events_for(200);
    auto* view = window.findChild<QTextEdit*>();
    QTextDocument* log = view->document();

    const qint64 rss_before = process_status_bytes("VmRSS:");
    StallMeter stall(log);
    QElapsedTimer clock;
    clock.start();
    stall.start();
    connect_window(window, server.port);
    const bool paused = run_events_until([&] { return log->lastBlock().text() == server_entry_for(pause_lines); }, 600000);
    // The fill is timed in two parts, up to the pause and after it, so that the resize in between
    // is not part of it.
    qint64 fill_ms = clock.elapsed();
    qint64 fill_stall = stall.stop();
    qint64 longest_trim = stall.longest_trim_ms();
    const int entries_at_pause = entries_kept(log);

    const qint64 resize_at_pause = measure_resize(window, view, {700}, 0);

    clock.restart();
    // Starting the meter clears its maxima, which is why those of the first part were saved above
    // and are merged with the second part's below.
    stall.start();
    server.release();
    // If the pause was never reached there is no point in waiting up to twenty minutes for the
    // end.
    const bool complete = paused && run_events_until([&] { return log->lastBlock().text() == server_entry_for(lines); }, 1200000);
    run_events_for(100);
    fill_ms += clock.elapsed();
    fill_stall = qMax(fill_stall, stall.stop());
    longest_trim = qMax(longest_trim, stall.longest_trim_ms());
    // Read before the last resizes, so the figure is the memory after filling, without what the
    // new layouts may add.
    const qint64 rss_after = process_status_bytes("VmRSS:");
    const int kept = entries_kept(log);

    // Undoes the earlier change to 700 pixels, so that the drag starts from 800 as drag_widths()
    // assumes.
    const qint64 resize = measure_resize(window, view, {800}, 0);
    const qint64 drag_stall = measure_resize(window, view, drag_widths(), 16);

    std::printf("biglog: resize with %d entries %lld ms\n", entries_at_pause, resize_at_pause);
    std::printf("biglog: lines %d, kept %d, fill %.0f lines/s, max stall %lld ms, trim %lld ms, resize %lld ms, "
                "drag %lld ms, memory %.0f bytes/entry\n",
                lines, kept, fill_ms > 0 ? lines * 1000.0 / fill_ms : 0.0, fill_stall, longest_trim, resize,
                drag_stall, double(rss_after - rss_before) / qMax(1, kept));
    // Measured from after the stream was built, so the benchmark's own copy
    // of what the server sends is not in the client's share.
    std::printf("biglog: client memory %.1f MiB, beside the benchmark's stream of %.1f MiB\n",
                (rss_after - rss_before) / 1048576.0, stream.size() / 1048576.0);
    std::fflush(stdout);
    if (!complete) {
        std::fprintf(stderr, "biglog: FAILED: the last line never showed\n");
        return 1;
    }
    return 0;
}

// Typing into a message field that already holds a message of the most
// characters a message may have: the time from each key press until the
// field has been painted again.
int run_typing(int keys)
{
    // `keys` must be at least 1, since the median and maximum are taken from the list of times,
    // and no more than the longest message.
    ChatClient window;
    window.show();
    run_events_for(200);
    QLineEdit* message = field_named(window, QStringLiteral("Message"));
    if (!message) {
        std::fprintf(stderr, "typing: FAILED: no message field\n");
        return 1;
    }
    message->setFocus();
    // Leaves room for exactly `keys` more characters, so with 50 keys the last one brings the
    // field to its limit and every key is typed into a nearly full field.
    QGuiApplication::clipboard()->setText(QString(ChatClient::max_message_cost - keys, QLatin1Char('w')));
    QKeyEvent paste(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier);
    // Pasting with the key, rather than setting the text, takes the field through the same
    // handling as a user's paste.
    QCoreApplication::sendEvent(message, &paste);
    run_events_for(100);

    QList<qint64> times;
    QElapsedTimer clock;
    for (int key = 0; key < keys; ++key) {
        clock.start();
        QKeyEvent press(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, QStringLiteral("x"));
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_X, Qt::NoModifier, QStringLiteral("x"));
        QCoreApplication::sendEvent(message, &press);
        QCoreApplication::sendEvent(message, &release);
        // repaint() paints at once instead of queueing an update, so the painting falls within the
        // key's time. The next line adds whatever the key left in the queue.
        message->repaint();
        QCoreApplication::processEvents();
        // Kept in whole microseconds and divided by 1000 for printing.
        times << clock.nsecsElapsed() / 1000;
    }
    const int held = int(message->text().size());
    // A field at its limit shows that the paste and every key were accepted; otherwise the times
    // would be for a shorter text.
    const bool complete = held == ChatClient::max_message_cost;
    std::sort(times.begin(), times.end());
    // The list is sorted, so the middle element is the median, or the upper of the two middle ones
    // for an even count: index 25 of 50.
    std::printf("typing: %d keys into a field of %d characters, median %.1f ms, max %.1f ms a key\n", keys,
                held, times.at(times.size() / 2) / 1000.0, times.last() / 1000.0);
    std::fflush(stdout);
    if (!complete) {
        std::fprintf(stderr, "typing: FAILED: the field holds %d characters\n", held);
        return 1;
    }
    return 0;
}


// A chat line as people write them, with a colour emoji or its plain
// spelling in the middle.
QByteArray chat_line(int number, bool emoji)
{
    return "user" + QByteArray::number(number % 7) + ": nice one " + (emoji ? "\xF0\x9F\x99\x82" : ":)") + " see you "
        + QByteArray::number(number % 100);
}

// Longest stalls in milliseconds for each phase of measure_chat, and the number of entries left at
// the end. The defaults, with `complete` false, are what a failed start returns.
struct ChatStalls {
    qint64 arrival = 0;
    qint64 wide = 0;
    qint64 resize = 0;
    qint64 bound_resize = 0;
    int kept_at_bound = 0;
    bool complete = false;
};

// 5,000 chat lines, then one too wide for the window, then a settled
// resize; then the log filled to its bound and resized again.
ChatStalls measure_chat(bool emoji)
{
    ChatStalls stalls;
    TestCertificates certificates;
    if (!make_trusted_certificates(certificates, "emoji"))
        return stalls;
    const int lines = 5000;
    QByteArray stream;
    for (int i = 1; i <= lines; ++i)
        stream += chat_line(i, emoji) + '\n';
    // First pause: after the ordinary chat lines and before the wide one. The second comes right
    // after the wide line, so each phase can be measured by itself.
    const qint64 after_chat = stream.size();
    QByteArray wide;
    // Twelve chat lines joined into one make an entry of the same kind of text that needs
    // wrapping.
    for (int i = 0; i < 12; ++i)
        wide += chat_line(i, emoji) + ' ';
    stream += wide.trimmed() + '\n';
    const qint64 after_wide = stream.size();
    for (int i = 1; i <= 60000; ++i)
        stream += chat_line(i, emoji) + '\n';
    const QByteArray last = "the last line";
    stream += last + '\n';
    ServerThread server(certificates.server, stream, {after_chat, after_wide});

    ChatClient window;
    window.show();
    run_events_for(200);
    auto* view = window.findChild<QTextEdit*>();
    QTextDocument* log = view->document();
    StallMeter stall(log);
    stall.start();
    connect_window(window, server.port);
    const QString last_chat = QStringLiteral("[Server] ") + QString::fromUtf8(chat_line(lines, emoji));
    bool complete = run_events_until([&] { return log->lastBlock().text() == last_chat; }, 120000);
    // The last text may be in the document while entries are still hidden, so the stall of showing
    // them is waited for as well.
    run_events_until([view] { return log_settled(view); }, 120000);
    run_events_for(100);
    stalls.arrival = stall.stop();

    stall.start();
    server.release();
    const QString wide_entry = QStringLiteral("[Server] ") + QString::fromUtf8(wide.trimmed());
    complete = complete && run_events_until([&] { return log->lastBlock().text() == wide_entry; }, 60000);
    run_events_until([view] { return log_settled(view); }, 120000);
    run_events_for(100);
    stalls.wide = stall.stop();
    stalls.resize = measure_resize(window, view, {700}, 0);

    // Filling the log is not metered; only the resize that follows is.
    server.release();
    const QString last_entry = QStringLiteral("[Server] ") + QString::fromLatin1(last);
    complete = complete && run_events_until([&] { return log->lastBlock().text() == last_entry; }, 600000);
    run_events_until([view] { return log_settled(view); }, 120000);
    // Counted after the flood and before the resize, so it tells how many entries that resize had
    // to lay out.
    stalls.kept_at_bound = entries_kept(log);
    stalls.bound_resize = measure_resize(window, view, {800}, 0);
    stalls.complete = complete;
    return stalls;
}

int run_emoji()
{
    const ChatStalls plain = measure_chat(false);
    const ChatStalls emoji = measure_chat(true);
    // How many times longer the second stall is than the first. The divisor is at least 1 ms, so a
    // plain stall of 0 against an emoji stall of 12 gives 12.0 and not a division by zero.
    const auto ratio = [](qint64 a, qint64 b) { return double(b) / qMax<qint64>(1, a); };
    std::printf("emoji: 5000 lines: plain %lld ms, emoji %lld ms, ratio %.1f; first wide entry: plain %lld ms, "
                "emoji %lld ms, ratio %.1f; resize: plain %lld ms, emoji %lld ms, ratio %.1f\n",
                plain.arrival, emoji.arrival, ratio(plain.arrival, emoji.arrival), plain.wide, emoji.wide,
                ratio(plain.wide, emoji.wide), plain.resize, emoji.resize, ratio(plain.resize, emoji.resize));
    std::printf("emoji: at the bound: plain %d entries, resize %lld ms; emoji %d entries, resize %lld ms\n",
                plain.kept_at_bound, plain.bound_resize, emoji.kept_at_bound, emoji.bound_resize);
    std::fflush(stdout);
    if (!plain.complete || !emoji.complete) {
        std::fprintf(stderr, "emoji: FAILED: the last line never showed\n");
        return 1;
    }
    return 0;
}

// Repeats `unit` up to a length counted in UTF-16 units, which is how QString counts. Decoding
// first means the cut cannot fall inside a UTF-8 sequence. `unit` must not be empty, or the loop
// would not end, and `characters` must be at least 1.
QByteArray repeated_to(const QByteArray& unit, int characters)
{
    const QString text = QString::fromUtf8(unit);
    QString line;
    while (line.size() < characters)
        line += text;
    line.truncate(characters);
    // The cut may fall between the two halves of a surrogate pair. The lone first half is dropped,
    // as it could not be encoded, and the result is then one unit short.
    if (line.at(line.size() - 1).isHighSurrogate())
        line.chop(1);
    return line.toUtf8();
}

// The longest stall while `line` arrives and the log settles, and while the
// same text is pasted into the message field and sent.
int run_long_line(const char* name, const QByteArray& line, bool paste)
{
    TestCertificates certificates;
    if (!make_trusted_certificates(certificates, "long lines"))
        return 1;
    // The short line behind the long one is the mark to wait for: lines come in order, so once it
    // shows, the long one has been handled.
    ServerThread server(certificates.server, line + "\nafter\n");
    ChatClient window;
    window.show();
    run_events_for(200);
    auto* view = window.findChild<QTextEdit*>();
    QTextDocument* log = view->document();
    StallMeter stall;
    stall.start();
    connect_window(window, server.port);
    const bool complete = run_events_until([&] { return log->lastBlock().text() == QLatin1String("[Server] after"); }, 120000);
    run_events_until([view] { return log_settled(view); }, 120000);
    run_events_for(100);
    const qint64 received = stall.stop();
    // Changed and printed only when the paste is asked for.
    qint64 pasted = -1;
    if (paste) {
        QLineEdit* message = field_named(window, QStringLiteral("Message"));
        message->setFocus();
        QGuiApplication::clipboard()->setText(QString::fromUtf8(line));
        stall.start();
        QKeyEvent press(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier);
        QCoreApplication::sendEvent(message, &press);
        // Gives the field time to take in and paint the text before Return sends it. The meter
        // runs through both steps, so the result is the worse of the two.
        run_events_for(50);
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QCoreApplication::sendEvent(message, &enter);
        run_events_until([view] { return log_settled(view); }, 120000);
        run_events_for(100);
        pasted = stall.stop();
    }
    std::printf("long lines: %s: %d characters, received %lld ms", name, int(QString::fromUtf8(line).size()), received);
    if (paste)
        std::printf(", pasted and sent %lld ms", pasted);
    std::printf("\n");
    std::fflush(stdout);
    // Tells only whether the received line got through; the paste affects the printed time alone.
    return complete ? 0 : 1;
}

// Lines of a megabyte with no break opportunity, then short lines, each
// waited for, with the view following the end and then scrolled to the top.
int run_unbroken_lines()
{
    TestCertificates certificates;
    if (!make_trusted_certificates(certificates, "long lines"))
        return 1;
    QByteArray stream;
    // Thirty lines of a million equal letters each, a different letter from one line to the next
    // up to 'Z', then from 'A' again.
    for (int i = 0; i < 30; ++i)
        stream += QByteArray(1000000, char('A' + i % 26)) + '\n';
    // The first pause follows the long lines and the others follow one short line each, so every
    // release lets exactly one line through.
    QList<qint64> pauses{stream.size()};
    for (int i = 1; i <= 40; ++i) {
        stream += "short line " + QByteArray::number(i) + '\n';
        pauses << stream.size();
    }
    ServerThread server(certificates.server, stream, pauses);
    ChatClient window;
    window.show();
    run_events_for(200);
    auto* view = window.findChild<QTextEdit*>();
    QTextDocument* log = view->document();
    StallMeter stall;
    stall.start();
    connect_window(window, server.port);
    bool complete = run_events_until([&] { return log->blockCount() >= 32 + 30; }, 120000);
    run_events_until([view] { return log_settled(view); }, 120000);
    run_events_for(100);
    const qint64 arrival = stall.stop();
    qint64 following = 0;
    qint64 at_top = 0;
    for (int i = 1; i <= 40 && complete; ++i) {
        if (i == 21)
            view->verticalScrollBar()->setValue(0);
        stall.start();
        server.release();
        const QString entry = QStringLiteral("[Server] short line ") + QString::number(i);
        complete = run_events_until([&] { return log->lastBlock().text() == entry; }, 60000);
        // Lets the stall that the entry caused end, so that the meter has counted it.
        run_events_for(20);
        (i <= 20 ? following : at_top) = qMax(i <= 20 ? following : at_top, stall.stop());
    }
    std::printf("long lines: 30 lines of 1 MB without a break: arrival %lld ms; a short line after them: "
                "following %lld ms, scrolled to the top %lld ms\n", arrival, following, at_top);
    std::fflush(stdout);
    return complete ? 0 : 1;
}

int run_long_lines()
{
    int failed = 0;
    // Each run returns 0 or 1. Combining them with |= runs all three even when an early one fails.
    failed |= run_long_line("emoji", repeated_to("\xF0\x9F\x99\x82 \xF0\x9F\x91\x8D ", 96000), true);
    failed |= run_long_line("mixed scripts",
                            repeated_to("Latin text \xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E "
                                        "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87 e\xCC\x81 ",
                                        96000),
                            false);
    failed |= run_unbroken_lines();
    if (failed)
        std::fprintf(stderr, "long lines: FAILED: a line never showed\n");
    return failed;
}

// What laying out a character costs by script, in a wrapped log and in a
// message field that retypes it: the figures behind the layout cost's
// weights, printed against Latin text.
int run_costs()
{
    struct Script {
        const char* name;
        QString unit;
    };
    // Latin has to stay first: its figures are what the others are divided by.
    const QList<Script> scripts{
        {"latin", QStringLiteral("hello world, ")},
        {"arabic", QString::fromUtf8("\u0645\u0631\u062d\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645 ")},
        {"devanagari", QString::fromUtf8("\u0928\u092e\u0938\u094d\u0924\u0947 \u0926\u0941\u0928\u093f\u092f\u093e ")},
        {"cjk", QString::fromUtf8("\u65e5\u672c\u8a9e\u306e\u6587\u7ae0\u3067\u3059\u3002")},
        {"hangul", QString::fromUtf8("\uc548\ub155\ud558\uc138\uc694 \uc138\uacc4 ")},
        {"emoji", QString::fromUtf8("\U0001F642 ")},
    };
    // A plain QTextEdit stands in for the log here, set to wrap at a fixed width equal to its
    // viewport, so only Qt's own layout is measured.
    QTextEdit log;
    log.resize(800, 600);
    log.setLineWrapMode(QTextEdit::FixedPixelWidth);
    log.setLineWrapColumnOrWidth(log.viewport()->width());
    log.show();
    QLineEdit field;
    // The default limit of a QLineEdit is 32,767 characters, which would cut the 60,000 used
    // below.
    field.setMaxLength(std::numeric_limits<int>::max());
    field.resize(600, 30);
    field.show();
    run_events_for(100);
    // Zero means not measured yet; the first script of the second round fills both in.
    double latin_log = 0;
    double latin_field = 0;
    // The first round only loads the fonts.
    for (int round = 0; round < 2; ++round) {
        for (const Script& script : scripts) {
            QString entry;
            while (entry.size() < 60)
                entry += script.unit;
            const int entries = 2000;
            QTextCursor cursor(log.document());
            cursor.movePosition(QTextCursor::End);
            // One edit block makes the 2,000 insertions a single change for the layout.
            cursor.beginEditBlock();
            for (int i = 0; i < entries; ++i) {
                cursor.insertBlock();
                cursor.insertText(entry);
                // Entries go in hidden, so that their lines are not laid out before the clock
                // starts.
                cursor.block().setVisible(false);
            }
            cursor.endEditBlock();
            QElapsedTimer clock;
            clock.start();
            for (QTextBlock block = log.document()->begin(); block.isValid(); block = block.next())
                block.setVisible(true);
            // Changing a block's visibility does not make the layout look at it again, so the
            // whole document is marked as changed.
            log.document()->markContentsDirty(0, log.document()->characterCount());
            // The size itself is not used: asking for it makes the layout finish before the clock
            // is read.
            log.document()->documentLayout()->documentSize();
            // Microseconds for each UTF-16 unit. For Latin an entry is 65 units, five times the 13
            // of its sample, so the time is shared among 130,000.
            const double log_us = clock.nsecsElapsed() / 1e3 / (double(entries) * entry.size());
            // Empties the log, so that the next script is not measured with this one's entries.
            log.clear();

            QString text;
            // The text with emoji is much shorter, 3,000 units against 60,000. The time is divided
            // by the length below, so the figures can still be compared.
            while (text.size() < (script.unit.contains(QChar(0xD83D)) ? 3000 : 60000))
                text += script.unit;
            field.setText(text);
            field.setFocus();
            run_events_for(20);
            QList<qint64> keys;
            for (int key = 0; key < 9; ++key) {
                clock.restart();
                QKeyEvent press(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, QStringLiteral("x"));
                QCoreApplication::sendEvent(&field, &press);
                field.repaint();
                keys << clock.nsecsElapsed();
            }
            std::sort(keys.begin(), keys.end());
            // The median of nine keys, index 4 once sorted, spread over the text's length. One
            // slow key therefore does not change the result.
            const double field_us = keys.at(keys.size() / 2) / 1e3 / text.size();
            if (round == 0)
                continue;
            if (latin_log == 0) {
                latin_log = log_us;
                latin_field = field_us;
            }
            // An emoji is two UTF-16 units and its space one: per emoji, three units.
            const double per = script.unit.contains(QChar(0xD83D)) ? 3 : 1;
            std::printf("costs: %-10s log %.3f us, %.0fx latin; message field %.3f us a key, %.0fx latin, per %s\n",
                        script.name, log_us * per, log_us * per / latin_log, field_us * per, field_us * per / latin_field,
                        per == 3 ? "emoji (with its space)" : "character");
        }
    }
    std::fflush(stdout);
    return 0;
}

// Key presses during a flood, on a real X server: a thread sends a key
// through the X server (xdotool) every 100 ms and notes when; the window
// notes when each reaches the message field. What is measured includes
// starting xdotool.
int run_keys(int lines)
{
    // xdotool can reach the window only through a real X server. The exit code is 2, as for wrong
    // arguments, to tell a run that could not start from one that failed.
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        std::fprintf(stderr, "keys: needs an X server (QT_QPA_PLATFORM=xcb)\n");
        return 2;
    }
    TestCertificates certificates;
    if (!make_trusted_certificates(certificates, "keys"))
        return 1;
    const QByteArray stream = make_stream(lines);
    ServerThread server(certificates.server, stream);
    ChatClient window;
    window.show();
    // X delivers the typed keys to the window that has the focus, so this one asks for it.
    window.activateWindow();
    run_events_for(300);
    QLineEdit* message = field_named(window, QStringLiteral("Message"));
    QTextDocument* log = window.findChild<QTextEdit*>()->document();
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> arrived;
    EventWatch watch(QEvent::KeyPress, [&] { arrived.push_back(Clock::now()); });
    message->installEventFilter(&watch);
    connect_window(window, server.port);
    // The connected window puts the focus in the message field.
    run_events_until([&] { return log->blockCount() > 100; }, 60000);
    const int keys = 30;
    // Given its full size up front, so the other thread only fills in elements and never moves
    // them. They are read after the join.
    std::vector<Clock::time_point> sent(keys);
    std::thread typist([&] {
        for (int key = 0; key < keys; ++key) {
            // Noted before xdotool is started, so starting it is part of the latency.
            sent[key] = Clock::now();
            // If the tool fails the typing stops, the expected number of keys never arrives, and
            // the run reports a failure when the wait is over.
            if (std::system("xdotool key x") != 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    const QString last_entry = server_entry_for(lines);
    const bool flooding = run_events_until([&] { return int(arrived.size()) >= keys; }, 120000);
    // Looked at as soon as the last key is in, before the join and the extra events, which could
    // let the flood end in the meantime.
    const bool still_flooding = log->lastBlock().text() != last_entry;
    // Comes before any return, since destroying a thread that has not been joined ends the
    // program. It also makes the times in `sent` safe to read from here.
    typist.join();
    run_events_for(100);
    if (!flooding || int(arrived.size()) < keys) {
        std::fprintf(stderr, "keys: FAILED: %d of %d keys arrived\n", int(arrived.size()), keys);
        return 1;
    }
    QList<double> latencies;
    // Keys arrive in the order they were sent, so equal positions belong together. Both times come
    // from the same steady clock, which makes the difference meaningful across threads.
    for (int key = 0; key < keys; ++key)
        latencies << std::chrono::duration<double, std::milli>(arrived[key] - sent[key]).count();
    std::sort(latencies.begin(), latencies.end());
    std::printf("keys: during a flood of %d lines, %d key presses through the X server reach the field in "
                "median %.1f ms, max %.1f ms%s\n",
                lines, keys, latencies.at(keys / 2), latencies.last(),
                still_flooding ? "" : " (the flood ended before the last key: give more --lines)");
    std::fflush(stdout);
    return 0;
}


// Where a key leaves the log during a flood, and how long it took.
struct KeyRun {
    // The longest handling of a press, in microseconds, and below it the longest pass of the event
    // loop just after a key, in milliseconds. `wrong` counts the presses that left the view in
    // another place than the key asks for.
    qint64 most_us = 0;
    qint64 most_pass_after_ms = 0;
    int wrong = 0;
    int presses = 0;
};

// The entry at the top of the view and how far above the view it starts;
// the cursor follows the entry through the log's own edits.
struct ViewTop {
    QTextCursor entry;
    // Zero or negative for an entry that starts above the view's edge: one at 1,000 in the
    // document, with the bar at 1,005, gives -5.
    qreal offset = 0;
};

ViewTop view_top(const QTextEdit* log)
{
    const QTextBlock entry = log->cursorForPosition(QPoint(0, 0)).block();
    return {QTextCursor(entry), log->document()->documentLayout()->blockBoundingRect(entry).top()
                                    - log->verticalScrollBar()->value()};
}

// What the screen last showed: the view's top as each paint of the log
// found it. The log may move the view on between paints, and during a
// flood paints it at most once a frame, so the first is waited for.
struct PaintedView : QObject {
    explicit PaintedView(QTextEdit* log) : log(log)
    {
        log->viewport()->installEventFilter(this);
        log->viewport()->repaint();
        run_events_until([this] { return !shown.entry.isNull(); }, 1000);
    }
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            shown = view_top(log);
        return false;
    }
    QTextEdit* log;
    ViewTop shown;
};

bool log_at_end(const QTextEdit* log)
{
    const QScrollBar* bar = log->verticalScrollBar();
    const QTextBlock last = log->document()->lastBlock();
    // Block positions count from the top of the document; subtracting the bar's value turns them
    // into positions in the view.
    const QRectF rect = log->document()->documentLayout()->blockBoundingRect(last).translated(0, -bar->value());
    // The bar alone is not enough: the last entry must also be shown and end within the view, with
    // one pixel allowed for rounding.
    return bar->value() == bar->maximum() && last.isVisible() && rect.bottom() <= log->viewport()->height() + 1;
}

// Presses a key on the log, as the window system would deliver it, and
// checks where the view went: a page from what the screen showed, or the end.
void press_log_key(QTextEdit* log, const PaintedView& painted, Qt::Key key, Qt::KeyboardModifiers modifiers,
                   KeyRun& run)
{
    const ViewTop before = painted.shown;
    QKeyEvent press(QEvent::KeyPress, key, modifiers);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers);
    QElapsedTimer clock;
    clock.start();
    QCoreApplication::sendEvent(log, &press);
    run.most_us = qMax(run.most_us, clock.nsecsElapsed() / 1000);
    QCoreApplication::sendEvent(log, &release);
    const QScrollBar* bar = log->verticalScrollBar();
    bool right = true;
    if (key == Qt::Key_End) {
        right = log_at_end(log);
    } else {
        // The entry that was at the top is now a page further down or up.
        const qreal moved = log->document()->documentLayout()->blockBoundingRect(before.entry.block()).top()
            - bar->value() - before.offset;
        const qreal expected = key == Qt::Key_PageUp ? bar->pageStep() : -bar->pageStep();
        right = qAbs(moved - expected) <= 1 || (key == Qt::Key_PageDown && log_at_end(log))
            || (key == Qt::Key_PageUp && bar->value() == 0);
    }
    run.wrong += right ? 0 : 1;
    ++run.presses;
    StallMeter after;
    after.start();
    run_events_for(30);
    run.most_pass_after_ms = qMax(run.most_pass_after_ms, after.stop());
}

// A reader's keys during a flood: PageUp, PageDown and Ctrl+End, each
// handled at once, with the view where the key says.
int run_log_keys(int lines)
{
    TestCertificates certificates;
    if (!make_trusted_certificates(certificates, "log keys"))
        return 1;
    ChatClient window;
    window.show();
    const QString last_entry = server_entry_for(lines);
    ServerThread server(certificates.server, make_stream(lines));
    auto* log = window.findChild<QTextEdit*>();
    connect_window(window, server.port);
    if (!run_events_until([log] { return log->document()->blockCount() > 10000; }, 60000)) {
        std::fprintf(stderr, "log keys: FAILED: the flood never came\n");
        return 1;
    }
    KeyRun page_up;
    KeyRun page_down;
    KeyRun to_end;
    const PaintedView painted(log);
    bool flood_on = true;
    while (flood_on && page_up.presses < 20) {
        press_log_key(log, painted, Qt::Key_PageUp, Qt::NoModifier, page_up);
        press_log_key(log, painted, Qt::Key_PageUp, Qt::NoModifier, page_up);
        press_log_key(log, painted, Qt::Key_PageDown, Qt::NoModifier, page_down);
        press_log_key(log, painted, Qt::Key_End, Qt::ControlModifier, to_end);
        flood_on = log->document()->lastBlock().text() != last_entry;
    }
    const auto line = [](const char* name, const KeyRun& run) {
        return QStringLiteral("%1 %2 ms (%3 of %4 where it says)")
            .arg(QLatin1String(name))
            .arg(run.most_us / 1000.0, 0, 'f', 1)
            .arg(run.presses - run.wrong)
            .arg(run.presses);
    };
    std::printf("log keys: during a flood of %d lines, the longest key: %s, %s, %s; longest pass after a key %lld ms%s\n",
                lines, qPrintable(line("PageUp", page_up)), qPrintable(line("PageDown", page_down)),
                qPrintable(line("Ctrl+End", to_end)),
                qMax(page_up.most_pass_after_ms, qMax(page_down.most_pass_after_ms, to_end.most_pass_after_ms)),
                flood_on ? "" : " (the flood ended first)");
    std::fflush(stdout);
    return page_up.wrong + page_down.wrong + to_end.wrong == 0 ? 0 : 1;
}

// The entry's number in the flood, or -1.
int flood_number(const QTextBlock& entry)
{
    const QString text = entry.text();
    const int at = text.indexOf(QLatin1String("flood line "));
    return at < 0 ? -1 : text.mid(at + 11, 8).toInt();
}

// Whether the X server's framebuffer shows the log's viewport as the log
// draws it now: what the screen showed is what the log noted it painted.
bool framebuffer_shows(QWidget* window, QTextEdit* log)
{
    log->viewport()->repaint();
    QCoreApplication::processEvents();
    const QPoint at = log->viewport()->mapTo(window, QPoint(0, 0));
    const QImage shown = QGuiApplication::primaryScreen()
                             ->grabWindow(window->winId(), at.x(), at.y(), log->viewport()->width(),
                                          log->viewport()->height())
                             .toImage()
                             .convertToFormat(QImage::Format_RGB32);
    const QImage drawn = log->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    return !shown.isNull() && shown.size() == drawn.size() && shown == drawn;
}

// The reader's bar across new widths on X, once a flood is over: the window
// is narrowed through the X server (xdotool), so that each flood line wraps
// to two, and widened back. The bar is read every few milliseconds until
// every entry is laid out again. Every flood entry is then as tall as every
// other, so the bar's truth at each reading is known from where it settled:
// its range is the entries the log held at that reading, and its value the
// top of the entry the view showed at its top (a trim at the new bound
// removes entries meanwhile). The view's top entry should stay the same.
void check_new_widths_on_x11(QWidget* window, QTextEdit* log)
{
    if (!run_events_until([log] { return all_entries_shown(log->document()); }, 30000)) {
        std::printf("reader on X, new widths: the log was never all laid out\n");
        return;
    }
    const QSize wide = window->size();
    for (const int width : {qMax(window->minimumSizeHint().width(), 360), wide.width()}) {
        const QString top_before = log->cursorForPosition(QPoint(0, 0)).block().text();
        struct Reading {
            qint64 ms;
            int range;
            int value;
            int entries;
            int top_entry;
        };
        std::vector<Reading> readings;
        QElapsedTimer clock;
        clock.start();
        // From the first pass at the new width on.
        const auto read_bar = [&] {
            const QScrollBar* bar = reader_scroll_bar(log);
            if (bar && window->width() == width)
                readings.push_back({clock.elapsed(), bar->maximum() + bar->pageStep(), bar->value(),
                                    log->document()->blockCount(),
                                    log->cursorForPosition(QPoint(0, 0)).block().blockNumber()});
        };
        std::system(qPrintable(QStringLiteral("xdotool windowsize %1 %2 %3")
                                   .arg(window->winId()).arg(width).arg(wide.height())));
        run_events_until([&] {
            read_bar();
            return window->width() == width && clock.elapsed() > 200 && all_entries_shown(log->document());
        }, 30000);
        run_events_for(300);
        read_bar();
        if (readings.empty()) {
            std::printf("reader on X, new widths: the window never took %d px\n", width);
            return;
        }
        const Reading settled = readings.back();
        const double entry_height = double(settled.range) / settled.entries;
        double worst_range = 0;
        double worst_value = 0;
        qint64 range_off_ms = 0;
        for (const Reading& at : readings) {
            const double whole = at.entries * entry_height;
            const double off = qAbs(at.range - whole) / whole;
            worst_range = qMax(worst_range, off);
            worst_value = qMax(worst_value, qAbs(at.value - at.top_entry * entry_height) / whole);
            if (off > 0.05)
                range_off_ms = at.ms;
        }
        const bool same_top = log->cursorForPosition(QPoint(0, 0)).block().text() == top_before;
        std::printf("reader on X, a new width of %d px: %zu readings of the bar over %lld ms until all was laid out; "
                    "its range at most %.1f %% from the whole log (more than 5 %% off until %lld ms), its value at "
                    "most %.3f of the range from the view's top entry; the view's top entry %s\n",
                    width, readings.size(), static_cast<long long>(settled.ms), 100 * worst_range,
                    static_cast<long long>(range_off_ms), worst_value, same_top ? "the same" : "another");
    }
    std::fflush(stdout);
}

// The reader's keys, the wheel and a drag of the thumb during a flood, on a
// real X server: each is sent through it (xdotool) and checked against what
// the screen last showed (the log's last paint, whose pixels are checked
// against the X framebuffer), as a reader sees it.
int run_reader_x11(int lines)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        std::fprintf(stderr, "reader: needs an X server (QT_QPA_PLATFORM=xcb)\n");
        return 2;
    }
    TestCertificates certificates;
    if (!make_trusted_certificates(certificates, "reader"))
        return 1;
    ServerThread server(certificates.server, make_stream(lines));
    ChatClient window;
    window.show();
    window.activateWindow();
    run_events_for(300);
    auto* log = window.findChild<QTextEdit*>();
    const QString last_entry = server_entry_for(lines);
    connect_window(window, server.port);
    if (!run_events_until([log] { return log->document()->blockCount() > 10000; }, 60000)) {
        std::fprintf(stderr, "reader: FAILED: the flood never came\n");
        return 1;
    }
    log->setFocus();
    run_events_for(100);
    const PaintedView painted(log);
    const qreal line = log->document()->documentLayout()->blockBoundingRect(log->document()->lastBlock()).height();

    // Where the screen's top was before a move, and whether the move took
    // the view exactly `pixels` up from there.
    ViewTop before;
    bool noted = false;
    EventWatch note_key(QEvent::KeyPress, [&] { before = painted.shown; noted = true; });
    EventWatch note_wheel(QEvent::Wheel, [&] { before = painted.shown; noted = true; });
    log->installEventFilter(&note_key);
    log->viewport()->installEventFilter(&note_wheel);
    // How far the entry at the screen's top moved down the view.
    const auto moved_up = [&]() {
        return log->document()->documentLayout()->blockBoundingRect(before.entry.block()).top()
            - log->verticalScrollBar()->value() - before.offset;
    };
    const auto xdotool = [](const QString& arguments) {
        return std::system(qPrintable(QStringLiteral("xdotool ") + arguments)) == 0;
    };
    const auto wait_noted = [&] {
        const bool arrived = run_events_until([&] { return noted; }, 5000);
        run_events_for(30);
        noted = false;
        return arrived;
    };
    int framebuffer_checks = 0;
    int framebuffer_as_painted = 0;
    int bar_checks = 0;
    int bar_whole = 0;
    const auto check_screen = [&] {
        ++framebuffer_checks;
        framebuffer_as_painted += framebuffer_shows(&window, log) ? 1 : 0;
        const QScrollBar* bar = reader_scroll_bar(log);
        const qreal whole = log->document()->blockCount() * line;
        ++bar_checks;
        bar_whole += bar && qAbs(bar->maximum() + bar->pageStep() - whole) <= 0.05 * whole ? 1 : 0;
    };

    int page_ups = 0;
    int wheels = 0;
    const int presses = 10;
    const int page = log->viewport()->height();
    const int notch = QApplication::wheelScrollLines() * log->verticalScrollBar()->singleStep();
    const QPoint middle_of_log = log->viewport()->mapToGlobal(log->viewport()->rect().center());
    for (int press = 0; press < presses && log->document()->lastBlock().text() != last_entry; ++press) {
        if (!xdotool(QStringLiteral("key Prior")) || !wait_noted())
            break;
        page_ups += qAbs(moved_up() - page) <= 1 ? 1 : 0;
        check_screen();
        xdotool(QStringLiteral("key ctrl+End"));
        wait_noted();
        run_events_for(150);
        xdotool(QStringLiteral("mousemove %1 %2 click 4").arg(middle_of_log.x()).arg(middle_of_log.y()));
        if (!wait_noted())
            break;
        wheels += qAbs(moved_up() - notch) <= 1 ? 1 : 0;
        check_screen();
        xdotool(QStringLiteral("key ctrl+End"));
        wait_noted();
        run_events_for(150);
    }

    // A drag of the thumb to the middle of the bar, held still, then let go.
    QScrollBar* bar = reader_scroll_bar(log);
    const QPoint grip = bar->mapToGlobal(thumb_of(bar).center());
    const QPoint middle = bar->mapToGlobal(QPoint(thumb_of(bar).center().x(), bar->height() / 2));
    xdotool(QStringLiteral("mousemove %1 %2 mousedown 1").arg(grip.x()).arg(grip.y()));
    run_events_for(50);
    for (int step = 1; step <= 10; ++step) {
        xdotool(QStringLiteral("mousemove %1 %2").arg(grip.x()).arg(grip.y() + (middle.y() - grip.y()) * step / 10));
        run_events_for(20);
    }
    int slid = 0;
    const int held_at = thumb_of(bar).center().y();
    const QPoint held_pointer = bar->mapFromGlobal(middle);
    QElapsedTimer held;
    held.start();
    while (held.elapsed() < 500) {
        run_events_for(10);
        slid = qMax(slid, qAbs(thumb_of(bar).center().y() - held_at));
    }
    // Where the view is among what the log holds as the thumb is let go: at
    // full speed, the flood brings the log's worth anew every tenth of a
    // second.
    int shown = -1;
    double share = -1;
    EventWatch let_go(QEvent::MouseButtonRelease, [&] {
        const QTextBlock top = log->cursorForPosition(QPoint(0, 0)).block();
        shown = flood_number(top);
        share = double(top.blockNumber()) / log->document()->blockCount();
    });
    bar->installEventFilter(&let_go);
    xdotool(QStringLiteral("mouseup 1"));
    run_events_until([&] { return shown >= 0; }, 5000);
    run_events_for(100);
    check_screen();
    run_events_for(1000);
    const bool stayed = flood_number(log->cursorForPosition(QPoint(0, 0)).block()) == shown;
    const bool flooding = log->document()->lastBlock().text() != last_entry;

    std::printf("reader on X: during a flood of %d lines, PageUp %d of %d and the wheel %d of %d from what the "
                "screen showed; the framebuffer as painted %d of %d; the bar standing for the whole log %d of %d; "
                "a thumb let go at the middle (%d px from the pointer held still, slid %d px) showed the log's "
                "entry at %.2f of it, and %s%s\n",
                lines, page_ups, presses, wheels, presses, framebuffer_as_painted, framebuffer_checks, bar_whole,
                bar_checks, qAbs(held_at - held_pointer.y()), slid, share, stayed ? "stayed" : "moved on",
                flooding ? "" : " (the flood ended before the drag: give more --lines)");
    std::fflush(stdout);
    run_events_until([&] { return log->document()->lastBlock().text() == last_entry; }, 60000);
    check_new_widths_on_x11(&window, log);
    return 0;
}

// A burst of chat lines with a hundred different colour emoji, five a line,
// numbered so that each burst's last line is known.
QByteArray emoji_burst(int burst)
{
    QByteArray lines;
    int emoji = 0;
    for (int line = 1; line <= 20; ++line) {
        QString text = QStringLiteral("burst %1 line %2: look").arg(burst).arg(line);
        for (int i = 0; i < 5; ++i, ++emoji) {
            const char32_t code_point = emoji < 80 ? 0x1F600 + emoji : 0x1F680 + emoji - 80;
            text += QLatin1Char(' ') + QString::fromUcs4(&code_point, 1);
        }
        lines += text.toUtf8() + '\n';
    }
    return lines;
}

// From the burst's release until its last entry is shown and painted.
double measure_burst(QTextEdit* log, ServerThread& server, int burst)
{
    const QString last = QString::fromUtf8(emoji_burst(burst).split('\n').at(19));
    const QString last_entry = QStringLiteral("[Server] ") + last;
    bool painted = false;
    EventWatch watch(QEvent::Paint, [&] {
        const QTextBlock block = log->document()->lastBlock();
        painted = painted || (block.text() == last_entry && block.isVisible());
    });
    log->viewport()->installEventFilter(&watch);
    QElapsedTimer clock;
    clock.start();
    server.release();
    run_events_until([&] { return painted; }, 10000);
    const double ms = clock.nsecsElapsed() / 1e6;
    log->viewport()->removeEventFilter(&watch);
    return painted ? ms : -1;
}

// Start-up, and the first colour emoji the log shows once the window has
// been up a moment: the colour font is loaded by then. Then the first burst
// of many different emoji, and the same burst again: each emoji is drawn
// for the first time in the first.
int run_first_emoji()
{
    const double first_frame_ms = measure_first_frame();
    TestCertificates certificates;
    if (!make_trusted_certificates(certificates, "first emoji"))
        return 1;
    ChatClient window;
    window.show();
    run_events_for(500);
    // Lines enough for the scroll bar to come before the bursts do.
    QByteArray line;
    for (int i = 1; i <= 40; ++i)
        line += "plain line " + QByteArray::number(i) + '\n';
    line += QString::fromUtf8("thumbs up \U0001F44D and a smile \U0001F642\n").toUtf8();
    const QByteArray first_burst = emoji_burst(1);
    ServerThread server(certificates.server, line + first_burst + emoji_burst(2),
                        {line.size(), line.size() + first_burst.size()});
    auto* log = window.findChild<QTextEdit*>();
    const QString entry = QStringLiteral("[Server] ") + QString::fromUtf8(line.split('\n').at(40));
    StallMeter stall;
    stall.start();
    connect_window(window, server.port);
    const bool shown = run_events_until(
        [&] { return log->document()->lastBlock().text() == entry && log->document()->lastBlock().isVisible(); }, 10000);
    log->viewport()->repaint();
    const qint64 longest = stall.stop();
    run_events_for(200);
    const double first = measure_burst(log, server, 1);
    run_events_for(200);
    const double later = measure_burst(log, server, 2);
    std::printf("first emoji: start to first frame %.0f ms; connecting and the first colour emoji entry: longest pass %lld ms\n",
                first_frame_ms, longest);
    std::printf("first emoji: 20 lines of 100 different emoji: first burst %.1f ms, the same burst again %.1f ms\n",
                first, later);
    std::fflush(stdout);
    return shown && first >= 0 && later >= 0 ? 0 : 1;
}

} // namespace

int main(int argc, char* argv[])
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    // --only client measures the client alone, for a profiler; --only biglog
    // the long session alone.
    const QByteArray only = option_value(argc, argv, "--only", "flood");
    const int lines = std::atoi(option_value(argc, argv, "--lines", only == "biglog" ? "2000000" : "1000000"));
    const QList<QByteArray> runs{"flood", "client", "biglog", "typing", "emptylines", "wrapping", "emoji", "longlines", "costs", "keys", "logkeys", "firstemoji", "readerx11"};
    if (lines <= 0 || !runs.contains(only)) {
        std::fprintf(stderr, "usage: %s [--lines N] [--only flood|client|biglog|typing|emptylines|wrapping|emoji|longlines|costs|keys|logkeys|firstemoji|readerx11]\n", argv[0]);
        return 2;
    }
    if (only == "biglog")
        return run_biglog(lines);
    if (only == "typing")
        return run_typing(50);
    if (only == "emptylines")
        return run_empty_lines();
    if (only == "wrapping")
        return run_wrapping();
    if (only == "emoji")
        return run_emoji();
    if (only == "longlines")
        return run_long_lines();
    if (only == "costs")
        return run_costs();
    if (only == "keys")
        return run_keys(lines);
    if (only == "logkeys")
        return run_log_keys(lines);
    if (only == "firstemoji")
        return run_first_emoji();
    if (only == "readerx11")
        return run_reader_x11(lines);
    return run_flood(lines, only == "client");
}
