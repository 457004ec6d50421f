// What text costs to lay out and draw; the weights and the figures behind
// them are in docs/design.md.
#include "layout_cost.h"

#include <QRawFont>
#include <QString>
#include <QWidget>

#include <limits>

// Unicode's pictographs, regional indicators, the keycap mark and the tags
// of subdivision flags.
bool LayoutCost::may_be_pictograph(uint code_point)
{
    if (code_point < 0x2000)
        return code_point == 0x00A9 || code_point == 0x00AE;
    if (code_point <= 0x3299)
        return (code_point >= 0x203C && code_point <= 0x2BFF) || code_point == 0x3030 || code_point == 0x303D
            || code_point == 0x3297 || code_point == 0x3299;
    return (code_point >= 0x1F000 && code_point <= 0x1FAFF) || (code_point >= 0xE0020 && code_point <= 0xE007F);
}

// Keycaps (#️⃣, *️⃣, 0️⃣ to 9️⃣) start with a plain character.
bool LayoutCost::may_start_emoji(uint code_point)
{
    return may_be_pictograph(code_point) || code_point == u'#' || code_point == u'*'
        || (code_point >= u'0' && code_point <= u'9');
}

namespace {

// Scripts drawn with one glyph per character and few break opportunities
// cost one unit a character; combining marks, right-to-left scripts and
// symbols about twice as much; ideographs and kana three times, since nearly
// every one of them is a break opportunity (Japanese text changes script
// often, which costs more: LayoutCost::script_change_cost); the other
// scripts (Indic, Thai, Hangul) up to six times, for their shaping too.
int script_weight(uint code_point)
{
    if (code_point < 0x0300 || (code_point >= 0x0370 && code_point < 0x0590)
        || (code_point >= 0x1E00 && code_point < 0x2070))
        return 1;
    if (code_point < 0x0900 || (code_point >= 0x2070 && code_point < 0x2E00))
        return 2;
    if ((code_point >= 0x2E80 && code_point < 0xA000) || (code_point >= 0xF900 && code_point < 0xFB00)
        || (code_point >= 0x20000 && code_point < 0x32000))
        return 3;
    return LayoutCost::heaviest_script_cost;
}

// A letter of `script` after a run of another starts a run of its own,
// which costs its change; the text's first run costs none.
int enter_script(QChar::Script script, QChar::Script& run_script)
{
    if (script == run_script)
        return 0;
    const bool first_run = run_script == QChar::Script_Unknown;
    run_script = script;
    return first_run ? 0 : LayoutCost::script_change_cost;
}

} // namespace

// The toolkit's FreeType engine keeps no glyph cache for colour bitmap
// fonts, so each glyph of such a font decodes its bitmap again on every
// layout, hundreds of times what a plain character costs. A pictograph that
// the log's own font has is drawn from that font.
bool LayoutCost::is_colour_glyph(uint code_point) const
{
    if (!may_be_pictograph(code_point))
        return false;
    const auto known = colour_glyphs.constFind(code_point);
    if (known != colour_glyphs.constEnd())
        return *known;
    // The font itself, not its fallbacks, which font metrics would ask too.
    const bool colour = !QRawFont::fromFont(text_view->font()).supportsCharacter(code_point);
    colour_glyphs.insert(code_point, colour);
    return colour;
}

// A pictograph followed by the emoji presentation selector is drawn in the
// colour font whatever the text font has (colour_emoji.h). A run of a new
// script costs the toolkit a run of its own: characters common to all
// scripts (spaces, digits, punctuation) and combining marks join the run
// they are in.
int LayoutCost::affordable_length(const QString& text, int budget, int* cost, int* colour_glyph_count) const
{
    int colour = 0;
    int spent = 0;
    int length = 0;
    QChar::Script run_script = QChar::Script_Unknown;
    while (length < text.size()) {
        const QChar unit = text.at(length);
        // ASCII, nearly every character a server sends, costs a unit, and a
        // letter starts a run of Latin: asked of no table. A keycap base
        // with the selector after it goes the long way.
        const char16_t ascii = unit.unicode();
        if (ascii < 0x80 && !(length + 1 < text.size() && text.at(length + 1) == QChar(0xFE0F))) {
            int next = 1;
            const char16_t lower = ascii | 0x20;
            if (lower >= u'a' && lower <= u'z')
                next += enter_script(QChar::Script_Latin, run_script);
            if (spent + next > budget)
                break;
            spent += next;
            ++length;
            continue;
        }
        int units = 1;
        uint code_point = unit.unicode();
        if (unit.isHighSurrogate() && length + 1 < text.size() && text.at(length + 1).isLowSurrogate()) {
            code_point = QChar::surrogateToUcs4(unit, text.at(length + 1));
            units = 2;
        }
        const bool presented = length + units < text.size() && text.at(length + units) == QChar(0xFE0F)
            && may_start_emoji(code_point);
        const bool is_colour = presented || is_colour_glyph(code_point);
        int next = is_colour ? colour_glyph_cost : script_weight(code_point);
        if (code_point >= 0x0300) {
            const QChar::Script script = QChar::script(code_point);
            if (script > QChar::Script_Common)
                next += enter_script(script, run_script);
        } else if (code_point >= u'A' && QChar::isLetter(code_point)) {
            next += enter_script(QChar::Script_Latin, run_script);
        }
        if (spent + next > budget)
            break;
        spent += next;
        colour += is_colour;
        length += units;
    }
    if (cost)
        *cost += spent;
    if (colour_glyph_count)
        *colour_glyph_count += colour;
    return length;
}

int LayoutCost::text_cost(const QString& text) const
{
    int cost = 0;
    affordable_length(text, std::numeric_limits<int>::max() - colour_glyph_cost, &cost);
    return cost;
}
