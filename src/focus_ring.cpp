#include "focus_ring.h"

#include <QApplication>
#include <QEvent>
#include <QFocusFrame>

#include <algorithm>
#include <cmath>

namespace {

// Relative luminance and contrast ratio as WCAG 2 defines them.
double luminance(const QColor& color)
{
    const auto linear = [](double channel) {
        return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(color.redF()) + 0.7152 * linear(color.greenF()) + 0.0722 * linear(color.blueF());
}

// The contrast a mark needs to be seen against what surrounds it.
constexpr double visible_contrast = 3.0;

double contrast(const QColor& a, const QColor& b)
{
    const double lighter = std::max(luminance(a), luminance(b));
    const double darker = std::min(luminance(a), luminance(b));
    return (lighter + 0.05) / (darker + 0.05);
}

} // namespace

FocusRing::FocusRing(QWidget* window) : QObject(window), window(window), ring(new QFocusFrame(window))
{
    ring->installEventFilter(this);
    connect(qApp, &QApplication::focusChanged, this, &FocusRing::on_focus_changed);
}

QColor FocusRing::ring_color(const QColor& background, const QColor& text)
{
    if (contrast(text, background) >= visible_contrast)
        return text;
    const QColor black(Qt::black);
    const QColor white(Qt::white);
    return contrast(black, background) >= contrast(white, background) ? black : white;
}

void FocusRing::set_scheme(const QColor& background, const QColor& text)
{
    if (!ring)
        return;
    QPalette palette = ring->palette();
    palette.setColor(QPalette::WindowText, ring_color(background, text));
    ring->setPalette(palette);
}

void FocusRing::on_focus_changed(QWidget*, QWidget* now)
{
    if (!ring)
        return;
    const bool ours = now && now->window() == window && now != window;
    ring->setWidget(ours ? now : nullptr);
}

// The ring hides itself whenever the style of its control changes, and focus
// does not move to show it again. Whatever restyles the control restyles the
// ring too (the scheme's style sheet, a new desktop style): once the ring is
// restyled and the change has reached every widget, it is shown again.
// Only the ring is watched; it is not looked at here, since it is also
// watched while it is being destroyed.
bool FocusRing::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::StyleChange)
        QMetaObject::invokeMethod(this, &FocusRing::show_again, Qt::QueuedConnection);
    return QObject::eventFilter(watched, event);
}

void FocusRing::show_again()
{
    if (ring && ring->widget())
        ring->show();
}
