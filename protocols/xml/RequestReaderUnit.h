#pragma once
// The request reader: finds the request element of a door-lock request (CP936 text), its
// `type` attribute and the value texts of its child nodes by position.
//
// It is a small XML reader of our own because the request's rules are not those of a
// standard parser: end tags match their start tags without regard to ASCII letter case,
// character data between children counts as a child node, numeric references below 255
// become one byte and every other reference (numeric or named) stays as written. No DTD is
// ever processed. The reader keeps no recursion per element, so deep nesting costs heap
// memory in proportion to the input, never stack.
#include <cstddef>
#include <string>
#include <vector>

namespace doorlock {

enum class TXmlNodeKind { Element, Text, Comment, CData, ProcessingInstruction };

struct TXmlChild {
    TXmlNodeKind Kind = TXmlNodeKind::Element;
    // The element's name or the processing instruction's target; empty for the others.
    std::string Name;
    // The value text:
    // - element: its own character data: the runs of character data directly inside it
    //   (references resolved) and its CDATA sections (as they are), joined in document
    //   order; nested elements, comments and processing instructions add nothing, and a
    //   run of blanks only between them is dropped;
    // - character data: the run itself, references resolved;
    // - CDATA section: its content exactly, no references resolved;
    // - comment: the text between "<!--" and "-->";
    // - processing instruction: the text after its target and the blanks that follow it.
    // Character data made of blanks only (bytes up to 32) reads as the empty text; blanks
    // around other character data stay.
    std::string Value;
};

struct TRequestDocument {
    std::string Name; // the request element's name; the service never looks at it
    // The `type` attribute (name matched without regard to ASCII letter case, the first
    // such attribute counts), references resolved, then bytes up to 32 removed from both
    // ends. Empty when the attribute is missing.
    std::string Type;
    // The child nodes of the request element in document order: elements, comments, CDATA
    // sections, processing instructions, and runs of character data after the first child
    // node that hold more than blanks.
    std::vector<TXmlChild> Children;

    // The value text of the child node at a position; throws EListError when the request
    // element has no child there.
    const std::string& ChildValue(size_t position) const;
};

// An IssueCard request's values as the client wrote them. They are read by position, after
// the request's ID at position 0: RegisterId is the child at 1, IsCopy the one at 10; the
// children's names are never looked at.
struct TIssueCardRequest {
    std::string RegisterId;
    std::string BuildingCode;
    std::string FloorCode;
    std::string RoomNo;
    std::string GuestName;
    std::string CheckInDate;
    std::string CheckInTime;
    std::string CheckOutDate;
    std::string CheckOutTime;
    std::string IsCopy;
};

// The values of an IssueCard request. Throws EListError, as ChildValue does, when the request
// element has no child at one of the positions.
TIssueCardRequest ReadIssueCardRequest(const TRequestDocument& request);

// Reads a whole document. The request element is the first top-level element; an XML
// declaration, comments, processing instructions, a document type declaration (skipped,
// never processed), further top-level elements and character data around them are allowed
// and ignored. Throws Exception "No root element found in xml" when there is no element,
// and an Exception naming the fault and its byte offset for malformed markup: an element
// left open, an end tag that does not match, an attribute without "=" or quotes, a "<"
// that starts no markup, a "<" inside an attribute value, an unterminated comment, CDATA
// section, processing instruction or document type declaration. An "&" that starts no
// well-formed reference is kept as written, like an unknown reference.
TRequestDocument ReadRequest(const std::string& text);

// Resolves references in character data or an attribute value: the five named ones become
// their characters, "&#N;" and "&#xH;" with a number below 255 become that one byte, every
// other "&" stays as written.
std::string ResolveReferences(const std::string& raw);

// A value text read as a Boolean: a decimal number is true when it is not zero; otherwise
// "true" and "false" in any letter case; anything else, the empty text included, is false.
// Blanks around the text (a client's indentation) are not part of it.
bool ReadBooleanText(const std::string& text);

} // namespace doorlock
