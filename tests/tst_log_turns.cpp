#include "layout_cost.h"
#include "chat_log.h"
#include "event_wait.h"
#include "served_window.h"

#include <QAbstractTextDocumentLayout>
#include <QClipboard>
#include <QGuiApplication>
#include <QLocale>
#include <QScrollBar>
#include <QtMath>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>

namespace {

// Colour emoji, as the emoji font draws them: the log's font has none.
int colour_glyphs_in(const QString& text)
{
    int count = 0;
    for (int i = 0; i + 1 < text.size(); ++i) {
        if (text.at(i).isHighSurrogate() && QChar::surrogateToUcs4(text.at(i), text.at(i + 1)) >= 0x1F300)
            ++count;
    }
    return count;
}

QByteArray repeated_to(const QString& unit, int characters)
{
    QString text;
    while (text.size() < characters)
        text += unit;
    text.truncate(characters);
    if (text.at(text.size() - 1).isHighSurrogate())
        text.chop(1);
    return text.toUtf8();
}

QByteArray numbered_line(int number)
{
    return "entry " + QByteArray::number(number).rightJustified(8, '0') + " the quick brown fox jumps over the lazy dog";
}

} // namespace

// Notes, at every pass of the event loop, how many characters (and, when
// asked, colour glyphs) the log shows that it did not show before: what that
// pass laid out. A pass may hold a turn of the log's own and one for a read.
// A wait returns in the pass that brings what it waits for, before the watch
// has looked at that pass: the figures are read through most(), which looks
// once more.
class TurnWatch : public QObject
{
public:
    TurnWatch(const QTextEdit* log, bool count_colour_glyphs) : log(log), count_colour(count_colour_glyphs)
    {
        look();
        most_characters = 0;
        most_colour_glyphs = 0;
        connect(&timer, &QTimer::timeout, this, [this] { look(); });
        timer.start(0);
    }
    qint64 most(bool colour_glyphs = false)
    {
        look();
        return colour_glyphs ? most_colour_glyphs : most_characters;
    }

private:
    void look()
    {
        qint64 characters = 0;
        qint64 colour = 0;
        for (QTextBlock block = log->document()->begin(); block.isValid(); block = block.next()) {
            if (!block.isVisible())
                continue;
            characters += block.length();
            if (count_colour)
                colour += colour_glyphs_in(block.text());
        }
        most_characters = qMax(most_characters, characters - shown_characters);
        most_colour_glyphs = qMax(most_colour_glyphs, colour - shown_colour);
        shown_characters = characters;
        shown_colour = colour;
    }

    const QTextEdit* log;
    bool count_colour;
    qint64 most_characters = 0;
    qint64 most_colour_glyphs = 0;
    QTimer timer;
    qint64 shown_characters = 0;
    qint64 shown_colour = 0;
};

// The log does at most a bounded amount of layout in one turn of the event
// loop, whatever arrives: the newest entries show at once, the rest follow.
class TestLogTurns : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void a_costly_entry_is_shown_cut_in_a_bounded_turn_data();
    void a_costly_entry_is_shown_cut_in_a_bounded_turn();
    void a_burst_shows_its_newest_entry_at_once_then_all_in_order();
    void a_flood_shows_the_newest_entries_with_nothing_left_out_data();
    void a_flood_shows_the_newest_entries_with_nothing_left_out();
    void a_new_width_lays_out_what_the_view_shows_first_data();
    void a_new_width_lays_out_what_the_view_shows_first();
    void a_cut_entry_tells_its_length_in_characters_data();
    void a_cut_entry_tells_its_length_in_characters();
    void copying_entries_gives_their_text_as_received_data();
    void copying_entries_gives_their_text_as_received();

private:
    bool at_end() const;
    QString top_entry() const;
    int shown_characters() const;

    ServedWindow fixture;
};

void TestLogTurns::initTestCase()
{
    QString error;
    QVERIFY2(fixture.prepare(&error), qPrintable(error));
}

void TestLogTurns::init()
{
    QVERIFY(fixture.open());
    QVERIFY(fixture.connect_window());
}

void TestLogTurns::cleanup()
{
    fixture.close();
}

bool TestLogTurns::at_end() const
{
    const QScrollBar* bar = fixture.driver->log->verticalScrollBar();
    return bar->value() == bar->maximum();
}

QString TestLogTurns::top_entry() const
{
    return fixture.driver->log->cursorForPosition(QPoint(0, 0)).block().text();
}

int TestLogTurns::shown_characters() const
{
    int characters = 0;
    for (QTextBlock block = fixture.driver->log->document()->begin(); block.isValid(); block = block.next()) {
        if (block.isVisible())
            characters += block.length();
    }
    return characters;
}

void TestLogTurns::a_costly_entry_is_shown_cut_in_a_bounded_turn_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("a megabyte of words") << QByteArray("and more ").repeated(116000);
    QTest::newRow("96,000 characters of emoji") << repeated_to(QString::fromUtf8("\U0001F642 \U0001F44D "), 96000);
    QTest::newRow("96,000 characters of mixed scripts")
        << repeated_to(QString::fromUtf8("Latin text \u0645\u0631\u062d\u0628\u0627 \u65e5\u672c\u8a9e "
                                         "\u0928\u092e\u0938\u094d\u0924\u0947 e\u0301 "),
                       96000);
    QTest::newRow("a megabyte without a break") << QByteArray(Connection::max_line_bytes - 1, 'x');
}

// No entry's layout can be split over turns: such an entry is shown cut,
// the cut marked in it and told in a notice, it wraps, and no turn lays out
// more than one entry's bound.
void TestLogTurns::a_costly_entry_is_shown_cut_in_a_bounded_turn()
{
    QFETCH(QByteArray, line);
    TurnWatch watch(fixture.driver->log, true);
    fixture.server->send(line + '\n');
    QVERIFY(fixture.receive_end_mark(60000));
    QVERIFY(fixture.driver->wait_until_all_shown());

    QString why;
    const QString received = server_entry(QString::fromUtf8(line).trimmed());
    const QStringList entries = fixture.driver->entries().mid(2);
    QVERIFY2(entries_match(entries, {received, end_mark_entry}, &why), qPrintable(why));
    // Cut, not shown whole: the entry, the notice of its cut, the end mark.
    QCOMPARE(entries.size(), 3);
    QVERIFY(entries.at(0).endsWith(QChar(0x2026)));
    // A character costs the log at least one unit and a colour glyph many.
    QVERIFY2(watch.most() <= 3 * ChatLog::max_entry_cost, qPrintable(QString::number(watch.most())));
    QVERIFY2(watch.most(true) <= 3 * ChatLog::max_entry_cost / LayoutCost::colour_glyph_cost,
             qPrintable(QString::number(watch.most(true))));
    const QTextBlock entry = fixture.driver->log->document()->findBlockByNumber(2);
    QVERIFY(entry.layout()->lineCount() > 1);
}

// The view shows the newest entry of a burst as soon as it is in the log;
// the entries before it follow a slice at a time, in order.
void TestLogTurns::a_burst_shows_its_newest_entry_at_once_then_all_in_order()
{
    const int lines = 15000;
    QByteArray burst;
    for (int number = 1; number <= lines; ++number)
        burst += numbered_line(number) + '\n';
    TurnWatch watch(fixture.driver->log, false);
    fixture.server->send(burst);
    QTextDocument* log = fixture.driver->log->document();
    const QString last = server_entry(QString::fromLatin1(numbered_line(lines)));
    bool shown_at_once = false;
    QVERIFY(wait_until([&] {
        if (log->lastBlock().text() != last)
            return false;
        const QRectF rect = log->documentLayout()->blockBoundingRect(log->lastBlock());
        const int top = fixture.driver->log->verticalScrollBar()->value();
        shown_at_once = log->lastBlock().isVisible() && at_end() && rect.bottom() > top
            && rect.bottom() <= top + fixture.driver->log->viewport()->height() + 1;
        return true;
    }, 60000));
    QVERIFY(shown_at_once);

    QVERIFY(fixture.driver->wait_until_all_shown());
    QVERIFY(at_end());
    const QStringList entries = fixture.driver->entries();
    QCOMPARE(entries.size(), 2 + lines);
    for (int number = 1; number <= lines; ++number)
        QCOMPARE(entries.at(1 + number), server_entry(QString::fromLatin1(numbered_line(number))));
    // Plain text costs a unit or more a character.
    QVERIFY2(watch.most() <= 3 * ChatLog::max_turn_cost, qPrintable(QString::number(watch.most())));
}

void TestLogTurns::a_flood_shows_the_newest_entries_with_nothing_left_out_data()
{
    QTest::addColumn<int>("characters");
    QTest::newRow("lines of 35 characters") << 35;
    QTest::newRow("lines of 59 characters") << 59;
}

// While the view follows the end of a flood, it never draws an older entry
// right above the newest ones with hidden entries between them: a drag over
// such a view would select the hidden ones too.
void TestLogTurns::a_flood_shows_the_newest_entries_with_nothing_left_out()
{
    QFETCH(int, characters);
    QByteArray lines;
    for (int number = 1; number <= 300; ++number)
        lines += numbered_line(number) + '\n';
    fixture.server->send(lines);
    QVERIFY(fixture.receive_end_mark(60000));
    QVERIFY(fixture.driver->wait_until_all_shown());
    const int flood = 60000;
    QByteArray stream;
    for (int number = 1; number <= flood; ++number)
        stream += "flood " + QByteArray::number(number).rightJustified(characters - 6, '.') + '\n';

    QTextEdit* log = fixture.driver->log;
    int passes = 0;
    int passes_with_a_gap = 0;
    int most_left_out = 0;
    const auto look = [&] {
        ++passes;
        const int top = log->verticalScrollBar()->value();
        const QAbstractTextDocumentLayout* layout = log->document()->documentLayout();
        int hidden = 0;
        for (QTextBlock entry = log->document()->lastBlock(); entry.isValid(); entry = entry.previous()) {
            if (!entry.isVisible()) {
                ++hidden;
                continue;
            }
            if (layout->blockBoundingRect(entry).bottom() <= top)
                break;
            if (hidden > 0) {
                ++passes_with_a_gap;
                most_left_out = qMax(most_left_out, hidden);
                break;
            }
        }
    };
    QTimer watch;
    connect(&watch, &QTimer::timeout, this, look);
    watch.start(0);
    fixture.server->send(stream);
    const QString last = server_entry(QStringLiteral("flood ") + QString::number(flood).rightJustified(characters - 6, QLatin1Char('.')));
    QVERIFY(wait_until([&] { return log->document()->lastBlock().text() == last; }, 60000));
    look();
    watch.stop();
    QVERIFY(at_end());
    QVERIFY2(passes_with_a_gap == 0, qPrintable(QStringLiteral("%1 of %2 passes, at worst %3 entries left out")
                                                     .arg(passes_with_a_gap).arg(passes).arg(most_left_out)));
}

void TestLogTurns::a_new_width_lays_out_what_the_view_shows_first_data()
{
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    QTest::addColumn<bool>("scrolled_up");
    QTest::addColumn<bool>("into_last_pixel");
    QTest::newRow("narrowed, following the end") << 1400 << 600 << false << false;
    QTest::newRow("widened, following the end") << 600 << 1400 << false << false;
    QTest::newRow("narrowed, scrolled up") << 1400 << 600 << true << false;
    QTest::newRow("widened, scrolled up") << 600 << 1400 << true << false;
    // The view stands on the last pixel of a tall entry that gets shorter.
    QTest::newRow("widened, on an entry's last pixel") << 1000 << 1400 << true << true;
    QTest::newRow("narrowed, on an entry's last pixel") << 1400 << 1000 << true << true;
}

// At a new width the log lays out at once what the view shows and what a
// turn allows, and the view stays where it was: at the end, or on the same
// entry at its top. The other entries follow a slice at a time.
void TestLogTurns::a_new_width_lays_out_what_the_view_shows_first()
{
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(bool, scrolled_up);
    QFETCH(bool, into_last_pixel);
    fixture.window->resize(from, 700);
    QByteArray lines;
    for (int number = 1; number <= 3000; ++number)
        lines += numbered_line(number) + ' ' + QByteArray("and words that wrap ").repeated(number % 9) + '\n';
    fixture.server->send(lines);
    QVERIFY(fixture.receive_end_mark(60000));
    QVERIFY(fixture.driver->wait_until_all_shown());
    const QStringList entries = fixture.driver->entries();
    QTextEdit* log = fixture.driver->log;
    QScrollBar* bar = log->verticalScrollBar();
    if (scrolled_up) {
        bar->setValue(bar->maximum() / 2);
        if (into_last_pixel) {
            // The tallest kind of entry near there, one pixel above its end.
            QTextBlock entry = log->cursorForPosition(QPoint(0, 0)).block();
            while (entry.text().count(QLatin1String("and words")) != 8)
                entry = entry.next();
            const QRectF rect = log->document()->documentLayout()->blockBoundingRect(entry);
            bar->setValue(qCeil(rect.bottom()) - 1);
            QCOMPARE(log->cursorForPosition(QPoint(0, 0)).block(), entry);
        }
        QVERIFY(!at_end());
    }
    const QString top = top_entry();

    TurnWatch watch(log, false);
    fixture.window->resize(to, 700);
    QCOMPARE(log->lineWrapColumnOrWidth(), log->viewport()->width());
    // Right away: no more than a turn's worth laid out, and the view in place.
    QVERIFY2(shown_characters() <= 2 * ChatLog::max_turn_cost, qPrintable(QString::number(shown_characters())));
    if (scrolled_up)
        QCOMPARE(top_entry(), top);
    else
        QVERIFY(at_end());

    QVERIFY(fixture.driver->wait_until_all_shown());
    QCOMPARE(fixture.driver->entries(), entries);
    if (scrolled_up) {
        QCOMPARE(top_entry(), top);
        QVERIFY(!at_end());
    } else {
        QVERIFY(at_end());
    }
    QVERIFY2(watch.most() <= 3 * ChatLog::max_turn_cost, qPrintable(QString::number(watch.most())));
}

void TestLogTurns::a_cut_entry_tells_its_length_in_characters_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("received");
    QTest::newRow("1,000 colour emoji and spaces")
        << repeated_to(QString::fromUtf8("\U0001F44D "), 2999) << QStringLiteral("1,999");
    QTest::newRow("a megabyte without a break") << QByteArray(Connection::max_line_bytes - 1, 'x')
                                                << QStringLiteral("1,048,575");
    QTest::newRow("CJK and emoji") << repeated_to(QString::fromUtf8("\u65e5\u672c \U0001F642\U0001F44D "), 60000)
                                   << QStringLiteral("44,999");
}

// The notice of a cut counts characters as a reader does (an emoji is one),
// in numbers grouped to be read at a glance.
void TestLogTurns::a_cut_entry_tells_its_length_in_characters()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, received);
    fixture.server->send(line + '\n');
    QVERIFY(fixture.receive_end_mark(60000));
    const QStringList entries = fixture.driver->entries().mid(2);
    QCOMPARE(entries.size(), 3);
    const QString shown = entries.at(0).mid(server_entry(QString()).size());
    QVERIFY(shown.endsWith(QChar(0x2026)));
    const int shown_characters = int(shown.toUcs4().size()) - 1;
    QCOMPARE(entries.at(1), QStringLiteral("[System] Line shown cut: its first %1 of %2 characters")
                                .arg(QLocale(QLocale::English).toString(shown_characters), received));
}

void TestLogTurns::copying_entries_gives_their_text_as_received_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("30,000 characters of words") << QByteArray("word ").repeated(6000);
    QTest::newRow("4,000 CJK characters") << repeated_to(QString::fromUtf8("\u65e5\u672c\u8a9e\u306e\u6587"), 4000);
    QTest::newRow("50 emoji with spaces") << repeated_to(QString::fromUtf8("\U0001F642 "), 150);
    QTest::newRow("a run of 20,000 characters") << QByteArray(20000, 'r');
    QTest::newRow("an address of 600 characters among words")
        << "see " + QByteArray("https://example.com/") + QByteArray(580, 'p') + ' ' + QByteArray("and more ").repeated(500);
    QTest::newRow("no-break spaces") << QString::fromUtf8("a\u00a0b\u00a0\u00a0c 100\u00a0km").toUtf8();
    QTest::newRow("combining marks and a flag")
        << QString::fromUtf8("e\u0301 a\u0308 \U0001F1EB\U0001F1F7 \U0001F468\u200D\U0001F469\u200D\U0001F467").toUtf8();
}

// What the user copies from the log is what the server sent, with nothing
// invisible added, however long the entry.
void TestLogTurns::copying_entries_gives_their_text_as_received()
{
    QFETCH(QByteArray, line);
    fixture.server->send(line + '\n');
    QVERIFY(fixture.receive_end_mark(60000));
    QVERIFY(fixture.driver->wait_until_all_shown());
    QGuiApplication::clipboard()->clear();
    fixture.driver->log->setFocus();
    QTest::keyClick(fixture.driver->log, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(fixture.driver->log, Qt::Key_C, Qt::ControlModifier);
    const QStringList copied = QGuiApplication::clipboard()->text().split(QLatin1Char('\n'));
    QCOMPARE(copied.size(), 4);
    QCOMPARE(copied.at(2), server_entry(QString::fromUtf8(line).trimmed()));
    QCOMPARE(copied.at(3), end_mark_entry);
}

QTEST_MAIN(TestLogTurns)
#include "tst_log_turns.moc"
