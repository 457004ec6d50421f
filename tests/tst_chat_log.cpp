#include "chat_log.h"
#include "event_wait.h"
#include "log_turns.h"
#include "log_view.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QPointer>
#include <QScrollBar>
#include <QStyle>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>
#include <QWheelEvent>
#include <QtMath>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace {

QString numbered_entry(int number, const QString& filler = QStringLiteral("the quick brown fox jumps over the lazy dog"))
{
    return QStringLiteral("[Server] entry %1 %2").arg(number, 8, 10, QLatin1Char('0')).arg(filler);
}

// The entry's number, or -1 for a notice.
int number_of(const QTextBlock& entry)
{
    const QString text = entry.text();
    return text.startsWith(QLatin1String("[Server] entry ")) ? text.mid(15, 8).toInt() : -1;
}

const QString trimmed_notice = QStringLiteral("[System] Older entries were removed to keep the log responsive");
const QString removed_here_notice = QStringLiteral("[System] Entries were removed here to keep the log responsive");

// Numbered lines, as a socket holds them: the log takes what it holds at its
// turns, as fast as it can.
class Flood
{
public:
    Flood(int first, int last, const QString& filler) : next(first), last(last), filler(filler) {}
    QStringList take(int most = 20000)
    {
        QStringList lines;
        for (int taken = 0; taken < qMin(most, 20000) && next <= last; ++taken)
            lines << numbered_entry(next++, filler);
        return lines;
    }
    bool holds_more() const { return next <= last; }
    bool over() const { return next > last; }

private:
    int next;
    int last;
    const QString filler;
};

// The viewport's paints, and the last entry each one showed.
struct PaintWatch : QObject {
    explicit PaintWatch(ChatLog* log) : log(log) { log->viewport()->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) {
            ++paints;
            const QTextBlock last = log->document()->lastBlock();
            const QRectF rect =
                log->document()->documentLayout()->blockBoundingRect(last).translated(0, -log->verticalScrollBar()->value());
            last_shown = last.isVisible() && rect.bottom() <= log->viewport()->height() + 1 ? number_of(last) : -1;
        }
        return false;
    }
    ChatLog* log;
    int paints = 0;
    int last_shown = -1;
};

} // namespace

// The log on its own, as a window of its own, with entries appended
// directly: where every entry is, what the scroll bar, the keys, the wheel
// and a drag do with that, and when the log rests.
class TestChatLog : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void keys_and_the_wheel_move_from_what_the_screen_showed_data();
    void keys_and_the_wheel_move_from_what_the_screen_showed();
    void the_scroll_bar_stands_for_the_whole_log_during_a_flood();
    void the_scroll_bar_stands_for_the_whole_log_after_a_new_width_data();
    void the_scroll_bar_stands_for_the_whole_log_after_a_new_width();
    void a_thumb_let_go_in_the_middle_shows_the_middle_and_stays();
    void a_reader_paging_up_in_a_flood_keeps_a_screenful_on_either_side();
    void an_entry_added_by_a_listener_is_kept();
    void the_caret_stays_in_shown_entries_right_after_a_resize_data();
    void the_caret_stays_in_shown_entries_right_after_a_resize();
    void the_log_rests_when_it_cannot_get_under_its_bound();
    void input_during_a_flood_is_painted_at_once_data();
    void input_during_a_flood_is_painted_at_once();
    void the_end_of_a_flood_is_painted();
    void the_turn_that_ends_the_changes_is_painted_at_once();
    void a_turn_adds_and_shows_within_its_budget();

private:
    void show_log(int width, int height);
    void fill(int count, const QString& filler = QStringLiteral("the quick brown fox jumps over the lazy dog"));
    bool wait_until_all_shown(int timeout_ms = 30000) const;
    void start_flood(int first, int last,
                     const QString& filler = QStringLiteral("the quick brown fox jumps over the lazy dog"));
    QScrollBar* reader_bar() const { return reader_scroll_bar(log.get()); }
    QRect thumb() const { return thumb_of(reader_bar()); }
    int view_top() const { return log->verticalScrollBar()->value(); }
    QTextBlock top_entry() const;
    int index_of(const QTextBlock& entry) const { return entry.blockNumber(); }

    std::unique_ptr<ChatLog> log;
    std::unique_ptr<Flood> flood;
};

void TestChatLog::init()
{
    log = std::make_unique<ChatLog>();
    // As the window has it: read and selected from the keyboard too.
    log->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
}

void TestChatLog::cleanup()
{
    log.reset();
    flood.reset();
}

void TestChatLog::show_log(int width, int height)
{
    log->resize(width, height);
    log->show();
    QVERIFY(QTest::qWaitForWindowExposed(log.get()));
}

void TestChatLog::fill(int count, const QString& filler)
{
    QStringList entries;
    for (int number = 1; number <= count; ++number)
        entries << numbered_entry(number, filler);
    log->append_entries(entries);
    QVERIFY(wait_until_all_shown());
}

bool TestChatLog::wait_until_all_shown(int timeout_ms) const
{
    return wait_until([this] { return all_entries_shown(log->document()); }, timeout_ms);
}

void TestChatLog::start_flood(int first, int last, const QString& filler)
{
    flood = std::make_unique<Flood>(first, last, filler);
    Flood* source = flood.get();
    log->set_entry_source([source](int most) { return source->take(most); }, [source] { return source->holds_more(); });
    log->append_entries(source->take());
}

// The entry the view's top pixel row shows.
QTextBlock TestChatLog::top_entry() const
{
    const QAbstractTextDocumentLayout* layout = log->document()->documentLayout();
    QTextBlock entry = log->cursorForPosition(QPoint(0, 0)).block();
    while (entry.next().isValid() && (!entry.isVisible() || layout->blockBoundingRect(entry).bottom() <= view_top()))
        entry = entry.next();
    return entry;
}

void TestChatLog::keys_and_the_wheel_move_from_what_the_screen_showed_data()
{
    QTest::addColumn<QString>("move");
    QTest::addColumn<int>("pixels_up");
    QTest::newRow("PageUp") << QStringLiteral("PageUp") << -1;
    QTest::newRow("PageDown") << QStringLiteral("PageDown") << -1;
    QTest::newRow("the wheel a notch up") << QStringLiteral("wheel") << 3 * 20;
    QTest::newRow("Up") << QStringLiteral("Up") << 0;
}

// While the view follows the end of a flood, the log moves it on with every
// turn, painted or not; a key or the wheel moves from what was painted.
void TestChatLog::keys_and_the_wheel_move_from_what_the_screen_showed()
{
    QFETCH(QString, move);
    QFETCH(int, pixels_up);
    show_log(800, 400);
    fill(3000);
    log->setFocus();
    log->viewport()->repaint();
    const QTextBlock painted = top_entry();
    const int painted_value = view_top();
    // A turn of the flood, not yet painted.
    QStringList more;
    for (int number = 3001; number <= 3500; ++number)
        more << numbered_entry(number);
    log->append_entries(more);
    QVERIFY(view_top() != painted_value);

    if (move == QLatin1String("PageUp")) {
        QTest::keyClick(log.get(), Qt::Key_PageUp);
        pixels_up = log->viewport()->height();
    } else if (move == QLatin1String("PageDown")) {
        QTest::keyClick(log.get(), Qt::Key_PageDown);
        pixels_up = -log->viewport()->height();
    } else if (move == QLatin1String("wheel")) {
        const QPoint at(50, 50);
        QWheelEvent wheel(at, log->viewport()->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(log->viewport(), &wheel);
    } else {
        QTest::keyClick(log.get(), Qt::Key_Up);
        QCOMPARE(number_of(log->textCursor().block()), number_of(painted) - 1);
        pixels_up = painted_value - qRound(log->document()->documentLayout()->blockBoundingRect(painted.previous()).top());
    }
    QVERIFY2(painted.isVisible(), "the entry painted at the top is still laid out");
    QCOMPARE(painted_value - view_top(), pixels_up);
}

// The scroll bar's range is the whole log, whatever is laid out: the
// entries are one line each, so the log is as tall as their count of lines.
void TestChatLog::the_scroll_bar_stands_for_the_whole_log_during_a_flood()
{
    show_log(800, 400);
    fill(100);
    const qreal line = log->document()->documentLayout()->blockBoundingRect(log->document()->firstBlock()).height();
    const qreal margins = 2 * log->document()->documentMargin();
    int passes = 0;
    int wrong = 0;
    QString worst;
    QTimer watch;
    connect(&watch, &QTimer::timeout, this, [&] {
        const QScrollBar* bar = reader_bar();
        const qreal whole = log->document()->blockCount() * line + margins;
        const qreal shown = bar->maximum() + bar->pageStep();
        ++passes;
        if (qAbs(shown - whole) > 0.05 * whole) {
            ++wrong;
            worst = QStringLiteral("the bar stands for %1 px of a log of %2 px").arg(shown).arg(whole);
        }
    });
    watch.start(0);
    start_flood(101, 100000);
    QVERIFY(wait_until([this] { return flood->over(); }, 60000));
    QVERIFY(wait_until_all_shown());
    watch.stop();
    QVERIFY2(wrong == 0, qPrintable(QStringLiteral("%1 of %2 passes; %3").arg(wrong).arg(passes).arg(worst)));
    const QScrollBar* bar = reader_bar();
    QCOMPARE(bar->value(), bar->maximum());
}

void TestChatLog::the_scroll_bar_stands_for_the_whole_log_after_a_new_width_data()
{
    // Widths of the view; where `filler` is a long word, in hundredths of
    // an entry's width.
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    QTest::addColumn<QString>("filler");
    const QString words = QStringLiteral("and words that wrap ").repeated(8);
    // A flood's line: it fits a wide log, and a narrow one wraps it once,
    // before its long word, which leaves most of its first line empty.
    const QString long_word = QStringLiteral("abcdefghijklmnopqrstuvwxyzabcdefghijklmn");
    QTest::newRow("narrowed") << 1400 << 600 << words;
    QTest::newRow("widened") << 600 << 1400 << words;
    QTest::newRow("narrowed, wrapping once at a long word") << 150 << 80 << long_word;
    QTest::newRow("widened, each entry fitting again") << 80 << 150 << long_word;
    // Ctrl and the wheel zoom the log's text: all of it is laid out anew.
    QTest::newRow("zoomed in") << 1000 << 0 << words;
}

// From a new width or a zoom until every entry is laid out anew, at every
// pass of the event loop, the thumb stands where the reader is in the whole
// log, and the range is within 5 % of what it settles at.
void TestChatLog::the_scroll_bar_stands_for_the_whole_log_after_a_new_width()
{
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(QString, filler);
    if (!filler.contains(QLatin1Char(' '))) {
        const int entry_width = QFontMetrics(log->font()).horizontalAdvance(numbered_entry(1, filler));
        const int frame = 2 * qCeil(log->document()->documentMargin()) + 2 * log->frameWidth()
            + log->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
        from = entry_width * from / 100 + frame;
        to = entry_width * to / 100 + frame;
    }
    show_log(from, 500);
    fill(3000, filler);
    QScrollBar* bar = reader_bar();
    bar->setValue(bar->maximum() / 2);
    const QTextBlock top = top_entry();

    if (to > 0) {
        log->resize(to, 500);
    } else {
        const qreal size = log->document()->defaultFont().pointSizeF();
        const QPoint at(50, 50);
        QWheelEvent zoom(at, log->viewport()->mapToGlobal(at), QPoint(), QPoint(0, 240), Qt::NoButton,
                         Qt::ControlModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(log->viewport(), &zoom);
        QVERIFY(log->document()->defaultFont().pointSizeF() > size);
    }
    const qreal reader = qreal(index_of(top)) / log->document()->blockCount();
    std::vector<int> ranges;
    qreal worst_share = reader;
    const auto read_bar = [&] {
        bar = reader_bar();
        ranges.push_back(bar->maximum());
        const qreal share = qreal(bar->value()) / bar->maximum();
        if (qAbs(share - reader) > qAbs(worst_share - reader))
            worst_share = share;
    };
    read_bar();
    QVERIFY(wait_until([&] {
        read_bar();
        return all_entries_shown(log->document());
    }, 30000));
    QCOMPARE(top_entry(), top);
    QVERIFY2(qAbs(worst_share - reader) <= 0.05,
             qPrintable(QStringLiteral("the thumb at %1 of the bar, the reader at %2 of the log").arg(worst_share).arg(reader)));
    const int settled = bar->maximum();
    const int worst = *std::max_element(ranges.begin(), ranges.end(), [settled](int a, int b) {
        return qAbs(a - settled) < qAbs(b - settled);
    });
    QVERIFY2(qAbs(worst - settled) <= 0.05 * settled,
             qPrintable(QStringLiteral("a range of %1 on the way, %2 once laid out").arg(worst).arg(settled)));
}

// A drag of the thumb during a flood takes the view where the thumb is let
// go, in the middle of what the log holds, and it stays there.
void TestChatLog::a_thumb_let_go_in_the_middle_shows_the_middle_and_stays()
{
    show_log(800, 400);
    fill(15000);
    start_flood(15001, 400000);
    QVERIFY(wait_until([this] { return log->document()->lastBlock().text() != numbered_entry(15000); }));
    QScrollBar* bar = reader_bar();
    const QPoint grip = thumb().center();
    QTest::mousePress(bar, Qt::LeftButton, Qt::NoModifier, grip);
    const int middle = bar->height() / 2;
    for (int step = 1; step <= 10; ++step) {
        const QPoint to(grip.x(), grip.y() + (middle - grip.y()) * step / 10);
        QMouseEvent drag(QEvent::MouseMove, to, bar->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(bar, &drag);
        QTest::qWait(20);
    }
    // Held still while the flood goes on, the thumb stays under the pointer.
    const int held_at = thumb().center().y();
    QVERIFY2(qAbs(held_at - middle) <= 2, qPrintable(QStringLiteral("the thumb at %1, the pointer at %2").arg(held_at).arg(middle)));
    int slid = 0;
    QVERIFY(!wait_until([&] {
        slid = qMax(slid, qAbs(thumb().center().y() - held_at));
        return slid > 2;
    }, 300));
    QTest::mouseRelease(bar, Qt::LeftButton, Qt::NoModifier, QPoint(grip.x(), middle));
    QVERIFY(!flood->over());

    const QTextBlock top = top_entry();
    const int shown = number_of(top);
    const int oldest = number_of(log->document()->findBlockByNumber(1));
    const int newest = number_of(log->document()->lastBlock());
    const qreal share = qreal(shown - oldest) / (newest - oldest);
    QVERIFY2(qAbs(share - 0.5) <= 0.05, qPrintable(QStringLiteral("entry %1 at the top, the log holding %2 to %3")
                                                     .arg(shown).arg(oldest).arg(newest)));
    QVERIFY(wait_until([this] { return number_of(log->document()->lastBlock()) == 400000; }, 60000));
    // Once the flood is over, the thumb rests while the rest is laid out.
    const int resting = thumb().top();
    int moved = 0;
    QVERIFY(wait_until([&] {
        moved = qMax(moved, qAbs(thumb().top() - resting));
        return all_entries_shown(log->document());
    }, 30000));
    QVERIFY2(moved <= 1, qPrintable(QStringLiteral("the thumb moved %1 px while the log laid itself out").arg(moved)));
    QCOMPARE(number_of(top_entry()), shown);
}

// Scrolled up in a flood that brings several times what the log keeps, a
// reader who pages up keeps a screenful of entries above the view and one
// below it, between the notices of what was removed.
void TestChatLog::a_reader_paging_up_in_a_flood_keeps_a_screenful_on_either_side()
{
    show_log(800, 400);
    fill(3000);
    log->setFocus();
    start_flood(3001, 200000);
    QVERIFY(wait_until([this] { return number_of(log->document()->lastBlock()) > 30000; }, 30000));
    QTest::keyClick(log.get(), Qt::Key_PageUp);
    QTest::qWait(50);
    QTest::keyClick(log.get(), Qt::Key_PageUp);
    const int reader = number_of(top_entry());
    QVERIFY(wait_until([this] { return flood->over(); }, 60000));
    QVERIFY(wait_until_all_shown());
    QCOMPARE(number_of(top_entry()), reader);

    const QAbstractTextDocumentLayout* layout = log->document()->documentLayout();
    const QTextBlock top = top_entry();
    const int screen = log->viewport()->height();
    qreal above = 0;
    for (QTextBlock entry = top.previous(); entry.isValid() && number_of(entry) > 0; entry = entry.previous())
        above += layout->blockBoundingRect(entry).height();
    qreal below = -(view_top() + screen - layout->blockBoundingRect(top).top());
    QTextBlock entry = top;
    for (; entry.isValid() && number_of(entry) > 0; entry = entry.next())
        below += layout->blockBoundingRect(entry).height();
    QVERIFY2(above >= screen, qPrintable(QStringLiteral("%1 px of entries above the view").arg(above)));
    QVERIFY2(below >= screen, qPrintable(QStringLiteral("%1 px of entries below the view").arg(below)));
    QCOMPARE(log->document()->firstBlock().text(), trimmed_notice);
    QCOMPARE(entry.text(), removed_here_notice);
}

// The screen reader's listener may add an entry of its own as it hears of
// the entries a turn added.
void TestChatLog::an_entry_added_by_a_listener_is_kept()
{
    show_log(800, 400);
    connect(log.get(), &ChatLog::entries_added, this, [this](const QStringList& added) {
        if (added.contains(QStringLiteral("[System] one")))
            log->append_entries({QStringLiteral("[System] heard")});
    });
    log->append_entries({QStringLiteral("[System] one"), QStringLiteral("[System] two")});
    log->append_entries({QStringLiteral("[System] three")});
    QVERIFY(wait_until([this] { return log->document()->blockCount() == 4; }));
    QVERIFY(wait_until_all_shown());
    QStringList entries;
    for (QTextBlock block = log->document()->begin(); block.isValid(); block = block.next())
        entries << block.text();
    QCOMPARE(entries, QStringList({QStringLiteral("[System] one"), QStringLiteral("[System] two"),
                                   QStringLiteral("[System] heard"), QStringLiteral("[System] three")}));
}

void TestChatLog::the_caret_stays_in_shown_entries_right_after_a_resize_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<int>("presses");
    QTest::addColumn<qreal>("start");
    QTest::newRow("Up") << int(Qt::Key_Up) << 0 << 600 << 0.5;
    QTest::newRow("Up to the first entry") << int(Qt::Key_Up) << 0 << 600 << 0.03;
    QTest::newRow("Down") << int(Qt::Key_Down) << 0 << 600 << 0.5;
    QTest::newRow("Down to the last entry") << int(Qt::Key_Down) << 0 << 600 << 0.97;
    QTest::newRow("Shift+Up") << int(Qt::Key_Up) << int(Qt::ShiftModifier) << 200 << 0.5;
}

// A new width leaves all but the view's entries hidden for a while; the
// caret keys still move through the log, entry by entry, never into one
// that is hidden, as far as its first or last entry.
void TestChatLog::the_caret_stays_in_shown_entries_right_after_a_resize()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(int, presses);
    QFETCH(qreal, start);
    show_log(1400, 500);
    fill(3000, QStringLiteral("and words that wrap ").repeated(6));
    log->setFocus();
    reader_bar()->setValue(qRound(reader_bar()->maximum() * start));
    QTest::mouseClick(log->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(20, 250));
    const int from = number_of(log->textCursor().block());
    log->resize(600, 500);
    for (int press = 0; press < presses; ++press) {
        QTest::keyClick(log.get(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        const QTextBlock caret = log->textCursor().block();
        QVERIFY2(caret.isVisible(), qPrintable(QStringLiteral("press %1: the caret in hidden entry %2")
                                                   .arg(press + 1).arg(number_of(caret))));
    }
    // Line by line, the caret went through entries without skipping any, to
    // the end of the log if that was nearer.
    const bool up = key == Qt::Key_Up;
    const int to = number_of(log->textCursor().block());
    const int room = up ? from - 1 : 3000 - from;
    const int moved = up ? from - to : to - from;
    QVERIFY2(moved >= qMin(room, presses / 4) && moved <= presses,
             qPrintable(QStringLiteral("moved from entry %1 to %2 in %3 presses").arg(from).arg(to).arg(presses)));
}

// With a large font in a narrow window, the entries a scrolled-up reader
// keeps are taller than the log's bound: no trim can help, and the log does
// nothing until something changes.
void TestChatLog::the_log_rests_when_it_cannot_get_under_its_bound()
{
    QFont large = log->font();
    large.setPixelSize(48);
    log->setFont(large);
    show_log(300, 400);
    const QString words = QStringLiteral("words ").repeated(22500);
    log->append_entries({QStringLiteral("[Server] first ") + words});
    QVERIFY(wait_until_all_shown(60000));
    log->verticalScrollBar()->setValue(0);
    log->append_entries({QStringLiteral("[Server] second ") + words, QStringLiteral("[Server] third ") + words});
    QVERIFY(wait_until_all_shown(60000));
    QTest::qWait(200);

    int timer_events = 0;
    struct TimerCount : QObject {
        TimerCount(const QObject* log, int& count) : log(log), count(count) {}
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            if (event->type() == QEvent::Timer && qobject_cast<QTimer*>(watched)) {
                for (const QObject* object = watched; object; object = object->parent())
                    count += object == log ? 1 : 0;
            }
            return false;
        }
        const QObject* log;
        int& count;
    } counter(log.get(), timer_events);
    qApp->installEventFilter(&counter);
    QTest::qWait(500);
    qApp->removeEventFilter(&counter);
    QVERIFY2(timer_events <= 2, qPrintable(QStringLiteral("%1 turns in half a second of rest").arg(timer_events)));
    // The reader's entry, the notice of what was removed after it, the newest.
    QCOMPARE(log->document()->blockCount(), 3);
    QVERIFY(log->document()->firstBlock().text().startsWith(QLatin1String("[Server] first")));
    QCOMPARE(log->document()->findBlockByNumber(1).text(), removed_here_notice);
}

void TestChatLog::input_during_a_flood_is_painted_at_once_data()
{
    QTest::addColumn<QString>("input");
    QTest::newRow("a key") << QStringLiteral("key");
    QTest::newRow("a click") << QStringLiteral("click");
    QTest::newRow("the wheel") << QStringLiteral("wheel");
}

// During a flood the log is painted at most once a frame, but what the user
// does is painted in the next pass, not when the frame is over.
void TestChatLog::input_during_a_flood_is_painted_at_once()
{
    QFETCH(QString, input);
    show_log(800, 400);
    fill(100);
    log->setFocus();
    PaintWatch watch(log.get());
    start_flood(101, 400000);
    // Right after a paint in the flood, while the next ones wait for the frame.
    const int start = watch.paints;
    QVERIFY(wait_until([&] { return watch.paints > start + 2; }, 10000));
    QVERIFY(!flood->over());
    const int before = watch.paints;
    if (input == QLatin1String("key")) {
        QTest::keyClick(log.get(), Qt::Key_PageUp);
    } else if (input == QLatin1String("click")) {
        QTest::mouseClick(log->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(40, 40));
    } else {
        const QPoint at(50, 50);
        QWheelEvent wheel(at, log->viewport()->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(log->viewport(), &wheel);
    }
    // The paint it asks for, without a turn or the frame's end between.
    QCoreApplication::sendPostedEvents();
    QVERIFY2(watch.paints > before, qPrintable(input));
}

// Once the flood is over, the view shows its last entry, and what comes after.
void TestChatLog::the_end_of_a_flood_is_painted()
{
    show_log(800, 400);
    fill(100);
    PaintWatch watch(log.get());
    start_flood(101, 60000);
    QVERIFY(wait_until([this] { return flood->over(); }, 60000));
    QVERIFY(wait_until([&] { return watch.last_shown == 60000; }, 5000));
    log->append_entries({numbered_entry(60001)});
    QVERIFY(wait_until([&] { return watch.last_shown == 60001; }, 5000));
}

// A paint while more changes are due holds the next ones until the frame is
// over; the turn that ends the changes has the view painted in the next
// pass, not when the frame is over.
void TestChatLog::the_turn_that_ends_the_changes_is_painted_at_once()
{
    show_log(800, 400);
    fill(100);
    PaintWatch watch(log.get());
    // Two lines, taken one a turn.
    int left = 2;
    log->set_entry_source([&left](int) { return left > 0 ? QStringList{numbered_entry(103 - left--)} : QStringList(); },
                          [&left] { return left > 0; });
    log->take_from_source();
    QCOMPARE(number_of(log->document()->lastBlock()), 101);
    log->viewport()->repaint();
    const int painted = watch.paints;
    QElapsedTimer waited;
    waited.start();
    while (number_of(log->document()->lastBlock()) != 102 && waited.elapsed() < 5000)
        QCoreApplication::processEvents();
    QCOMPARE(number_of(log->document()->lastBlock()), 102);
    QCoreApplication::sendPostedEvents();
    QVERIFY(watch.paints > painted);
    QCOMPARE(watch.last_shown, 102);
    log->set_entry_source({}, {});
}

// While the view follows a flood, what a turn adds and what it then lays
// out of the view share one turn's budget: a turn of emoji lines that added
// as many as a plain one laid out a view of colour glyphs on top of it.
void TestChatLog::a_turn_adds_and_shows_within_its_budget()
{
    const QString filler = QString::fromUtf8("\U0001F642 the quick brown fox");
    show_log(800, 400);
    fill(100, filler);
    const int entry = ChatLog::entry_cost + log->text_cost(numbered_entry(1, filler));
    // A turn adds, then shows: what it showed is told at the next turn.
    qint64 shown_before = -1;
    int added_cost = 0;
    int turns = 0;
    int most = 0;
    QObject listener;
    connect(log.get(), &ChatLog::entries_added, &listener, [&](const QStringList& added) {
        qint64 shown = 0;
        for (QTextBlock block = log->document()->begin(); block.isValid(); block = block.next()) {
            if (block.isVisible())
                shown += ChatLog::entry_cost + log->text_cost(block.text());
        }
        if (shown_before >= 0) {
            most = qMax(most, int(added_cost + shown - shown_before));
            ++turns;
        }
        shown_before = shown;
        added_cost = 0;
        for (const QString& text : added)
            added_cost += LogTurns::added_entry_cost + int(text.size()) / LogTurns::added_characters_per_unit;
    });
    start_flood(101, 8000, filler);
    QVERIFY(wait_until([this] { return number_of(log->document()->lastBlock()) == 8000; }, 30000));
    QVERIFY(turns >= 2);
    QVERIFY2(most <= ChatLog::max_turn_cost + 2 * entry,
             qPrintable(QStringLiteral("a turn added and showed %1 units of a turn's %2").arg(most).arg(ChatLog::max_turn_cost)));
}

QTEST_MAIN(TestChatLog)
#include "tst_chat_log.moc"
