#pragma once

#include <cstdint>

class TSession;

// The site: a GET is answered with the bytes of the regular file "data" +
// target ("/" standing for "/index.html"), a POST with a greeting page for the
// form field "name"; any other method gets nothing. Returns 0.
std::int32_t HandleSession(TSession& session);
