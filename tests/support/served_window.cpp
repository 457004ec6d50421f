/*
 * Ties certificates, server, window and driver into one fixture. prepare() must succeed before
 * open(), which builds the server from the certificates and then the window and its driver.
 * connect_window() and receive_end_mark() use what open() made, and close() takes it down while
 * leaving the certificates for the next test.
 */
#include "served_window.h"

#include "event_wait.h"

#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

const QString end_mark_entry = QStringLiteral("[Server] end mark");

// A failed test shows what the user saw: the newest entries, each cut short.
void ServedWindow::print_log() const
{
    const QStringList entries = driver->entries();
    const int shown = qMin(entries.size(), 40);
    // With 50 entries, shown is 40 and the loop starts at index 10.
    qInfo("The log's last %d of %d entries:", shown, int(entries.size()));
    for (const QString& entry : entries.mid(entries.size() - shown))
        qInfo("  %s", qPrintable(entry.size() > 200 ? entry.left(200) + QStringLiteral("...") : entry));
}

bool ServedWindow::prepare(QString* error)
{
    if (!certificates.make(error))
        return false;
    certificates.trust_ca();
    return true;
}

bool ServedWindow::open()
{
    server = std::make_unique<TlsTestServer>(certificates.server);
    if (!server->start())
        return false;
    window = show_chat_window();
    if (!window)
        return false;
    driver = std::make_unique<ChatWindowDriver>(window.get());
    return driver->found_all();
}

void ServedWindow::close()
{
    if (QTest::currentTestFailed() && driver && window)
        print_log();
    // The driver holds plain pointers to the window and its controls, so it goes before the
    // window.
    driver.reset();
    window.reset();
    server.reset();
}

bool ServedWindow::connect_window()
{
    // Both ends are awaited: the window's connected entry first, then the server's side of the
    // handshake.
    return driver->connect_to(QStringLiteral("localhost"), server->serverPort()) && server->wait_for_encrypted();
}

bool ServedWindow::receive_end_mark(TlsTestServer& from, int timeout_ms)
{
    // Counted before sending, so a mark left by an earlier call is not taken for this one: with 5
    // entries ending in a mark, the wait needs at least 6 and a mark as the last.
    const int before = driver->entry_count();
    from.send("end mark\n");
    return wait_until(
        [this, before] {
            return driver->entry_count() > before && driver->log->document()->lastBlock().text() == end_mark_entry;
        },
        timeout_ms);
}
