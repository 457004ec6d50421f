#pragma once

#include <QFont>
#include <QObject>
#include <QString>
#include <QTextCharFormat>
#include <QVector>

class QLineEdit;

// A stretch of a text, in UTF-16 units.
struct TextSpan {
    int start;
    int length;
};

// Emoji that ask to be drawn in colour: a pictograph (or keycap base)
// followed by the emoji presentation selector U+FE0F. The toolkit picks the
// first font that has a character, and the text font has a plain glyph for
// many of them (❤ among them), so these are drawn in the colour emoji font
// by a format of their own; the text itself is never changed.
class ColourEmoji
{
public:
    // The grapheme clusters of `text` that ask for colour.
    static QVector<TextSpan> presentation_spans(const QString& text);
    // The format that draws them: the system's colour emoji font (none
    // where it has none).
    static QTextCharFormat format();
    // Loads the colour emoji font, with its first glyphs shaped and drawn.
    // The toolkit loads it when it first lays out a glyph of it, which
    // stalls that turn of the event loop: called once the window is up, in
    // a turn of its own, before any emoji is likely to come.
    static void load_font(const QFont& font);
};

// Keeps a line edit's emoji that ask for colour drawn in colour, as its text
// changes. A line edit takes formats for its text only from an input method
// event, so the formats go to it in one that changes nothing else (no
// text, no preedit); never while an input method is composing, whose own
// event would be cut short.
class ColourEmojiField : public QObject
{
    Q_OBJECT

public:
    explicit ColourEmojiField(QLineEdit* field);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void apply_formats();

    QLineEdit* const field;
    bool composing = false;
    bool applying = false;
    bool formats_applied = false;
};
