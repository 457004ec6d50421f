// The chat log: appending entries, the bound on its height and the trims
// that keep it, its layout for the view's width, and the user's place in it.
#include "chat_client.h"

#include <QAbstractTextDocumentLayout>
#include <QEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBlockFormat>
#include <QTextBoundaryFinder>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextLayout>
#include <QTimer>

#include <algorithm>
#include <cmath>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

// The text view starts a new paragraph or line at these characters, so a
// server could make one line look like several entries, its own "[System]"
// ones included.
bool breaks_paragraph(QChar c)
{
    switch (c.unicode()) {
    case u'\n':
    case u'\r':
    case 0x2028: // LINE SEPARATOR
    case 0x2029: // PARAGRAPH SEPARATOR
    case 0xFDD0: // the view's frame marks
    case 0xFDD1:
        return true;
    default:
        return false;
    }
}

QString as_one_paragraph(const QString& text)
{
    if (std::none_of(text.cbegin(), text.cend(), breaks_paragraph))
        return text;
    QString shown = text;
    std::replace_if(shown.begin(), shown.end(), breaks_paragraph, QChar(QChar::ReplacementCharacter));
    return shown;
}

// The text view wraps a run that has no break opportunity in time that grows
// with the square of its length (a 1 MiB run takes over a minute), so an
// entry with a longer run than this is shown on one line that scrolls.
constexpr int longest_wrapped_run = 500;

// Every entry starts with its Latin category, so the view would find each
// one left to right; saying so spares it a copy and scan of the entry's text
// on every layout pass, a quarter of what removing entries from the top
// costs.
QTextBlockFormat plain_paragraph_format()
{
    QTextBlockFormat format;
    format.setLayoutDirection(Qt::LeftToRight);
    return format;
}

QTextBlockFormat paragraph_format_for(const QString& text)
{
    QTextBlockFormat format = plain_paragraph_format();
    if (text.size() <= longest_wrapped_run)
        return format;
    QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, text);
    int previous = 0;
    for (int next = breaks.toNextBoundary(); next != -1; next = breaks.toNextBoundary()) {
        if (next - previous > longest_wrapped_run) {
            format.setNonBreakableLines(true);
            break;
        }
        previous = next;
    }
    return format;
}

const QString trimmed_entry = QStringLiteral("[System] Older entries were removed to keep the log responsive");
// The block state that marks the notice of removed entries.
constexpr int notice_state = 1;

// Laying out this many characters again takes a few milliseconds, so a
// smaller log follows a new width at once instead of after the size settles.
constexpr int cheap_relayout_characters = 64 * 1024;

// How long the log's width must stay unchanged before the log is laid out
// again for it: a window manager sends many sizes during one drag.
constexpr int width_settle_ms = 150;

// An entry costs about 15 microseconds to add (measured with 131,072 empty
// lines in one read: 1.9 s), so this many keep one turn of the event loop
// near 30 ms; the rest waits for the next turn.
constexpr int max_entries_per_turn = 2000;

bool wraps(const QTextBlock& entry)
{
    return !entry.blockFormat().nonBreakableLines();
}

// The entry's width on one line, once it has been laid out at any width.
qreal one_line_width(const QTextBlock& entry)
{
    return entry.layout()->maximumWidth();
}

} // namespace

void ChatClient::configure_log()
{
    chat_display->setReadOnly(true);
    // The log is read-only: an undo history of every entry would only cost
    // memory, and it would keep removed entries alive.
    chat_display->document()->setUndoRedoEnabled(false);
    // While every entry fits on one line, nothing wraps and a new width costs
    // no layout at all; once one does not, the view wraps at a width it is
    // told, not at its own, so that only the settled width of a drag costs a
    // layout of the whole log.
    chat_display->setLineWrapMode(QTextEdit::NoWrap);
    chat_display->viewport()->installEventFilter(this);

    log_width_timer = new QTimer(this);
    log_width_timer->setSingleShot(true);
    log_width_timer->setInterval(width_settle_ms);
    connect(log_width_timer, &QTimer::timeout, this, &ChatClient::apply_log_width);
    entry_timer = new QTimer(this);
    entry_timer->setSingleShot(true);
    entry_timer->setInterval(0);
    connect(entry_timer, &QTimer::timeout, this, &ChatClient::on_entry_turn);
    // Queued: the layout reports a new size while the document is still
    // finishing the edit that caused it, and a trim is an edit of its own.
    connect(chat_display->document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged,
            this, &ChatClient::on_log_size_changed, Qt::QueuedConnection);
    QScrollBar* bar = chat_display->verticalScrollBar();
    connect(bar, &QScrollBar::valueChanged, this, &ChatClient::on_log_scrolled);
    connect(bar, &QScrollBar::rangeChanged, this, &ChatClient::on_log_range_changed);
}

// Only the user moves the view: the client's own moves are made through
// scroll_log_to.
void ChatClient::on_log_scrolled(int value)
{
    if (!moving_view)
        following_end = value >= chat_display->verticalScrollBar()->maximum();
}

// The one place that keeps a following view at the end: the range changes
// with every new entry, trim and layout, and also when a horizontal scroll
// bar comes or goes while a relayout waits.
void ChatClient::on_log_range_changed(int, int maximum)
{
    if (following_end)
        scroll_log_to(maximum);
}

void ChatClient::scroll_log_to(int value)
{
    const bool was_moving = moving_view;
    moving_view = true;
    chat_display->verticalScrollBar()->setValue(value);
    moving_view = was_moving;
}

void ChatClient::on_log_viewport_resized()
{
    const int width = chat_display->viewport()->width();
    if (!log_width_differs(width))
        return;
    if (chat_display->document()->characterCount() <= cheap_relayout_characters)
        apply_log_width();
    else
        log_width_timer->start();
}

// Whether every wrapping entry fits on one line in a log `width` wide.
bool ChatClient::entries_fit(int width) const
{
    return widest_entry <= width - 2 * chat_display->document()->documentMargin();
}

// Whether the log's layout is not yet the one for `width`: unwrapped while
// every entry fits on one line, wrapped at `width` otherwise.
bool ChatClient::log_width_differs(int width) const
{
    if (entries_fit(width))
        return chat_display->lineWrapMode() != QTextEdit::NoWrap;
    return chat_display->lineWrapMode() == QTextEdit::NoWrap || chat_display->lineWrapColumnOrWidth() != width;
}

// Lays the log out for the view's width.
void ChatClient::apply_log_width()
{
    log_width_timer->stop();
    const int width = chat_display->viewport()->width();
    if (!log_width_differs(width))
        return;
    if (entries_fit(width)) {
        keep_place_across([this] { chat_display->setLineWrapMode(QTextEdit::NoWrap); });
        return;
    }
    // A narrower log can be many times taller, past the height at which the
    // view stops answering, so the oldest entries go before it is laid out
    // again.
    const qreal text_width = width - 2 * chat_display->document()->documentMargin();
    if (estimated_height_at(text_width) > max_log_height)
        remove_entries_before(
            first_entry_kept([text_width](const QTextBlock& entry) { return height_at(entry, text_width); }));
    keep_place_across([this, width] {
        chat_display->setLineWrapMode(QTextEdit::FixedPixelWidth);
        chat_display->setLineWrapColumnOrWidth(width);
    });
}

// Makes a change to the log and keeps the user's place in it: a view that
// follows the end shows the end again; one scrolled up keeps the entry at its
// top where it was, or, when the change removed that entry, shows the first
// entry kept.
void ChatClient::keep_place_across(const std::function<void()>& change)
{
    const bool was_moving = moving_view;
    moving_view = true;
    if (following_end) {
        change(); // the new range brings the view to the end
    } else {
        // The document moves cursors with its own edits, so this one stays on
        // the same entry, or lands on the notice if the entry was removed.
        const QTextCursor top = chat_display->cursorForPosition(QPoint(0, 0));
        const bool top_was_notice = top.block().userState() == notice_state;
        const qreal offset = chat_display->verticalScrollBar()->value() - entry_top(top.block());

        change();

        if (top.block().userState() == notice_state && !top_was_notice)
            scroll_log_to(qRound(entry_top(top.block().next())));
        else
            scroll_log_to(qRound(entry_top(top.block()) + offset));
    }
    moving_view = was_moving;
}

qreal ChatClient::entry_top(const QTextBlock& entry) const
{
    return chat_display->document()->documentLayout()->blockBoundingRect(entry).top();
}

int ChatClient::first_removable_entry() const
{
    return chat_display->document()->firstBlock().userState() == notice_state ? 1 : 0;
}

// An entry's height if its text were wrapped at `width`, guessed from its
// width on one line.
qreal ChatClient::height_at(const QTextBlock& entry, qreal width)
{
    const QTextLayout* layout = entry.layout();
    const int lines = layout->lineCount();
    if (lines == 0)
        return 0;
    const qreal line_height = layout->boundingRect().height() / lines;
    if (!wraps(entry))
        return lines * line_height;
    return qMax<qreal>(1, std::ceil(one_line_width(entry) / width)) * line_height;
}

qreal ChatClient::estimated_height_at(qreal width) const
{
    const QTextDocument* log = chat_display->document();
    log->documentLayout()->documentSize(); // lays out what is not laid out yet
    qreal height = 0;
    for (QTextBlock entry = log->begin(); entry.isValid(); entry = entry.next())
        height += height_at(entry, width);
    return height;
}

// The one rule for what a trim keeps: the newest entries that fit in
// trimmed_log_height, each whole, and the newest entry always, however tall;
// the notice, if there is one, stays first. Returns the oldest entry kept.
int ChatClient::first_entry_kept(const std::function<qreal(const QTextBlock&)>& height_of) const
{
    const QTextDocument* log = chat_display->document();
    const int first_removable = first_removable_entry();
    QTextBlock entry = log->lastBlock();
    int first_kept = entry.blockNumber();
    qreal height = height_of(entry);
    for (entry = entry.previous(); entry.isValid() && entry.blockNumber() >= first_removable; entry = entry.previous()) {
        height += height_of(entry);
        if (height > trimmed_log_height)
            break;
        first_kept = entry.blockNumber();
    }
    return first_kept;
}

void ChatClient::on_log_size_changed(const QSizeF& size)
{
    if (size.height() > max_log_height)
        trim_log();
}

void ChatClient::trim_log()
{
    const QTextDocument* log = chat_display->document();
    if (log->documentLayout()->documentSize().height() <= max_log_height)
        return;
    remove_entries_before(first_entry_kept([](const QTextBlock& entry) { return entry.layout()->boundingRect().height(); }));
}

// Removes the entries older than `first_kept` and puts the notice of it
// first, once, in their place.
void ChatClient::remove_entries_before(int first_kept)
{
    QTextDocument* log = chat_display->document();
    const int first_removable = first_removable_entry();
    if (first_kept <= first_removable || first_kept >= log->blockCount())
        return;

    keep_place_across([log, first_removable, first_kept] {
        // The selection ends before the separator that starts the first kept
        // entry, so that entry keeps its own paragraph format.
        QTextCursor cursor(log);
        cursor.beginEditBlock();
        if (first_removable == 0) {
            cursor.setPosition(log->findBlockByNumber(first_kept).position() - 1, QTextCursor::KeepAnchor);
            cursor.insertText(trimmed_entry, QTextCharFormat());
            cursor.setBlockFormat(plain_paragraph_format());
            cursor.block().setUserState(notice_state);
        } else {
            const QTextBlock notice = log->firstBlock();
            cursor.setPosition(notice.position() + notice.length() - 1);
            cursor.setPosition(log->findBlockByNumber(first_kept).position() - 1, QTextCursor::KeepAnchor);
            cursor.removeSelectedText();
        }
        cursor.endEditBlock();
    });
    measure_widest_entry(log->begin());
#ifdef __GLIBC__
    // The removed entries' memory goes back to the system (a few megabytes,
    // in about a millisecond) instead of staying with the process.
    malloc_trim(0);
#endif
}

void ChatClient::append_entry(const QString& text)
{
    append_entries(QStringList{text});
}

// Entries are shown in the order they come, at most max_entries_per_turn in
// one turn of the event loop, so that a flood of short lines never stops the
// window from answering.
void ChatClient::append_entries(const QStringList& texts)
{
    queued_entries += texts;
    if (!entry_timer->isActive())
        show_queued_entries();
}

void ChatClient::on_entry_turn()
{
    show_queued_entries();
    // The socket stops reading ahead while the client has not taken what it
    // holds, and says nothing more until it reads again.
    if (queued_entries.isEmpty())
        take_received_lines();
}

void ChatClient::show_queued_entries()
{
    if (queued_entries.isEmpty())
        return;
    if (queued_entries.size() <= max_entries_per_turn) {
        add_to_log(queued_entries);
        queued_entries.clear();
    } else {
        add_to_log(queued_entries.mid(0, max_entries_per_turn));
        queued_entries.erase(queued_entries.begin(), queued_entries.begin() + max_entries_per_turn);
    }
    if (!queued_entries.isEmpty())
        entry_timer->start();
}

// Every entry is plain text in a paragraph of its own: nothing in it is taken
// as markup, and no resource is ever loaded for it.
void ChatClient::add_to_log(const QStringList& texts)
{
    QTextDocument* document = chat_display->document();
    QTextCursor cursor(document);
    // Given, not looked up at the cursor for each entry: every entry has the
    // document's plain character format.
    const QTextCharFormat plain;
    const int first_new = document->isEmpty() ? 0 : document->blockCount();
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::End);
    for (const QString& text : texts) {
        const QString shown = as_one_paragraph(text);
        if (document->isEmpty())
            cursor.setBlockFormat(paragraph_format_for(shown));
        else
            cursor.insertBlock(paragraph_format_for(shown), plain);
        cursor.insertText(shown, plain);
    }
    cursor.endEditBlock();
    speak_entries(texts);

    if (measure_widest_entry(document->findBlockByNumber(first_new)) && log_width_differs(chat_display->viewport()->width()))
        apply_log_width();
}

// Widens widest_entry to the widest wrapping entry from `first` on (all of
// them when `first` is the first entry, which starts the measure anew);
// returns whether it grew.
bool ChatClient::measure_widest_entry(const QTextBlock& first)
{
    const QTextDocument* log = chat_display->document();
    log->documentLayout()->documentSize(); // lays out what is not laid out yet
    const qreal before = widest_entry;
    if (first == log->begin())
        widest_entry = 0;
    for (QTextBlock entry = first; entry.isValid(); entry = entry.next()) {
        if (wraps(entry))
            widest_entry = qMax(widest_entry, one_line_width(entry));
    }
    return widest_entry > before;
}
