/*
 * Converts between TFormFields and lists of texts in both directions, one character per byte.
 */
#include "support/FormFieldList.h"

std::list<TText> FormFieldList(const TFormFields& fields)
{
    std::list<TText> list;
    for (const std::string_view field : fields)
        list.push_back(TextFromBytes(field));
    return list;
}

TFormFields MakeFormFields(const std::list<TText>& fields)
{
    TFormFields made;
    for (const TText& field : fields) {
        for (const char byte : TextToBytes(field))
            made.AddByte(static_cast<std::uint8_t>(byte));
        // Closing each field after its bytes makes every text exactly one field.
        made.EndField();
    }
    return made;
}
