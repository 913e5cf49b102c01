/*
 * Turns a comma-separated list of key=N items into a map with lower-case keys, skipping items it
 * cannot use.
 */
#include "aspd/base/WorkerKnobs.h"

#include "common/ConfigText.h"

namespace QelAspd::WorkerKnobs {

namespace Text = QelCommon::ConfigText;

std::map<std::string, int> Parse(std::string_view text)
{
    std::map<std::string, int> knobs;
    for (const auto item : Text::Split(text, ",", true)) {
        const size_t eq = item.find('=');
        if (eq == std::string_view::npos)
            continue;
        const auto value = Text::TryParseInt32(item.substr(eq + 1));
        // Zero and negative values are dropped; a repeated key keeps its last usable value.
        if (value && *value > 0)
            knobs[Text::ToLower(Text::Trim(item.substr(0, eq)))] = *value;
    }
    return knobs;
}

}  // namespace QelAspd::WorkerKnobs
