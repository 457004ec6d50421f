#pragma once

#include <QObject>

class QKeyEvent;
class QWidget;

// Return and Enter on the window's controls. A window's buttons take only
// Space by default; keyboard users expect Return and Enter to press the
// focused one too, and they press it as Space does: down while the key is
// held, clicked once when it is let go. So a held key clicks once, and none
// of its repeats reaches what the click opens (the colour picker would take
// them for its OK button). In the fields Return acts on the press, as line
// edits do, and its repeats are dropped.
class ReturnKeyFilter : public QObject
{
    Q_OBJECT

public:
    explicit ReturnKeyFilter(QObject* parent = nullptr) : QObject(parent) {}

    // A button or field whose Return and Enter keys this handles.
    void watch(QWidget* control);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    static bool takes_return_key(QObject* watched, const QKeyEvent* key);
};
