/*
 * Packs form fields into one byte string, each closed by FieldEnd, and unpacks them through the
 * type's own iteration.
 */
#include "http/TFormFields.h"

TFormFields::TFormFields(const std::list<TText>& fields)
{
    for (const TText& field : fields) {
        Bytes += TextToBytes(field);
        EndField();
    }
}

void TFormFields::EndField()
{
    // A field that added no bytes is skipped: no FieldEnd, no count.
    if (Bytes.size() == ClosedLength)
        return;
    Bytes.push_back(FieldEnd);
    ClosedLength = Bytes.size();
    ++FieldCount;
}

std::list<TText> TFormFields::ToList() const
{
    std::list<TText> fields;
    for (const std::string_view field : *this)
        fields.push_back(TextFromBytes(field));
    return fields;
}
