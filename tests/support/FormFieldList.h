#pragma once

#include "app/Text.h"
#include "http/TFormFields.h"

#include <list>

// Form fields as a list of texts, for tests and the fuzzer to build and
// compare with; the server itself only ever visits them in place.

// The closed fields as texts, one character per byte, in arrival order.
std::list<TText> FormFieldList(const TFormFields& fields);

// Fields from texts, each non-empty and free of separators.
TFormFields MakeFormFields(const std::list<TText>& fields);
