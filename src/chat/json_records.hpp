#pragma once

// The JSON forms of the client records. Reading decodes straight into a Message, without a
// document tree; writing produces the compact form with the relay's escapes and a line feed.
// Standard C++ only, so that the fuzz target can build it on its own.

#include <string>
#include <string_view>

#include "realtime/records.hpp"
#include "support/error.hpp"

namespace endpoint {

// Decodes the first JSON value of `data` into `msg`:
// - an object sets the fields named by its members: a name matches a key exactly, else under
//   Unicode simple case folding; the last member for a field wins; a null member leaves the
//   field; a member holding a number, boolean, object or array fails; other members are
//   skipped (their values are still checked for syntax);
// - null at the top succeeds and leaves `msg` as it is; any other value at the top fails;
// - whatever follows the first value is ignored, even when it is not JSON;
// - invalid UTF-8 bytes in strings become U+FFFD, one for each byte, and so does every
//   escaped surrogate that is not half of a valid pair;
// - `msg.Id` is set from a string member "id" (matched like the fields) and reset without one:
//   unlike the fields it never carries over; an "id" of another type is skipped.
// On any failure `msg` is unchanged. Empty input, white space only, or input that ends inside
// the first value fails with the text "unexpected EOF"; other failures describe the fault.
support::Error DecodeMessage(std::string_view data, realtime::Message& msg);

// Append the record as compact JSON followed by one line feed: a Message as
// {"sender":..,"recever":..,"content":..}, a PresenceUpdate as {"onlineFriends":[..]}.
void EncodeMessage(const realtime::Message& msg, std::string& out);
void EncodePresence(const realtime::PresenceUpdate& update, std::string& out);
// {"receipt":..,"delivered":..,"stored":..} and ,"error":.. when the receipt has one.
void EncodeReceipt(const realtime::Receipt& receipt, std::string& out);

// Appends `text` as a JSON string, quotes included. Escaped are only: " and \ (with a
// backslash), \b \f \n \r \t, the other bytes below 0x20 as \u00xx, < > & as \u003c \u003e
// \u0026, U+2028 and U+2029, and each byte that is not part of valid UTF-8 as \ufffd.
// Everything else, U+007F and all other non-ASCII characters included, is copied as it is.
void AppendJsonString(std::string_view text, std::string& out);

}  // namespace endpoint
