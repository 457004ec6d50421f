#pragma once

#include <QHash>

class QWidget;

// What text costs to lay out and draw, in units of about what one Latin
// character costs (the figures are in docs/design.md): the measure by which
// the log spreads its work over turns of the event loop, and by which the
// message field is kept short enough to edit live.
class LayoutCost
{
public:
    // A colour glyph costs this many units; a character of any other script
    // at most heaviest_script_cost.
    static constexpr int colour_glyph_cost = 600;
    static constexpr int heaviest_script_cost = 6;
    // The toolkit lays out a paragraph in runs of one script, and each run
    // costs about this much besides its characters.
    static constexpr int script_change_cost = 12;

    // Pictographs count as colour glyphs where the font of `text_view` lacks
    // them.
    explicit LayoutCost(const QWidget* text_view) : text_view(text_view) {}

    // Code points that a colour emoji font may draw, and those that may
    // start an emoji that asks for colour (keycap bases too).
    static bool may_be_pictograph(uint code_point);
    static bool may_start_emoji(uint code_point);
    bool is_colour_glyph(uint code_point) const;
    // The length of the longest start of `text` that costs at most `budget`,
    // never inside a surrogate pair; its cost is added to `cost`, and the
    // colour glyphs in it to `colour_glyph_count`.
    int affordable_length(const QString& text, int budget, int* cost, int* colour_glyph_count = nullptr) const;
    int text_cost(const QString& text) const;

private:
    const QWidget* text_view;
    // Which pictographs the font lacks, so a colour font draws them.
    mutable QHash<uint, bool> colour_glyphs;
};
