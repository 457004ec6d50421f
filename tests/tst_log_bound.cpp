#include "chat_log.h"
#include "event_wait.h"
#include "served_window.h"

#include <QAbstractTextDocumentLayout>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QTextBlock>
#include <QTextLayout>
#include <QTextCursor>
#include <QTextDocument>

#include <memory>

namespace {

// A line that says where it came in the stream.
QByteArray numbered_line(int number, const QByteArray& filler)
{
    return "entry " + QByteArray::number(number).rightJustified(8, '0') + ' ' + filler;
}

QString numbered_entry(int number, const QByteArray& filler)
{
    return server_entry(QString::fromLatin1(numbered_line(number, filler)));
}

// The number in a numbered entry, or -1.
int entry_number(const QString& entry)
{
    const QString prefix = server_entry(QStringLiteral("entry "));
    if (!entry.startsWith(prefix))
        return -1;
    bool ok = false;
    const int number = entry.mid(prefix.size(), 8).toInt(&ok);
    return ok ? number : -1;
}

const QByteArray words = "the quick brown fox jumps over the lazy dog";

} // namespace

// The log keeps its laid-out height under a bound by removing its oldest
// entries, so that it stays responsive however much arrives.
class TestLogBound : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void small_log_is_never_trimmed();
    void trimming_keeps_the_newest_entries_under_one_notice();
    void appends_past_the_bound_cost_what_they_cost_before();
    void narrowing_the_window_trims_and_it_keeps_answering();
    void view_follows_the_end_only_when_it_was_there_data();
    void view_follows_the_end_only_when_it_was_there();
    void a_flood_of_empty_lines_is_shown_in_order_a_slice_at_a_time();
    void entries_render_as_a_plain_view_renders_them_data();
    void entries_render_as_a_plain_view_renders_them();

private:
    bool receive(int first, int count, const QByteArray& filler = words);
    void use_log_font(int pixel_size);
    std::unique_ptr<QTextEdit> plain_view() const;
    qreal log_height() const;
    bool at_end() const;
    void check_kept_entries(int last_number);

    ServedWindow fixture;
};

void TestLogBound::initTestCase()
{
    QString error;
    QVERIFY2(fixture.prepare(&error), qPrintable(error));
}

void TestLogBound::init()
{
    QVERIFY(fixture.open());
}

void TestLogBound::cleanup()
{
    fixture.close();
}

// Sends numbered lines first .. first + count - 1 at once and waits until the
// last of them is the log's last entry, every entry is shown and the log is
// within its bound.
bool TestLogBound::receive(int first, int count, const QByteArray& filler)
{
    QByteArray stream;
    for (int number = first; number < first + count; ++number)
        stream += numbered_line(number, filler) + '\n';
    fixture.server->send(stream);
    const QString last = numbered_entry(first + count - 1, filler);
    return wait_until([&] { return fixture.driver->log->document()->lastBlock().text() == last; }, 60000)
        && fixture.driver->wait_until_all_shown()
        && wait_until([&] { return log_height() <= ChatLog::max_log_height; }, 10000);
}

// A large font makes a few thousand entries a tall log.
void TestLogBound::use_log_font(int pixel_size)
{
    QFont font = fixture.driver->log->font();
    font.setPixelSize(pixel_size);
    fixture.driver->log->setFont(font);
}

qreal TestLogBound::log_height() const
{
    return fixture.driver->log->document()->size().height();
}

bool TestLogBound::at_end() const
{
    const QScrollBar* bar = fixture.driver->log->verticalScrollBar();
    return bar->value() == bar->maximum();
}

// The notice first, once, then the newest entries, consecutive, in order.
void TestLogBound::check_kept_entries(int last_number)
{
    const QStringList entries = fixture.driver->entries();
    QVERIFY(entries.size() > 2);
    QCOMPARE(entries.first(), trimmed_notice_entry);
    QCOMPARE(entries.count(trimmed_notice_entry), 1);
    const int first_number = entry_number(entries.at(1));
    QVERIFY2(first_number > 0, qPrintable(entries.at(1)));
    for (int i = 1; i < entries.size(); ++i)
        QCOMPARE(entry_number(entries.at(i)), first_number + i - 1);
    QCOMPARE(entry_number(entries.last()), last_number);
    QVERIFY2(wait_until([this] { return log_height() <= ChatLog::max_log_height; }, 5000),
             qPrintable(QString::number(log_height())));
}

void TestLogBound::small_log_is_never_trimmed()
{
    QVERIFY(fixture.connect_window());
    QVERIFY(receive(1, 5000));
    const QStringList entries = fixture.driver->entries();
    QCOMPARE(entries.size(), 2 + 5000);
    QVERIFY(entries.at(0).startsWith(QStringLiteral("[System] Connecting to localhost:")));
    QCOMPARE(entries.at(1), connected_entry);
    for (int number = 1; number <= 5000; ++number)
        QCOMPARE(entries.at(1 + number), numbered_entry(number, words));
}

void TestLogBound::trimming_keeps_the_newest_entries_under_one_notice()
{
    use_log_font(200);
    QVERIFY(fixture.connect_window());
    int sent = 0;
    // Several trims, each after a batch that pushes the log over the bound.
    for (int round = 0; round < 5; ++round) {
        QVERIFY(receive(sent + 1, 300));
        sent += 300;
    }
    check_kept_entries(sent);
    // Removed whole: every kept entry is what arrived, and nothing was kept
    // that does not fit.
    const QStringList entries = fixture.driver->entries();
    for (int i = 1; i < entries.size(); ++i)
        QCOMPARE(entries.at(i), numbered_entry(entry_number(entries.at(i)), words));
    QVERIFY(entries.size() < sent);
}

// Without the bound, the view lays out the whole log on every change once it
// is over 21 million pixels tall: the later batches would take seconds each.
void TestLogBound::appends_past_the_bound_cost_what_they_cost_before()
{
    // It compares times, so CTest runs it alone, apart from the rest.
    if (qEnvironmentVariableIsSet("TELK_TIMED_CHECKS_RUN_ALONE"))
        QSKIP("run on its own, with nothing beside it, as tst_log_bound_pace");
    use_log_font(200);
    QVERIFY(fixture.connect_window());
    const int batch = 100;
    QElapsedTimer clock;
    clock.start();
    QVERIFY(receive(1, batch));
    const qint64 before_bound = clock.restart();
    QVERIFY(log_height() < ChatLog::max_log_height);
    QVERIFY(fixture.driver->entries().first() != trimmed_notice_entry);

    int sent = batch;
    qint64 slowest_after = 0;
    // Far past the height at which the view breaks down.
    while (sent < 100 * batch) {
        clock.restart();
        QVERIFY(receive(sent + 1, batch));
        slowest_after = qMax(slowest_after, clock.elapsed());
        sent += batch;
    }
    qInfo("a batch of %d entries: %lld ms before the bound, at most %lld ms after it", batch,
          before_bound, slowest_after);
    check_kept_entries(sent);
    QVERIFY2(slowest_after < 3 * before_bound + 200,
             qPrintable(QStringLiteral("%1 ms after, %2 ms before").arg(slowest_after).arg(before_bound)));
}

void TestLogBound::narrowing_the_window_trims_and_it_keeps_answering()
{
    use_log_font(200);
    fixture.window->resize(1800, 700);
    QVERIFY(fixture.connect_window());
    int sent = 0;
    while (log_height() < 0.9 * ChatLog::max_log_height) {
        QVERIFY(receive(sent + 1, 20));
        sent += 20;
    }
    QVERIFY(fixture.driver->entries().first() != trimmed_notice_entry);

    fixture.window->resize(fixture.window->minimumSizeHint().width(), 700);
    QVERIFY(wait_until([&] { return fixture.driver->entries().first() == trimmed_notice_entry; }, 20000));
    QVERIFY(wait_until([&] { return fixture.driver->log->lineWrapColumnOrWidth() == fixture.driver->log->viewport()->width(); }, 5000));
    check_kept_entries(sent);
    // Still answering: a line typed now goes out at once.
    fixture.driver->type_message(QStringLiteral("still here"));
    fixture.driver->press_return();
    QVERIFY(fixture.server->wait_for_received("still here\n"));
    QCOMPARE(fixture.driver->entries().last(), QStringLiteral("[You] still here"));
}

void TestLogBound::view_follows_the_end_only_when_it_was_there_data()
{
    QTest::addColumn<bool>("scrolled_up");
    QTest::addColumn<bool>("trimmed");
    QTest::addColumn<int>("more");
    QTest::addColumn<bool>("removed_after_view");
    QTest::newRow("at the end, short log") << false << false << 10 << false;
    QTest::newRow("at the end, with trims") << false << true << 50 << false;
    QTest::newRow("scrolled up, short log") << true << false << 10 << false;
    QTest::newRow("scrolled up, with trims") << true << true << 20 << false;
    // More than the log keeps: the view's entries stay, and entries after
    // them go.
    QTest::newRow("scrolled up, more than the log keeps") << true << true << 300 << true;
}

void TestLogBound::view_follows_the_end_only_when_it_was_there()
{
    QFETCH(bool, scrolled_up);
    QFETCH(bool, trimmed);
    QFETCH(int, more);
    QFETCH(bool, removed_after_view);
    use_log_font(200);
    QVERIFY(fixture.connect_window());
    int sent = 0;
    const int wanted_height = trimmed ? ChatLog::max_log_height - 50000 : 50000;
    while (log_height() < wanted_height) {
        QVERIFY(receive(sent + 1, 10));
        sent += 10;
    }
    QVERIFY(at_end());

    QScrollBar* bar = fixture.driver->log->verticalScrollBar();
    QWidget* viewport = fixture.driver->log->viewport();
    if (scrolled_up) {
        // As the scroll bar's track does when clicked above the handle.
        for (int page = 0; page < 3; ++page)
            bar->triggerAction(QAbstractSlider::SliderPageStepSub);
        QVERIFY(!at_end());
    }
    const QTextCursor top_before = fixture.driver->log->cursorForPosition(QPoint(0, 0));
    const QString top_entry = top_before.block().text();
    const int top_y = fixture.driver->log->cursorRect(top_before).top();
    const QString bottom_entry = fixture.driver->log->cursorForPosition(QPoint(0, viewport->height() - 1)).block().text();
    // The first drawing of a glyph can differ from later ones by a fraction
    // of a pixel: what is compared is a later one.
    viewport->grab();
    const QImage seen = viewport->grab().toImage();

    QVERIFY(receive(sent + 1, more));
    sent += more;
    QCOMPARE(fixture.driver->entries().first() == trimmed_notice_entry, trimmed);
    QVERIFY(fixture.driver->wait_until_all_shown());

    QVERIFY(fixture.driver->entries().contains(top_entry));
    QCOMPARE(fixture.driver->entries().contains(
                 QStringLiteral("[System] Entries were removed here to keep the log responsive")),
             removed_after_view);
    if (scrolled_up) {
        const QTextCursor top_after = fixture.driver->log->cursorForPosition(QPoint(0, 0));
        QCOMPARE(top_after.block().text(), top_entry);
        QCOMPARE(fixture.driver->log->cursorRect(top_after).top(), top_y);
        const QTextCursor bottom_after = fixture.driver->log->cursorForPosition(QPoint(0, viewport->height() - 1));
        QCOMPARE(bottom_after.block().text(), bottom_entry);
        // Where a trim left only a few screens of entries around the view, its
        // glyphs are drawn afresh and their edges can differ by a shade.
        if (!removed_after_view) {
            viewport->grab();
            QCOMPARE(viewport->grab().toImage(), seen);
        }
        QVERIFY(!at_end());
    } else {
        QVERIFY(at_end());
        const QTextBlock last = fixture.driver->log->document()->lastBlock();
        const QRectF last_rect = fixture.driver->log->document()->documentLayout()->blockBoundingRect(last)
                                     .translated(0, -bar->value());
        QVERIFY(last_rect.bottom() <= viewport->height() + 1);
        QVERIFY(last_rect.bottom() > 0);
        QCOMPARE(last.text(), numbered_entry(sent, words));
    }
}

// A read of empty lines holds a hundred thousand entries; they are shown in
// slices, in order, with the window answering between them.
void TestLogBound::a_flood_of_empty_lines_is_shown_in_order_a_slice_at_a_time()
{
    QVERIFY(fixture.connect_window());
    QTextDocument* log = fixture.driver->log->document();
    qint64 added_this_turn = 0;
    qint64 most_added_in_a_turn = 0;
    connect(log, &QTextDocument::contentsChange, this, [&](int, int, int added) { added_this_turn += added; });
    QTimer turns;
    connect(&turns, &QTimer::timeout, this, [&] {
        most_added_in_a_turn = qMax(most_added_in_a_turn, added_this_turn);
        added_this_turn = 0;
    });
    turns.start(0);

    // Four reads' worth: numbered lines with 999 empty ones after each.
    QByteArray stream;
    int groups = 0;
    while (stream.size() < 512 * 1024) {
        stream += "n " + QByteArray::number(++groups) + '\n' + QByteArray(999, '\n');
    }
    stream += "last\n";
    fixture.server->send(stream);
    QVERIFY(wait_until([&] { return log->lastBlock().text() == server_entry("last"); }, 120000));
    // The pass that brought the last line, which the wait returned in.
    most_added_in_a_turn = qMax(most_added_in_a_turn, added_this_turn);
    turns.stop();

    const QStringList entries = fixture.driver->entries();
    QCOMPARE(entries.first(), trimmed_notice_entry);
    QCOMPARE(entries.count(trimmed_notice_entry), 1);
    int last_number = -1;
    int empties = 0;
    for (int i = 1; i < entries.size() - 1; ++i) {
        if (entries.at(i) == server_entry(QString())) {
            ++empties;
            continue;
        }
        const int number = entries.at(i).mid(server_entry("n ").size()).toInt();
        if (last_number > 0) {
            QCOMPARE(number, last_number + 1);
            QCOMPARE(empties, 999);
        }
        last_number = number;
        empties = 0;
    }
    QCOMPARE(last_number, groups);
    QCOMPARE(empties, 999);
    // An empty entry is ten characters with its separator: a slice is 2,000
    // of them, and one read would otherwise add 130,000. The timer that
    // counts may see two slices in one pass of the event loop.
    QVERIFY2(most_added_in_a_turn < 4 * 2000 * 10, qPrintable(QString::number(most_added_in_a_turn)));
}

// The log's entries in a text view left as the toolkit makes it, with the
// log's size and colours and the toolkit's own font, so that a change of the
// log's font shows; null if it never showed.
std::unique_ptr<QTextEdit> TestLogBound::plain_view() const
{
    auto plain = std::make_unique<QTextEdit>();
    plain->setReadOnly(true);
    plain->setStyleSheet(QStringLiteral("QTextEdit { background-color: #ffffff; color: #000000; }"));
    plain->resize(fixture.driver->log->size());
    QTextCursor cursor(plain->document());
    const QStringList entries = fixture.driver->entries();
    for (int i = 0; i < entries.size(); ++i) {
        if (i > 0)
            cursor.insertBlock();
        cursor.insertText(entries.at(i));
    }
    plain->show();
    if (!QTest::qWaitForWindowExposed(plain.get()))
        return nullptr;
    return plain;
}

void TestLogBound::entries_render_as_a_plain_view_renders_them_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("Latin with kerning pairs")
        << QStringLiteral("AV Te To Wa yo: the quick brown fox, office flag");
    QTest::newRow("Arabic") << QString::fromUtf8("\u0645\u0631\u062d\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645");
    QTest::newRow("Devanagari") << QString::fromUtf8("\u0928\u092e\u0938\u094d\u0924\u0947 \u0926\u0941\u0928\u093f\u092f\u093e");
    QTest::newRow("combining accents") << QString::fromUtf8("e\u0301 a\u0308 n\u0303 o\u0302\u0323 q\u0307");
    // Emoji that ask for colour with U+FE0F are drawn otherwise on purpose
    // (tst_appearance).
    QTest::newRow("emoji sequences")
        << QString::fromUtf8("\U0001F600 \U0001F44D\U0001F3FD \U0001F468\u200D\U0001F469\u200D\U0001F467 \U0001F1EB\U0001F1F7");
    QTest::newRow("CJK") << QString::fromUtf8("\u65e5\u672c\u8a9e \u4e2d\u6587 \ud55c\uad6d\uc5b4");
    QTest::newRow("an entry that wraps") << QString::fromLatin1(words.repeated(8));
}

// What the log does to stay fast must not change what the user reads: each
// entry looks exactly as in a text view left as the toolkit makes it.
void TestLogBound::entries_render_as_a_plain_view_renders_them()
{
    QFETCH(QString, text);
    QVERIFY(fixture.connect_window());
    fixture.server->send(text.toUtf8() + '\n');
    QVERIFY(fixture.driver->wait_for_entry(server_entry(text)));
    QVERIFY(fixture.driver->wait_until_all_shown());

    const std::unique_ptr<QTextEdit> view = plain_view();
    QVERIFY(view);
    QTextEdit& plain = *view;

    // The first drawing of a glyph can differ from later ones by a fraction
    // of a pixel, so both views draw once before they are compared.
    fixture.driver->log->viewport()->grab();
    plain.viewport()->grab();
    const QImage shown = fixture.driver->log->viewport()->grab().toImage();
    const QImage expected = plain.viewport()->grab().toImage();
    QCOMPARE(shown.size(), expected.size());
    QCOMPARE(shown, expected);
}

QTEST_MAIN(TestLogBound)
#include "tst_log_bound.moc"
