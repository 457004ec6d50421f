// The reader's scroll bar, which stands for the whole log.
#include "log_scroll_bar.h"

#include <QtMath>

LogScrollBar::LogScrollBar(QWidget* parent)
    : QScrollBar(Qt::Vertical, parent)
{
    hide();
    connect(this, &QScrollBar::valueChanged, this, &LogScrollBar::on_value_changed);
    // A press need not change the value, so the share is taken here too; an empty range counts as
    // the end.
    connect(this, &QScrollBar::sliderPressed, this, [this] {
        held_share = maximum() > 0 ? qreal(value()) / maximum() : 1;
    });
}

int LogScrollBar::width_taken() const
{
    return needed ? sizeHint().width() : 0;
}

void LogScrollBar::stand_for(qreal height, int view, qreal top, bool at_end)
{
    // Rounded up so that a last part pixel can be reached: 1000.2 in a view of 400 gives 601.
    const int most = qMax(0, qCeil(height - view));
    const bool was_setting = setting;
    // A shorter range can clamp the value and signal it. The flag keeps that from passing for the
    // reader's move and from overwriting `held_share`.
    setting = true;
    setRange(0, most);
    setPageStep(qMax(1, view));
    setting = was_setting;
    if ((most > 0) != needed) {
        needed = most > 0;
        setVisible(needed);
        emit needed_changed();
    }
    if (is_held()) {
        // The thumb stays under the pointer; the view shows what it points at.
        const int held = qRound(held_share * most);
        // Set without the flag, so `moved_by_reader` goes out: a share of 0.5 moves from 300 to
        // 500 as `most` grows from 600 to 1000.
        if (held != value())
            setValue(held);
        return;
    }
    set_quietly(at_end ? most : qBound(0, qRound(top), most));
}

void LogScrollBar::set_quietly(int to)
{
    const bool was_setting = setting;
    setting = true;
    setValue(to);
    setting = was_setting;
}

void LogScrollBar::on_value_changed(int to)
{
    if (setting)
        return;
    if (is_held())
        held_share = maximum() > 0 ? qreal(to) / maximum() : 1;
    emit moved_by_reader(to);
}
