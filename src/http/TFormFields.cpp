/*
 * Closes the open field with one "&", keeping empty fields out.
 */
#include "http/TFormFields.h"

void TFormFields::EndField()
{
    if (Bytes.size() == ClosedLength)
        return;
    Bytes.push_back(FieldEnd);
    ClosedLength = Bytes.size();
}
