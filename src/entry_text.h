#pragma once

#include <QString>

class LayoutCost;

// What the log shows of a line: one paragraph of plain text, whole where the
// log can lay it out within its bounds, otherwise its start, marked as cut
// and followed by a notice of how much of it is shown.
class EntryText
{
public:
    // Every entry costs this many units of layout (layout_cost.h) besides
    // its characters.
    static constexpr int entry_cost = 50;
    // An entry costlier than this, a few frames' work, is shown cut.
    static constexpr int max_entry_cost = 160000;
    // An entry on one line that scrolls is drawn whole on every paint, so it
    // is shown cut past this many characters.
    static constexpr int max_unwrapped_characters = 4096;

    struct Shown {
        QString text;
        // Kept on one line that scrolls, not wrapped.
        bool unwrapped = false;
        // The notice that follows a cut entry; empty when it is whole.
        QString notice;
        // What laying out `text` costs, entry_cost included, and how many
        // colour glyphs it holds.
        int cost = entry_cost;
        int colour_glyphs = 0;
    };

    explicit EntryText(const LayoutCost& layout_cost) : layout_cost(layout_cost) {}

    Shown shown(const QString& line) const;

private:
    const LayoutCost& layout_cost;
};
