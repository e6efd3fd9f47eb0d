/*
 * Counts a path segment as a Windows trap when it holds a colon.
 */
#include "http/WindowsNames.h"

bool IsWindowsTrapSegment(std::u16string_view segment)
{
    return segment.find(u':') != std::u16string_view::npos;
}
