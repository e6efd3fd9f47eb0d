#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

// The fields of a form body, raw, in arrival order, kept compactly: their bytes
// one after another in one buffer, each closed by an "&". A field can never
// hold "&", CR or LF (those separate fields in a body), so the closing mark is
// never mistaken for content, and a body of n bytes costs at most n bytes here
// however many fields it splits into; a list of texts would cost some sixty
// bytes per field. Never holds an empty field.
class TFormFields {
public:
    // Building while a body arrives: bytes go to the open field, EndField
    // closes it (an empty one leaves nothing), DropOpenField forgets it.
    void AddByte(std::uint8_t byte) { Bytes.push_back(static_cast<char>(byte)); }
    void EndField();
    void DropOpenField() { Bytes.resize(ClosedLength); }
    // Room for a body of bodyLength bytes, so that gathering it never copies;
    // untouched room costs address space, not memory.
    void Reserve(std::size_t bodyLength) { Bytes.reserve(bodyLength + 1); }

    // Visits the closed fields in arrival order, each as its bytes.
    class TIterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::string_view;

        TIterator() = default;
        TIterator(std::string_view rest) : Rest(rest) {}
        std::string_view operator*() const { return Rest.substr(0, Rest.find(FieldEnd)); }
        TIterator& operator++()
        {
            Rest.remove_prefix(Rest.find(FieldEnd) + 1);
            return *this;
        }
        TIterator operator++(int)
        {
            TIterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const TIterator& other) const { return Rest.size() == other.Rest.size(); }

    private:
        std::string_view Rest;
    };
    TIterator begin() const { return TIterator(std::string_view(Bytes).substr(0, ClosedLength)); }
    TIterator end() const { return TIterator(); }

    static constexpr char FieldEnd = '&';

private:
    std::string Bytes;
    // Bytes of the closed fields, their "&" marks included; the open field follows.
    std::size_t ClosedLength = 0;
};
