/*
 * Pins down how chat records are read from and written to JSON, mostly through tables of cases run
 * by parameterised tests. Reading goes through DecodeMessage, which changes an existing record in
 * place: a successful read overwrites just the members present, and a failed one must leave the
 * record as it was. The failure tables separate input that ends too early, malformed input and
 * well-formed input of the wrong type. Writing is compared byte for byte, since member order,
 * escapes and the closing line feed are all part of the expected output. A last test sends a
 * record through both directions.
 */
#include "chat/json_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using endpoint::DecodeMessage;
using realtime::Message;

// Three distinct non-empty values and no Id, so a field that was wrongly cleared, swapped or
// overwritten shows up in the comparison.
const Message kBefore{"S0", "R0", "C0"};

struct ReadCase {
  // Becomes part of the test's name, so GoogleTest needs it unique within its suite and made of
  // ASCII letters, digits or underscores.
  const char* name;
  std::string input;
  Message want;  // the record after a successful read, starting from kBefore
};

// The cases fix how members are matched. Names compare after unescaping and case folding, which
// also maps U+017F (long s) to "s". The last duplicate wins whatever its case, but a null leaves
// the earlier value standing. Unknown names are skipped with their values, and so is an "id" that
// is not a string.
class ReadOk : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadOk, DecodesIntoTheRecord) {
  Message msg = kBefore;
  support::Error err = DecodeMessage(GetParam().input, msg);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(msg, GetParam().want);
}

// U+FFFD, the replacement character, in UTF-8. The reader is expected to put it in place of a
// surrogate without its partner and of each byte that is not part of valid UTF-8.
const std::string kFFFD = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Json, ReadOk,
    testing::Values(
        ReadCase{"AllThree", R"({"sender":"a","recever":"b","content":"c"})", {"a", "b", "c"}},
        ReadCase{"WhiteSpaceAround",
                 " \t\r\n{ \"sender\" :\n\"a\" , \"content\":\"c\" } ",
                 {"a", "R0", "c"}},
        ReadCase{"MissingMembersKeepFields", R"({"content":"only"})", {"S0", "R0", "only"}},
        ReadCase{"EmptyObjectKeepsAll", "{}", kBefore},
        ReadCase{
            "IdOfTheMessage", R"({"sender":"a","id":"m\u00e9<"})", {"a", "R0", "C0", "m\xC3\xA9<"}},
        ReadCase{"IdNameCaseFolded", R"({"iD":"m"})", {"S0", "R0", "C0", "m"}},
        ReadCase{"IdLastStringWins", R"({"id":"one","id":"two"})", {"S0", "R0", "C0", "two"}},
        ReadCase{
            "IdNotAStringIsSkipped", R"({"id":5,"content":"c","Id":{"x":[1]}})", {"S0", "R0", "c"}},
        ReadCase{"IdNullIsNone", R"({"id":null})", kBefore},
        ReadCase{"IdEmptyIsAnId", R"({"id":""})", {"S0", "R0", "C0", ""}},
        ReadCase{"TopNullKeepsAll", "  null", kBefore},
        ReadCase{"TopNullThenGarbage", "null}}}", kBefore},
        ReadCase{"NullMemberKeepsField", R"({"sender":null,"content":"x"})", {"S0", "R0", "x"}},
        ReadCase{"NullAfterValueKeepsValue", R"({"sender":"a","sender":null})", {"a", "R0", "C0"}},
        ReadCase{
            "UpperCaseNames", R"({"SENDER":"a","Recever":"b","CONTENT":"c"})", {"a", "b", "c"}},
        ReadCase{"LongSFoldsToS",
                 "{\"\xC5\xBF"
                 "ender\":\"a\"}",
                 {"a", "R0", "C0"}},
        ReadCase{"EscapedLongS", R"({"\u017fENDER":"a"})", {"a", "R0", "C0"}},
        ReadCase{"EscapedAsciiName", R"({"s\u0065nder":"a"})", {"a", "R0", "C0"}},
        ReadCase{"NearNamesIgnored",
                 R"({"sender ":"x","receiver":"x","sendér":"x","sende":"x","ıender":"x"})",
                 kBefore},
        ReadCase{"LastDuplicateWins", R"({"sender":"a","SENDER":"b"})", {"b", "R0", "C0"}},
        ReadCase{"LastDuplicateWinsOverExact", R"({"SENDER":"b","sender":"a"})", {"a", "R0", "C0"}},
        ReadCase{"UnknownMembersOfAnyType",
                 R"({"x":[1,-0.5e+3,{"y":[true,false,null,"\u00e9"]},[]],"z":{},"sender":"a"})",
                 {"a", "R0", "C0"}},
        ReadCase{"OnlyFirstValue", R"({"sender":"a"}{"sender":"b"})", {"a", "R0", "C0"}},
        ReadCase{"GarbageAfterFirstValue", "{\"sender\":\"a\"} ]]\xFF tru", {"a", "R0", "C0"}},
        ReadCase{
            "SimpleEscapes", R"({"content":"\"\\\/\b\f\n\r\t"})", {"S0", "R0", "\"\\/\b\f\n\r\t"}},
        ReadCase{"UnicodeEscapes",
                 R"({"content":"\u0041\u00e9\u20AC\u0000"})",
                 {"S0", "R0", std::string("A\xC3\xA9\xE2\x82\xAC\0", 7)}},
        ReadCase{
            "SurrogatePair", R"({"content":"\ud83d\ude00"})", {"S0", "R0", "\xF0\x9F\x98\x80"}},
        ReadCase{"LoneHighSurrogate", R"({"content":"a\ud800b"})", {"S0", "R0", "a" + kFFFD + "b"}},
        ReadCase{"LoneLowSurrogate", R"({"content":"\udc00"})", {"S0", "R0", kFFFD}},
        ReadCase{
            "HighThenNonSurrogate", R"({"content":"\ud800\u0041"})", {"S0", "R0", kFFFD + "A"}},
        ReadCase{"TwoHighSurrogates",
                 R"({"content":"\ud800\ud800\udc00"})",
                 {"S0", "R0", kFFFD + "\xF0\x90\x80\x80"}},
        ReadCase{"ValidUtf8Kept",
                 "{\"content\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F\"}",
                 {"S0", "R0", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F"}},
        ReadCase{"InvalidByteEach",
                 "{\"content\":\"a\xFF"
                 "b\"}",
                 {"S0", "R0", "a" + kFFFD + "b"}},
        ReadCase{"CutSequenceOnePerByte",
                 "{\"content\":\"\xE2\x82"
                 "a\"}",
                 {"S0", "R0", kFFFD + kFFFD + "a"}},
        ReadCase{"OverlongOnePerByte", "{\"content\":\"\xC0\x80\"}", {"S0", "R0", kFFFD + kFFFD}},
        ReadCase{"EncodedSurrogateOnePerByte",
                 "{\"content\":\"\xED\xA0\x80\"}",
                 {"S0", "R0", kFFFD + kFFFD + kFFFD}},
        ReadCase{"AboveMaxOnePerByte",
                 "{\"content\":\"\xF4\x90\x80\x80\"}",
                 {"S0", "R0", kFFFD + kFFFD + kFFFD + kFFFD}},
        ReadCase{"InvalidByteInName", "{\"send\xFFr\":\"a\"}", kBefore},
        ReadCase{
            "DeepSkippedValue",
            "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"sender\":\"a\"}",
            {"a", "R0", "C0"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailCase {
  const char* name;
  std::string input;
  std::string want;  // exact error text, or empty for "some description, not unexpected EOF"
};

class ReadFails : public testing::TestWithParam<FailCase> {};

// Starting from a filled record shows that nothing leaks out of a failed read, even when valid
// members came before the error.
TEST_P(ReadFails, LeavesTheRecordAlone) {
  Message msg = kBefore;
  support::Error err = DecodeMessage(GetParam().input, msg);
  ASSERT_TRUE(err);
  // Cases without an exact text still have to be told apart from truncated input: the message must
  // say something, and must not be the end-of-input text.
  if (GetParam().want.empty()) {
    EXPECT_NE(err.message(), "unexpected EOF");
    EXPECT_FALSE(err.message().empty());
  } else {
    EXPECT_EQ(err.message(), GetParam().want);
  }
  EXPECT_EQ(msg, kBefore);
}

const std::string kEof = "unexpected EOF";

// Each input could still become valid JSON if more bytes followed, and that decides the error. An
// unclosed top-level string reports the early end, though once closed it would be a type error.
// Likewise CutUtf8AtEnd fails for its missing quote, whereas the same cut sequence inside a closed
// string is merely replaced.
INSTANTIATE_TEST_SUITE_P(
    Eof, ReadFails,
    testing::Values(FailCase{"Empty", "", kEof}, FailCase{"WhiteSpace", " \t\r\n ", kEof},
                    FailCase{"OpenBrace", "{", kEof}, FailCase{"AfterKey", R"({"sender")", kEof},
                    FailCase{"AfterColon", R"({"sender":)", kEof},
                    FailCase{"InString", R"({"sender":"ab)", kEof},
                    FailCase{"InEscape", R"({"sender":"\)", kEof},
                    FailCase{"InUnicodeEscape", R"({"sender":"\u12)", kEof},
                    FailCase{"AfterSurrogate", R"({"sender":"\ud800)", kEof},
                    FailCase{"AfterMember", R"({"sender":"a")", kEof},
                    FailCase{"AfterComma", R"({"sender":"a",)", kEof},
                    FailCase{"InSkippedArray", R"({"x":[1,{"y":2})", kEof},
                    FailCase{"InLiteral", R"({"x":tr)", kEof}, FailCase{"TopLiteral", "nul", kEof},
                    FailCase{"AfterMinus", R"({"x":-)", kEof},
                    FailCase{"AfterPoint", R"({"x":1.)", kEof},
                    FailCase{"AfterExponent", R"({"x":1e+)", kEof},
                    FailCase{"TopString", R"("abc)", kEof},
                    FailCase{"DeepOpen", std::string(100000, '['), kEof},
                    FailCase{"CutUtf8AtEnd", "{\"sender\":\"\xE2\x82", kEof}),
    [](const auto& info) { return std::string(info.param.name); });

// Here a byte appears that cannot continue the value, so more input would not help: "nul" is cut
// short, but "nulx" is wrong at the "x". Skipped members are held to the full grammar too, which
// is why a bad number under the unknown name "x" fails the whole read. A byte order mark is not
// accepted as white space.
INSTANTIATE_TEST_SUITE_P(
    Syntax, ReadFails,
    testing::Values(
        FailCase{"BadStart", "x", ""}, FailCase{"Bom", "\xEF\xBB\xBF{}", ""},
        FailCase{"UnquotedKey", "{sender:\"a\"}", ""},
        FailCase{"SingleQuotes", "{'sender':'a'}", ""},
        FailCase{"NoColon", R"({"sender" "a"})", ""},
        FailCase{"NoComma", R"({"sender":"a" "content":"b"})", ""},
        FailCase{"TrailingComma", R"({"sender":"a",})", ""},
        FailCase{"LeadingZero", R"({"x":01})", ""}, FailCase{"BarePoint", R"({"x":.5})", ""},
        FailCase{"PlusSign", R"({"x":+1})", ""}, FailCase{"NaN", R"({"x":NaN})", ""},
        FailCase{"EmptyFraction", R"({"x":1.e3})", ""},
        FailCase{"ArrayTrailingComma", R"({"x":[1,]})", ""},
        FailCase{"ArrayWithColon", R"({"x":[1:2]})", ""},
        FailCase{"ObjectWithoutValue", R"({"x":{"y"}})", ""},
        FailCase{"MismatchedClose", R"({"x":[}})", ""}, FailCase{"BadLiteral", R"({"x":tru})", ""},
        FailCase{"TopBadLiteral", "nulx", ""}, FailCase{"BadEscape", R"({"sender":"a\x"})", ""},
        FailCase{"BadHex", R"({"sender":"\u12g4"})", ""},
        FailCase{"RawControlByte", "{\"sender\":\"a\x01\"}", ""},
        FailCase{"RawNewline", "{\"content\":\"a\nb\"}", ""},
        // The earlier member must not be kept when a later one is broken.
        FailCase{"ErrorAfterGoodMember", R"({"sender":"new","x":01})", ""},
        FailCase{"TypeErrorThenSyntaxError", R"({"sender":1,"x":})", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Well-formed JSON of the wrong kind. Sender, recever and content take a string or null, and the
// top level takes an object or null. TypeErrorBeforeGoodMember checks that a valid member after
// the mismatch is not stored either.
INSTANTIATE_TEST_SUITE_P(
    Types, ReadFails,
    testing::Values(FailCase{"SenderNumber", R"({"sender":12})", ""},
                    FailCase{"SenderTrue", R"({"sender":true})", ""},
                    FailCase{"SenderFalse", R"({"SENDER":false})", ""},
                    FailCase{"ContentObject", R"({"content":{"a":"b"}})", ""},
                    FailCase{"ContentArray", R"({"content":["a"]})", ""},
                    FailCase{"TypeErrorBeforeGoodMember", R"({"recever":1,"sender":"new"})", ""},
                    FailCase{"TopString", R"("sender")", ""}, FailCase{"TopNumber", "12", ""},
                    FailCase{"TopTrue", "true", ""}, FailCase{"TopFalse", "false", ""},
                    FailCase{"TopArray", R"([{"sender":"a"}])", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonRead, ErrorsNameTheFault) {
  Message msg;
  // The error gives the field's own name, not the spelling "SENDER" used in the input.
  EXPECT_EQ(DecodeMessage(R"({"SENDER":7})", msg).message(),
            "json: field \"sender\" must be a string, got a number");
  EXPECT_EQ(DecodeMessage("[]", msg).message(), "json: a Message must be an object, got an array");
  // Offsets count bytes from 0: the "0" at offset 5 is already a complete number, so the "1" at
  // offset 6 stands where a comma or brace must come.
  EXPECT_EQ(DecodeMessage(R"({"x":01})", msg).message(),
            "json: invalid character '1' at offset 6: expected ',' or '}' after an object member");
  EXPECT_EQ(DecodeMessage("{\"a\":\"\x01\"}", msg).message(),
            "json: invalid byte 0x01 at offset 6: expected a character of a string (control bytes "
            "must be escaped)");
}

struct WriteCase {
  const char* name;
  std::string text;
  std::string want;  // the JSON string, quotes included
};

class WriteString : public testing::TestWithParam<WriteCase> {};

TEST_P(WriteString, EscapesExactly) {
  std::string out;
  endpoint::AppendJsonString(GetParam().text, out);
  EXPECT_EQ(out, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Json, WriteString,
    testing::Values(WriteCase{"Plain", "hello /world", R"("hello /world")"},
                    WriteCase{"Empty", "", R"("")"},
                    WriteCase{"QuoteBackslash", "a\"b\\c", R"("a\"b\\c")"},
                    WriteCase{"ShortEscapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
                    WriteCase{"OtherControls", std::string("\0\x01\x1f\x0b", 4),
                              R"("\u0000\u0001\u001f\u000b")"},
                    WriteCase{"HtmlSafe", "a<b&c>", R"("a\u003cb\u0026c\u003e")"},
                    WriteCase{"DelAndNonAsciiRaw", "\x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                              "\"\x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
                    WriteCase{"LineSeparators",
                              "a\xE2\x80\xA8"
                              "b\xE2\x80\xA9",
                              R"("a\u2028b\u2029")"},
                    WriteCase{"NearLineSeparatorRaw", "\xE2\x80\xA7", "\"\xE2\x80\xA7\""},
                    WriteCase{"InvalidBytes",
                              "a\xFF"
                              "b\xC0\x80",
                              R"("a\ufffdb\ufffd\ufffd")"},
                    WriteCase{"CutSequence",
                              "\xE2\x82"
                              "a",
                              R"("\ufffd\ufffda")"},
                    WriteCase{"EncodedSurrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
                    WriteCase{"CutAtEnd", "a\xF0\x9F\x98", R"("a\ufffd\ufffd\ufffd")"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonWrite, MessageMembersInOrderThenLineFeed) {
  std::string out;
  endpoint::EncodeMessage({"alice", "bob", "a<b&c"}, out);
  EXPECT_EQ(out, "{\"sender\":\"alice\",\"recever\":\"bob\",\"content\":\"a\\u003cb\\u0026c\"}\n");
  out.clear();
  // Empty fields are written as empty strings, not left out.
  endpoint::EncodeMessage({}, out);
  EXPECT_EQ(out, "{\"sender\":\"\",\"recever\":\"\",\"content\":\"\"}\n");
}

// Unlike the other fields, which persist from one read to the next, Id belongs to a single
// message. The second read keeps sender "a" from the first but must drop "m1".
TEST(JsonRead, TheIdNeverCarriesOverAndIsNeverWritten) {
  Message msg;
  ASSERT_FALSE(DecodeMessage(R"({"sender":"a","id":"m1"})", msg));
  ASSERT_EQ(msg.Id, "m1");
  ASSERT_FALSE(DecodeMessage(R"({"content":"next"})", msg));
  EXPECT_EQ(msg, (Message{"a", "", "next"}));
  ASSERT_FALSE(DecodeMessage(R"({"id":"m2"})", msg));
  ASSERT_FALSE(DecodeMessage("null", msg));
  EXPECT_EQ(msg.Id, std::nullopt) << "not even through a null message";
  msg.Id = "m3";
  std::string out;
  endpoint::EncodeMessage(msg, out);
  EXPECT_EQ(out, "{\"sender\":\"a\",\"recever\":\"\",\"content\":\"next\"}\n");
}

// An empty error leaves its member out, whereas an empty id is still written, as "".
TEST(JsonWrite, ReceiptMembersInOrderErrorOnlyWhenGiven) {
  std::string out;
  endpoint::EncodeReceipt({"m<1", true, true, ""}, out);
  EXPECT_EQ(out, "{\"receipt\":\"m\\u003c1\",\"delivered\":true,\"stored\":true}\n");
  out.clear();
  endpoint::EncodeReceipt({"", false, false, "receiver not found"}, out);
  EXPECT_EQ(out,
            "{\"receipt\":\"\",\"delivered\":false,\"stored\":false,\"error\":\"receiver not "
            "found\"}\n");
}

// The list is written as given, with duplicates and empty names kept and nothing sorted.
TEST(JsonWrite, PresenceListInOrderAndEmptyAsArray) {
  std::string out;
  endpoint::EncodePresence({}, out);
  EXPECT_EQ(out, "{\"onlineFriends\":[]}\n");
  out.clear();
  endpoint::EncodePresence({{"b", "a", "b", "", "<x>"}}, out);
  EXPECT_EQ(out, "{\"onlineFriends\":[\"b\",\"a\",\"b\",\"\",\"\\u003cx\\u003e\"]}\n");
}

// The text is valid UTF-8 and Id is unset, because a replaced byte or an unwritten Id could not
// come back equal.
TEST(JsonWrite, ReadsBackWhatItWrites) {
  const Message in{"\xC3\xA9<\"\\\n\x01\x7F\xE2\x80\xA8", "r/\t", std::string(3000, 'x') + "&"};
  std::string out;
  endpoint::EncodeMessage(in, out);
  Message back;
  ASSERT_FALSE(DecodeMessage(out, back));
  EXPECT_EQ(back, in);
}

}  // namespace
