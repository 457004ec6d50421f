// The chat log: its parts wired together, and the view's own behaviour.
//
// An entry enters the log hidden, which costs no layout at all; each turn
// then shows, within a budget of layout cost, the hidden entries the view
// needs first: the newest while the view follows the end, those around its
// place while it is scrolled up. A new width hides all but what the view
// shows and lets the rest follow. The picture of where entries are gives
// every hidden entry a guessed height, and the scroll bar the reader sees
// stands for that picture: the whole log, whatever is laid out. The view's
// own scroll bar, hidden, only places the laid-out part in the view.
#include "chat_log.h"
#include "colour_emoji.h"
#include "entry_places.h"
#include "entry_text.h"
#include "layout_cost.h"
#include "log_bound.h"
#include "log_document_layout.h"
#include "log_entries.h"
#include "log_layout.h"
#include "log_scroll_bar.h"
#include "log_turns.h"
#include "memory_return.h"
#include "reader_keys.h"
#include "reader_place.h"
#include "view_pacer.h"
#include "view_placement.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMimeData>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QWheelEvent>

#include <cmath>
#include <vector>

class ChatLog::Private
{
public:
    explicit Private(ChatLog* q)
        : q(q)
        , layout_cost(q)
        , entry_text(layout_cost)
        , layout(q->document(), places)
        , entries(q->document(), places, entry_text, layout)
        , place(q->document(), LogEntries::is_notice)
    {
    }

    void configure();
    void place_scroll_bar();
    void forget_entries();
    EntryPlaces::Measures measures() const;
    qreal view_height() const { return placement->view_height(); }

    // Turns: adding, trimming, laying out.
    void run_turn();
    int adding_budget() const;
    int view_cost() const;
    void trim_log();
    bool work_left() const;
    void schedule_if_work_left();

    // New widths and fonts.
    void on_viewport_resized();
    void apply_log_width();
    void lay_out_anew(const std::function<void()>& change);
    void hide_entries_out_of_view();

    ChatLog* const q;
    LayoutCost layout_cost;
    EntryText entry_text;
    EntryPlaces places;
    LogLayout layout;
    LogEntries entries;
    ReaderPlace place;
    LogTurns* turns = nullptr;
    ViewPacer* pacer = nullptr;
    // The scroll bar the reader sees: the picture of the whole log.
    LogScrollBar* bar = nullptr;
    ViewPlacement* placement = nullptr;
    std::unique_ptr<ReaderKeys> keys;
    // Set while the log lays itself out for a new width.
    bool applying_width = false;
    bool colour_font_loaded = false;
    MemoryReturn memory;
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
    // Laid out so that an edit, a hit and a paint cost only what they touch,
    // however many hidden entries the log holds (log_document_layout.h).
    q->document()->setDocumentLayout(new LogDocumentLayout(q->document()));
    q->setReadOnly(true);
    // The log is read-only: an undo history of every entry would only cost
    // memory, and it would keep removed entries alive.
    q->document()->setUndoRedoEnabled(false);
    // Wrapped at a width it is told, not at its own, so that a new width is
    // laid out as this log decides: what the view shows at once, the rest
    // in later turns.
    q->setLineWrapMode(QTextEdit::FixedPixelWidth);
    q->setLineWrapColumnOrWidth(q->viewport()->width());

    // The view's own bar spans only what is laid out: it stays hidden and
    // places that part in the view, and the reader's bar, beside it, stands
    // for the whole log.
    q->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    bar = new LogScrollBar(q);
    bar->setSingleStep(q->verticalScrollBar()->singleStep());
    place_scroll_bar();
    QObject::connect(bar, &LogScrollBar::needed_changed, q, [this] { place_scroll_bar(); });
    placement = new ViewPlacement(q, place, places, layout, bar);
    QObject::connect(placement, &ViewPlacement::moved, q, [this] { schedule_if_work_left(); });
    keys = std::make_unique<ReaderKeys>(q, place, places, layout, bar, *placement,
                                        [this](QKeyEvent* key) { q->QTextEdit::keyPressEvent(key); });

    turns = new LogTurns(max_turn_cost, q);
    QObject::connect(turns, &LogTurns::turn, q, [this] { run_turn(); });
    pacer = new ViewPacer(q->viewport(), [this] { return turns->due(); }, q);
    // The view's clear() empties the document under the log.
    QObject::connect(q->document(), &QTextDocument::contentsChange, q, [this](int from, int removed, int) {
        if (from == 0 && removed > 0 && q->document()->isEmpty())
            forget_entries();
    });
    places.set_measures(measures());
}

void ChatLog::Private::forget_entries()
{
    places.remove(0, places.count());
    place.follow();
    place.forget_painted();
    placement->update_bar();
}

// Beside the view, inside the frame, where the view's own bar would be,
// while the log is taller than the view.
void ChatLog::Private::place_scroll_bar()
{
    const int width = bar->width_taken();
    const bool right_to_left = q->layoutDirection() == Qt::RightToLeft;
    q->setViewportMargins(right_to_left ? width : 0, 0, right_to_left ? 0 : width, 0);
    const QRect view = q->viewport()->geometry();
    bar->setGeometry(right_to_left ? view.left() - width : view.right() + 1, view.top(), width, view.height());
}

// The box of an average character of the log's font: its width, and the
// height of a line as the log's document layout lays it out (its leading
// included where it is positive, rounded up), each next line a whole pixel's
// worth of ascent, descent and leading further down. Asked once for many
// guesses, since font metrics take a lock.
EntryPlaces::Measures ChatLog::Private::measures() const
{
    const QTextDocument* log = q->document();
    const QFontMetricsF metrics(log->defaultFont());
    EntryPlaces::Measures measures;
    measures.margin = log->documentMargin();
    measures.text_width = qMax<qreal>(1, q->lineWrapColumnOrWidth() - 2 * measures.margin);
    measures.character_width = metrics.averageCharWidth();
    measures.line_height = std::ceil(metrics.ascent() + metrics.descent() + qMax<qreal>(0, metrics.leading()));
    measures.line_advance = std::ceil(metrics.ascent() + metrics.descent() + metrics.leading());
    return measures;
}

void ChatLog::set_entry_source(std::function<QStringList(int)> take, std::function<bool()> holds_more)
{
    d->turns->set_source(std::move(take), std::move(holds_more));
}

void ChatLog::take_from_source()
{
    d->turns->take_from_source();
}

void ChatLog::append_entries(const QStringList& texts)
{
    d->turns->append(texts);
}

int ChatLog::text_cost(const QString& text) const
{
    return d->layout_cost.text_cost(text);
}

QScrollBar* ChatLog::log_scroll_bar() const
{
    return d->bar;
}

bool ChatLog::viewportEvent(QEvent* event)
{
    if (ViewPacer::wants_a_paint_now(event))
        d->pacer->resume();
    const bool handled = QTextEdit::viewportEvent(event);
    if (event->type() == QEvent::Resize)
        d->on_viewport_resized();
    if (event->type() == QEvent::Paint) {
        d->place.note_painted(d->place.anchor_at_height(verticalScrollBar()->value()));
        d->pacer->painted();
        // Once the window has drawn its first frame, not on the way to it.
        if (!d->colour_font_loaded) {
            d->colour_font_loaded = true;
            QTimer::singleShot(0, this, [this] { ColourEmoji::load_font(font()); });
        }
    }
    return handled;
}

void ChatLog::resizeEvent(QResizeEvent* event)
{
    QTextEdit::resizeEvent(event);
    d->place_scroll_bar();
}

// A new font relays out every shown entry: all but the view's are hidden
// first, as for a new width.
void ChatLog::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::FontChange || event->type() == QEvent::ApplicationFontChange) {
        d->lay_out_anew([this, event] { QTextEdit::changeEvent(event); });
        return;
    }
    QTextEdit::changeEvent(event);
    if (event->type() == QEvent::StyleChange || event->type() == QEvent::LayoutDirectionChange)
        d->place_scroll_bar();
}

void ChatLog::keyPressEvent(QKeyEvent* event)
{
    d->pacer->resume();
    if (!d->keys->take(event))
        QTextEdit::keyPressEvent(event);
}

// The wheel moves the reader's bar, from what the screen showed; with Ctrl
// it zooms, which lays the log out anew.
void ChatLog::wheelEvent(QWheelEvent* event)
{
    if (event->modifiers() & Qt::ControlModifier) {
        d->lay_out_anew([this, event] { QTextEdit::wheelEvent(event); });
        return;
    }
    if (qAbs(event->angleDelta().x()) > qAbs(event->angleDelta().y())) {
        QTextEdit::wheelEvent(event);
        return;
    }
    d->placement->start_from_painted_view();
    QCoreApplication::sendEvent(d->bar, event);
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

// A trim comes before the entries are shown, so that none is laid out only
// to be removed; since a hidden entry's height is only guessed, showing
// entries can take the log past its bound, and the next turn trims it.
void ChatLog::Private::run_turn()
{
    int budget = adding_budget();
    const QStringList added = turns->take_turns_worth(budget);
    if (!added.isEmpty())
        emit q->entries_added(entries.add(added));
    trim_log();
    // The scroll bar comes as soon as the guesses call for it, while the new
    // entries are hidden: its width narrows the log before they are laid
    // out, not after (a tall entry was laid out twice in its turn).
    placement->update_bar();
    // The view's entries come first, within a turn's budget; the others only
    // in a turn that brought nothing new. While lines keep coming (a flood)
    // they would mostly be trimmed unseen, and what the user scrolls up to is
    // shown as the view's; they are shown once the flood pauses.
    const bool brought_nothing = added.isEmpty() && !turns->has_queued();
    if (brought_nothing)
        memory.give_back();
    placement->reveal(max_turn_cost, brought_nothing ? max_turn_cost : 0);
    // What was laid out tells how wide text is at this width and font; the
    // guesses follow it (the view's place is its entry, so it stays).
    places.refine_guesses();
    placement->update_bar();
    schedule_if_work_left();
    // The last of a flood is painted at once.
    if (!turns->due())
        pacer->resume();
}

// What a turn may add: a turn's budget, less what the view that follows the
// end will cost to show, as its entries cost now, and at least a quarter
// of a turn's worth, so that lines keep coming in. Adding and showing were
// budgeted apart: a turn of emoji lines added as many as a plain one and
// then laid out its view's lines at 50 us each (the longest stall of an
// emoji chat up to twice a plain one's).
int ChatLog::Private::adding_budget() const
{
    if (!place.following())
        return max_turn_cost;
    return qMax(max_turn_cost - view_cost(), max_turn_cost / 4);
}

// What the entries the view shows cost to lay out.
int ChatLog::Private::view_cost() const
{
    if (places.count() == 0)
        return 0;
    int cost = 0;
    qreal height = 0;
    if (place.following()) {
        for (int entry = places.count() - 1; entry >= 0 && height < view_height(); --entry) {
            height += places.height(entry);
            cost += places.cost(entry);
        }
        return cost;
    }
    const int top = qBound(0, place.top_entry().blockNumber(), places.count() - 1);
    for (int entry = top; entry < places.count() && height < view_height(); ++entry) {
        height += places.height(entry);
        cost += places.cost(entry);
    }
    return cost;
}

// Whether a turn could change anything: entries wait, the source holds
// more, entries are hidden, or the log is past its bound and a trim would
// remove something.
bool ChatLog::Private::work_left() const
{
    if (turns->has_queued() || turns->source_holds_more() || places.hidden_count() > 0)
        return true;
    const LogBound bound(places, [this](int entry) { return entries.is_notice(entry); });
    return bound.over() && !bound.trims(place.following() ? -1 : place.top_entry().blockNumber(), view_height()).empty();
}

void ChatLog::Private::schedule_if_work_left()
{
    if (work_left())
        turns->schedule();
}

void ChatLog::Private::trim_log()
{
    const LogBound bound(places, [this](int entry) { return entries.is_notice(entry); });
    if (!bound.over())
        return;
    const std::vector<LogBound::Removal> removals =
        bound.trims(place.following() ? -1 : place.top_entry().blockNumber(), view_height());
    for (const LogBound::Removal& removal : removals)
        placement->keep_place_across([&] { entries.remove(removal); });
    memory.after_trim(!removals.empty());
}

void ChatLog::Private::on_viewport_resized()
{
    if (q->lineWrapColumnOrWidth() != q->viewport()->width())
        apply_log_width();
    else
        placement->update_bar();
    // A taller view may show entries still hidden.
    schedule_if_work_left();
}

// Lays the log out for the view's width: what the view shows at once, the
// rest hidden until later turns show it.
void ChatLog::Private::apply_log_width()
{
    // A new layout can change the width again from inside this call (a
    // horizontal bar coming or going): that width is followed here, in turn.
    if (applying_width)
        return;
    applying_width = true;
    for (int tries = 0; tries < 3 && q->lineWrapColumnOrWidth() != q->viewport()->width(); ++tries)
        lay_out_anew([this] { q->setLineWrapColumnOrWidth(q->viewport()->width()); });
    applying_width = false;
}

// A change that lays the whole log out again (a width, a font): every shown
// entry outside the view is hidden first, so that it costs only the view's,
// and the rest follows in later turns, guessed meanwhile at the new measures.
void ChatLog::Private::lay_out_anew(const std::function<void()>& change)
{
    placement->keep_place_across([&] {
        hide_entries_out_of_view();
        change();
        places.set_measures(measures());
        layout.measure_shown();
    });
    // The view's entries were laid out at the new width: the others share
    // what is left of the turn.
    placement->reveal(max_turn_cost, qMax(0, max_turn_cost - view_cost()));
    places.refine_guesses();
    placement->update_bar();
    schedule_if_work_left();
}

// Hides every shown entry outside the view but the notices; the view's own
// stay, so that a relayout costs only them.
void ChatLog::Private::hide_entries_out_of_view()
{
    if (places.count() == 0)
        return;
    int first = 0;
    int last = places.count() - 1;
    if (place.following()) {
        first = places.at(places.total_height() - view_height()).entry;
    } else {
        first = qBound(0, place.top_entry().blockNumber(), last);
        last = places.at(placement->top_in_picture() + view_height()).entry;
    }
    layout.hide_all_but(first, last, LogEntries::is_notice);
}
