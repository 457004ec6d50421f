/*
 * Exchanges lines between the chat window and an in-process TLS server, and checks the bytes the
 * server gets and the entries the log shows. Outgoing text is typed or pasted through the
 * fixture's driver; incoming text is sent by the fixture's server whole, in chosen chunks or at
 * random splits. Tests note the entry count first and compare what comes after it. To know that
 * nothing more is coming they use an end mark, sent by the user or by the server, since both
 * directions keep their order. Further tests cover the bounds on a message and on a received line,
 * and the memory an endless line costs.
 */
#include "layout_cost.h"
#include "event_wait.h"
#include "process_tools.h"
#include "served_window.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QFile>
#include <QInputMethodEvent>
#include <QMenu>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>
#include <QTextLayout>

#include <algorithm>
#include <memory>
#include <optional>

using Chunks = QList<QByteArray>;

// Where the caret stands when an edit is made. LastSelected leaves the last character selected, so
// the edit replaces it and has that much more room.
enum class Caret { AtEnd, TenFromStart, LastSelected };
// The ways text can enter or leave the field. Each takes its own path through the line edit, so
// the message bound has to hold on all five.
enum class Edit { Key, Backspace, InputMethodCommit, Paste, ContextMenuPaste };
// Lets the enums be columns of a data table, whose cells are QVariant values.
Q_DECLARE_METATYPE(Caret)
Q_DECLARE_METATYPE(Edit)

namespace {

const QString replacement(QChar::ReplacementCharacter);
// Built from the program's own constants, so a changed bound or weight needs no change here, while
// changed wording does.
const QString refused_entry = QStringLiteral("[System] Text not added to the message: a message holds at most %1 Latin "
                                             "characters; other scripts count up to %2 each and an emoji %3")
                                  .arg(ChatClient::max_message_cost)
                                  .arg(LayoutCost::heaviest_script_cost)
                                  .arg(LayoutCost::colour_glyph_cost);

// Short lines of every kind, each where it can be split badly.
QByteArray short_lines()
{
    // Makes nine entries: three single lines, the UTF-8 line three times, then the last three. The
    // row that uses this stream gives that 9 as its entry count.
    QByteArray stream;
    stream += "short\n";
    stream += "\n";
    stream += "with CR\r\n";
    stream += QString::fromUtf8("caf\u00e9 \u65e5\u672c\u8a9e \u00fc\u00df \U0001F600\n").toUtf8().repeated(3);
    stream += "  spaced  \n";
    // The length is given because the literal holds a NUL, where a plain conversion from a C
    // string would stop. Three letters, the NUL, three letters and the LF make 8.
    stream += QByteArray("nul\0cut\n", 8);
    stream += "last\n";
    return stream;
}

// Long lines around the bound, with short ones between them.
QByteArray long_lines()
{
    const int bound = Connection::max_line_bytes;
    QByteArray stream;
    stream += "short\n";
    stream += "\n";
    stream += "with CR\r\n";
    stream += QByteArray(100000, 'l') + "\n";
    stream += QString::fromUtf8("caf\u00e9 \u65e5\u672c\u8a9e \u00fc\u00df\n").toUtf8().repeated(3);
    // The character takes two bytes, so bound / 2 of them fill the bound exactly, provided the
    // bound is even.
    stream += QString::fromUtf8("\u00e9").toUtf8().repeated(bound / 2) + "\n"; // exactly the bound
    stream += QByteArray(bound, 'a') + "b\n";                                  // one byte over it
    stream += QByteArray(bound + bound / 2, 'c') + "\n";
    stream += "  spaced  \n";
    stream += QByteArray("nul\0cut\n", 8);
    stream += "last\n";
    return stream;
}

} // namespace

// Lines typed in the window go to the server, lines from the server come into
// the log, both as UTF-8 ended by LF.
class TestLineExchange : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls a slot ending in _data to build the table for the slot of the same name, then
    // runs that slot once for each row, with init before it and cleanup after it. Rows therefore
    // share no window state.
    void initTestCase();
    void init();
    void cleanup();

    void sending_is_refused_until_connected();
    void typed_text_is_sent_exactly_data();
    void typed_text_is_sent_exactly();
    void empty_text_sends_nothing();
    void pasted_lines_go_out_one_by_one_data();
    void pasted_lines_go_out_one_by_one();
    void paste_past_the_bound_is_refused_whole_data();
    void paste_past_the_bound_is_refused_whole();
    void an_edit_past_the_bound_leaves_the_field_as_it_was_data();
    void an_edit_past_the_bound_leaves_the_field_as_it_was();
    void received_lines_become_entries_data();
    void received_lines_become_entries();
    void long_text_wraps_and_endless_runs_scroll_data();
    void long_text_wraps_and_endless_runs_scroll();
    void splitting_in_transit_does_not_change_entries_data();
    void splitting_in_transit_does_not_change_entries();
    void endless_line_is_cut_at_bound_with_bounded_memory();
    void long_complete_line_is_cut_alike();
    void unfinished_line_does_not_survive_reconnect();

private:
    void send_paced(const QByteArray& bytes, int chunk_size);
    bool wait_until_sent();
    bool send_end_mark(const QByteArray& sent_before);
    static bool paste_from_context_menu(QLineEdit* field, const QString& text);
    void check_long_line_entries(const QStringList& whole);
    std::optional<qint64> peak_growth_for_endless_line(int mebibytes);

    ServedWindow fixture;
};

void TestLineExchange::initTestCase()
{
    QString error;
    QVERIFY2(fixture.prepare(&error), qPrintable(error));
}

void TestLineExchange::init()
{
    QVERIFY(fixture.open());
}

void TestLineExchange::cleanup()
{
    fixture.close();
}

// Sends in chunks, each written only when the last has left, so that the
// server itself never holds much of a large stream.
void TestLineExchange::send_paced(const QByteArray& bytes, int chunk_size)
{
    // The last chunk may be shorter, as mid stops at the end of the bytes. chunk_size must be
    // above zero or the loop would not move on. A QVERIFY that fails in here marks the test as
    // failed but leaves just this method, so the caller goes on until it looks for itself.
    for (int pos = 0; pos < bytes.size(); pos += chunk_size) {
        fixture.server->send(bytes.mid(pos, chunk_size));
        QVERIFY(wait_until_sent());
    }
}

// Until the server has handed all it was given to the kernel.
bool TestLineExchange::wait_until_sent()
{
    // bytesToWrite counts plain bytes not yet encrypted and encryptedBytesToWrite the encrypted
    // ones not yet written, so both must be zero. A missing peer ends the wait as well: nothing is
    // left to send, and waiting out the time limit would gain nothing.
    return wait_until([this] {
        return !fixture.server->peer()
            || (fixture.server->peer()->bytesToWrite() == 0 && fixture.server->peer()->encryptedBytesToWrite() == 0);
    });
}

// The user sends a line of its own after what is under test: once the
// server has it, it has everything sent before it.
bool TestLineExchange::send_end_mark(const QByteArray& sent_before)
{
    // Call it with an empty field, since the mark is typed after whatever is there and would
    // become part of that line. sent_before is what the server should have received on this
    // connection so far, not just the latest line. The call adds a [You] entry of its own, which
    // callers include in what they expect.
    fixture.driver->type_message(QStringLiteral("end mark"));
    fixture.driver->press_return();
    return fixture.server->wait_for_received(sent_before + "end mark\n", 20000);
}

// Opens the field's context menu from the keyboard and picks its Paste.
bool TestLineExchange::paste_from_context_menu(QLineEdit* field, const QString& text)
{
    // Overwrites the clipboard, as a user's copy would.
    QGuiApplication::clipboard()->setText(text);
    const QPoint at = field->rect().center();
    QContextMenuEvent open(QContextMenuEvent::Keyboard, at, field->mapToGlobal(at));
    QCoreApplication::sendEvent(field, &open);
    // The line edit pops its menu up without waiting for it, so when sendEvent returns the menu is
    // open and is the active popup.
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu)
        return false;
    const auto actions = menu->actions();
    // The action's text goes on with the shortcut after the word, so just its beginning is
    // compared.
    const auto paste = std::find_if(actions.begin(), actions.end(),
                                    [](QAction* action) { return action->text().startsWith(QLatin1String("&Paste")); });
    if (paste != actions.end())
        (*paste)->trigger();
    // Closed whether or not Paste was found, as an open popup would take the keys and clicks that
    // come next.
    menu->close();
    return paste != actions.end();
}

void TestLineExchange::sending_is_refused_until_connected()
{
    // Goes through the field and the button and not through connect_window, because Return has to
    // be pressed before the connection is up. The refused text stays in the field, so once the
    // session is encrypted a second Return sends it without retyping. The server then holds the
    // line once, which shows that the early attempt was not queued.
    fixture.driver->set_field(fixture.driver->port, QString::number(fixture.server->serverPort()));
    fixture.driver->type_message(QStringLiteral("early"));
    fixture.driver->click(fixture.driver->connect_button); // the name lookup is under way now
    fixture.driver->press_return();
    QCOMPARE(fixture.driver->entries().last(), not_connected_entry);
    QCOMPARE(fixture.driver->message->text(), QStringLiteral("early"));

    QVERIFY(fixture.driver->wait_for_entry(connected_entry));
    QVERIFY(fixture.server->wait_for_encrypted());
    fixture.driver->press_return();
    QVERIFY(fixture.server->wait_for_received("early\n"));
    QCOMPARE(fixture.server->received(), QByteArray("early\n"));
}

void TestLineExchange::typed_text_is_sent_exactly_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("by_return");
    QTest::newRow("spaces kept, Return") << QStringLiteral("  hi  ") << true;
    QTest::newRow("spaces kept, Send") << QStringLiteral("  hi  ") << false;
    QTest::newRow("slash command is plain text") << QStringLiteral("/quit now") << true;
    QTest::newRow("accented") << QString::fromUtf8("d\u00e9j\u00e0 vu \u00fc\u00df") << false;
    QTest::newRow("CJK") << QString::fromUtf8("\u4f60\u597d\uff0c\u4e16\u754c") << true;
    QTest::newRow("markup") << QStringLiteral("<b>not bold</b> &amp;") << true;
}

void TestLineExchange::typed_text_is_sent_exactly()
{
    QFETCH(QString, text);
    QFETCH(bool, by_return);
    QVERIFY(fixture.connect_window());

    fixture.driver->type_message(text);
    // Checked before sending, so that a fault in typing is not taken for one in sending.
    QCOMPARE(fixture.driver->message->text(), text);
    if (by_return)
        fixture.driver->press_return();
    else
        fixture.driver->click(fixture.driver->send_button);

    // The expected bytes are the text as typed, outer spaces included, encoded as UTF-8 and ended
    // by one LF. The log entry must keep the spaces too, unlike entries for received lines, which
    // are trimmed.
    const QByteArray expected = text.toUtf8() + '\n';
    QVERIFY(fixture.server->wait_for_received(expected));
    QCOMPARE(fixture.server->received(), expected);
    QCOMPARE(fixture.driver->entries().last(), QStringLiteral("[You] ") + text);
    QVERIFY(fixture.driver->message->text().isEmpty());
}

void TestLineExchange::empty_text_sends_nothing()
{
    QVERIFY(fixture.connect_window());
    // Tries both ways of sending with an empty field, then sends a real line. An empty line sent
    // before it would reach the server first, so received() would begin with an LF and the
    // comparison would fail without a wait for something not to happen.
    const int before = fixture.driver->entry_count();
    fixture.driver->press_return();
    fixture.driver->click(fixture.driver->send_button);
    fixture.driver->type_message(QStringLiteral("after"));
    fixture.driver->press_return();
    QVERIFY(fixture.server->wait_for_received("after\n"));
    QCOMPARE(fixture.server->received(), QByteArray("after\n"));
    QCOMPARE(fixture.driver->entries().mid(before), QStringList{QStringLiteral("[You] after")});
}

void TestLineExchange::pasted_lines_go_out_one_by_one_data()
{
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<QStringList>("lines");
    const auto utf8 = [](const char* text) { return QString::fromUtf8(text); };
    QTest::newRow("LF") << QStringLiteral("one\ntwo") << QStringList{"one", "two"};
    QTest::newRow("CR LF") << QStringLiteral("one\r\ntwo\r\n") << QStringList{"one", "two"};
    QTest::newRow("bare CR") << QStringLiteral("one\rtwo") << QStringList{"one", "two"};
    // Mixes the three kinds of line break in a row. The blank lines they enclose are dropped, not
    // sent as empty lines.
    QTest::newRow("blank lines between") << QStringLiteral("one\n\n\r\n\rtwo") << QStringList{"one", "two"};
    QTest::newRow("UTF-8") << utf8("caf\u00e9\n\u65e5\u672c\u8a9e \U0001F600")
                           << QStringList{utf8("caf\u00e9"), utf8("\u65e5\u672c\u8a9e \U0001F600")};
    QTest::newRow("markup") << QStringLiteral("<b>bold</b>\n&amp;") << QStringList{"<b>bold</b>", "&amp;"};
    QTest::newRow("trailing break") << QStringLiteral("last\n") << QStringList{"last"};
    QTest::newRow("spaces kept") << QStringLiteral("  a  \n  b  ") << QStringList{"  a  ", "  b  "};
    QTest::newRow("a command on its own line") << QStringLiteral("hello\nQUIT :bye")
                                               << QStringList{"hello", "QUIT :bye"};
    // Both are past the 32,767 characters a line edit holds by default, and
    // within what a message holds.
    const QString long_line = QStringLiteral("word ").repeated(6800);
    // Five characters 6,800 times make 34,000. The line ends in a space, which has to go out with
    // it.
    QTest::newRow("34,000 characters on one line") << long_line << QStringList{long_line};
    QStringList many;
    // The number is padded to four digits, so a line has 48 characters and no two are alike. 690
    // of them make 33,120 characters even before the line breaks are counted.
    for (int line = 0; line < 690; ++line)
        many << QStringLiteral("line %1 of a long paste, with words to the end").arg(line, 4, 10, QLatin1Char('0'));
    QTest::newRow("690 lines") << many.join(QLatin1Char('\n')) << many;
}

// Each line of a pasted text goes out as a line of its own, and the log shows
// exactly what went out.
void TestLineExchange::pasted_lines_go_out_one_by_one()
{
    QFETCH(QString, pasted);
    QFETCH(QStringList, lines);
    QVERIFY(fixture.connect_window());
    const int before = fixture.driver->entry_count();

    fixture.driver->paste_message(pasted);
    // The field shows the line breaks as they were pasted; the split into lines happens on Return,
    // not on paste.
    QCOMPARE(fixture.driver->message->text(), pasted);
    fixture.driver->press_return();
    QVERIFY(fixture.driver->message->text().isEmpty());

    QByteArray expected;
    QStringList entries;
    for (const QString& line : lines) {
        expected += line.toUtf8() + '\n';
        entries << QStringLiteral("[You] ") + line;
    }
    // The mark comes after the pasted lines at the server and in the log, so a line too many would
    // stand before it and show up in either comparison.
    QVERIFY(send_end_mark(expected));
    QCOMPARE(fixture.server->received(), expected + "end mark\n");
    QCOMPARE(fixture.driver->entries().mid(before), entries + QStringList{QStringLiteral("[You] end mark")});
}

void TestLineExchange::paste_past_the_bound_is_refused_whole_data()
{
    const int bound = ChatClient::max_message_cost;
    // Six characters, and fills is cut to the bound less six, so that typed and fills together
    // reach the bound exactly. One more character is then one too many.
    const QString typed = QStringLiteral("typed ");
    // Latin letters and spaces, a unit each: words, so that the sent line's
    // entry wraps and is shown whole.
    const QString fills = QStringLiteral("aaaa ").repeated(bound).left(bound - typed.size());
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<QString>("typed_after");
    QTest::addColumn<QString>("kept");
    QTest::addColumn<bool>("refused");
    QTest::newRow("exactly the bound") << fills << QString() << typed + fills << false;
    QTest::newRow("one character over") << fills + 'b' << QString() << typed << true;
    // The line has 13 characters, so 2 * bound / 13 of them come to about twice the bound, far
    // more than fits.
    QTest::newRow("2 MiB of short lines") << QStringLiteral("a short line\n").repeated(2 * bound / 13) << QString()
                                          << typed << true;
    // The paste fits and fills the field; the key after it is what gets refused. The single
    // refusal expected in the log therefore belongs to the key.
    QTest::newRow("a key typed at the bound") << fills << QStringLiteral("z") << typed + fills << true;
}

// The field already holds "typed " when the paste comes: text that does not
// fit is refused whole, with a word in the log, and what was there stays.
void TestLineExchange::paste_past_the_bound_is_refused_whole()
{
    QFETCH(QString, pasted);
    QFETCH(QString, typed_after);
    QFETCH(QString, kept);
    QFETCH(bool, refused);
    QVERIFY(fixture.connect_window());
    fixture.driver->type_message(QStringLiteral("typed "));
    const int before = fixture.driver->entry_count();
    // A refused paste never reaches the field: the field would take a
    // megabyte-sized paste in full, and keep an undo record of each character.
    int longest_held = 0;
    // Watches each state the field passes through, since a paste that was taken and then undone
    // would look right at the end. The length can be held against a cost because the texts here
    // weigh one unit a character.
    connect(fixture.driver->message, &QLineEdit::textChanged, this,
            [&](const QString& text) { longest_held = qMax(longest_held, int(text.size())); });
    fixture.driver->paste_message(pasted);
    QVERIFY(longest_held <= ChatClient::max_message_cost);
    fixture.driver->type_message(typed_after);
    // A mark from the server, since this part sends nothing. By the time it is in the log a
    // refusal would be there too, and the comparison catches a second one.
    QVERIFY(fixture.receive_end_mark());
    QCOMPARE(fixture.driver->message->text(), kept);
    QCOMPARE(fixture.driver->entries().mid(before),
             (refused ? QStringList{refused_entry} : QStringList{}) + QStringList{end_mark_entry});

    // The second half sends what was kept. A field that looks right but holds something else would
    // show in the bytes the server gets.
    const int sent_from = fixture.driver->entry_count();
    fixture.driver->press_return();
    QVERIFY(send_end_mark(kept.toUtf8() + '\n'));
    QCOMPARE(fixture.server->received(), kept.toUtf8() + "\nend mark\n");
    QCOMPARE(fixture.driver->entries().mid(sent_from),
             (QStringList{QStringLiteral("[You] ") + kept, QStringLiteral("[You] end mark")}));
}

void TestLineExchange::an_edit_past_the_bound_leaves_the_field_as_it_was_data()
{
    // Latin letters fill it, a unit each.
    const int bound = ChatClient::max_message_cost;
    // The first five columns set up and make the edit; refused says which of the two outcomes to
    // check. filled and typed together leave the field at the bound or just below it, and text is
    // what the edit brings.
    QTest::addColumn<int>("filled");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<Caret>("caret");
    QTest::addColumn<Edit>("edit");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("refused");
    // The field is filled by a paste, then the keys typed; the caret is put
    // in place and the edit made.
    QTest::newRow("a key past a typed one at the bound")
        << bound - 1 << "a" << Caret::AtEnd << Edit::Key << "b" << true;
    QTest::newRow("a key at the bound, caret inside")
        << bound << "" << Caret::TenFromStart << Edit::Key << "b" << true;
    // An emoji where one unit is left.
    QTest::newRow("an input method commit past typed text")
        << bound - 2 << "a" << Caret::AtEnd << Edit::InputMethodCommit << QString::fromUtf8("\U0001F600") << true;
    // A colour emoji (the log's font has no thumbs up) where a hundred units are left.
    QTest::newRow("a colour emoji past typed text")
        << bound - 101 << "a" << Caret::AtEnd << Edit::InputMethodCommit << QString::fromUtf8("\U0001F44D") << true;
    // The selected character gives back one unit, which is not enough for two characters.
    // Replacing a selection must count what goes as well as what comes.
    QTest::newRow("an input method commit longer than the selection")
        << bound - 1 << "a" << Caret::LastSelected << Edit::InputMethodCommit << QString::fromUtf8("日本") << true;
    // bound - 3 and two typed letters leave one unit, and the paste needs three. No part of it may
    // go in, not even the one letter that would fit.
    QTest::newRow("a paste past typed text")
        << bound - 3 << "ab" << Caret::AtEnd << Edit::Paste << "cde" << true;
    QTest::newRow("the context menu's Paste past typed text")
        << bound - 3 << "ab" << Caret::AtEnd << Edit::ContextMenuPaste << "cde" << true;
    // The message is full, but the key replaces the selected letter: one unit goes, one comes, and
    // the cost stays at the bound. A check that added the new text without taking off the
    // selection would refuse it.
    QTest::newRow("a key over the selection at the bound is taken")
        << bound - 1 << "a" << Caret::LastSelected << Edit::Key << "b" << false;
    QTest::newRow("Backspace at the bound is taken") << bound - 1 << "a" << Caret::AtEnd << Edit::Backspace << ""
                                                   << false;
}

// An edit that would take the message past its bound is refused with one
// word in the log, and the field stays as it was: text, caret, selection,
// and what undo would bring back.
void TestLineExchange::an_edit_past_the_bound_leaves_the_field_as_it_was()
{
    QFETCH(int, filled);
    QFETCH(QString, typed);
    QFETCH(Caret, caret);
    QFETCH(Edit, edit);
    QFETCH(QString, text);
    QFETCH(bool, refused);
    QVERIFY(fixture.connect_window());
    QLineEdit* field = fixture.driver->message;
    fixture.driver->paste_message(QString(filled, QLatin1Char('w')));
    fixture.driver->type_message(typed);
    // Makes sure that the setup itself was accepted. If the fill had been refused, the edits below
    // would have plenty of room and test nothing.
    QCOMPARE(field->text().size(), filled + typed.size());
    if (caret == Caret::TenFromStart) {
        // Home and ten steps to the right put the caret at position 10, away from both ends.
        QTest::keyClick(field, Qt::Key_Home);
        for (int step = 0; step < 10; ++step)
            QTest::keyClick(field, Qt::Key_Right);
    } else if (caret == Caret::LastSelected) {
        QTest::keyClick(field, Qt::Key_Left, Qt::ShiftModifier);
    }
    // Taken after the caret is placed and before the edit, so that a refused edit can be compared
    // with exactly this state. selectionStart is -1 when nothing is selected, and that too has to
    // stay.
    const QString text_before = field->text();
    const int caret_before = field->cursorPosition();
    const int selection_start = field->selectionStart();
    const int selected = field->selectedText().size();
    const bool undo_before = field->isUndoAvailable();
    const int before = fixture.driver->entry_count();

    switch (edit) {
    case Edit::Key:
        QTest::keyClicks(field, text);
        break;
    case Edit::Backspace:
        QTest::keyClick(field, Qt::Key_Backspace);
        break;
    case Edit::InputMethodCommit: {
        // Sent straight to the field, as an input method does when it commits text. No key events
        // are involved, so a check on key presses alone would miss it.
        QInputMethodEvent commit;
        commit.setCommitString(text);
        QCoreApplication::sendEvent(field, &commit);
        break;
    }
    case Edit::Paste:
        fixture.driver->paste_message(text);
        break;
    case Edit::ContextMenuPaste:
        QVERIFY(paste_from_context_menu(field, text));
        break;
    }
    // Brings a known last entry into the log, so the slice from before shows the refusal, if there
    // is one, and nothing else.
    QVERIFY(fixture.receive_end_mark());

    QCOMPARE(fixture.driver->entries().mid(before),
             (refused ? QStringList{refused_entry} : QStringList{}) + QStringList{end_mark_entry});
    if (!refused) {
        // The old length, less the selection, less one for Backspace (the comparison counts as 1),
        // plus the new text. A key over the selected letter at the bound gives bound - 1 + 1, so
        // the length stays; Backspace gives bound - 1.
        QCOMPARE(field->text().size(), text_before.size() - selected - (edit == Edit::Backspace) + text.size());
        QVERIFY(field->text().endsWith(text));
        return;
    }
    // The lengths come first because a mismatch then reports two numbers, where the comparison of
    // the long texts just says that they differ.
    QCOMPARE(field->text().size(), text_before.size());
    QVERIFY(field->text() == text_before);
    QCOMPARE(field->cursorPosition(), caret_before);
    QCOMPARE(field->selectionStart(), selection_start);
    QCOMPARE(field->selectedText().size(), selected);
    QCOMPARE(field->isUndoAvailable(), undo_before);
}

void TestLineExchange::received_lines_become_entries_data()
{
    // Each chunk is sent on its own. A row's chunks other than the last must complete no line, as
    // the test expects no new entry until the last one is sent.
    QTest::addColumn<Chunks>("chunks");
    QTest::addColumn<QStringList>("expected");

    const auto utf8 = [](const char* text) { return QString::fromUtf8(text); };
    QTest::newRow("CR LF") << Chunks{"abc\r\n"} << QStringList{server_entry("abc")};
    QTest::newRow("empty line") << Chunks{"\n"} << QStringList{server_entry("")};
    // A line that trimming leaves empty still gets its entry, just as an empty line does.
    QTest::newRow("spaces only") << Chunks{"    \n"} << QStringList{server_entry("")};
    QTest::newRow("outer whitespace trimmed, inner kept")
        << Chunks{utf8("\t\u00a0a  b\u00a0 \n").toUtf8()} << QStringList{server_entry("a  b")};
    QTest::newRow("split, LF in second part") << Chunks{"hel", "lo\n"}
                                              << QStringList{server_entry("hello")};
    QTest::newRow("three lines at once") << Chunks{"one\ntwo\nthree\n"}
                                         << QStringList{server_entry("one"), server_entry("two"),
                                                        server_entry("three")};
    QTest::newRow("NUL cuts the line") << Chunks{QByteArray("a\0b\n", 4)}
                                       << QStringList{server_entry("a")};
    QTest::newRow("accented and CJK")
        << Chunks{utf8("caf\u00e9 \u65e5\u672c\u8a9e\n").toUtf8()}
        << QStringList{server_entry(utf8("caf\u00e9 \u65e5\u672c\u8a9e"))};
    // The three bytes e6 97 a5 are one character, cut after the second. Decoding each chunk as it
    // comes would give replacement characters, so the bytes must be kept until the line is whole.
    QTest::newRow("multi-byte character split in transit")
        << Chunks{QByteArray("x\xe6\x97"), QByteArray("\xa5y\n")}
        << QStringList{server_entry(utf8("x\u65e5y"))};
    // None of the four bytes ff, fe, c0 and af can stand in valid UTF-8 here, so each becomes one
    // replacement character and the letters between them survive.
    QTest::newRow("invalid UTF-8") << Chunks{QByteArray("\xff\xfeok\xc0\xaf\n")}
                                   << QStringList{server_entry(replacement + replacement + "ok"
                                                               + replacement + replacement)};
    QTest::newRow("markup is text") << Chunks{"<b>x</b>\n"} << QStringList{server_entry("<b>x</b>")};
    QTest::newRow("entity is text") << Chunks{"&lt;\n"} << QStringList{server_entry("&lt;")};
    QTest::newRow("image tag loads nothing") << Chunks{"<img src=\"/etc/hostname\">\n"}
                                             << QStringList{server_entry("<img src=\"/etc/hostname\">")};
    QTest::newRow("inner CR cannot forge an entry")
        << Chunks{"hi\r[System] Disconnected from server\n"}
        << QStringList{server_entry("hi" + replacement + "[System] Disconnected from server")};
    // U+2028 and U+2029 break lines or paragraphs in a Qt text document, and U+FDD0 and U+FDD1
    // mark frames in it. As replacement characters they cannot split the entry. The escape takes
    // exactly four digits, so the d and e after it are letters of the text.
    QTest::newRow("line and paragraph separators")
        << Chunks{utf8("a\u2028b\u2029c\ufdd0d\ufdd1e\n").toUtf8()}
        << QStringList{server_entry("a" + replacement + "b" + replacement + "c" + replacement + "d"
                                    + replacement + "e")};
    QTest::newRow("bracketed category from the server")
        << Chunks{"[System] Connected to server!\n"}
        << QStringList{server_entry("[System] Connected to server!")};

    // Bytes a hostile server might send: each stays text in one entry.
    const auto r = [](int count) { return replacement.repeated(count); };
    // The literal is in two parts because b is a hex digit: written together, the escape before it
    // would take it in.
    QTest::newRow("lone continuation bytes") << Chunks{QByteArray("a\x80\xbf" "b\n")}
                                             << QStringList{server_entry("a" + r(2) + "b")};
    // Two bytes of the first sequence and three of the second, each replaced separately, make
    // five. Decoded leniently they would be a NUL, which cuts a line, and a slash.
    QTest::newRow("overlong NUL and slash") << Chunks{QByteArray("a\xc0\x80\xe0\x80\xaf" "b\n")}
                                            << QStringList{server_entry("a" + r(5) + "b")};
    QTest::newRow("surrogates encoded in UTF-8") << Chunks{QByteArray("a\xed\xa0\x80\xed\xb0\x80" "b\n")}
                                                 << QStringList{server_entry("a" + r(6) + "b")};
    // No byte of a longer UTF-8 sequence has the value of LF, so the LF ends the line even in the
    // middle of a broken character, and the next line starts clean.
    QTest::newRow("sequence cut by the LF") << Chunks{QByteArray("ab\xe6\x97\ncd\n")}
                                            << QStringList{server_entry("ab" + r(2)), server_entry("cd")};
    QTest::newRow("NUL at the start") << Chunks{QByteArray("\0abc\n", 5)} << QStringList{server_entry("")};
    QTest::newRow("NUL at the end") << Chunks{QByteArray("abc\0\n", 5)} << QStringList{server_entry("abc")};
    QTest::newRow("control characters")
        << Chunks{QByteArray("\x01\x07\x1b[31mred\x1b[0m\x7f\n")}
        << QStringList{server_entry(QString::fromLatin1("\x01\x07\x1b[31mred\x1b[0m\x7f"))};
    QTest::newRow("200,000 two-byte characters")
        << Chunks{QString::fromUtf8("\u00e9").toUtf8().repeated(200000) + "\n"}
        << QStringList{server_entry(QString::fromUtf8("\u00e9").repeated(200000))};
    QTest::newRow("links to local files and entities")
        << Chunks{"<a href=\"file:///etc/passwd\">x</a> &amp; <img src=\"/dev/zero\"> <!-- c -->\n"}
        << QStringList{server_entry("<a href=\"file:///etc/passwd\">x</a> &amp; <img src=\"/dev/zero\"> <!-- c -->")};
    QTest::newRow("inner CRs forging an error and an end")
        << Chunks{"x\r[Error] fake\r[System] Disconnected from server\n"}
        << QStringList{server_entry("x" + r(1) + "[Error] fake" + r(1) + "[System] Disconnected from server")};
    // The CR before the LF is the line's end, not part of it.
    const QByteArray at_bound(Connection::max_line_bytes, 'q');
    QTest::newRow("exactly the bound, then CR LF") << Chunks{at_bound + "\r\n"}
                                                 << QStringList{server_entry(QString::fromLatin1(at_bound))};
    // After the first chunk the client holds one byte more than the bound and cannot yet tell
    // whether the CR belongs to the line. It must wait: neither the line nor the notice may show
    // until the LF comes.
    QTest::newRow("exactly the bound, then CR, then LF") << Chunks{at_bound + "\r", "\n"}
                                                       << QStringList{server_entry(QString::fromLatin1(at_bound))};
    // Here the byte after the CR is not an LF, so the CR counts as part of the line and takes it
    // over the bound. The rest up to the LF is dropped and the next line is shown as usual.
    QTest::newRow("exactly the bound, then CR and more")
        << Chunks{at_bound + "\r", "more\nafter\n"}
        << QStringList{server_entry(QString::fromLatin1(at_bound)), too_long_entry, server_entry("after")};
    QTest::newRow("over the bound")
        << Chunks{QByteArray(Connection::max_line_bytes + 10, 'q') + "\nafter\n"}
        << QStringList{server_entry(QString(Connection::max_line_bytes, 'q')), too_long_entry,
                       server_entry("after")};
}

void TestLineExchange::received_lines_become_entries()
{
    QFETCH(Chunks, chunks);
    QFETCH(QStringList, expected);
    QVERIFY(fixture.connect_window());
    const int before = fixture.driver->entry_count();

    // Each part but the last ends inside a line: once the client has taken
    // it, the log still shows nothing of it.
    auto* client_socket = fixture.window->findChild<QSslSocket*>();
    QVERIFY(client_socket);
    for (int i = 0; i + 1 < chunks.size(); ++i) {
        // Set up before the send, so that a quick arrival is not missed. The count shows that data
        // came and bytesAvailable that the client has read it; just the latter would hold before
        // anything had arrived.
        QSignalSpy arrived(client_socket, &QSslSocket::readyRead);
        fixture.server->send(chunks.at(i));
        QVERIFY(wait_until([&] { return arrived.count() > 0 && client_socket->bytesAvailable() == 0; }));
        QCOMPARE(fixture.driver->entry_count(), before);
    }
    fixture.server->send(chunks.last());
    QVERIFY(fixture.receive_end_mark());
    QString why;
    QVERIFY2(entries_match(fixture.driver->entries().mid(before), expected + QStringList{end_mark_entry}, &why),
             qPrintable(why));
    // Whatever the row sent, bad bytes and overlong lines included, the connection has to stay up.
    QCOMPARE(fixture.driver->connect_button->text(), QStringLiteral("Disconnect"));

    // What the user sees: one plain paragraph per entry, no markup, no
    // resource.
    QVERIFY(fixture.driver->wait_until_all_shown());
    // Looks at the document itself, since the entries' text would not tell whether a tag was shown
    // as text or acted on. An image, a link or bold type in a fragment would mean that markup from
    // the server was interpreted.
    for (QTextBlock block = fixture.driver->log->document()->begin(); block.isValid(); block = block.next()) {
        QVERIFY(!block.text().contains(QChar::LineSeparator));
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            QVERIFY(!format.isImageFormat());
            QVERIFY(!format.isAnchor());
            QCOMPARE(format.fontWeight(), int(QFont::Normal));
        }
    }
}

void TestLineExchange::long_text_wraps_and_endless_runs_scroll_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("a long sentence") << QByteArray("chat ").repeated(600);
    // Three characters 400 times make 1,200 with no space among them, so the wrapping cannot rely
    // on spaces.
    QTest::newRow("long CJK text") << QString::fromUtf8("\u65e5\u672c\u8a9e").repeated(400).toUtf8();
    QTest::newRow("a long word between spaces") << "start " + QByteArray(400, 'w') + " end";
    QTest::newRow("an endless word") << QByteArray(300000, 'w');
}

// Every entry wraps, a run with no break opportunity too (shown cut where it
// costs more than a turn), and the user reads it as it came.
void TestLineExchange::long_text_wraps_and_endless_runs_scroll()
{
    QFETCH(QByteArray, line);
    QVERIFY(fixture.connect_window());
    QElapsedTimer clock;
    clock.start();
    fixture.server->send(line + '\n');
    QVERIFY(fixture.receive_end_mark());
    QVERIFY(fixture.driver->wait_until_all_shown());
    qInfo("shown in %lld ms", clock.elapsed());
    // Skips the connecting and connected entries, which are the first two in a fresh window.
    const QStringList entries = fixture.driver->entries().mid(2);
    QString why;
    // The expected text is trimmed as received lines are; the long sentence ends in a space that
    // the log does not keep.
    QVERIFY2(entries_match(entries, {server_entry(QString::fromUtf8(line).trimmed()), end_mark_entry}, &why),
             qPrintable(why));
    // Blocks are numbered from 0 and an entry is one paragraph, so block 2 is the line under test,
    // after the connecting and connected entries.
    const QTextBlock entry = fixture.driver->log->document()->findBlockByNumber(2);
    QVERIFY(entry.layout()->lineCount() > 1);
}

void TestLineExchange::splitting_in_transit_does_not_change_entries_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<int>("entries");
    QTest::addColumn<int>("largest_split");
    // The entries the log shows: those too long to show whole are each
    // followed by the notice of it.
    QTest::newRow("short lines, split anywhere") << short_lines() << 9 << 8;
    // The stream makes 15 entries, the two notices of lines over the bound included. Four lines
    // are too long to show whole, those of l, of accented letters, of a and of c, and a notice for
    // each brings the count to 19.
    QTest::newRow("lines around the bound") << long_lines() << 19 << 70000;
}

void TestLineExchange::splitting_in_transit_does_not_change_entries()
{
    QFETCH(QByteArray, stream);
    QFETCH(int, entries);
    QFETCH(int, largest_split);
    QVERIFY(fixture.connect_window());
    const int start = fixture.driver->entry_count();
    // The first pass sends the stream in one piece, and its entries become the pattern for the
    // random rounds. They are checked for themselves first, since a pattern that is wrong could be
    // matched by rounds that go wrong alike.
    send_paced(stream, stream.size());
    QVERIFY(fixture.receive_end_mark());
    const QStringList whole = fixture.driver->entries().mid(start, entries);
    // One more than the stream's own entries, for the end mark. An extra entry from the stream
    // would push the mark further and change the count.
    QCOMPARE(fixture.driver->entry_count(), start + entries + 1);
    QCOMPARE(whole.last(), server_entry("last"));
    if (stream.size() > Connection::max_line_bytes)
        check_long_line_entries(whole);
    // The checks inside the helpers leave just the helper when they fail, so the failure has to be
    // asked for here before the rounds go on.
    if (QTest::currentTestFailed())
        return;

    // A fixed seed gives the same splits on every run, so a failure can be repeated.
    QRandomGenerator random(20261222);
    for (int round = 0; round < 3; ++round) {
        const int before = fixture.driver->entry_count();
        for (int pos = 0; pos < stream.size();) {
            // The upper end is exclusive, hence the + 1: sizes run from 1 to largest_split. The
            // last piece may ask for more than is left, and mid then returns just the rest.
            const int size = random.bounded(1, largest_split + 1);
            fixture.server->send(stream.mid(pos, size));
            pos += size;
            // Now and then what was written leaves before the rest is.
            if (random.bounded(8) == 0)
                QVERIFY(wait_until_sent());
        }
        QVERIFY(fixture.receive_end_mark());
        QCOMPARE(fixture.driver->entries().mid(before), whole + QStringList{end_mark_entry});
    }
}

void TestLineExchange::check_long_line_entries(const QStringList& whole)
{
    // The list names 15 entries while whole holds 19. entries_match, rather than plain equality,
    // has to reconcile the two, as the long lines are shown cut and followed by a notice.
    const int bound = Connection::max_line_bytes;
    const QStringList received{server_entry("short"),
                               server_entry(""),
                               server_entry("with CR"),
                               server_entry(QString(100000, 'l')),
                               server_entry(QString::fromUtf8("caf\u00e9 \u65e5\u672c\u8a9e \u00fc\u00df")),
                               server_entry(QString::fromUtf8("caf\u00e9 \u65e5\u672c\u8a9e \u00fc\u00df")),
                               server_entry(QString::fromUtf8("caf\u00e9 \u65e5\u672c\u8a9e \u00fc\u00df")),
                               server_entry(QString::fromUtf8("\u00e9").repeated(bound / 2)),
                               server_entry(QString(bound, 'a')),
                               too_long_entry,
                               server_entry(QString(bound, 'c')),
                               too_long_entry,
                               server_entry("spaced"),
                               server_entry("nul"),
                               server_entry("last")};
    QString why;
    QVERIFY2(entries_match(whole, received, &why), qPrintable(why));
}

// Peak memory while an endless line arrives; showing the cut entry has a
// fixed cost, so what matters is that it does not grow with the line.
// How much the peak resident size grew while the line came, or nothing if
// the line was not taken as it should be. The growth can be a little below
// zero: the kernel folds the resident size into its peak only now and then,
// so a peak read just after the reset can exceed a later one once memory
// has gone back to the system in between.
std::optional<qint64> TestLineExchange::peak_growth_for_endless_line(int mebibytes)
{
    // Read anew on each call, so the log may be cleared between two calls.
    const int before = fixture.driver->entry_count();
    // The reset must come before peak_before is read, or the peak of earlier work would hide the
    // growth that is measured here.
    if (!reset_peak_resident())
        return std::nullopt;
    const qint64 peak_before = process_status_bytes("VmHWM:");
    const QByteArray chunk(64 * 1024, 'z');
    // Sixteen chunks of 64 KiB are one MiB, so 8 MiB take 128 rounds. Pacing matters because the
    // server runs in this same process: a backlog on its side would count as growth.
    for (int i = 0; i < mebibytes * 16; ++i)
        send_paced(chunk, chunk.size());
    // The cut comes before the line's LF has arrived.
    if (!fixture.driver->wait_for_entry(too_long_entry))
        return std::nullopt;
    // The first part still belongs to the line that was cut and must leave no entry. The ok after
    // its LF shows that the client found the start of the next line.
    fixture.server->send("more of the same line\nok\n");
    if (!fixture.driver->wait_for_entry(server_entry("ok")))
        return std::nullopt;
    const qint64 growth = process_status_bytes("VmHWM:") - peak_before;
    const QStringList expected{server_entry(QString(Connection::max_line_bytes, 'z')),
                               too_long_entry, server_entry("ok")};
    QString why;
    if (!entries_match(fixture.driver->entries().mid(before), expected, &why)) {
        qWarning("%s", qPrintable(why));
        return std::nullopt;
    }
    qInfo("a %d MiB line: peak resident memory grew by %lld bytes", mebibytes, growth);
    return growth;
}

void TestLineExchange::endless_line_is_cut_at_bound_with_bounded_memory()
{
    QVERIFY(fixture.connect_window());
    // A short run first, so that memory taken once, by the first long entry, is already in place
    // when the second run is measured. It also checks the entries at a size where a failure shows
    // quickly.
    QVERIFY(peak_growth_for_endless_line(8));
    // Removes the first run's long entry, so that the second starts from a log without it.
    fixture.driver->log->clear();

    // Laying out the 1 MiB cut entry costs some tens of MiB for a moment
    // whatever the line's length; the line itself must cost nothing more.
    const int mebibytes = 256;
    const std::optional<qint64> growth = peak_growth_for_endless_line(mebibytes);
    // Comes before the skip below, so the entries are still checked in a sanitizer build; just the
    // memory figure is left out there.
    QVERIFY(growth);
#ifdef TELK_SANITIZER_BUILD
    QSKIP("the sanitizer's quarantine keeps freed memory resident, so the peak says nothing here");
#endif
    // The limit lies well under the 256 MiB that were sent, so a client that kept the line while
    // dropping its display would go over it.
    QVERIFY2(*growth < 96 * 1024 * 1024, qPrintable(QString::number(*growth)));
}

void TestLineExchange::long_complete_line_is_cut_alike()
{
    QVERIFY(fixture.connect_window());
    const int before = fixture.driver->entry_count();
    // The cut falls inside a three-byte character.
    const QByteArray wide = QString::fromUtf8("\u65e5").toUtf8();
    // Two letters shift the three-byte characters off the line's start. 2 MiB / 3 gives 699,050 of
    // them, 2,097,150 bytes, and with the two letters the line is exactly 2 MiB.
    const QByteArray line = "xy" + wide.repeated(2 * 1024 * 1024 / 3) + "\nnext\n";
    fixture.server->send(line);
    QVERIFY(fixture.driver->wait_for_entry(server_entry("next"), 20000));

    // Whole characters up to the bound, then the cut one as U+FFFD.
    const QString received = QString::fromUtf8(line.left(Connection::max_line_bytes));
    // Two letters, then as many whole characters as fit. With a bound of 1 MiB, the 1,048,574
    // bytes after the letters hold 349,524 characters with two bytes over, so the first U+FFFD
    // stands at index 349,526. This also proves that the cut really falls inside a character.
    QCOMPARE(received.indexOf(replacement), 2 + (Connection::max_line_bytes - 2) / 3);
    QVERIFY(received.endsWith(replacement));
    QString why;
    QVERIFY2(entries_match(fixture.driver->entries().mid(before),
                           {server_entry(received), too_long_entry, server_entry("next")}, &why),
             qPrintable(why));
}

void TestLineExchange::unfinished_line_does_not_survive_reconnect()
{
    QVERIFY(fixture.connect_window());
    // One write: once its first line shows, the client holds the unfinished rest.
    fixture.server->send("complete\nunfinished");
    QVERIFY(fixture.driver->wait_for_entry(server_entry("complete")));
    // The button disconnects now, as the window is connected. The unfinished text has had no LF by
    // then.
    fixture.driver->click(fixture.driver->connect_button);
    QVERIFY(fixture.driver->wait_for_entry(disconnected_entry));

    QVERIFY(fixture.connect_window());
    fixture.server->send("fresh\n");
    QVERIFY(fixture.driver->wait_for_entry(server_entry("fresh")));
    // A buffer kept across connections would put the old rest in front and show both as one line.
    // The loop over the whole log also rules out that the rest was shown on its own when the
    // connection ended.
    QCOMPARE(fixture.driver->entries().last(), server_entry("fresh"));
    for (const QString& entry : fixture.driver->entries())
        QVERIFY2(!entry.contains(QLatin1String("unfinished")), qPrintable(entry));
}

QTEST_MAIN(TestLineExchange)
#include "tst_line_exchange.moc"
