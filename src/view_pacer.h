#pragma once

#include <QObject>

#include <functional>

class QEvent;
class QTimer;
class QWidget;

// Paints a view at most once a frame while its content keeps changing. A
// flood brings a turn of the log in every pass of the event loop, 200 and
// more a second, and each was painted, though a screen shows 60: on X a
// paint cost about as much as a turn's entries (13 % of a flood). After a
// paint, while more changes are coming, the view's updates wait until the
// frame is over; the user's own input and the end of the changes paint at
// once.
class ViewPacer : public QObject
{
    Q_OBJECT

public:
    static constexpr int frame_ms = 16;

    // `changes_coming` tells whether more changes to the view are due.
    ViewPacer(QWidget* view, std::function<bool()> changes_coming, QObject* parent = nullptr);

    // After each paint of the view.
    void painted();
    // The view paints as it is asked to again, and what was held is painted.
    void resume();
    // Whether an event of the view asks to be seen at once: input, a new
    // size, a menu, a drag; a paint, or the pointer passing over, does not.
    static bool wants_a_paint_now(const QEvent* event);

private:
    QWidget* const view;
    const std::function<bool()> changes_coming;
    QTimer* const frame;
};
