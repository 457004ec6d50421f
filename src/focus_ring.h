#pragma once

#include <QColor>
#include <QObject>
#include <QFocusFrame>
#include <QPointer>

class QWidget;

// A ring around whichever control of the window has focus. The styles' own
// focus marks are faint (about 1.75:1 on white) and vanish on dark schemes,
// and the log has none. The ring is drawn in the scheme's text colour where
// that stands out from its background, otherwise in black or white.
class FocusRing : public QObject
{
    Q_OBJECT

public:
    explicit FocusRing(QWidget* window);

    // The window's scheme: the ring's colour follows it.
    void set_scheme(const QColor& background, const QColor& text);
    // The text colour where it stands out from the background; otherwise
    // black or white, whichever stands out more (one of them always reaches
    // 4.5:1).
    static QColor ring_color(const QColor& background, const QColor& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void on_focus_changed(QWidget* old, QWidget* now);
    void show_again();

    QWidget* window;
    // The ring moves to the focused control's parent, which may destroy it
    // before the window is gone.
    QPointer<QFocusFrame> ring;
};
