#include "chat_log.h"
#include "event_wait.h"
#include "served_window.h"

#include <QAbstractTextDocumentLayout>
#include <QScrollBar>
#include <QtMath>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

namespace {

QByteArray numbered_line(int number, const QByteArray& filler = "the quick brown fox jumps over the lazy dog")
{
    return "entry " + QByteArray::number(number).rightJustified(8, '0') + ' ' + filler;
}

QByteArray numbered_lines(int first, int count, const QByteArray& filler = "the quick brown fox jumps over the lazy dog")
{
    QByteArray lines;
    for (int number = first; number < first + count; ++number)
        lines += numbered_line(number, filler) + '\n';
    return lines;
}

// Where a key leaves the view.
enum class Place {
    AtEnd,       // at the very end, and it follows the end again
    AtTop,       // at the very top, and it stays there
    PageAbove,   // a page above where it was on screen
    PageBelow,   // a page below where it was on screen
    Near,        // where it was, give or take a line or two
};

// Where the view stands before the key, and where the caret does.
enum class Start { Middle, NearEnd };
enum class Caret { None, ClickedNearEnd, ClickedNearTop };

} // namespace

Q_DECLARE_METATYPE(Place)
Q_DECLARE_METATYPE(Start)
Q_DECLARE_METATYPE(Caret)

// What a reader does in the log with the keyboard: the keys move the view
// from what is on screen, Ctrl+Home and Ctrl+End go to the ends, and the
// caret stays with what the view shows, during a flood too.
class TestLogReader : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void a_key_moves_the_view_where_it_says_data();
    void a_key_moves_the_view_where_it_says();
    void the_caret_stays_in_what_is_shown_during_a_flood();
    void a_reader_scrolled_up_keeps_the_place_during_a_flood();
    void the_ends_are_reached_right_after_a_resize_data();
    void the_ends_are_reached_right_after_a_resize();

private:
    QTextEdit* log() const { return fixture.driver->log; }
    QScrollBar* bar() const { return log()->verticalScrollBar(); }
    bool at_end() const { return bar()->value() == bar()->maximum(); }
    bool last_entry_in_view() const;
    bool receive(int first, int count);
    void click_in_view(qreal share_of_height);

    ServedWindow fixture;
};

void TestLogReader::initTestCase()
{
    QString error;
    QVERIFY2(fixture.prepare(&error), qPrintable(error));
}

void TestLogReader::init()
{
    QVERIFY(fixture.open());
    QVERIFY(fixture.connect_window());
}

void TestLogReader::cleanup()
{
    fixture.close();
}

bool TestLogReader::last_entry_in_view() const
{
    const QTextBlock last = log()->document()->lastBlock();
    if (!last.isVisible())
        return false;
    const QRectF rect = log()->document()->documentLayout()->blockBoundingRect(last).translated(0, -bar()->value());
    return rect.bottom() > 0 && rect.bottom() <= log()->viewport()->height() + 1;
}

// Sends numbered lines and waits until the last of them is shown.
bool TestLogReader::receive(int first, int count)
{
    fixture.server->send(numbered_lines(first, count));
    const QString last = server_entry(QString::fromLatin1(numbered_line(first + count - 1)));
    return wait_until([&] { return log()->document()->lastBlock().text() == last; }, 30000)
        && fixture.driver->wait_until_all_shown();
}

void TestLogReader::click_in_view(qreal share_of_height)
{
    QTest::mouseClick(log()->viewport(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(20, qRound(log()->viewport()->height() * share_of_height)));
}

void TestLogReader::a_key_moves_the_view_where_it_says_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<Start>("start");
    QTest::addColumn<Caret>("caret");
    QTest::addColumn<int>("presses");
    QTest::addColumn<Place>("place");
    const int ctrl = Qt::ControlModifier;
    const int shift = Qt::ShiftModifier;
    QTest::newRow("Ctrl+End") << int(Qt::Key_End) << ctrl << Start::Middle << Caret::None << 1 << Place::AtEnd;
    QTest::newRow("Ctrl+End, caret near the top")
        << int(Qt::Key_End) << ctrl << Start::Middle << Caret::ClickedNearTop << 1 << Place::AtEnd;
    QTest::newRow("Ctrl+Shift+End") << int(Qt::Key_End) << ctrl + shift << Start::Middle << Caret::None << 1
                                    << Place::AtEnd;
    QTest::newRow("PageDown to the end") << int(Qt::Key_PageDown) << 0 << Start::NearEnd << Caret::None << 4
                                         << Place::AtEnd;
    QTest::newRow("Ctrl+Home") << int(Qt::Key_Home) << ctrl << Start::Middle << Caret::None << 1 << Place::AtTop;
    QTest::newRow("Ctrl+Home, caret near the end")
        << int(Qt::Key_Home) << ctrl << Start::Middle << Caret::ClickedNearEnd << 1 << Place::AtTop;
    QTest::newRow("PageUp, caret near the end")
        << int(Qt::Key_PageUp) << 0 << Start::Middle << Caret::ClickedNearEnd << 1 << Place::PageAbove;
    QTest::newRow("PageUp twice") << int(Qt::Key_PageUp) << 0 << Start::Middle << Caret::None << 2
                                  << Place::PageAbove;
    QTest::newRow("PageDown, caret near the top")
        << int(Qt::Key_PageDown) << 0 << Start::Middle << Caret::ClickedNearTop << 1 << Place::PageBelow;
    QTest::newRow("Shift+PageUp, caret near the end")
        << int(Qt::Key_PageUp) << shift << Start::Middle << Caret::ClickedNearEnd << 1 << Place::PageAbove;
    QTest::newRow("Down, caret near the end") << int(Qt::Key_Down) << 0 << Start::Middle << Caret::ClickedNearEnd
                                              << 1 << Place::Near;
    QTest::newRow("Up, caret near the top") << int(Qt::Key_Up) << 0 << Start::Middle << Caret::ClickedNearTop << 3
                                            << Place::Near;
    QTest::newRow("Shift+Up, caret near the end")
        << int(Qt::Key_Up) << shift << Start::Middle << Caret::ClickedNearEnd << 3 << Place::Near;
}

// The caret is put by a click, then the view is scrolled away from it; the
// key then moves the view from what is on screen. Five lines arrive after
// it: a view at the end follows them, any other stays.
void TestLogReader::a_key_moves_the_view_where_it_says()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(Start, start);
    QFETCH(Caret, caret);
    QFETCH(int, presses);
    QFETCH(Place, place);
    QVERIFY(receive(1, 3000));
    QVERIFY(at_end());
    if (caret == Caret::ClickedNearEnd)
        click_in_view(0.9);
    bar()->setValue(start == Start::Middle ? bar()->maximum() / 2 : bar()->maximum() - bar()->pageStep() * 5 / 2);
    if (caret == Caret::ClickedNearTop) {
        click_in_view(0.1);
        bar()->setValue(bar()->value() + 3 * bar()->pageStep());
    }
    QVERIFY(!at_end());
    const int before = bar()->value();
    const int page = bar()->pageStep();
    const int line = qCeil(log()->fontMetrics().height() * 2.5);

    for (int press = 0; press < presses; ++press)
        QTest::keyClick(log(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    const int after = bar()->value();
    switch (place) {
    case Place::AtEnd:
        QVERIFY2(at_end(), qPrintable(QStringLiteral("%1 of %2").arg(after).arg(bar()->maximum())));
        QVERIFY(last_entry_in_view());
        break;
    case Place::AtTop:
        QCOMPARE(after, 0);
        QCOMPARE(log()->cursorForPosition(QPoint(0, 0)).block(), log()->document()->firstBlock());
        break;
    case Place::PageAbove:
        QCOMPARE(after, qMax(0, before - presses * page));
        break;
    case Place::PageBelow:
        QCOMPARE(after, qMin(bar()->maximum(), before + presses * page));
        break;
    case Place::Near:
        QVERIFY2(qAbs(after - before) <= presses * line,
                 qPrintable(QStringLiteral("from %1 to %2").arg(before).arg(after)));
        break;
    }
    const QTextCursor cursor = log()->textCursor();
    QVERIFY(cursor.block().isVisible());
    if (key != Qt::Key_End && key != Qt::Key_Home) {
        // A selection starts where the view is, not where the click was.
        const int most = key == Qt::Key_Up || key == Qt::Key_Down ? presses
                                                                   : presses * (page / log()->fontMetrics().height() + 2);
        QVERIFY2(cursor.selectedText().count(QChar::ParagraphSeparator) <= most,
                 qPrintable(QString::number(cursor.selectedText().count(QChar::ParagraphSeparator))));
        // The caret is with the view, not where the click put it.
        const QRect caret_rect = log()->cursorRect();
        QVERIFY2(log()->viewport()->rect().adjusted(0, -line, 0, line).intersects(caret_rect),
                 qPrintable(QStringLiteral("caret at %1").arg(caret_rect.top())));
    }

    const int kept = bar()->value();
    QVERIFY(receive(3001, 5));
    if (place == Place::AtEnd) {
        QVERIFY2(at_end(), qPrintable(QStringLiteral("%1 of %2").arg(bar()->value()).arg(bar()->maximum())));
        QVERIFY(last_entry_in_view());
    } else {
        QCOMPARE(bar()->value(), kept);
    }
}

// Scrolled up during a flood, with the caret where a click put it: Ctrl+End
// goes to the end and follows it, and Shift+Up then selects a line at a
// time from there.
void TestLogReader::the_caret_stays_in_what_is_shown_during_a_flood()
{
    const int lines = 150000;
    fixture.server->send(numbered_lines(1, lines));
    QVERIFY(wait_until([this] { return fixture.driver->entry_count() > 8000; }, 30000));
    const QString last = server_entry(QString::fromLatin1(numbered_line(lines)));
    QVERIFY(log()->document()->lastBlock().text() != last);

    bar()->setValue(bar()->maximum() / 2);
    click_in_view(0.5);
    // A few turns later, with the caret's entry far from the end.
    const QString newest = log()->document()->lastBlock().text();
    QVERIFY(wait_until([&] { return log()->document()->lastBlock().text() != newest; }));
    QTest::keyClick(log(), Qt::Key_End, Qt::ControlModifier);
    QVERIFY2(at_end(), qPrintable(QStringLiteral("%1 of %2").arg(bar()->value()).arg(bar()->maximum())));
    QVERIFY(last_entry_in_view());
    QVERIFY(log()->textCursor().block().isVisible());
    for (int press = 0; press < 3; ++press)
        QTest::keyClick(log(), Qt::Key_Up, Qt::ShiftModifier);
    QVERIFY(log()->textCursor().block().isVisible());
    QCOMPARE(log()->textCursor().selectedText().count(QChar::ParagraphSeparator), 3);
    QVERIFY(log()->document()->lastBlock().text() != last);

    // It follows the end until the flood is over.
    bool left_the_end = false;
    QVERIFY(wait_until([&] {
        left_the_end = left_the_end || !at_end();
        return log()->document()->lastBlock().text() == last;
    }, 60000));
    QVERIFY(!left_the_end);
    QVERIFY(wait_until([this] { return at_end() && last_entry_in_view(); }));
}

// Scrolled up, the reader sees the same entries in the same place while a
// flood brings several times what the log keeps; older entries go first,
// then those between the reader's and the newest, with a notice where they
// were, and the log stays within its bound.
void TestLogReader::a_reader_scrolled_up_keeps_the_place_during_a_flood()
{
    // Far enough from the top that the older entries are past what the
    // reader keeps above the view.
    QVERIFY(receive(1, 8000));
    bar()->setValue(bar()->maximum() / 2);
    QVERIFY(!at_end());
    const QTextCursor top_before = log()->cursorForPosition(QPoint(0, 0));
    const QString top = top_before.block().text();
    const int top_y = log()->cursorRect(top_before).top();

    const int lines = 100000;
    fixture.server->send(numbered_lines(8001, lines));
    const QString last = server_entry(QString::fromLatin1(numbered_line(8000 + lines)));
    int passes = 0;
    int moved = 0;
    QVERIFY(wait_until([&] {
        ++passes;
        const QTextCursor now = log()->cursorForPosition(QPoint(0, 0));
        if (now.block().text() != top || log()->cursorRect(now).top() != top_y)
            ++moved;
        return log()->document()->lastBlock().text() == last;
    }, 60000));
    QVERIFY2(moved == 0, qPrintable(QStringLiteral("moved in %1 of %2 passes").arg(moved).arg(passes)));
    QVERIFY(fixture.driver->wait_until_all_shown());
    QCOMPARE(log()->cursorForPosition(QPoint(0, 0)).block().text(), top);
    QVERIFY(!at_end());

    // The notice of older entries first, the reader's entries, the notice of
    // those removed after them, and the newest, each run consecutive.
    const QStringList entries = fixture.driver->entries();
    const QString removed_here = QStringLiteral("[System] Entries were removed here to keep the log responsive");
    QCOMPARE(entries.first(), trimmed_notice_entry);
    QCOMPARE(entries.count(trimmed_notice_entry), 1);
    QCOMPARE(entries.count(removed_here), 1);
    const int here = int(entries.indexOf(removed_here));
    const int reader = int(entries.indexOf(top));
    QVERIFY(reader > 0 && reader < here);
    const auto number = [](const QString& entry) { return entry.mid(server_entry(QStringLiteral("entry ")).size(), 8).toInt(); };
    for (int i = 2; i < entries.size(); ++i) {
        if (i != here && i != here + 1)
            QCOMPARE(number(entries.at(i)), number(entries.at(i - 1)) + 1);
    }
    QVERIFY(number(entries.at(here + 1)) > number(entries.at(here - 1)) + 1);
    QCOMPARE(entries.last(), last);
    QVERIFY(wait_until([this] { return log()->document()->size().height() <= ChatLog::max_log_height; }));

    // Back at the end, the newest entries are there to read.
    QTest::keyClick(log(), Qt::Key_End, Qt::ControlModifier);
    QVERIFY(at_end() && last_entry_in_view());
}

void TestLogReader::the_ends_are_reached_right_after_a_resize_data()
{
    QTest::addColumn<bool>("to_the_end");
    QTest::newRow("Ctrl+Home") << false;
    QTest::newRow("Ctrl+End") << true;
}

// A new width hides all but what the view shows, for a while: the keys
// still go to the first and the last entry.
void TestLogReader::the_ends_are_reached_right_after_a_resize()
{
    QFETCH(bool, to_the_end);
    fixture.window->resize(1400, 700);
    fixture.server->send(numbered_lines(1, 3000, QByteArray("and words that wrap ").repeated(6)));
    QVERIFY(fixture.receive_end_mark(60000));
    QVERIFY(fixture.driver->wait_until_all_shown());
    bar()->setValue(bar()->maximum() / 2);
    click_in_view(0.5);
    fixture.window->resize(600, 700);
    QCOMPARE(log()->lineWrapColumnOrWidth(), log()->viewport()->width());

    QTest::keyClick(log(), to_the_end ? Qt::Key_End : Qt::Key_Home, Qt::ControlModifier);
    if (to_the_end) {
        QVERIFY2(at_end(), qPrintable(QStringLiteral("%1 of %2").arg(bar()->value()).arg(bar()->maximum())));
        QVERIFY(last_entry_in_view());
    } else {
        QCOMPARE(bar()->value(), 0);
        QCOMPARE(log()->cursorForPosition(QPoint(0, 0)).block(), log()->document()->firstBlock());
    }
    QVERIFY(log()->textCursor().block().isVisible());
    // And it stays there while the rest is laid out.
    QVERIFY(fixture.driver->wait_until_all_shown());
    if (to_the_end)
        QVERIFY(at_end() && last_entry_in_view());
    else
        QCOMPARE(bar()->value(), 0);
}

QTEST_MAIN(TestLogReader)
#include "tst_log_reader.moc"
