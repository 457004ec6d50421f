// The chat log: adding entries, spreading their layout over turns of the
// event loop, the bound on what it keeps, its layout for the view's width,
// and the user's place in it.
//
// An entry enters the log hidden, which costs no layout at all; each turn
// then shows, within a budget of layout cost, the hidden entries the view
// needs first: the newest while the view follows the end, those around its
// place while it is scrolled up. A new width hides all but what the view
// shows and lets the rest follow. Hidden entries take no height, so the
// user's place is kept across every change.
#include "chat_log.h"
#include "colour_emoji.h"
#include "entry_text.h"
#include "layout_cost.h"

#include <QAbstractTextDocumentLayout>
#include <QEvent>
#include <QImage>
#include <QKeyEvent>
#include <QPainter>
#include <QMimeData>
#include <QFontMetricsF>
#include <QScrollBar>
#include <QSizeF>
#include <QTextBlock>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextLayout>
#include <QTimer>
#include <QtMath>

#include <algorithm>
#include <cmath>
#include <limits>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

// Every entry starts with its Latin category, so the view would find each
// one left to right; saying so spares it a copy and scan of the entry's text
// on every layout pass.
QTextBlockFormat plain_paragraph_format()
{
    QTextBlockFormat format;
    format.setLayoutDirection(Qt::LeftToRight);
    return format;
}

const QString trimmed_entry = QStringLiteral("[System] Older entries were removed to keep the log responsive");
// Where entries newer than a scrolled-up reader's were removed, to keep both
// the reader's place and the newest entries.
const QString removed_here_entry = QStringLiteral("[System] Entries were removed here to keep the log responsive");
// The block state of the notice of removed entries; every other entry's
// state is its layout cost.
constexpr int notice_state = -2;

// Adding an entry, hidden, costs about this many units and one for every
// eight characters; a turn adds entries of at most max_turn_cost (a read of
// empty lines brings a hundred thousand).
constexpr int added_entry_cost = 8;
constexpr int added_characters_per_unit = 8;
// Laying the log out after a change moves every entry after it, about two
// units an entry.
constexpr int moved_entry_cost = 2;
// A turn shows at most this many separate runs of hidden entries: each one
// moves the entries after it.
constexpr int max_runs_per_turn = 4;

// The keys that move the caret within the text, a character, word or line
// at a time: the view's own handling moves it, from inside the view.
bool moves_caret(const QKeyEvent* key)
{
    static const QKeySequence::StandardKey moves[] = {
        QKeySequence::MoveToNextChar,     QKeySequence::MoveToPreviousChar, QKeySequence::MoveToNextWord,
        QKeySequence::MoveToPreviousWord, QKeySequence::MoveToNextLine,     QKeySequence::MoveToPreviousLine,
        QKeySequence::MoveToStartOfLine,  QKeySequence::MoveToEndOfLine,    QKeySequence::MoveToStartOfBlock,
        QKeySequence::MoveToEndOfBlock,   QKeySequence::SelectNextChar,     QKeySequence::SelectPreviousChar,
        QKeySequence::SelectNextWord,     QKeySequence::SelectPreviousWord, QKeySequence::SelectNextLine,
        QKeySequence::SelectPreviousLine, QKeySequence::SelectStartOfLine,  QKeySequence::SelectEndOfLine,
        QKeySequence::SelectStartOfBlock, QKeySequence::SelectEndOfBlock,
    };
    return std::any_of(std::begin(moves), std::end(moves), [key](QKeySequence::StandardKey move) {
        return key->matches(move);
    });
}

} // namespace

class ChatLog::Private
{
public:
    explicit Private(ChatLog* q) : q(q), layout_cost(q), entry_text(layout_cost) {}

    void configure();
    void on_log_scrolled(int value);
    void on_log_range_changed(int minimum, int maximum);
    void on_entry_turn();
    void run_log_turn();
    int add_queued_entries();
    void add_to_log(const QStringList& texts);
    void insert_entry(QTextCursor& cursor, const EntryText::Shown& shown);
    bool reveal_entries(int view_budget, int beyond_budget);
    bool reveal_newest(int view_budget, int beyond_budget);
    bool reveal_around_view(int view_budget, int beyond_budget);
    void show_entries(const QTextBlock& first, const QTextBlock& last);
    QTextBlock hidden_run_start(const QTextBlock& seed, int& budget, qreal height) const;
    QTextBlock hidden_run_end(const QTextBlock& seed, int& budget) const;
    int reveal_cost(const QTextBlock& last) const;
    static int cost_of(const QTextBlock& entry);
    qreal entry_height(const QTextBlock& entry, const QSizeF& character) const;
    QSizeF average_character() const;
    qreal estimated_height(const QTextBlock& entry, const QSizeF& character) const;
    bool take_key(QKeyEvent* key);
    void go_to_end(bool select);
    void go_to_start(bool select);
    void turn_page(bool down, bool select);
    void move_caret(QKeyEvent* key);
    void reveal_page(bool above);
    void set_caret(const QTextCursor& cursor);
    bool caret_in_view() const;
    void on_log_viewport_resized();
    void load_colour_font();
    void apply_log_width();
    void hide_entries_out_of_view();
    void scroll_log_to(int value);
    void keep_place_across(const std::function<void()>& change);
    void anchor_place_at(int value);
    void restore_place();
    QTextBlock entry_at(int y) const;
    QTextBlock view_top_entry() const;
    qreal place_of(const QTextBlock& entry) const;
    QRectF entry_rect(const QTextBlock& entry) const;
    bool log_over_bound() const;
    int first_removable_entry() const;
    int first_entry_kept() const;
    int first_of_newest(qreal height, qint64 cost, int floor) const;
    // A run of entries, by number, and what it takes of the bound.
    struct Run {
        int first;
        int last;
        qreal height;
        qint64 cost;
    };
    Run reader_run() const;
    void trim_log();
    void remove_entries_before(int first_kept);
    void remove_run(int first, int last, const QString& notice);

    ChatLog* const q;
    LayoutCost layout_cost;
    EntryText entry_text;
    QTimer* entry_timer = nullptr;
    // Where entries come from besides append_entries.
    std::function<QStringList()> take_from_source;
    std::function<bool()> source_holds_more;

    // Whether the view follows the end of the log: only the user changes it,
    // by scrolling away from the end or back to it.
    bool following_end = true;
    // Where a view scrolled up stands, set only when the user scrolls: the
    // entry at its top (the cursor moves with the document's own edits, onto
    // the notice if the entry is removed), how far into that entry, as a
    // share of its height, and whether the entry was the notice.
    QTextCursor view_top;
    qreal view_top_share = 0;
    bool view_top_was_notice = false;
    // Set while the log itself moves the view or changes its layout, and
    // while it lays itself out for a new width.
    bool moving_view = false;
    bool applying_width = false;
    // Entries waiting for their turn to be added, oldest first.
    QStringList queued_entries;
    bool colour_font_loaded = false;
};

ChatLog::ChatLog(QWidget* parent)
    : QTextEdit(parent)
    , d(std::make_unique<Private>(this))
{
    d->configure();
}

ChatLog::~ChatLog() = default;

void ChatLog::Private::configure()
{
    q->setReadOnly(true);
    // The log is read-only: an undo history of every entry would only cost
    // memory, and it would keep removed entries alive.
    q->document()->setUndoRedoEnabled(false);
    // Wrapped at a width it is told, not at its own, so that a new width is
    // laid out as this log decides: what the view shows at once, the rest
    // in later turns.
    q->setLineWrapMode(QTextEdit::FixedPixelWidth);
    q->setLineWrapColumnOrWidth(q->viewport()->width());

    entry_timer = new QTimer(q);
    entry_timer->setSingleShot(true);
    entry_timer->setInterval(0);
    QObject::connect(entry_timer, &QTimer::timeout, q, [this] { on_entry_turn(); });
    QScrollBar* bar = q->verticalScrollBar();
    QObject::connect(bar, &QScrollBar::valueChanged, q, [this](int value) { on_log_scrolled(value); });
    QObject::connect(bar, &QScrollBar::rangeChanged, q,
            [this](int minimum, int maximum) { on_log_range_changed(minimum, maximum); });
}

void ChatLog::set_entry_source(std::function<QStringList()> take, std::function<bool()> holds_more)
{
    d->take_from_source = std::move(take);
    d->source_holds_more = std::move(holds_more);
}

void ChatLog::take_from_source()
{
    if (!d->queued_entries.isEmpty() || d->entry_timer->isActive() || !d->take_from_source)
        return;
    append_entries(d->take_from_source());
}

int ChatLog::text_cost(const QString& text) const
{
    return d->layout_cost.text_cost(text);
}

bool ChatLog::viewportEvent(QEvent* event)
{
    const bool handled = QTextEdit::viewportEvent(event);
    if (event->type() == QEvent::Resize)
        d->on_log_viewport_resized();
    // Once the window has drawn its first frame, not on the way to it.
    if (event->type() == QEvent::Paint && !d->colour_font_loaded) {
        d->colour_font_loaded = true;
        QTimer::singleShot(0, this, [this] { d->load_colour_font(); });
    }
    return handled;
}

void ChatLog::keyPressEvent(QKeyEvent* event)
{
    if (!d->take_key(event))
        QTextEdit::keyPressEvent(event);
}

// The entries' own text, one a line, without the log's wrap points: the
// view's plain-text copy would turn a no-break space into a space, and its
// rich text is of no use for a log of plain text.
QMimeData* ChatLog::createMimeDataFromSelection() const
{
    auto* data = new QMimeData;
    data->setText(selected_entries_text(textCursor()));
    return data;
}

// Only the user moves the view: the client's own moves are made through
// scroll_log_to.
void ChatLog::Private::on_log_scrolled(int value)
{
    if (moving_view)
        return;
    following_end = value >= q->verticalScrollBar()->maximum();
    if (!following_end)
        anchor_place_at(value);
    // Hidden entries near the new place are shown first.
    if (!entry_timer->isActive())
        entry_timer->start();
}

// The one place that keeps the view where the user left it: the range
// changes with every new entry, trim and layout, and before the scroll bar
// bounds its value to the new range, so a change the client did not make
// itself (a late layout) never moves the view or reads as the user's.
void ChatLog::Private::on_log_range_changed(int, int maximum)
{
    if (following_end)
        scroll_log_to(maximum);
    else
        restore_place();
}

void ChatLog::Private::scroll_log_to(int value)
{
    const bool was_moving = moving_view;
    moving_view = true;
    q->verticalScrollBar()->setValue(value);
    moving_view = was_moving;
}

QRectF ChatLog::Private::entry_rect(const QTextBlock& entry) const
{
    return q->document()->documentLayout()->blockBoundingRect(entry);
}

// The shown entry at `y` in the document, or the first shown one after it.
QTextBlock ChatLog::Private::entry_at(int y) const
{
    const int value = q->verticalScrollBar()->value();
    QTextBlock entry = q->cursorForPosition(QPoint(0, y - value)).block();
    // The view's hit test may land on a hidden entry, which has no place.
    while (entry.previous().isValid() && (!entry.isVisible() || entry_rect(entry).top() > y))
        entry = entry.previous();
    while (entry.next().isValid() && (!entry.isVisible() || entry_rect(entry).bottom() <= y))
        entry = entry.next();
    return entry;
}

void ChatLog::Private::anchor_place_at(int value)
{
    const QTextBlock top = entry_at(value);
    const QRectF rect = entry_rect(top);
    view_top = QTextCursor(top);
    // Above the first entry is the document's margin: a view at the very top
    // stands before its entry, and stays there.
    const qreal margin = q->document()->documentMargin();
    view_top_share = rect.height() > 0 ? qBound<qreal>(-margin / rect.height(), (value - rect.top()) / rect.height(), 1)
                                       : 0;
    view_top_was_notice = top.userState() == notice_state;
}

// The entry at the top of a view scrolled up; when it was removed (the
// anchor has moved onto the notice), the first entry kept. It may be
// hidden still, until the turn shows it.
QTextBlock ChatLog::Private::view_top_entry() const
{
    QTextBlock top = view_top.block();
    if (top.userState() == notice_state && !view_top_was_notice && top.next().isValid())
        top = top.next();
    return top;
}

// Where an entry starts in the laid-out log, or, while it is hidden, where
// it will: below the shown entry before it.
qreal ChatLog::Private::place_of(const QTextBlock& entry) const
{
    if (entry.isVisible())
        return entry_rect(entry).top();
    for (QTextBlock before = entry.previous(); before.isValid(); before = before.previous()) {
        if (before.isVisible())
            return entry_rect(before).bottom();
    }
    return 0;
}

// Brings a view scrolled up back to its place: the same entry at its top,
// as far into it as before in proportion to its height, so that a new
// width never moves another entry to the top.
void ChatLog::Private::restore_place()
{
    const QTextBlock top = view_top_entry();
    if (top != view_top.block()) {
        view_top = QTextCursor(top);
        view_top_share = 0;
        view_top_was_notice = top.userState() == notice_state;
    }
    const qreal height = top.isVisible() ? entry_rect(top).height() : 0;
    const qreal into = qMin(view_top_share * height, qMax<qreal>(0, height - 1));
    scroll_log_to(qRound(place_of(top) + into));
}

// Makes a change to the log and keeps the user's place in it: a view that
// follows the end shows the end again (the new range brings it there); one
// scrolled up keeps its place.
void ChatLog::Private::keep_place_across(const std::function<void()>& change)
{
    const bool was_moving = moving_view;
    moving_view = true;
    change();
    if (!following_end)
        restore_place();
    moving_view = was_moving;
}

// The reader's keys. The view's own handling of them scrolls to the caret,
// wherever a click left it, and stops short of the end by the document's
// margin; a caret in a hidden entry has no place, so it scrolls to the top.
// Here PageUp and PageDown move the view a page from what is on screen,
// Ctrl+Home and Ctrl+End go to the first and the last entry (the end is
// followed again), and the caret keys move the caret from inside the view,
// never into a hidden entry.
bool ChatLog::Private::take_key(QKeyEvent* key)
{
    if (key->matches(QKeySequence::MoveToEndOfDocument) || key->matches(QKeySequence::SelectEndOfDocument)) {
        go_to_end(key->matches(QKeySequence::SelectEndOfDocument));
        return true;
    }
    if (key->matches(QKeySequence::MoveToStartOfDocument) || key->matches(QKeySequence::SelectStartOfDocument)) {
        go_to_start(key->matches(QKeySequence::SelectStartOfDocument));
        return true;
    }
    if (key->matches(QKeySequence::MoveToNextPage) || key->matches(QKeySequence::SelectNextPage)) {
        turn_page(true, key->matches(QKeySequence::SelectNextPage));
        return true;
    }
    if (key->matches(QKeySequence::MoveToPreviousPage) || key->matches(QKeySequence::SelectPreviousPage)) {
        turn_page(false, key->matches(QKeySequence::SelectPreviousPage));
        return true;
    }
    if (moves_caret(key)) {
        move_caret(key);
        return true;
    }
    return false;
}

void ChatLog::Private::go_to_end(bool select)
{
    following_end = true;
    reveal_entries(max_turn_cost, 0);
    scroll_log_to(q->verticalScrollBar()->maximum());
    QTextCursor cursor = q->textCursor();
    cursor.movePosition(QTextCursor::End, select ? QTextCursor::KeepAnchor : QTextCursor::MoveAnchor);
    set_caret(cursor);
    if (!entry_timer->isActive())
        entry_timer->start();
}

void ChatLog::Private::go_to_start(bool select)
{
    const QTextBlock first = q->document()->firstBlock();
    following_end = false;
    view_top = QTextCursor(first);
    view_top_share = 0;
    view_top_was_notice = first.userState() == notice_state;
    reveal_entries(max_turn_cost, 0);
    scroll_log_to(0);
    anchor_place_at(0);
    // A log that fits in the view is at its end too.
    following_end = q->verticalScrollBar()->maximum() == 0;
    QTextCursor cursor = q->textCursor();
    cursor.movePosition(QTextCursor::Start, select ? QTextCursor::KeepAnchor : QTextCursor::MoveAnchor);
    set_caret(cursor);
    if (!entry_timer->isActive())
        entry_timer->start();
}

// A page from what is on screen; the caret goes to the new page's edge in
// the direction of the turn, and Shift selects from where the caret was, or
// from the view's edge if the user had scrolled away from it.
void ChatLog::Private::turn_page(bool down, bool select)
{
    QScrollBar* bar = q->verticalScrollBar();
    const int page_end = q->viewport()->height() - 1;
    QTextCursor cursor = q->textCursor();
    if (!caret_in_view())
        cursor = QTextCursor(entry_at(bar->value() + (down ? page_end : 0)));
    reveal_page(!down);
    bar->triggerAction(down ? QAbstractSlider::SliderPageStepAdd : QAbstractSlider::SliderPageStepSub);
    const QTextBlock edge = entry_at(bar->value() + (down ? page_end : 0));
    cursor.setPosition(edge.position(), select ? QTextCursor::KeepAnchor : QTextCursor::MoveAnchor);
    set_caret(cursor);
}

void ChatLog::Private::move_caret(QKeyEvent* key)
{
    QScrollBar* bar = q->verticalScrollBar();
    if (!caret_in_view())
        set_caret(QTextCursor(entry_at(bar->value())));
    const QTextCursor before = q->textCursor();
    const int value = bar->value();
    const bool was_moving = moving_view;
    moving_view = true;
    q->QTextEdit::keyPressEvent(key);
    bar->setValue(value);
    moving_view = was_moving;

    QTextCursor cursor = q->textCursor();
    if (!cursor.block().isVisible()) {
        // Past the hidden run, in the direction the caret went.
        const bool forward = cursor.position() >= before.position();
        QTextBlock entry = cursor.block();
        while (entry.isValid() && !entry.isVisible())
            entry = forward ? entry.next() : entry.previous();
        const QTextCursor::MoveMode mode = cursor.hasSelection() ? QTextCursor::KeepAnchor : QTextCursor::MoveAnchor;
        if (!entry.isValid())
            cursor = before;
        else
            cursor.setPosition(forward ? entry.position() : entry.position() + entry.length() - 1, mode);
        set_caret(cursor);
    }
    // The view follows the caret as far as it must, as a scroll of the user's.
    const QRect caret = q->cursorRect();
    const int height = q->viewport()->height();
    if (caret.top() < 0)
        bar->setValue(bar->value() + caret.top());
    else if (caret.bottom() >= height)
        bar->setValue(bar->value() + caret.bottom() - height + 1);
}

// Shows the hidden entries within a page beyond the view, above or below
// it, so that a page turn lands on the entries next to what is on screen.
void ChatLog::Private::reveal_page(bool above)
{
    const QScrollBar* bar = q->verticalScrollBar();
    const qreal page = q->viewport()->height();
    int budget = max_turn_cost;
    qreal height = 0;
    QTextBlock entry = above ? entry_at(bar->value()).previous() : entry_at(bar->value() + qRound(page) - 1).next();
    for (int runs = 0; entry.isValid() && height < page && budget > 0 && runs < max_runs_per_turn;) {
        if (entry.isVisible()) {
            height += entry_rect(entry).height();
            entry = above ? entry.previous() : entry.next();
            continue;
        }
        if (above) {
            const QTextBlock last = entry;
            entry = hidden_run_start(last, budget, page - height);
            show_entries(entry, last);
            height += entry_rect(last).bottom() - entry_rect(entry).top();
            entry = entry.previous();
        } else {
            const QTextBlock first = entry;
            entry = hidden_run_end(first, budget);
            show_entries(first, entry);
            height += entry_rect(entry).bottom() - entry_rect(first).top();
            entry = entry.next();
        }
        ++runs;
    }
}

// Puts the caret without moving the view: the view's own call scrolls to it.
void ChatLog::Private::set_caret(const QTextCursor& cursor)
{
    QScrollBar* bar = q->verticalScrollBar();
    const int value = bar->value();
    const bool was_moving = moving_view;
    moving_view = true;
    q->setTextCursor(cursor);
    bar->setValue(value);
    moving_view = was_moving;
}

bool ChatLog::Private::caret_in_view() const
{
    return q->textCursor().block().isVisible() && q->viewport()->rect().intersects(q->cursorRect());
}

// The toolkit loads the colour emoji font when it first lays out a glyph of
// it, which stalls that turn; here it is loaded in a turn of its own, with
// its first glyphs shaped and drawn, before any emoji is likely to come.
void ChatLog::Private::load_colour_font()
{
    QTextLayout layout(QString::fromUtf8("\U0001F44D\U0001F642\u2764\uFE0F"), q->font());
    // The heart asks for colour, which the text font would not give it.
    QTextLayout::FormatRange heart;
    heart.start = 4;
    heart.length = 2;
    heart.format = ColourEmoji::format();
    layout.setFormats({heart});
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    QImage canvas(64, 64, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    layout.draw(&painter, QPointF());
}

void ChatLog::Private::on_log_viewport_resized()
{
    if (q->lineWrapColumnOrWidth() != q->viewport()->width())
        apply_log_width();
    // A taller view may show entries still hidden.
    if (!entry_timer->isActive())
        entry_timer->start();
}

// Lays the log out for the view's width: what the view shows at once, the
// rest hidden until later turns show it.
void ChatLog::Private::apply_log_width()
{
    // A new layout can show or hide the scroll bar and so change the width
    // again, from inside this call: that width is followed here, in turn.
    if (applying_width)
        return;
    applying_width = true;
    for (int tries = 0; tries < 3 && q->lineWrapColumnOrWidth() != q->viewport()->width(); ++tries) {
        keep_place_across([this] {
            hide_entries_out_of_view();
            q->setLineWrapColumnOrWidth(q->viewport()->width());
        });
    }
    applying_width = false;
    reveal_entries(max_turn_cost, max_turn_cost);
}

// Hides every shown entry outside the view; the view's own stay, so that a
// relayout costs only them.
void ChatLog::Private::hide_entries_out_of_view()
{
    const QTextDocument* log = q->document();
    const QScrollBar* bar = q->verticalScrollBar();
    const qreal view_height = q->viewport()->height();
    QTextBlock first_kept = log->lastBlock();
    QTextBlock last_kept = log->lastBlock();
    if (following_end) {
        const qreal bottom = entry_rect(last_kept).bottom();
        while (first_kept.previous().isValid()
               && (!first_kept.isVisible() || entry_rect(first_kept).top() > bottom - view_height))
            first_kept = first_kept.previous();
    } else {
        first_kept = view_top_entry();
        const qreal bottom = bar->value() + view_height;
        last_kept = first_kept;
        while (last_kept.next().isValid() && (!last_kept.isVisible() || entry_rect(last_kept).bottom() < bottom))
            last_kept = last_kept.next();
    }
    const int first = first_kept.blockNumber();
    const int last = last_kept.blockNumber();
    int number = 0;
    for (QTextBlock entry = log->begin(); entry.isValid(); entry = entry.next(), ++number) {
        if ((number < first || number > last) && entry.userState() != notice_state)
            entry.setVisible(false);
    }
}

int ChatLog::Private::cost_of(const QTextBlock& entry)
{
    return entry.userState() >= 0 ? entry.userState() : entry_cost;
}

// What showing a run of hidden entries ending at `last` costs besides the
// entries themselves: every entry after it is moved.
int ChatLog::Private::reveal_cost(const QTextBlock& last) const
{
    return moved_entry_cost * (q->document()->blockCount() - 1 - last.blockNumber());
}

// The oldest entry of the hidden run that ends at `seed` and fits in
// `budget` (the seed always does) and, by their guessed heights, in
// `height` pixels; the run's cost comes off the budget.
QTextBlock ChatLog::Private::hidden_run_start(const QTextBlock& seed, int& budget, qreal height) const
{
    const QSizeF character = average_character();
    budget -= cost_of(seed) + reveal_cost(seed);
    // Moving the entries after the run costs as much for one entry as for
    // many: a run whose move takes more than the budget (near the top of a
    // log of over 20,000 entries) still shows an eighth of a turn's worth,
    // or it would show one entry a turn.
    const int room_left = budget > 0 ? budget : max_turn_cost / 8;
    int room = room_left;
    height -= estimated_height(seed, character);
    QTextBlock start = seed;
    for (QTextBlock entry = seed.previous(); entry.isValid() && !entry.isVisible() && cost_of(entry) <= room
         && height > 0;
         entry = entry.previous()) {
        room -= cost_of(entry);
        budget -= cost_of(entry);
        height -= estimated_height(entry, character);
        start = entry;
    }
    return start;
}

// The newest entry of the hidden run that starts at `seed` and fits in
// `budget`.
QTextBlock ChatLog::Private::hidden_run_end(const QTextBlock& seed, int& budget) const
{
    budget -= cost_of(seed);
    QTextBlock end = seed;
    for (QTextBlock entry = seed.next(); entry.isValid() && !entry.isVisible() && cost_of(entry) <= budget;
         entry = entry.next()) {
        budget -= cost_of(entry);
        end = entry;
    }
    budget -= reveal_cost(end);
    return end;
}

// Shows the entries from `first` to `last` and lays them out, as one change.
void ChatLog::Private::show_entries(const QTextBlock& first, const QTextBlock& last)
{
    for (QTextBlock entry = first; entry.isValid(); entry = entry.next()) {
        entry.setVisible(true);
        if (entry == last)
            break;
    }
    QTextDocument* log = q->document();
    const int from = first.position();
    const int to = last.position() + last.length();
    keep_place_across([log, from, to] { log->markContentsDirty(from, to - from); });
}

// Shows hidden entries, those the view shows within `view_budget` first,
// then the others nearest to them within `beyond_budget`; returns whether
// hidden entries are left.
bool ChatLog::Private::reveal_entries(int view_budget, int beyond_budget)
{
    return following_end ? reveal_newest(view_budget, beyond_budget)
                         : reveal_around_view(view_budget, beyond_budget);
}

// A view that follows the end needs the newest entries first: every entry
// that starts in the view is shown within the view's budget, so the view
// never draws an older entry above the newest with hidden ones between.
bool ChatLog::Private::reveal_newest(int view_budget, int beyond_budget)
{
    const QTextDocument* log = q->document();
    const qreal view_height = q->viewport()->height();
    const QSizeF character = average_character();
    // How tall the entries after `entry` are, or will be, guessed while
    // hidden; once they fill the view, what is left of its budget and the
    // budget beyond it are what remains.
    qreal height = 0;
    bool past_view = false;
    int budget = view_budget;
    QTextBlock entry = log->lastBlock();
    for (int runs = 0; entry.isValid(); entry = entry.previous()) {
        if (!past_view && height >= view_height) {
            past_view = true;
            budget = qMin(budget, beyond_budget);
        }
        if (entry.isVisible()) {
            height += entry_height(entry, character);
            continue;
        }
        if (budget <= 0 || runs == max_runs_per_turn)
            return true;
        const QTextBlock last = entry;
        // A run that starts in the view ends with it, unless there is budget beyond.
        entry = hidden_run_start(last, budget, !past_view && beyond_budget <= 0 ? view_height - height : qInf());
        show_entries(entry, last);
        // Only the view's height matters: past it, asking the layout where
        // the end is would lay out all that the run moved.
        if (!past_view)
            height = entry_rect(log->lastBlock()).bottom() - entry_rect(entry).top();
        ++runs;
    }
    return false;
}

// A view scrolled up needs the entries from its top down to its bottom
// first, then those nearest to them, below or above.
bool ChatLog::Private::reveal_around_view(int view_budget, int beyond_budget)
{
    const qreal view_height = q->viewport()->height();
    const QTextBlock top = view_top_entry();
    // Down to where the view ends once its hidden entries take their place.
    const QSizeF character = average_character();
    qreal height = -view_top_share * entry_height(top, character);
    QTextBlock first_hidden;
    QTextBlock last_hidden;
    QTextBlock below = top;
    for (; below.isValid() && height < view_height; below = below.next()) {
        height += entry_height(below, character);
        if (!below.isVisible()) {
            if (!first_hidden.isValid())
                first_hidden = below;
            last_hidden = below;
        }
    }
    if (first_hidden.isValid()) {
        // The view's own entries are shown together, whatever they cost:
        // they are no more than it holds.
        for (QTextBlock entry = first_hidden; entry.isValid(); entry = entry.next()) {
            view_budget -= cost_of(entry);
            if (entry == last_hidden)
                break;
        }
        view_budget -= reveal_cost(last_hidden);
        show_entries(first_hidden, last_hidden);
    }

    int budget = qMin(view_budget, beyond_budget);
    QTextBlock above = view_top_entry().previous();
    for (int runs = 0; runs < max_runs_per_turn && budget > 0; ++runs) {
        // The nearest hidden entry on either side.
        while (below.isValid() && below.isVisible())
            below = below.next();
        while (above.isValid() && above.isVisible())
            above = above.previous();
        if (!below.isValid() && !above.isValid())
            return false;
        const QTextBlock anchor = view_top_entry();
        const bool take_below = below.isValid()
            && (!above.isValid() || below.blockNumber() - anchor.blockNumber() <= anchor.blockNumber() - above.blockNumber());
        if (take_below) {
            const QTextBlock first = below;
            below = hidden_run_end(first, budget);
            show_entries(first, below);
            below = below.next();
        } else {
            const QTextBlock last = above;
            above = hidden_run_start(last, budget, qInf());
            show_entries(above, last);
            above = above.previous();
        }
    }
    while (below.isValid() && below.isVisible())
        below = below.next();
    while (above.isValid() && above.isVisible())
        above = above.previous();
    return below.isValid() || above.isValid();
}

qreal ChatLog::Private::entry_height(const QTextBlock& entry, const QSizeF& character) const
{
    return entry.isVisible() ? entry.layout()->boundingRect().height() : estimated_height(entry, character);
}

// The box of an average character of the log's font: its width, and the
// height of a line as the view lays it out (its leading included, rounded
// up). Asked once for many guesses, since font metrics take a lock.
QSizeF ChatLog::Private::average_character() const
{
    const QFontMetricsF metrics(q->document()->defaultFont());
    return QSizeF(metrics.averageCharWidth(),
                  std::ceil(metrics.ascent() + metrics.descent() + qMax<qreal>(0, metrics.leading())));
}

// A hidden entry's height, guessed from its length at the log's width.
qreal ChatLog::Private::estimated_height(const QTextBlock& entry, const QSizeF& character) const
{
    const qreal width = qMax<qreal>(1, q->lineWrapColumnOrWidth()
                                           - 2 * q->document()->documentMargin());
    const qreal one_line = (entry.length() - 1) * character.width();
    if (one_line <= width || entry.blockFormat().nonBreakableLines())
        return character.height();
    return std::ceil(one_line / width) * character.height();
}

void ChatLog::append_entries(const QStringList& texts)
{
    const bool others_waiting = !d->queued_entries.isEmpty();
    d->queued_entries += texts;
    if (!others_waiting)
        d->run_log_turn();
}

void ChatLog::Private::on_entry_turn()
{
    // The socket stops reading ahead while the client has not taken what it
    // holds, and says nothing more until it reads again: what it holds is
    // read once the entries before it have been added.
    if (queued_entries.isEmpty())
        queued_entries = take_from_source ? take_from_source() : QStringList();
    run_log_turn();
}

// A trim comes before the entries are shown, so that none is laid out only
// to be removed; since a hidden entry's height is only guessed, showing
// entries can take the log past its bound, and the next turn trims it. Lines
// the socket announced while a turn was due are read in the next: it says
// nothing more of them.
void ChatLog::Private::run_log_turn()
{
    const int added = add_queued_entries();
    trim_log();
    // The view's entries come first, within a turn's budget; the others only
    // in a turn that brought nothing new. While lines keep coming (a flood)
    // they would mostly be trimmed unseen, and what the user scrolls up to is
    // shown as the view's; they are shown once the flood pauses.
    const bool brought_nothing = added == 0 && queued_entries.isEmpty();
    const bool hidden_left = reveal_entries(max_turn_cost, brought_nothing ? max_turn_cost : 0);
    if (hidden_left || !queued_entries.isEmpty() || (source_holds_more && source_holds_more()) || log_over_bound())
        entry_timer->start();
}

// Returns what adding them cost.
int ChatLog::Private::add_queued_entries()
{
    int budget = max_turn_cost;
    int count = 0;
    while (count < queued_entries.size() && budget > 0) {
        budget -= added_entry_cost + queued_entries.at(count).size() / added_characters_per_unit;
        ++count;
    }
    if (count == 0)
        return 0;
    if (count == queued_entries.size()) {
        add_to_log(queued_entries);
        queued_entries.clear();
    } else {
        add_to_log(queued_entries.mid(0, count));
        queued_entries.erase(queued_entries.begin(), queued_entries.begin() + count);
    }
    return max_turn_cost - budget;
}

// Every entry is plain text in a paragraph of its own, added hidden: nothing
// in it is taken as markup, and no resource is ever loaded for it.
void ChatLog::Private::add_to_log(const QStringList& texts)
{
    QTextCursor cursor(q->document());
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::End);
    QStringList added;
    for (const QString& text : texts) {
        const EntryText::Shown shown = entry_text.shown(text);
        insert_entry(cursor, shown);
        added << EntryText::without_wrap_points(shown.text, shown.wrap_points);
        if (!shown.notice.isEmpty()) {
            EntryText::Shown notice;
            notice.text = shown.notice;
            notice.cost = entry_cost + layout_cost.text_cost(shown.notice);
            insert_entry(cursor, notice);
            added << shown.notice;
        }
    }
    cursor.endEditBlock();
    emit q->entries_added(added);
}

void ChatLog::Private::insert_entry(QTextCursor& cursor, const EntryText::Shown& shown)
{
    // Given, not looked up at the cursor: every entry has the document's
    // plain character format.
    const QTextCharFormat plain;
    if (q->document()->isEmpty())
        cursor.setBlockFormat(plain_paragraph_format());
    else
        cursor.insertBlock(plain_paragraph_format(), plain);
    if (shown.colour_emoji.isEmpty()) {
        cursor.insertText(shown.text, plain);
    } else {
        const QTextCharFormat colour = ColourEmoji::format();
        int from = 0;
        for (const TextSpan& emoji : shown.colour_emoji) {
            cursor.insertText(shown.text.mid(from, emoji.start - from), plain);
            cursor.insertText(shown.text.mid(emoji.start, emoji.length), colour);
            from = emoji.start + emoji.length;
        }
        cursor.insertText(shown.text.mid(from), plain);
    }
    QTextBlock entry = cursor.block();
    entry.setUserState(shown.cost);
    entry.setVisible(false);
    if (!shown.wrap_points.isEmpty())
        entry.setUserData(new EntryWrapPoints(shown.wrap_points));
    // A shaped colour glyph is shaped again on every paint unless its layout
    // keeps it: a view full of emoji would take over 100 ms to draw.
    if (shown.colour_glyphs > 0)
        entry.layout()->setCacheEnabled(true);
}

int ChatLog::Private::first_removable_entry() const
{
    return q->document()->firstBlock().userState() == notice_state ? 1 : 0;
}

// Whether the log, once every entry is shown, would be taller or costlier
// than its bound.
bool ChatLog::Private::log_over_bound() const
{
    const QTextDocument* log = q->document();
    const QSizeF character = average_character();
    qreal height = log->documentLayout()->documentSize().height();
    qint64 cost = 0;
    for (QTextBlock entry = log->begin(); entry.isValid(); entry = entry.next()) {
        cost += cost_of(entry);
        if (!entry.isVisible())
            height += estimated_height(entry, character);
    }
    return height > max_log_height || cost > max_log_cost;
}

// What a trim keeps: the newest entries that fit in trimmed_log_height and
// trimmed_log_cost, each whole, and the newest entry always, however tall;
// the notice, if there is one, stays first. Returns the oldest entry kept.
int ChatLog::Private::first_entry_kept() const
{
    return first_of_newest(trimmed_log_height, trimmed_log_cost, first_removable_entry());
}

// The oldest of the newest entries that fit in `height` and `cost`, each
// whole, and never before `floor`; the newest entry always.
int ChatLog::Private::first_of_newest(qreal height, qint64 cost, int floor) const
{
    const QTextDocument* log = q->document();
    const QSizeF character = average_character();
    QTextBlock entry = log->lastBlock();
    int number = log->blockCount() - 1;
    int first_kept = number;
    qreal taken_height = entry_height(entry, character);
    qint64 taken_cost = cost_of(entry);
    for (entry = entry.previous(), --number; entry.isValid() && number >= floor; entry = entry.previous(), --number) {
        taken_height += entry_height(entry, character);
        taken_cost += cost_of(entry);
        if (taken_height > height || taken_cost > cost)
            break;
        first_kept = number;
    }
    return first_kept;
}

// What a scrolled-up reader has on screen and a screenful on either side:
// the first and the last of those entries, and what they take of the bound.
ChatLog::Private::Run ChatLog::Private::reader_run() const
{
    const QSizeF character = average_character();
    const qreal screen = q->viewport()->height();
    const QTextBlock top = view_top_entry();
    QTextBlock first = top;
    qreal above = 0;
    while (above < screen && first.previous().isValid()) {
        first = first.previous();
        above += entry_height(first, character);
    }
    QTextBlock last = top;
    qreal below = entry_height(top, character);
    while (below < 2 * screen && last.next().isValid()) {
        last = last.next();
        below += entry_height(last, character);
    }
    Run run{first.blockNumber(), last.blockNumber(), above + below, 0};
    for (QTextBlock entry = first; entry.isValid(); entry = entry.next()) {
        run.cost += cost_of(entry);
        if (entry == last)
            break;
    }
    return run;
}

// While the view follows the end, the oldest entries go. While the user
// reads further up, what the view shows and a screenful around it stay:
// the older entries go first, then, if the log is still past what a trim
// keeps, those between the reader's and the newest, and a notice stands
// where they were.
void ChatLog::Private::trim_log()
{
    if (!log_over_bound())
        return;
    const int first_kept = first_entry_kept();
    if (following_end) {
        remove_entries_before(first_kept);
        return;
    }
    const Run reader = reader_run();
    if (first_kept <= reader.first) {
        remove_entries_before(first_kept);
        return;
    }
    const int newest = first_of_newest(trimmed_log_height - reader.height, trimmed_log_cost - reader.cost,
                                       reader.last + 1);
    // The newer run first, so that the older one keeps its numbers.
    if (newest > reader.last + 1)
        remove_run(reader.last + 1, newest - 1, removed_here_entry);
    remove_entries_before(reader.first);
}

// Removes the entries older than `first_kept` and puts the notice of it
// first, once, in their place.
void ChatLog::Private::remove_entries_before(int first_kept)
{
    const int first_removable = first_removable_entry();
    if (first_kept <= first_removable || first_kept >= q->document()->blockCount())
        return;
    remove_run(first_removable, first_kept - 1, trimmed_entry);
}

// Removes the entries from `first` to `last` and leaves one notice where
// they were: the one just before them if there is one, else `notice`.
void ChatLog::Private::remove_run(int first, int last, const QString& notice)
{
    QTextDocument* log = q->document();
    // A notice at either end of the run stays.
    if (log->findBlockByNumber(first).userState() == notice_state)
        ++first;
    if (log->findBlockByNumber(last).userState() == notice_state)
        --last;
    if (first > last || first < 0 || last >= log->blockCount())
        return;

    keep_place_across([log, first, last, &notice] {
        // The selection ends before the separator that starts the entry
        // after the run, so that entry keeps its own paragraph format.
        const QTextBlock before = log->findBlockByNumber(first - 1);
        const QTextBlock end = log->findBlockByNumber(last);
        QTextCursor cursor(log);
        cursor.beginEditBlock();
        if (before.isValid() && before.userState() == notice_state) {
            cursor.setPosition(before.position() + before.length() - 1);
            cursor.setPosition(end.position() + end.length() - 1, QTextCursor::KeepAnchor);
            cursor.removeSelectedText();
        } else {
            cursor.setPosition(log->findBlockByNumber(first).position());
            cursor.setPosition(end.position() + end.length() - 1, QTextCursor::KeepAnchor);
            cursor.insertText(notice, QTextCharFormat());
        }
        // The notice's paragraph ends where the last removed entry's did, and
        // would have that entry's state, format and visibility.
        cursor.setBlockFormat(plain_paragraph_format());
        cursor.block().setUserState(notice_state);
        cursor.block().setVisible(true);
        cursor.endEditBlock();
    });
#ifdef __GLIBC__
    // The removed entries' memory goes back to the system (a few megabytes,
    // in about a millisecond) instead of staying with the process.
    malloc_trim(0);
#endif
}
