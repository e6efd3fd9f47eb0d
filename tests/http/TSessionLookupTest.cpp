// Header and form-field look-ups. They see only HeaderData and PostData, so the
// entries are set directly here; how bytes become entries is TSessionReadTest's.

#include "http/TSession.h"
#include "support/FormFieldList.h"

#include <gtest/gtest.h>

#include <list>

namespace {

// One look-up row. Entries are the raw lines placed straight into the session, LookedUp is the
// name asked for, and Expected is what the look-up must return, with the empty text standing for
// no match.
struct TLookupCase {
    const char* Name;
    std::list<TText> Entries;
    TText LookedUp;
    TText Expected;
};

// The first three entries have the shape the reader gives the request line's parts. The last three
// repeat those keys as a client could send them. The rows below expect the earlier entries, so the
// first occurrence is the one found.
const std::list<TText> RequestWithClientLines = {u"Method: GET", u"URL: /a", u"Version: HTTP/1.0",
                                                 u"Method: PUT", u"URL: /b", u"Version: HTTP/9"};

// The rows pin down how a line splits. The value is everything after the first space. The key is
// the text before that space with its last character dropped. So "Host : x" has its space at index
// 4, its key is "Hos" and its value is ": x". "Content-Length:  12" gives the key "Content-Length"
// and the value " 12". A space at index 0 or 1 leaves the key empty. A line with no space has the
// empty key and is all value. Keys compare under LowerChar's folding.
const TLookupCase HeaderCases[] = {
    {"the request-line method wins over a client line", RequestWithClientLines, u"method", u"GET"},
    {"the request-line URL wins over a client line", RequestWithClientLines, u"URL", u"/a"},
    {"the request-line version wins over a client line", RequestWithClientLines, u"vErSiOn", u"HTTP/1.0"},
    {"an empty request-line part is found empty", {u"Method: GET", u"URL: ", u"Version: ", u"URL: /b"}, u"url", u""},
    {"any letter case", {u"Content-Type: text/plain"}, u"CONTENT-type", u"text/plain"},
    {"the first of two wins", {u"Host: first", u"HOST: second"}, u"host", u"first"},
    {"the key must match whole", {u"Hostname: a", u"Hos: b", u"Host: c"}, u"host", u"c"},
    {"no match gives the empty text", {u"Host: a"}, u"accept", u""},
    {"no entries", {}, u"host", u""},
    {"the value is everything after the first space", {u"Host: a b  c "}, u"host", u"a b  c "},
    {"a space before the colon cuts the key short", {u"Host : x"}, u"host", u""},
    {"and that short key is what matches", {u"Host : x"}, u"hos", u": x"},
    {"two spaces after the colon keep one in the value", {u"Content-Length:  12"}, u"content-length", u" 12"},
    {"the character before the space is dropped whatever it is", {u"Host= x"}, u"host", u"x"},
    {"a line without a space has the empty key and is all value", {u"NoSpace", u"Other"}, u"", u"NoSpace"},
    {"a line without a space matches no name", {u"NoSpace"}, u"nospac", u""},
    {"a space at index 0 gives the empty key", {u" lead: v"}, u"", u"lead: v"},
    {"a space at index 1 gives the empty key", {u"a b"}, u"", u"b"},
    {"a space at index 2 gives a one-letter key", {u"ab c"}, u"a", u"c"},
    {"Latin-1 capitals match their small forms", {u"\u00C9TAT: oui"}, u"\u00E9tat", u"oui"},
    {"and the other way round", {u"\u00E9tat: oui"}, u"\u00C9TAT", u"oui"},
    {"the multiplication sign is not the capital of the division sign", {u"\u00D7: x"}, u"\u00F7", u""},
    {"nor the other way round", {u"\u00F7: x"}, u"\u00D7", u""},
    {"sharp s and y with diaeresis stay apart", {u"\u00DF: x"}, u"\u00FF", u""},
    {"codes above 255 are not folded by their low byte", {u"\u0141: x"}, u"a", u""},
};

// Each row gets a new session, so entries from one row never reach the next, and SCOPED_TRACE puts
// the row's name on any failure.
TEST(TSessionLookup, GetHeader)
{
    for (const TLookupCase& test : HeaderCases) {
        SCOPED_TRACE(test.Name);
        TSession session;
        // Entries are set directly, so only the look-up is under test and no reading takes part.
        session.HeaderData = test.Entries;
        EXPECT_EQ(session.GetHeader(test.LookedUp), test.Expected);
    }
}

// A field's name is the text before its first '=' and its value is the rest, so "a=b=c" gives
// "b=c". A field without '=' is skipped, not read as a name with an empty value. So in the fourth
// row the later "name=x" is found.
const TLookupCase PostCases[] = {
    {"the value is after the first equals sign", {u"a=b=c"}, u"a", u"b=c"},
    {"an empty value", {u"name="}, u"name", u""},
    {"an empty value still wins over a later field", {u"name=", u"name=x"}, u"name", u""},
    {"a field without an equals sign never matches", {u"name", u"name=x"}, u"name", u"x"},
    {"the first of two wins, in any letter case", {u"Name=1", u"name=2"}, u"NAME", u"1"},
    {"the name must match whole", {u"nam=1", u"name2=2"}, u"name", u""},
    {"an empty name", {u"=v"}, u"", u"v"},
    {"nothing is decoded", {u"a%3D=1", u"a+b=%41"}, u"a+b", u"%41"},
    {"Latin-1 capitals match their small forms", {u"\u00C9T\u00C9=1"}, u"\u00E9t\u00E9", u"1"},
    {"the multiplication sign does not match the division sign", {u"\u00D7=1"}, u"\u00F7", u""},
    {"no fields", {}, u"name", u""},
};

TEST(TSessionLookup, GetPost)
{
    for (const TLookupCase& test : PostCases) {
        SCOPED_TRACE(test.Name);
        TSession session;
        // MakeFormFields turns the text list into the form PostData holds. GetPost then compares
        // names with letter case folded, as GetHeader does.
        session.PostData = MakeFormFields(test.Entries);
        EXPECT_EQ(session.GetPost(test.LookedUp), test.Expected);
    }
}

} // namespace
