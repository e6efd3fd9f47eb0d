#include "http/WindowsNames.h"

#include <array>

namespace {

// ASCII letters only: Windows matches device names without regard to locale,
// and a non-ASCII letter never folds onto one of them.
char16_t FoldAscii(char16_t code)
{
    return code >= u'a' && code <= u'z' ? static_cast<char16_t>(code - 32) : code;
}

bool EqualsFolded(std::u16string_view name, std::u16string_view upperCase)
{
    if (name.size() != upperCase.size())
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (FoldAscii(name[i]) != upperCase[i])
            return false;
    }
    return true;
}

// COM and LPT take a digit 1-9, or a superscript 1, 2 or 3, which Windows
// reserves as well.
bool IsPortNumber(char16_t code)
{
    return (code >= u'1' && code <= u'9') || code == u'\u00B9' || code == u'\u00B2' || code == u'\u00B3';
}

// The name before its first dot, with the trailing spaces that Windows drops.
bool IsDeviceName(std::u16string_view segment)
{
    std::u16string_view name = segment.substr(0, segment.find(u'.'));
    while (!name.empty() && name.back() == u' ')
        name.remove_suffix(1);
    static constexpr std::array<std::u16string_view, 6> devices = {
        u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"};
    for (std::u16string_view device : devices) {
        if (EqualsFolded(name, device))
            return true;
    }
    return name.size() == 4 && (EqualsFolded(name.substr(0, 3), u"COM") || EqualsFolded(name.substr(0, 3), u"LPT"))
        && IsPortNumber(name[3]);
}

} // namespace

bool IsWindowsTrapSegment(std::u16string_view segment)
{
    if (segment.empty() || segment == u".")
        return false;
    if (segment.find(u':') != std::u16string_view::npos)
        return true;
    if (segment.back() == u'.' || segment.back() == u' ')
        return true;
    return IsDeviceName(segment);
}
