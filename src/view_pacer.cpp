// A view painted at most once a frame while it keeps changing.
#include "view_pacer.h"

#include <QEvent>
#include <QMouseEvent>
#include <QTimer>
#include <QWidget>

ViewPacer::ViewPacer(QWidget* view, std::function<bool()> changes_coming, QObject* parent)
    : QObject(parent)
    , view(view)
    , changes_coming(std::move(changes_coming))
    , frame(new QTimer(this))
{
    frame->setSingleShot(true);
    frame->setTimerType(Qt::PreciseTimer);
    frame->setInterval(frame_ms);
    connect(frame, &QTimer::timeout, this, &ViewPacer::resume);
}

// Updates the view is asked for meanwhile are dropped; enabling them again
// paints the whole view, with all that changed.
void ViewPacer::painted()
{
    if (frame->isActive() || !changes_coming())
        return;
    view->setUpdatesEnabled(false);
    frame->start();
}

void ViewPacer::resume()
{
    frame->stop();
    if (!view->updatesEnabled())
        view->setUpdatesEnabled(true);
}

bool ViewPacer::wants_a_paint_now(const QEvent* event)
{
    switch (event->type()) {
    case QEvent::Paint:
    case QEvent::Enter:
    case QEvent::Leave:
    case QEvent::HoverEnter:
    case QEvent::HoverLeave:
    case QEvent::HoverMove:
    case QEvent::ToolTip:
        return false;
    case QEvent::MouseMove:
        return static_cast<const QMouseEvent*>(event)->buttons() != Qt::NoButton;
    default:
        return true;
    }
}
