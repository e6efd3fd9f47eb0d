#pragma once

#include <string_view>

// True when one path segment is a name that Windows does not take as an
// ordinary file name (placeholder until the full rule lands).
bool IsWindowsTrapSegment(std::u16string_view segment);
